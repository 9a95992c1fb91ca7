// Tests of a login's life: the handshake (request, reply, failures and its
// time limit), Login's refusals, Logout from every state and from inside a
// payload callback, logging in again, and destruction without Logout.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#endif

#include "DIDiroVu/RoomCodes.h"
#include "port/port.h"
#include "room/Protocol.h"
#include "room/RoomCs.h"
#include "tests/testing/FakeTransport.h"
#include "tests/testing/NoticeProbe.h"
#include "xml/Markup.h"

namespace {

using Clock = std::chrono::steady_clock;
using Members = std::vector<std::pair<int32_t, std::string>>;
using NoticeList = std::vector<std::pair<uintptr_t, intptr_t>>;

// The four bytes all differ, so a header that dropped or reordered one would not read back as this
// value. The negative kOwnId below does the same for sign handling: an id that lost its sign on
// the way would not compare equal to -5.
const int32_t kRoomId = 0x0A0B0C0D;
const int32_t kLinkId = 4711;
const int32_t kOwnId = -5;
// An upper limit for events that should come at once, not a fixed delay: the waits end as soon as
// the event arrives. Keep it below the 8 s reply wait. The tests that expect an interrupted
// handshake to fail early rely on 5 s running out before a notice caused by the full wait could
// arrive.
const int kPromptMs = 5000;
// How long the probe is given when nothing more should come. A stray notice that takes longer than
// this escapes the check, while a larger value slows the many tests that end with such a check.
const int kQuietMs = 200;
// The handshake's reply wait is 8 s; with the slack that shared machines,
// Wine and sanitizers need on the upper side.
const double kReplyWaitLow = 7.9;
const double kReplyWaitHigh = 14.0;

// Fractional seconds since `start`. The clock is steady, so setting the system time during a slow
// test cannot push a measurement out of its bounds.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Once the request is out, the handshake enters its reply wait within
// microseconds; a change of state before that fails the login at once
// instead. Nothing shows the wait from outside, so give it ample time.
void LetTheReplyWaitBegin() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

// A reply packet holding `document` (with its NUL).
std::vector<uint8_t> ReplyWith(const std::string& document) {
  // The final `true` appends the NUL; the "NoNul" reply shape passes false there to get the same
  // kind of packet without it.
  return MakePacket(room::MSG_JOIN_REPLY, 0, document, true);
}

#if defined(__linux__)
// Threads of this process, to see which workers a room client has running.
int LiveThreads() {
  // The kernel lists one directory per thread here. The calling thread is always among them, so a
  // successful count is at least 1 and the -1 for a failed open cannot be mistaken for one.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    // Thread entries are named by number, so skipping names that begin with a dot leaves out just
    // "." and "..".
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// The count once threads left over from earlier work have gone.
int SettledThreads() {
  // Samples every 20 ms until two successive counts agree: 4, 3, 3 returns 3 after two sleeps.
  // After 50 rounds, about one second, it gives up and returns the latest count, settled or not.
  int count = LiveThreads();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = LiveThreads();
    if (now == count) break;
    count = now;
  }
  return count;
}

// Waits for the count to come down to `expected` (an ended thread may take a
// moment to leave the list).
bool ThreadsComeDownTo(int expected) {
  // Polls for an exact match, so a count that falls below `expected` fails by timeout just as one
  // that stays above it does. The deadline is looked at after a mismatch, which means that a count
  // already right succeeds without any sleep.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPromptMs);
  while (LiveThreads() != expected) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
#endif

// A one-way signal between a test and a payload hook; shared, so that it
// outlives whichever of the two finishes first.
class Signal {
 public:
  // The flag is changed under the mutex so that a waiter cannot test it, miss the change and then
  // sleep through the notification. Nothing clears it again: a WaitFor that begins after Set
  // returns true at once, so the two sides may arrive in either order.
  void Set() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  // Returns the flag's value, not whether a wake-up came: spurious wake-ups go back to waiting,
  // and false means the signal was still unset when the time ran out.
  bool WaitFor(int timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Sets a signal when the scope ends, however it ends.
class SetOnExit {
 public:
  // Takes a share of the signal, so the destructor has something valid to set even if the hook
  // that uses the same signal has already been dropped.
  explicit SetOnExit(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
  ~SetOnExit() { signal_->Set(); }
  // A copy would set the signal when the copy died, releasing the waiting hook while the original
  // scope was still going on.
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;

 private:
  std::shared_ptr<Signal> signal_;
};

// The canonical text of a document, for comparing documents whatever their
// form on the wire.
std::string Canonical(const std::string& text, bool* wellFormed) {
  // Parses the text and writes it out again, so two documents that differ just in how they escape
  // or lay out the same content compare equal. `wellFormed` is written unconditionally and must
  // not be null. A text is returned even after a failed parse, so callers have to check the flag
  // as well.
  CMarkup document;
  *wellFormed = document.SetDoc(text.data(), text.size());
  return document.GetDoc().GetString();
}

// Puts a real CRoomCs between a fake transport, a recording sink and a notice probe. Tests play
// the server by handing packets to the room client or scripting the transport, then judge the
// outcome by what was sent, what payloads reached the sink, which notices were posted and what the
// member table holds.
class RoomLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    room_.reset(new CRoomCs);
    room_->Initialize(&transport_, &sink_, probe_.Window(), NoticeProbe::kMessage);
    // Acknowledged leaves are the default here because an unanswered one makes Logout use up its
    // whole 3.1 s budget. The test of that budget switches this off again.
    transport_.SetAckLeave(true);
    // The sink gets one permanent hook that looks up `hook_` for each payload, so a test can
    // change its hook in the middle of a login without touching the sink.
    sink_.SetHook([this](const ReceivedPayload& payload) {
      std::function<void(const ReceivedPayload&)> hook;
      {
        // The hook is copied under the lock and called outside it. Some hooks block for seconds or
        // call Logout; with the lock held, a SetPayloadHook from the test's thread or a payload on
        // the other worker would be stuck behind them.
        std::lock_guard<std::mutex> hold(hookMutex_);
        hook = hook_;
      }
      if (hook) hook(payload);
    });
  }

  void TearDown() override {
    // The flush comes before the reset because the transport still holds the room client as its
    // sink, and a delivery made after the reset would reach a destroyed object.
    transport_.Flush();
    room_.reset();
  }

  // Takes effect with the next payload; a callback that has already copied the old hook finishes
  // with it. Passing nullptr removes the hook, and payloads are then just recorded.
  void SetPayloadHook(std::function<void(const ReceivedPayload&)> hook) {
    std::lock_guard<std::mutex> hold(hookMutex_);
    hook_ = std::move(hook);
  }

  // Returns Login's own result: 1 when a login was started, 0 when it was refused. A 1 says
  // nothing of the outcome, which arrives later as a notice. The identity is a local that dies on
  // return while the handshake may still be running, so a room client that kept the pointer would
  // read a dead object.
  int32_t StartLogin(int32_t roomId = kRoomId, int32_t linkId = kLinkId, int32_t userId = kOwnId,
                     const char* name = "ann") {
    const UserInfo identity(userId, name);
    return room_->Login(roomId, linkId, &identity);
  }

  void ExpectLoggedIn() {
    Notice notice;
    // Takes the very next notice, so anything posted ahead of the login's success fails here
    // instead of being skipped. It also uses that notice up, which lets later checks expect an
    // empty queue. The assertions leave just this helper; the calling test goes on after a
    // failure.
    ASSERT_TRUE(probe_.Next(&notice, kPromptMs));
    ASSERT_EQ(static_cast<uintptr_t>(NOTIFY_LOGGED_IN), notice.code);
    ASSERT_EQ(STATE_ONLINE, room_->GetState());
  }

  void LogIn(const Members& members) {
    // The reply has to be in place before the login starts, since the request can go out on
    // another thread before StartLogin returns. It stays in force for later logins until a test
    // replaces it.
    transport_.SetAutoReply(MakeReply(members));
    ASSERT_EQ(1, StartLogin());
    ExpectLoggedIn();
  }

  void Receive(const std::vector<uint8_t>& packet) {
    // The packet is copied into a heap block of exactly its size, so that a read past the end is
    // caught by a sanitizer instead of landing in a vector's spare capacity. The block is freed on
    // return, so the room client must have copied whatever it handles later on a worker. The call
    // runs on the test's thread and bypasses the transport.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.size()]);
    memcpy(exact.get(), packet.data(), packet.size());
    room_->OnReceive(exact.get(), static_cast<uint32_t>(packet.size()), 0, 0);
  }

  // Both lanes deliver: a payload down each arrives, with the login's room.
  void ExpectLanesWork(const std::string& tag, int32_t roomId = kRoomId) {
    // Earlier payloads stay in the sink's record, so the count taken first marks where the new
    // ones begin. With 2 recorded before, the wait is for 4 and the first 2 are then cut off,
    // leaving exactly the pair sent here.
    const size_t before = sink_.Received().size();
    Receive(MakePacket(room::MSG_CTRL_PAYLOAD, 1, "control " + tag));
    Receive(MakePacket(room::MSG_DATA_PAYLOAD, 1, "data " + tag));
    ASSERT_TRUE(sink_.WaitForCount(before + 2, kPromptMs)) << tag;
    std::vector<ReceivedPayload> arrived = sink_.Received();
    arrived.erase(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(2u, arrived.size());
    // Control and data payloads are handled by separate workers, so either may arrive first.
    // Sorting by code gives a fixed order to compare against, control before data.
    std::sort(arrived.begin(), arrived.end(),
              [](const ReceivedPayload& a, const ReceivedPayload& b) { return a.code < b.code; });
    EXPECT_EQ(EVT_CTRL_PAYLOAD, arrived[0].code);
    EXPECT_EQ("control " + tag, arrived[0].bytes);
    EXPECT_EQ(EVT_DATA_PAYLOAD, arrived[1].code);
    EXPECT_EQ("data " + tag, arrived[1].bytes);
    for (const ReceivedPayload& payload : arrived) EXPECT_EQ(roomId, payload.roomId);
  }

  Members TableContents() {
    Members members;
    // The entries and their infos are read only while the lock is held, and what the caller gets
    // is a copy made before the unlock. Lock and unlock must happen on the same thread, as they do
    // here. The result keeps the table's own order, so comparing it with a literal list also
    // checks the sorting.
    CUserTable* table = room_->LockUserTable();
    for (int32_t i = 0; i < table->GetCount(); ++i) {
      const UserEntry* entry = table->GetAt(i);
      EXPECT_EQ(entry->userId, entry->info->userId);
      int32_t position = -1;
      // Looking each id up again ties Find to GetAt: in a table of -4, 20, 30, 40 a search for 30
      // must report position 2. Searches that disagree with the stored order would show up here in
      // any test that reads the table.
      EXPECT_EQ(1, table->Find(entry->userId, &position));
      EXPECT_EQ(i, position);
      members.emplace_back(entry->userId, entry->info->name.GetString());
    }
    EXPECT_EQ(1, room_->UnlockUserTable());
    return members;
  }

  NoticeList NextNotices(size_t count, int waitMs = kPromptMs) {
    NoticeList notices;
    Notice notice;
    // The size is tested first, because Next removes a notice from the queue and one read too many
    // would be lost to the checks that follow. The wait applies to each notice, so three of them
    // can take up to 15 s. On a timeout the list is simply shorter, and the caller's comparison
    // fails.
    while (notices.size() < count && probe_.Next(&notice, waitMs)) {
      EXPECT_EQ(NoticeProbe::kMessage, notice.message);
      notices.emplace_back(notice.code, notice.value);
    }
    return notices;
  }

  NoticeList LaterNotices() {
    // Collects whatever is still queued or arrives within the quiet time. NextNotices does not
    // look beyond its count, so it needs this as its partner to prove that nothing extra was
    // posted.
    NoticeList notices;
    for (const Notice& notice : probe_.Collect(kQuietMs)) {
      notices.emplace_back(notice.code, notice.value);
    }
    return notices;
  }

  FakeTransport transport_;
  RecordingSink sink_;
  NoticeProbe probe_;
  std::mutex hookMutex_;
  std::function<void(const ReceivedPayload&)> hook_;
  // Declared last and so destroyed first, while the transport, sink and probe it was given in
  // SetUp are still alive.
  std::unique_ptr<CRoomCs> room_;
};

// ---- The handshake ---------------------------------------------------------------

TEST_F(RoomLoginTest, ReplyFromTwoServersFillsTheSortedTableBeforeAnyMemberNotice) {
  // No automatic reply is set, so the handshake stays in its wait until the test delivers one
  // itself. Waiting for the request first makes sure that the reply does not come before it was
  // asked for.
  ASSERT_EQ(1, StartLogin());
  ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));
  Receive(ReplyWith(
      "<root><server><user name=\"c\" userid=\"30\"/><user name=\"a\" userid=\"10\"/></server>"
      "<server><user name=\"minus\" userid=\"-4\"/><user name=\"b\" userid=\"20\"/></server>"
      "</root>"));
  // A join and a leave taken in the moment the room is online, ahead of the
  // control loop: their notices must still come after NOTIFY_LOGGED_IN.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPromptMs);
  // Floods the room client with joins so that one is likely to land right at the change to online.
  // The deadline keeps a login that never gets there from looping for good; the assertion below
  // then reports it.
  while (room_->GetState() == STATE_LOGGING_IN && Clock::now() < deadline) {
    Receive(MakeJoin(40, "forty"));
  }
  ASSERT_EQ(STATE_ONLINE, room_->GetState());
  // The loop may have ended without a single join taken while online, so this one guarantees it.
  // Repeats for the same id must not add up: however many joins were sent for 40, one joined
  // notice is expected.
  Receive(MakeJoin(40, "forty"));
  Receive(MakePacket(room::MSG_LEAVE, 10, ""));

  EXPECT_EQ(NoticeList({{NOTIFY_LOGGED_IN, 0}, {NOTIFY_USER_JOINED, 40}, {NOTIFY_USER_LEFT, 10}}),
            NextNotices(3));
  EXPECT_TRUE(LaterNotices().empty());
  // Member 10 came with the reply and went with the leave; 40 came with the join. The order is by
  // signed id, which puts -4 first; as unsigned numbers it would be last.
  EXPECT_EQ((Members{{-4, "minus"}, {20, "b"}, {30, "c"}, {40, "forty"}}), TableContents());
  EXPECT_EQ(1, transport_.ConnectCount());
  EXPECT_EQ(0, transport_.CloseCount());
}

struct RequestCase {
  const char* label;
  const char* name;
  const char* exactText;  // the document as this module writes it; null: not checked
};

void PrintTo(const RequestCase& param, std::ostream* os) { *os << param.label; }

class LoginRequestTest : public RoomLoginTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(LoginRequestTest, CarriesTheIdentityInHeaderAndDocument) {
  const char* name = GetParam().name;
  // An empty member list is still a successful login, so the test can watch the request alone.
  transport_.SetAutoReply(MakeReply({}));
  ASSERT_EQ(1, StartLogin(kRoomId, kLinkId, kOwnId, name));
  ExpectLoggedIn();

  EXPECT_EQ(1, transport_.ConnectCount());
  EXPECT_EQ(kLinkId, transport_.LastLinkId());
  EXPECT_EQ(static_cast<IRoomTransportSink*>(room_.get()), transport_.Sink());
  const std::vector<SentPacket> sent = transport_.Sent();
  ASSERT_EQ(1u, sent.size());
  const SentPacket& request = sent[0];
  EXPECT_EQ(kLinkId, request.linkId);
  EXPECT_EQ(0, request.reserved);
  EXPECT_EQ(0, request.flags);
  // The 16 header bytes plus at least one character and the NUL. It is an assertion because the
  // byte checks below, and the look at the payload's last character, would otherwise read outside
  // a packet that is too short.
  ASSERT_GE(request.bytes.size(), 18u);
  // The first byte gives the header's own length, and the payload starts at that offset. The
  // "LongHeader" reply shape shows the same rule in the receiving direction.
  EXPECT_EQ(16, request.bytes[0]);
  EXPECT_EQ(room::MSG_JOIN, request.bytes[1]);
  EXPECT_EQ(0, request.bytes[2]);
  EXPECT_EQ(0, request.bytes[3]);
  EXPECT_EQ(kRoomId, request.RoomId());
  EXPECT_EQ(kOwnId, request.UserId());
  EXPECT_EQ(0, request.Param());

  // The document's text, then exactly one NUL, the last byte.
  const std::string payload = request.Payload();
  ASSERT_EQ('\0', payload.back());
  const std::string text = payload.substr(0, payload.size() - 1);
  EXPECT_EQ(std::string::npos, text.find('\0'));

  // The expected document is built with the same markup class and both sides are compared in
  // canonical form, so the request may choose any valid escaping as long as the content matches.
  CMarkup expected;
  expected.AddElem("root");
  expected.IntoElem();
  expected.AddElem("user");
  expected.SetAttrib("name", name);
  bool wellFormed = false;
  EXPECT_EQ(std::string(expected.GetDoc().GetString()), Canonical(text, &wellFormed));
  EXPECT_TRUE(wellFormed) << text;

  // Reads the name back through a second parse, which shows that it survives the round trip: for
  // the "Escaped" case the quotes, ampersand and angle brackets must come out as plain characters
  // again.
  CMarkup parsed;
  ASSERT_TRUE(parsed.SetDoc(text.data(), text.size()));
  ASSERT_TRUE(parsed.FindElem("root"));
  ASSERT_TRUE(parsed.IntoElem());
  ASSERT_TRUE(parsed.FindElem());
  EXPECT_EQ(std::string("user"), parsed.GetTagName().GetString());
  EXPECT_EQ(std::string(name), parsed.GetAttrib("name").GetString());
  EXPECT_FALSE(parsed.FindElem());  // nothing else in "root"

  // The literal comparison pins the exact bytes for names that need no escaping. For the others
  // the meaning is fixed but the spelling is not.
  if (GetParam().exactText != nullptr) {
    EXPECT_EQ(GetParam().exactText, text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, LoginRequestTest,
    ::testing::Values(RequestCase{"Plain", "ann", "<root><user name=\"ann\"/></root>"},
                      RequestCase{"Empty", "", "<root><user name=\"\"/></root>"},
                      RequestCase{"Escaped", "O'Brien & <co> \"x\"", nullptr}),
    [](const ::testing::TestParamInfo<RequestCase>& info) {
      return std::string(info.param.label);
    });

struct UserIdCase {
  const char* label;
  const char* value;  // null: no "userid" attribute
  int32_t expected;
};

void PrintTo(const UserIdCase& param, std::ostream* os) { *os << param.label; }

class ReplyUserIdTest : public RoomLoginTest, public ::testing::WithParamInterface<UserIdCase> {};

// A strange id does not fail the login or drop the member: the user is in the table in each case,
// under whatever number the text yields.
TEST_P(ReplyUserIdTest, IsReadAsDecimal) {
  const UserIdCase& param = GetParam();
  // The value is pasted into the attribute as it stands, so a new case must not contain a double
  // quote, an ampersand or an opening angle bracket. With a null value the whole attribute is left
  // out, which differs from an empty one.
  const std::string userid =
      param.value == nullptr ? std::string() : " userid=\"" + std::string(param.value) + "\"";
  transport_.SetAutoReply(
      ReplyWith("<root><server><user name=\"u\"" + userid + "/></server></root>"));
  ASSERT_EQ(1, StartLogin());
  ExpectLoggedIn();
  EXPECT_EQ((Members{{param.expected, "u"}}), TableContents());
}

// Leading blanks and one sign are accepted, and reading stops at the first character that is not a
// digit: "12abc" gives 12, while "- 7" stops right after its sign and gives 0. Values out of range
// are clamped to the nearest limit, both for a number that still fits 64 bits and for one that
// does not. Leading zeros do not count towards the overflow.
INSTANTIATE_TEST_SUITE_P(
    Values, ReplyUserIdTest,
    ::testing::Values(UserIdCase{"Plain", "42", 42}, UserIdCase{"BlanksAndMinus", "  -7", -7},
                      UserIdCase{"Plus", "+5", 5}, UserIdCase{"TrailingLetters", "12abc", 12},
                      UserIdCase{"Letters", "abc", 0}, UserIdCase{"Empty", "", 0},
                      UserIdCase{"Missing", nullptr, 0}, UserIdCase{"SignWithoutDigits", "-", 0},
                      UserIdCase{"BlankAfterSign", "- 7", 0},
                      UserIdCase{"Largest", "2147483647", INT32_MAX},
                      UserIdCase{"Smallest", "-2147483648", INT32_MIN},
                      UserIdCase{"TooLarge", "99999999999", INT32_MAX},
                      UserIdCase{"TooSmall", "-99999999999", INT32_MIN},
                      UserIdCase{"FarTooLarge", "99999999999999999999999999", INT32_MAX},
                      UserIdCase{"ManyDigits", "000000000000000000000031", 31}),
    [](const ::testing::TestParamInfo<UserIdCase>& info) { return std::string(info.param.label); });

struct ReplyCase {
  const char* label;
  std::vector<uint8_t> packet;
  Members expected;
};

void PrintTo(const ReplyCase& param, std::ostream* os) { *os << param.label; }

class ReplyShapeTest : public RoomLoginTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyShapeTest, FillsTheTableWithWhatItListsInServers) {
  // A reply ends the handshake successfully whatever its document looks like. Malformed, empty and
  // foreign documents all lead to a normal login with an empty table, not to a failure notice.
  transport_.SetAutoReply(GetParam().packet);
  ASSERT_EQ(1, StartLogin());
  ExpectLoggedIn();
  EXPECT_EQ(GetParam().expected, TableContents());
  EXPECT_TRUE(LaterNotices().empty());
}

std::vector<uint8_t> ReplyWithLongHeader() {
  std::vector<uint8_t> packet = ReplyWith(
      "<root><server><user name=\"h\" userid=\"8\"/></server>"
      "</root>");
  // Eight more header bytes: the document moves behind them.
  packet.insert(packet.begin() + 16, 8, 'x');
  // 16 + 8 = 24. A reader that assumed a fixed 16-byte header would start parsing at the eight
  // filler bytes and not find the user.
  packet[0] = 24;
  return packet;
}

// A user counts if its parent is a "server" directly under the root, and several servers are
// merged into one table. When an id comes twice the later name wins, so 5 ends up as "second".
// "NotWellFormed" lacks just the closing root tag, and even its complete server element is then
// ignored: a broken document yields nothing instead of its readable part.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReplyShapeTest,
    ::testing::Values(
        ReplyCase{
            "UserDirectlyInRoot", ReplyWith("<root><user name=\"x\" userid=\"9\"/></root>"), {}},
        ReplyCase{"UserInRootBesideServer",
                  ReplyWith("<root><user name=\"x\" userid=\"9\"/>"
                            "<server><user name=\"y\" userid=\"8\"/></server></root>"),
                  {{8, "y"}}},
        ReplyCase{"UserNestedDeeper",
                  ReplyWith("<root><server><group><user name=\"x\" userid=\"9\"/></group>"
                            "<user name=\"y\" userid=\"8\"/></server></root>"),
                  {{8, "y"}}},
        ReplyCase{"ServerNotInRoot",
                  ReplyWith("<root><other><server><user name=\"x\" userid=\"9\"/></server>"
                            "</other></root>"),
                  {}},
        ReplyCase{"OtherChildrenSkipped",
                  ReplyWith("<root><info/><server><note/><user name=\"a\" userid=\"1\"/>"
                            "text</server></root>"),
                  {{1, "a"}}},
        ReplyCase{"NoServer", ReplyWith("<root/>"), {}},
        ReplyCase{"EmptyServers", ReplyWith("<root><server/><server></server></root>"), {}},
        ReplyCase{"NotWellFormed",
                  ReplyWith("<root><server><user name=\"a\" userid=\"1\"/></server>"),
                  {}},
        ReplyCase{"EmptyPayload", MakePacket(room::MSG_JOIN_REPLY, 0, ""), {}},
        ReplyCase{"OtherDocumentElement",
                  ReplyWith("<other><server><user name=\"a\" userid=\"1\"/></server></other>"),
                  {}},
        // Without "root" the search starts at the document level, where it
        // finds the document element itself.
        ReplyCase{"ServerAsDocumentElement",
                  ReplyWith("<server><user name=\"a\" userid=\"1\"/></server>"),
                  {{1, "a"}}},
        ReplyCase{"SameIdTwice",
                  ReplyWith("<root><server><user name=\"first\" userid=\"5\"/></server>"
                            "<server><user name=\"second\" userid=\"5\"/></server></root>"),
                  {{5, "second"}}},
        ReplyCase{"MissingName",
                  ReplyWith("<root><server><user userid=\"3\"/></server></root>"),
                  {{3, ""}}},
        ReplyCase{
            "NoNul",
            MakePacket(room::MSG_JOIN_REPLY, 0,
                       "<root><server><user name=\"n\" userid=\"2\"/></server></root>", false),
            {{2, "n"}}},
        ReplyCase{"TextEndsAtNul",
                  ReplyWith(std::string("<root><server><user name=\"n\" userid=\"2\"/></server>"
                                        "</root>") +
                            '\0' + "<junk"),
                  {{2, "n"}}},
        ReplyCase{"LongHeader", ReplyWithLongHeader(), {{8, "h"}}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.label); });

// Slow: the whole reply wait.
TEST_F(RoomLoginTest, NoReplyFailsWhenTheWaitEnds) {
  // The clock starts before Login, so the measured time includes starting the handshake and
  // connecting as well as the wait. That can only lengthen it, which leaves the lower bound
  // reliable.
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(1, StartLogin());
  Notice notice;
  ASSERT_TRUE(probe_.Next(&notice, static_cast<int>(kReplyWaitHigh * 1000)));
  const double waited = SecondsSince(start);
  EXPECT_EQ(static_cast<uintptr_t>(NOTIFY_DISCONNECTED), notice.code);
  EXPECT_GE(waited, kReplyWaitLow);
  EXPECT_LE(waited, kReplyWaitHigh);
  EXPECT_EQ(STATE_CLOSED, room_->GetState());
  // The connection had been made, so the failing handshake closes it. The one packet sent is the
  // request: no leave follows for a room that was never entered.
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_EQ(1u, transport_.Sent().size());
  EXPECT_TRUE(LaterNotices().empty());
}

TEST_F(RoomLoginTest, LinkLostWhileLoggingInFailsTheLoginAtOnce) {
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(1, StartLogin());
  ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));
  // Without this pause the loss could arrive before the handshake has begun to wait, and the test
  // would pass without showing that a wait under way is woken.
  LetTheReplyWaitBegin();
  transport_.DeliverClose();
  // The loss must have been handled before the late reply is handed over, otherwise the reply
  // could still win and complete the login.
  transport_.Flush();
  Receive(MakeReply({{1, "late"}}));  // no longer taken in

