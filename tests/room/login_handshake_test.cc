// The login handshake: the request, the reply and what it fills in, its
// failures, its time limit, and races between the reply and a lost link.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DIDiroVu/RoomCodes.h"
#include "port/port.h"
#include "room/RoomCs.h"
#include "tests/room/RoomLoginTest.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/ScriptedRoom.h"
#include "wire/Protocol.h"

namespace {

// ---- The handshake ---------------------------------------------------------------

TEST_F(RoomLoginTest, ReplyFromTwoServersFillsTheSortedTableBeforeAnyMemberNotice) {
  ASSERT_EQ(1, StartLogin());
  ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));
  Receive(ReplyWith(
      "<root><server><user name=\"c\" userid=\"30\"/><user name=\"a\" userid=\"10\"/></server>"
      "<server><user name=\"minus\" userid=\"-4\"/><user name=\"b\" userid=\"20\"/></server>"
      "</root>"));
  // A join and a leave taken in the moment the room is online, ahead of the
  // control loop: their notices must still come after NOTIFY_LOGGED_IN.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPromptMs);
  while (room_->GetState() == STATE_LOGGING_IN && Clock::now() < deadline) {
    Receive(MakeJoin(40, "forty"));
  }
  ASSERT_EQ(STATE_ONLINE, room_->GetState());
  Receive(MakeJoin(40, "forty"));
  Receive(MakePacket(wire::MSG_LEAVE, 10, ""));

  EXPECT_EQ(NoticeList({{NOTIFY_LOGGED_IN, 0}, {NOTIFY_USER_JOINED, 40}, {NOTIFY_USER_LEFT, 10}}),
            NextNotices(3));
  EXPECT_TRUE(LaterNotices().empty());
  EXPECT_EQ((Members{{-4, "minus"}, {20, "b"}, {30, "c"}, {40, "forty"}}), TableContents());
  EXPECT_EQ(1, transport_.ConnectCount());
  EXPECT_EQ(0, transport_.CloseCount());
}

// One login name and, where its spelling is fixed, the document the request must carry for it.
struct RequestCase {
  const char* label;
  const char* name;
  const char* exactText;  // the document as this module writes it; null: not checked
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing case would be
// printed as the raw bytes of the struct, which here are mostly pointers.
void PrintTo(const RequestCase& param, std::ostream* os) { *os << param.label; }

class LoginRequestTest : public RoomLoginTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(LoginRequestTest, CarriesTheIdentityInHeaderAndDocument) {
  const char* name = GetParam().name;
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
  ASSERT_GE(request.bytes.size(), 18u);
  EXPECT_EQ(16, request.bytes[0]);
  EXPECT_EQ(wire::MSG_JOIN, request.bytes[1]);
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

  CMarkup expected;
  expected.AddElem("root");
  expected.IntoElem();
  expected.AddElem("user");
  expected.SetAttrib("name", name);
  bool wellFormed = false;
  EXPECT_EQ(std::string(expected.GetDoc().GetString()), Canonical(text, &wellFormed));
  EXPECT_TRUE(wellFormed) << text;

  CMarkup parsed;
  ASSERT_TRUE(parsed.SetDoc(text.data(), text.size()));
  ASSERT_TRUE(parsed.FindElem("root"));
  ASSERT_TRUE(parsed.IntoElem());
  ASSERT_TRUE(parsed.FindElem());
  EXPECT_EQ(std::string("user"), parsed.GetTagName().GetString());
  EXPECT_EQ(std::string(name), parsed.GetAttrib("name").GetString());
  EXPECT_FALSE(parsed.FindElem());  // nothing else in "root"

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
      // The label becomes the last part of the test's name, so labels must be unique within the
      // suite and made of characters GoogleTest accepts there, such as letters and digits.
      return std::string(info.param.label);
    });

// One spelling of the "userid" attribute and the id the table must hold for it.
struct UserIdCase {
  const char* label;
  const char* value;  // null: no "userid" attribute
  int32_t expected;
};

void PrintTo(const UserIdCase& param, std::ostream* os) { *os << param.label; }

class ReplyUserIdTest : public RoomLoginTest, public ::testing::WithParamInterface<UserIdCase> {};