  // The loss wakes the handshake: one notice, far ahead of the 8 s wait.
  Notice notice;
  ASSERT_TRUE(probe_.Next(&notice, kPromptMs));
  EXPECT_EQ(static_cast<uintptr_t>(NOTIFY_DISCONNECTED), notice.code);
  EXPECT_LT(SecondsSince(start), 4.0);
  EXPECT_TRUE(LaterNotices().empty());
  EXPECT_EQ(STATE_CLOSED, room_->GetState());
  // The handshake closes the link even though the transport has already reported it closed. The
  // Logout further down must not add a second close.
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_TRUE(TableContents().empty());

  // Nor does the next Logout wait for it.
  const Clock::time_point logout = Clock::now();
  room_->Logout();
  EXPECT_LT(SecondsSince(logout), 2.0);
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_EQ(1, transport_.CloseCount());
}

// The two refusals differ in how far the login gets. A refused Connect leaves no link, so nothing
// is sent or closed. A refused Send happens on an open link: the attempt is still recorded as one
// packet, and the handshake closes the link once.
struct RefusalCase {
  const char* label;
  bool refuseConnect;  // otherwise the request's Send is refused
  size_t sends;
  int closes;
};

void PrintTo(const RefusalCase& param, std::ostream* os) { *os << param.label; }

class LoginRefusedTest : public RoomLoginTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LoginRefusedTest, FailsAtOnceWithOneNotice) {
  const RefusalCase& param = GetParam();
  if (param.refuseConnect) {
    transport_.SetConnectResult(0);
  } else {
    transport_.RefuseSend(1);
  }
  transport_.SetAutoReply(MakeReply({{1, "one"}}));
#if defined(__linux__)
  // The baseline is taken before the login, so threads that the process or the fixture already has
  // are included and the later checks see just the room client's own workers.
  const int threadsBefore = SettledThreads();
#endif
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(1, StartLogin());
  EXPECT_EQ(NoticeList({{NOTIFY_DISCONNECTED, 0}}), NextNotices(1));
  EXPECT_LT(SecondsSince(start), 4.0);  // no reply wait
  EXPECT_TRUE(LaterNotices().empty());
  EXPECT_EQ(STATE_CLOSED, room_->GetState());
  EXPECT_EQ(1, transport_.ConnectCount());
  EXPECT_EQ(param.sends, transport_.Sent().size());
  EXPECT_EQ(param.closes, transport_.CloseCount());
  EXPECT_TRUE(TableContents().empty());
#if defined(__linux__)
  // The control worker waits, idle; the data worker never started.
  EXPECT_EQ(threadsBefore + 1, LiveThreads());
#endif