TEST_P(ReplyUserIdTest, IsReadAsDecimal) {
  const UserIdCase& param = GetParam();
  // Null leaves the whole attribute out, while "" still writes userid="". Both are cases of their
  // own, and both must give id 0. A value such as "42" is appended with a leading blank that parts
  // it from the name attribute.
  const std::string userid =
      param.value == nullptr ? std::string() : " userid=\"" + std::string(param.value) + "\"";
  transport_.SetAutoReply(
      ReplyWith("<root><server><user name=\"u\"" + userid + "/></server></root>"));
  ASSERT_EQ(1, StartLogin());
  ExpectLoggedIn();
  // The user stays in the table even when its id cannot be read; it is then filed under 0 and not
  // dropped.
  EXPECT_EQ((Members{{param.expected, "u"}}), TableContents());
}

// Leading blanks and one sign are accepted, and reading stops at the first character that is no
// digit, so "12abc" gives 12 and "- 7" gives 0. Values outside int32_t clamp to the nearer limit,
// even one too long for 64 bits. The number of digits is no limit in itself: a long run of zeros
// before 31 still gives 31.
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
  // The whole packet and not just its document, so that a case can also change the header, drop
  // the closing NUL or send no payload.
  std::vector<uint8_t> packet;
  // Empty means that the login still succeeds, but with nobody in the table.
  Members expected;
};

void PrintTo(const ReplyCase& param, std::ostream* os) { *os << param.label; }

class ReplyShapeTest : public RoomLoginTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyShapeTest, FillsTheTableWithWhatItListsInServers) {
  transport_.SetAutoReply(GetParam().packet);
  ASSERT_EQ(1, StartLogin());
  // Each shape must log in, even an empty payload or a document that is not well formed. The type
  // of the packet decides the outcome; the document only decides who is in the table.
  ExpectLoggedIn();
  EXPECT_EQ(GetParam().expected, TableContents());
  // Members listed in the reply get no NOTIFY_USER_JOINED of their own. A client reads them from
  // the table after NOTIFY_LOGGED_IN.
  EXPECT_TRUE(LaterNotices().empty());
}

// Builds a reply whose header is longer than usual, to show that the document is located by the
// length in the first byte and not at a fixed offset.
std::vector<uint8_t> ReplyWithLongHeader() {
  std::vector<uint8_t> packet = ReplyWith(
      "<root><server><user name=\"h\" userid=\"8\"/></server>"
      "</root>");
  // Eight more header bytes: the document moves behind them.
  packet.insert(packet.begin() + 16, 8, 'x');
  // The first byte holds the header's length: 16 + 8 = 24. Left at 16, it would make the eight 'x'
  // bytes count as the start of the document.
  packet[0] = 24;
  return packet;
}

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
        ReplyCase{"EmptyPayload", MakePacket(wire::MSG_JOIN_REPLY, 0, ""), {}},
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
            MakePacket(wire::MSG_JOIN_REPLY, 0,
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
  // The clock starts before the login, so the measured time cannot come out shorter than the reply
  // wait itself.
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(1, StartLogin());
  Notice notice;
  // The upper limit is in seconds and Next takes milliseconds. A notice later than the limit
  // already fails here.
  ASSERT_TRUE(probe_.Next(&notice, static_cast<int>(kReplyWaitHigh * 1000)));
  const double waited = SecondsSince(start);
  EXPECT_EQ(static_cast<uintptr_t>(NOTIFY_DISCONNECTED), notice.code);
  // The lower bound catches a login that gives up early, which the notice code alone would not
  // show.
  EXPECT_GE(waited, kReplyWaitLow);
  EXPECT_LE(waited, kReplyWaitHigh);
  EXPECT_EQ(STATE_CLOSED, room_->GetState());
  EXPECT_EQ(1, transport_.CloseCount());
  // The request is sent once and not repeated while the wait runs.
  EXPECT_EQ(1u, transport_.Sent().size());
  EXPECT_TRUE(LaterNotices().empty());
}