  room_->Logout();  // from closed: stops the worker, sends and closes nothing
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_EQ(param.sends, transport_.Sent().size());
  EXPECT_EQ(param.closes, transport_.CloseCount());
  EXPECT_TRUE(LaterNotices().empty());
#if defined(__linux__)
  EXPECT_TRUE(ThreadsComeDownTo(threadsBefore));
#endif
}

INSTANTIATE_TEST_SUITE_P(Refusals, LoginRefusedTest,
                         ::testing::Values(RefusalCase{"Connect", true, 0, 0},
                                           RefusalCase{"Request", false, 1, 1}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.label);
                         });

struct RaceCase {
  const char* label;
  bool logout;  // otherwise the link is lost
};

void PrintTo(const RaceCase& param, std::ostream* os) { *os << param.label; }

class ReplyRaceTest : public RoomLoginTest, public ::testing::WithParamInterface<RaceCase> {};

// The reply is queued and the login interrupted at once, so the interruption
// lands anywhere from the handshake's wait to the control loop's start.
// Whichever move wins, the login ends with exactly one outcome notice, in
// order, and the next Logout leaves the room client idle and empty.
TEST_P(ReplyRaceTest, EndsWithOneOutcomeWhateverWins) {
#if defined(__linux__)
  const int threadsBefore = SettledThreads();
#endif
  // A code for the test's own mark. It must differ from the codes of the room client's notices, or
  // a round would end its reading too early.
  const uintptr_t kRoundEnd = 1000;
  // The delay grows by 20 microseconds a round, from 0 to 480, so that the interruption moves
  // across the handshake's end. No single round aims at a particular outcome; the checks accept
  // either order of events.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    // The transport's counters run on through all rounds, so each round works with differences
    // from where it began.
    const int closesBefore = transport_.CloseCount();
    const size_t sendsBefore = transport_.Sent().size();
    ASSERT_EQ(1, StartLogin());
    ASSERT_TRUE(transport_.WaitForSends(sendsBefore + 1, kPromptMs));  // the request
    Receive(MakeReply({{1, "one"}}));
    // Spread the interruption over the handshake's last steps.
    const Clock::time_point start = Clock::now();
    // Spins instead of sleeping, since a sleep cannot be relied on to last just a few
    // microseconds.
    while (Clock::now() - start < std::chrono::microseconds(20 * round)) {
    }
    if (GetParam().logout) {
      room_->Logout();
      EXPECT_LT(SecondsSince(start), 2.5);  // the reply woke the handshake
    } else {
      // Called directly on this thread, so the loss strikes at the chosen moment without the delay
      // of a queue in the transport.
      room_->OnClose(0);
    }

    // Every notice of this round, up to a mark of the test's own.
    NoticeList notices;
    if (!GetParam().logout) {
      Notice notice;
      // A lost link ends in a disconnect notice whether or not the login had succeeded first, so
      // reading up to it collects the whole outcome before Logout changes the state again.
      while (probe_.Next(&notice, kPromptMs)) {
        notices.emplace_back(notice.code, notice.value);
        if (notice.code == NOTIFY_DISCONNECTED) break;
      }
      room_->Logout();
    }
    EXPECT_EQ(STATE_IDLE, room_->GetState());
    EXPECT_TRUE(TableContents().empty());
    // Posted to the same window after Logout has returned, so notices already posted in this round
    // come out ahead of it. Reading up to the mark replaces a quiet wait, which over 25 rounds
    // would add about five seconds.
    port::PostNotice(probe_.Window(), NoticeProbe::kMessage, kRoundEnd, round);
    Notice notice;
    while (probe_.Next(&notice, kPromptMs) && notice.code != kRoundEnd) {
      notices.emplace_back(notice.code, notice.value);
    }
    // Tells a loop that found the mark from one that ran into its timeout, where the collected
    // list could not be trusted to be complete.
    ASSERT_EQ(kRoundEnd, notice.code);

    const int closes = transport_.CloseCount() - closesBefore;
    const NoticeList failed = {{NOTIFY_DISCONNECTED, 0}};
    if (GetParam().logout) {
      // Logout while logging in closes, then the failing handshake does;
      // once online only Logout closes.
      if (notices == failed) {
        EXPECT_EQ(2, closes);
      } else {
        EXPECT_EQ(NoticeList({{NOTIFY_LOGGED_IN, 0}}), notices);
        EXPECT_EQ(1, closes);
      }
    } else {
      // Lost while logging in: the failing handshake closes; lost online:
      // nobody does.
      if (notices == failed) {
        EXPECT_EQ(1, closes);
      } else {
        EXPECT_EQ(NoticeList({{NOTIFY_LOGGED_IN, 0}, {NOTIFY_DISCONNECTED, 0}}), notices);
        EXPECT_EQ(0, closes);
      }
    }
  }
#if defined(__linux__)
  EXPECT_TRUE(ThreadsComeDownTo(threadsBefore));
#endif
}

INSTANTIATE_TEST_SUITE_P(Interruptions, ReplyRaceTest,
                         ::testing::Values(RaceCase{"Logout", true}, RaceCase{"LinkLost", false}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- Login's refusals --------------------------------------------------------------

TEST_F(RoomLoginTest, LoginWithoutTransportIsRefused) {
  std::unique_ptr<CRoomCs> uninitialized(new CRoomCs);
  std::unique_ptr<CRoomCs> noTransport(new CRoomCs);
  noTransport->Initialize(nullptr, &sink_, probe_.Window(), NoticeProbe::kMessage);
  const UserInfo identity(kOwnId, "ann");
  // A room client that was never initialised and one initialised with a null transport must behave
  // alike: the login is refused on the spot, the state stays idle and no failure notice is posted,
  // since no login began.
  for (CRoomCs* room : {uninitialized.get(), noTransport.get()}) {
    EXPECT_EQ(0, room->Login(kRoomId, kLinkId, &identity));
    EXPECT_EQ(STATE_IDLE, room->GetState());
  }
  EXPECT_TRUE(LaterNotices().empty());
  EXPECT_EQ(0, transport_.ConnectCount());
}

// Selects one of the two running states. The tests of destruction without Logout use the same
// cases.
struct RunningCase {
  const char* label;
  bool online;  // otherwise still waiting for the reply
};

void PrintTo(const RunningCase& param, std::ostream* os) { *os << param.label; }

class LoginWhileRunningTest : public RoomLoginTest,
                              public ::testing::WithParamInterface<RunningCase> {};

TEST_P(LoginWhileRunningTest, IsRefusedAndKeepsTheRunningIdentity) {
  if (GetParam().online) transport_.SetAutoReply(MakeReply({{1, "one"}}));
  ASSERT_EQ(1, StartLogin());
  if (GetParam().online) {
    ExpectLoggedIn();
  } else {
    ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));
  }
  // Room, link, user and name all differ from the first login's, so whichever of them a refused
  // call overwrote would show in the checks below.
  EXPECT_EQ(0, StartLogin(8, 9, 10, "bob"));
  if (!GetParam().online) {
    EXPECT_EQ(STATE_LOGGING_IN, room_->GetState());
    Receive(MakeReply({{1, "one"}}));
    ExpectLoggedIn();
  }
  EXPECT_EQ(STATE_ONLINE, room_->GetState());
  EXPECT_EQ(1, transport_.ConnectCount());
  EXPECT_EQ(kLinkId, transport_.LastLinkId());
  EXPECT_EQ((Members{{1, "one"}}), TableContents());

  // Sending a payload makes the room client fill in a header from its current identity, which is
  // how the test sees that the refused login left it alone.
  ASSERT_NE(0, room_->SendCtrlPayload("p", 1, 3));
  const std::vector<SentPacket> sent = transport_.Sent();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(std::string("<root><user name=\"ann\"/></root>") + '\0', sent[0].Payload());
  for (const SentPacket& packet : sent) {
    EXPECT_EQ(kRoomId, packet.RoomId());
    EXPECT_EQ(kOwnId, packet.UserId());
    EXPECT_EQ(kLinkId, packet.linkId);
  }
  EXPECT_TRUE(LaterNotices().empty());
}