TEST_F(RoomLoginTest, LinkLostWhileLoggingInFailsTheLoginAtOnce) {
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(1, StartLogin());
  ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));
  // The handshake should be inside its reply wait when the link goes, so that the loss has to wake
  // it and is not simply found beforehand.
  LetTheReplyWaitBegin();
  transport_.DeliverClose();
  // The loss must be dealt with before the late reply is handed in. In the other order the reply
  // could win and the login succeed.
  transport_.Flush();
  Receive(MakeReply({{1, "late"}}));  // no longer taken in

  // The loss wakes the handshake: one notice, far ahead of the 8 s wait.
  Notice notice;
  ASSERT_TRUE(probe_.Next(&notice, kPromptMs));
  EXPECT_EQ(static_cast<uintptr_t>(NOTIFY_DISCONNECTED), notice.code);
  EXPECT_LT(SecondsSince(start), 4.0);
  EXPECT_TRUE(LaterNotices().empty());
  EXPECT_EQ(STATE_CLOSED, room_->GetState());
  // The failing handshake closes its link even though the loss was reported from the other side.
  // The count is still 1 after Logout below, so leaving the closed state closes nothing more.
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_TRUE(TableContents().empty());

  // Nor does the next Logout wait for it.
  const Clock::time_point logout = Clock::now();
  room_->Logout();
  EXPECT_LT(SecondsSince(logout), 2.0);
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_EQ(1, transport_.CloseCount());
}

// One way for the login to be refused, with the traffic it may leave behind.
struct RefusalCase {
  const char* label;
  bool refuseConnect;  // otherwise the request's Send is refused
  // A refused Connect ends the login before any request, so 0. A refused request is still recorded
  // by the transport, so 1.
  size_t sends;
  // Only a link that was opened gets closed: 0 after a refused Connect, 1 after a refused request.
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
  // A reply is at hand although none should be needed. A login that carried on past the refusal
  // could then succeed, and the notice check would catch it.
  transport_.SetAutoReply(MakeReply({{1, "one"}}));
#if defined(__linux__)
  // Counted before the login, so that the room's own workers show up as the difference.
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
  // The mark's code must differ from the room's notice codes, or the collecting loop below would
  // end on a real notice.
  const uintptr_t kRoundEnd = 1000;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    // The transport's counters run on over all rounds, so each round compares differences. The
    // sends per round vary as well, since a Logout that finds the room online also sends a leave.
    const int closesBefore = transport_.CloseCount();
    const size_t sendsBefore = transport_.Sent().size();
    ASSERT_EQ(1, StartLogin());
    ASSERT_TRUE(transport_.WaitForSends(sendsBefore + 1, kPromptMs));  // the request
    Receive(MakeReply({{1, "one"}}));
    // Spread the interruption over the handshake's last steps.
    const Clock::time_point start = Clock::now();
    // Spins for 20 microseconds times the round, from 0 in the first to 480 in the last. A sleep
    // could overshoot such short times and miss the window.
    while (Clock::now() - start < std::chrono::microseconds(20 * round)) {
    }
    if (GetParam().logout) {
      room_->Logout();
      EXPECT_LT(SecondsSince(start), 2.5);  // the reply woke the handshake
    } else {
      // Calls the room directly on this thread and not through transport_.DeliverClose, so the
      // loss lands at the moment the spin has picked.
      room_->OnClose(0);
    }

    // Every notice of this round, up to a mark of the test's own.
    NoticeList notices;
    // With a lost link both possible outcomes end in NOTIFY_DISCONNECTED, so the notices are
    // gathered up to it before Logout. Logging out sooner would add a second interruption to the
    // race.
    if (!GetParam().logout) {
      Notice notice;
      while (probe_.Next(&notice, kPromptMs)) {
        notices.emplace_back(notice.code, notice.value);
        if (notice.code == NOTIFY_DISCONNECTED) break;
      }
      room_->Logout();
    }
    EXPECT_EQ(STATE_IDLE, room_->GetState());
    EXPECT_TRUE(TableContents().empty());
    // Posted to the same window with the same message as the room's notices, and only after Logout
    // has returned, so it queues behind them. Reading up to it collects any extra notice without
    // waiting for a timeout.
    port::PostNotice(probe_.Window(), NoticeProbe::kMessage, kRoundEnd, round);
    Notice notice;
    while (probe_.Next(&notice, kPromptMs) && notice.code != kRoundEnd) {
      notices.emplace_back(notice.code, notice.value);
    }
    // The loop also ends when no notice comes in time; this tells that apart from reaching the
    // mark.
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
        // When the reply wins, the loss follows as a second notice, and the order matters: logged
        // in first, then disconnected.
        EXPECT_EQ(NoticeList({{NOTIFY_LOGGED_IN, 0}, {NOTIFY_DISCONNECTED, 0}}), notices);
        EXPECT_EQ(0, closes);
      }
    }
  }