INSTANTIATE_TEST_SUITE_P(States, LoginWhileRunningTest,
                         ::testing::Values(RunningCase{"LoggingIn", false},
                                           RunningCase{"Online", true}),
                         [](const ::testing::TestParamInfo<RunningCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- Logout ------------------------------------------------------------------------

TEST_F(RoomLoginTest, LogoutWithAcknowledgementIsPrompt) {
#if defined(__linux__)
  const int threadsBefore = SettledThreads();
#endif
  // Two packets go out in this test: the join request here and the leave from Logout. The leave is
  // a bare header of 16 bytes with no payload and must carry the identity of the login it ends.
  LogIn({{1, "one"}, {2, "two"}});
  const Clock::time_point start = Clock::now();
  room_->Logout();
  EXPECT_LT(SecondsSince(start), 2.5);  // at most one sleep, far from the 3.1 s budget

  EXPECT_EQ(STATE_IDLE, room_->GetState());
  const std::vector<SentPacket> leaves = transport_.SentOfType(room::MSG_LEAVE);
  ASSERT_EQ(1u, leaves.size());
  EXPECT_EQ(16u, leaves[0].bytes.size());
  EXPECT_EQ(16, leaves[0].bytes[0]);
  EXPECT_EQ(0, leaves[0].Param());
  EXPECT_EQ(kRoomId, leaves[0].RoomId());
  EXPECT_EQ(kOwnId, leaves[0].UserId());
  EXPECT_EQ(kLinkId, leaves[0].linkId);
  EXPECT_EQ(2u, transport_.Sent().size());
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_TRUE(TableContents().empty());
  EXPECT_TRUE(LaterNotices().empty());  // Logout posts nothing
#if defined(__linux__)
  EXPECT_TRUE(ThreadsComeDownTo(threadsBefore));
#endif
}

TEST_F(RoomLoginTest, LogoutClosesTheLinkOnlyAfterTheWorkersStopped) {
  LogIn({});
  auto inside = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  // If an assertion below ends the test early, this still frees the worker held in the hook;
  // without it, destroying the room client could be delayed for as long as the hook goes on
  // waiting.
  SetOnExit releaseAnyway(release);
  SetPayloadHook([inside, release](const ReceivedPayload&) {
    inside->Set();
    // Four times 5 s, a limit of 20 s: longer than the test's own steps should need, but finite,
    // so a worker cannot hang for good.
    release->WaitFor(kPromptMs * 4);
  });
  Receive(MakePacket(room::MSG_DATA_PAYLOAD, 1, "busy"));
  ASSERT_TRUE(inside->WaitFor(kPromptMs));

  // Logout needs a thread of its own because it blocks until the held data worker is released.
  // From here to the join the checks are EXPECTs on purpose: a fatal assertion would return with
  // the thread still joinable, and its destructor would then terminate the whole process.
  std::thread logout([this] { room_->Logout(); });
  // The second packet is the leave, after the join request, so Logout is known to be under way
  // before the test looks for a close that must not have come yet.
  EXPECT_TRUE(transport_.WaitForSends(2, kPromptMs));
  // The acknowledgement comes at once; the data worker is still busy.
  EXPECT_FALSE(transport_.WaitForCloses(1, 500));
  release->Set();
  EXPECT_TRUE(transport_.WaitForCloses(1, kPromptMs));
  logout.join();
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_EQ(STATE_IDLE, room_->GetState());
}

// Slow: the whole acknowledgement budget.
TEST_F(RoomLoginTest, LogoutWithoutAcknowledgementWaitsItsBudget) {
  // Overrides the fixture's default, so Logout has nothing to end its waiting early. Running out
  // of budget is not an error: the link is still closed, the table emptied and the state set to
  // idle.
  transport_.SetAckLeave(false);
  LogIn({{1, "one"}});
  const Clock::time_point start = Clock::now();
  room_->Logout();
  const double waited = SecondsSince(start);
  EXPECT_GE(waited, 3.0);  // 31 sleeps of 100 ms
  EXPECT_LE(waited, 6.0);
  EXPECT_EQ(1u, transport_.SentOfType(room::MSG_LEAVE).size());
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_TRUE(TableContents().empty());
}

struct IdleCase {
  const char* label;
  bool loggedOutBefore;
};

void PrintTo(const IdleCase& param, std::ostream* os) { *os << param.label; }

class LogoutWhileIdleTest : public RoomLoginTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(LogoutWhileIdleTest, DoesNothing) {
  if (GetParam().loggedOutBefore) {
    LogIn({{1, "one"}});
    room_->Logout();
  }
  // Taken after the optional first login, so that its traffic is not counted against the idle
  // Logout.
  const size_t sends = transport_.Sent().size();
  const int closes = transport_.CloseCount();
  const int connects = transport_.ConnectCount();
  const Clock::time_point start = Clock::now();
  room_->Logout();
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(sends, transport_.Sent().size());
  EXPECT_EQ(closes, transport_.CloseCount());
  EXPECT_EQ(connects, transport_.ConnectCount());
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_TRUE(LaterNotices().empty());
}

INSTANTIATE_TEST_SUITE_P(Histories, LogoutWhileIdleTest,
                         ::testing::Values(IdleCase{"NeverLoggedIn", false},
                                           IdleCase{"LoggedOutAlready", true}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                           return std::string(info.param.label);
                         });

// Slow: Logout returns only when the handshake's reply wait has ended.
TEST_F(RoomLoginTest, LogoutDuringTheReplyWaitReturnsWhenTheWaitEnds) {
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(1, StartLogin());
  ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));
  LetTheReplyWaitBegin();
  // Unlike a lost link, Logout does not wake a handshake that is already waiting. It returns after
  // the full 8 s, which is why the lower bound applies here too.
  room_->Logout();
  const double waited = SecondsSince(start);
  EXPECT_GE(waited, kReplyWaitLow);
  EXPECT_LE(waited, kReplyWaitHigh);
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_EQ(2, transport_.CloseCount());  // Logout's, then the failing handshake's
  EXPECT_EQ(1u, transport_.Sent().size());
  // The handshake fails in its usual way and posts its disconnect notice, although it was the host
  // that asked for the end. A host must be ready for this notice after logging out during a login.
  EXPECT_EQ(NoticeList({{NOTIFY_DISCONNECTED, 0}}), NextNotices(1));
  EXPECT_TRUE(LaterNotices().empty());
  EXPECT_TRUE(TableContents().empty());
}

// The lane decides how long Logout takes when called from its callback, so each case carries its
// own bounds.
struct InsideCase {
  const char* label;
  uint8_t msgType;
  double low;   // seconds Logout may take at least
  double high;  // and at most
};

void PrintTo(const InsideCase& param, std::ostream* os) { *os << param.label; }

class LogoutInsidePayloadTest : public RoomLoginTest,
                                public ::testing::WithParamInterface<InsideCase> {};

TEST_P(LogoutInsidePayloadTest, EndsTheLogin) {
  const InsideCase& param = GetParam();
  LogIn({{1, "one"}});
  auto done = std::make_shared<Signal>();
  // Starts at -1, below both lower bounds, so a time that was never stored cannot pass for a quick
  // Logout.
  auto waited = std::make_shared<std::atomic<double>>(-1);
  CRoomCs* room = room_.get();
  SetPayloadHook([room, done, waited](const ReceivedPayload& payload) {
    if (payload.bytes != "leave now") return;
    const Clock::time_point start = Clock::now();
    // Runs on the worker that delivers the payload, so Logout must finish without waiting for that
    // very thread to end.
    room->Logout();
    // Stored before the signal is set, so the test's thread finds the measured time once its wait
    // has succeeded.
    waited->store(SecondsSince(start));
    done->Set();
  });
  Receive(MakePacket(param.msgType, 1, "leave now"));
  // 10 s, beyond the largest upper bound of 6 s, so a slow Logout is reported by its measured time
  // and not by a missing signal.
  ASSERT_TRUE(done->WaitFor(kPromptMs * 2));
  EXPECT_GE(waited->load(), param.low);
  EXPECT_LE(waited->load(), param.high);
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_EQ(1u, transport_.SentOfType(room::MSG_LEAVE).size());
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_TRUE(TableContents().empty());
  EXPECT_TRUE(LaterNotices().empty());
}