#if defined(__linux__)
  // Checked after all 25 rounds, so even a worker left behind only now and then shows up.
  EXPECT_TRUE(ThreadsComeDownTo(threadsBefore));
#endif
}

INSTANTIATE_TEST_SUITE_P(Interruptions, ReplyRaceTest,
                         ::testing::Values(RaceCase{"Logout", true}, RaceCase{"LinkLost", false}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- Large replies ----------------------------------------------------------------

// A reply document listing `members` ids (a 4 MiB reply holds some 180,000
// of them), descending or ascending; every tenth id listed twice, the later
// entry named "again".
std::string LargeReplyDocument(int members, bool descending) {
  std::string users;
  users.reserve(static_cast<size_t>(members) * 36);
  for (int i = 0; i < members; ++i) {
    const int id = descending ? members - i : i + 1;
    users += "<user userid=\"" + std::to_string(id) + "\"/>";
    if (id % 10 == 0) users += "<user name=\"again\" userid=\"" + std::to_string(id) + "\"/>";
  }
  return "<root><server>" + users + "</server></root>";
}

// Whatever the reply's order, the table is sorted, holds each id once, and
// keeps the later of two records for one id.
TEST_F(RoomLoginTest, ALargeReplyInEitherOrderFillsTheSortedTable) {
  const int kMembers = 20000;
  for (bool descending : {true, false}) {
    transport_.SetAutoReply(ReplyWith(LargeReplyDocument(kMembers, descending)));
    ASSERT_EQ(1, StartLogin());
    ExpectLoggedIn();
    const Members table = TableContents();
    ASSERT_EQ(static_cast<size_t>(kMembers), table.size()) << "descending: " << descending;
    for (int i = 0; i < kMembers; ++i) {
      EXPECT_EQ(i + 1, table[i].first);
      EXPECT_EQ((i + 1) % 10 == 0 ? "again" : "", table[i].second);
    }
    room_->Logout();
    EXPECT_TRUE(TableContents().empty());
  }
}

// A Logout while the handshake reads a 4 MiB reply whose ids descend. Read
// member by member into the sorted table, under its lock and with the run
// held, such a reply took seconds (minutes under a sanitizer), and the
// Logout waited past the workers' stop bound; now the reading stops as soon
// as the login has ended, or is over long before. Either way the Logout
// comes back well within the bound, and only once the login's run has
// ended: the handshake closed the link once more, or the login was
// announced before it logged out.
TEST_F(RoomLoginTest, LogoutDuringALargeReplyReturnsWithinTheStopBound) {
  const double kStopBoundSeconds = 8.1;
  transport_.SetAutoReply(ReplyWith(LargeReplyDocument(180000, true)));
  ASSERT_EQ(1, StartLogin());
  ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));
  transport_.Flush();  // the reply is with the handshake
  const Clock::time_point start = Clock::now();
  room_->Logout();
  const double seconds = SecondsSince(start);
  RecordProperty("logout_ms", static_cast<int>(seconds * 1000));
  EXPECT_LT(seconds, kStopBoundSeconds);
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_TRUE(TableContents().empty());
  const NoticeList notices = LaterNotices();
  if (notices == NoticeList({{NOTIFY_DISCONNECTED, 0}})) {
    EXPECT_EQ(2, transport_.CloseCount());  // Logout's, then the handshake's own
  } else {
    EXPECT_EQ(NoticeList({{NOTIFY_LOGGED_IN, 0}}), notices);
    EXPECT_EQ(1, transport_.CloseCount());
  }
  // The next login works.
  LogIn({{2, "bo"}});
  EXPECT_EQ(Members({{2, "bo"}}), TableContents());
}

}  // namespace