// DISABLED until the module is fixed: the next Login, made once Logout has
// returned but while the callback that called it is still running, never
// starts (control worker: the worker's thread clears the job that Login has
// just handed it, so Wake finds none), or finds the old data loop running on
// into the new login and waiting on the data event that Logout closed (data
// worker: heap-use-after-free under ASan and TSan).
TEST_P(LogoutInsidePayloadTest, NextLoginWhileTheCallbackFinishes) {
  LogIn({{1, "one"}});
  auto done = std::make_shared<Signal>();
  CRoomCs* room = room_.get();
  SetPayloadHook([room, done](const ReceivedPayload& payload) {
    if (payload.bytes != "leave now") return;
    room->Logout();
    done->Set();
    // The host goes on with its callback a little longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  Receive(MakePacket(GetParam().msgType, 1, "leave now"));
  ASSERT_TRUE(done->WaitFor(kPromptMs * 2));
  ASSERT_EQ(STATE_IDLE, room_->GetState());

  // Logout has returned: the host may log in again at once. The first
  // notice must be the new login's.
  SetPayloadHook(nullptr);
  transport_.SetAutoReply(MakeReply({{2, "two"}}));
  ASSERT_EQ(1, StartLogin());
  ExpectLoggedIn();
  EXPECT_EQ((Members{{2, "two"}}), TableContents());
  ExpectLanesWork("again");
}

INSTANTIATE_TEST_SUITE_P(Lanes, LogoutInsidePayloadTest,
                         ::testing::Values(
                             // No acknowledgement can be handled while its own worker is inside
                             // Logout: the full 3.1 s.
                             InsideCase{"ControlWorker", room::MSG_CTRL_PAYLOAD, 3.0, 6.0},
                             InsideCase{"DataWorker", room::MSG_DATA_PAYLOAD, 0.0, 2.5}),
                         [](const ::testing::TestParamInfo<InsideCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- Logging in again --------------------------------------------------------------

struct ClosedCase {
  const char* label;
  // The two counts below are the traffic that the failure itself leaves behind. A link lost online
  // has sent its request and closes nothing; a refused request has also been recorded as sent, but
  // its handshake closes the link.
  int failure;  // 0: link lost online; 1: Connect refused; 2: request refused
  size_t sendsBefore;
  int closesBefore;
};

void PrintTo(const ClosedCase& param, std::ostream* os) { *os << param.label; }

class LoginAfterClosedTest : public RoomLoginTest,
                             public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(LoginAfterClosedTest, CleansUpSilentlyAndStartsAfresh) {
  const ClosedCase& param = GetParam();
  transport_.SetAutoReply(MakeReply({{1, "one"}, {3, "three"}}));
  if (param.failure == 1) transport_.SetConnectResult(0);
  if (param.failure == 2) transport_.RefuseSend(1);
  ASSERT_EQ(1, StartLogin());
  if (param.failure == 0) {
    ExpectLoggedIn();
    transport_.DeliverClose();
  }
  EXPECT_EQ(NoticeList({{NOTIFY_DISCONNECTED, 0}}), NextNotices(1));
  // Makes sure that the transport has finished with the first login before its traffic is counted
  // and the second one starts.
  transport_.Flush();
  ASSERT_EQ(STATE_CLOSED, room_->GetState());
  EXPECT_EQ(param.sendsBefore, transport_.Sent().size());
  EXPECT_EQ(param.closesBefore, transport_.CloseCount());

  // A refused Connect stays in force until it is changed, so it is lifted here. The refusal of a
  // Send is not lifted and the second request still has to go through, so it concerns just the
  // first.
  transport_.SetConnectResult(1);
  transport_.SetAutoReply(MakeReply({{2, "two"}}));
  // Login is allowed from the closed state without a Logout in between. It first stops the old
  // login's workers and drops its members, so 1 and 3 must be gone from the table afterwards.
  ASSERT_EQ(1, StartLogin());
  EXPECT_EQ(NoticeList({{NOTIFY_LOGGED_IN, 0}}), NextNotices(1));  // nothing from the clean-up
  EXPECT_EQ(STATE_ONLINE, room_->GetState());
  // The clean-up sent nothing and closed nothing; only the new request went out.
  const std::vector<SentPacket> sent = transport_.Sent();
  ASSERT_EQ(param.sendsBefore + 1, sent.size());
  EXPECT_EQ(room::MSG_JOIN, sent.back().MsgType());
  EXPECT_TRUE(transport_.SentOfType(room::MSG_LEAVE).empty());
  EXPECT_EQ(param.closesBefore, transport_.CloseCount());
  EXPECT_EQ(2, transport_.ConnectCount());
  EXPECT_EQ((Members{{2, "two"}}), TableContents());
  ExpectLanesWork("fresh");
}

INSTANTIATE_TEST_SUITE_P(Failures, LoginAfterClosedTest,
                         ::testing::Values(ClosedCase{"LinkLost", 0, 1, 0},
                                           ClosedCase{"ConnectRefused", 1, 0, 0},
                                           ClosedCase{"RequestRefused", 2, 1, 1}),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(RoomLoginTest, EachLoginAfterLogoutStartsFromAnEmptyTable) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Ids are 1 and 2, then 101 and 102, then 201 and 202, so a member left over from an earlier
    // round cannot pass for a new one. The reply lists the higher id first, which makes the
    // table's sorting visible.
    const int32_t first = 100 * round + 1;
    transport_.SetAutoReply(MakeReply({{first + 1, "b"}, {first, "a"}}));
    ASSERT_EQ(1, StartLogin(kRoomId + round, kLinkId + round, kOwnId - round, "ann"));
    ExpectLoggedIn();
    EXPECT_EQ((Members{{first, "a"}, {first + 1, "b"}}), TableContents());
    ExpectLanesWork(std::to_string(round), kRoomId + round);
    // Adds a member that did not come from the reply, so the empty table after Logout shows that
    // later arrivals are released as well.
    Receive(MakeJoin(first + 50, "joined"));
    EXPECT_EQ(NoticeList({{NOTIFY_USER_JOINED, first + 50}}), NextNotices(1));
    room_->Logout();
    EXPECT_EQ(STATE_IDLE, room_->GetState());
    EXPECT_TRUE(TableContents().empty());
    const std::vector<SentPacket> leaves = transport_.SentOfType(room::MSG_LEAVE);
    // The transport keeps its record through the rounds: after round 2 there are three leaves, and
    // the last one must carry that round's room, user and link.
    ASSERT_EQ(static_cast<size_t>(round + 1), leaves.size());
    EXPECT_EQ(kRoomId + round, leaves.back().RoomId());
    EXPECT_EQ(kOwnId - round, leaves.back().UserId());
    EXPECT_EQ(kLinkId + round, leaves.back().linkId);
    EXPECT_EQ(kLinkId + round, transport_.LastLinkId());
    EXPECT_EQ(round + 1, transport_.CloseCount());
  }
  EXPECT_TRUE(LaterNotices().empty());
}

// ---- Destruction without Logout ------------------------------------------------------

class DestructionTest : public RoomLoginTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(DestructionTest, EndsPromptlyAndClosesTheLink) {
#if defined(__linux__)
  const int threadsBefore = SettledThreads();
#endif
  if (GetParam().online) {
    LogIn({{1, "one"}});
  } else {
    ASSERT_EQ(1, StartLogin());
    ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));  // waiting for the reply now
  }
  // Lets the transport settle first, so that the number of sends cannot still change between this
  // baseline and the destruction.
  transport_.Flush();
  const size_t sends = transport_.Sent().size();
  const Clock::time_point start = Clock::now();
  // Destruction is quicker and quieter than Logout: it sends no leave, waits for no
  // acknowledgement and cuts a running reply wait short instead of sitting it out.
  room_.reset();
  EXPECT_LT(SecondsSince(start), 4.0);  // far less than the 8 s reply wait
  EXPECT_EQ(sends, transport_.Sent().size());
  // Online, destruction closes the link; logging in, the failing handshake.
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_EQ(1, transport_.ConnectCount());
  // The handshake that destruction interrupts fails without its usual disconnect notice, so the
  // host's window hears nothing from a room client that is going away.
  EXPECT_TRUE(LaterNotices().empty());
#if defined(__linux__)
  EXPECT_TRUE(ThreadsComeDownTo(threadsBefore));
#endif
}

INSTANTIATE_TEST_SUITE_P(States, DestructionTest,
                         ::testing::Values(RunningCase{"LoggingIn", false},
                                           RunningCase{"Online", true}),
                         [](const ::testing::TestParamInfo<RunningCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
