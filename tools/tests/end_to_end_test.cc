// The room client module, the TCP transport and the room server together,
// over real loopback sockets, as a host sees them: notices, member tables and
// payloads.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tools/host/HostRoomClient.h"
#include "tools/roomd/RoomServer.h"
#include "tools/tests/ChildProcess.h"

namespace {

using testing_process::ChildProcess;

const int kWaitMs = 15000;
const int32_t kRoom = 7;

struct Received {
  int32_t code;
  int32_t senderId;
  std::string bytes;
};

struct Expected {
  uintptr_t code;
  intptr_t value;
};

// Turns a notice into text so that a failed comparison reads as names: code 3 with value 2 gives
// "USER_JOINED(2)". The code is an index into the table; it is unsigned, so the one upper bound
// keeps it inside, and other codes print as "?".
std::string Describe(uintptr_t code, intptr_t value) {
  const char* names[] = {"?", "LOGGED_IN", "DISCONNECTED", "USER_JOINED", "USER_LEFT"};
  return std::string(code < 5 ? names[code] : "?") + "(" + std::to_string(value) + ")";
}

// One member: a room client as a host runs it, recording its payloads.
class Member {
 public:
  explicit Member(uint16_t port) : client_("127.0.0.1", port) {
    client_.SetPayloadHandler(
        [this](int32_t code, const uint8_t* payload, uint32_t length, int32_t senderId) {
          // Guards received_, which the handler fills while the test thread waits on it or copies
          // it.
          std::lock_guard<std::mutex> hold(mutex_);
          received_.push_back(Received{
              code, senderId, std::string(reinterpret_cast<const char*>(payload), length)});
          changed_.notify_all();
        });
  }

  // A failure here is fatal only to this method, so tests call it through ASSERT_NO_FATAL_FAILURE.
  void Login(int32_t userId, const std::string& name) {
    std::string error;
    ASSERT_TRUE(client_.Login(kRoom, userId, name, kWaitMs, &error)) << error;
  }

  // The next notice must be `code(value)`.
  void ExpectNotice(uintptr_t code, intptr_t value) {
    RoomNoticeRecord notice{};
    ASSERT_TRUE(client_.NextNotice(&notice, kWaitMs))
        << "user " << client_.userId() << " waited for " << Describe(code, value);
    EXPECT_EQ(notice.message, HostRoomClient::kNoticeMessage);
    // Both sides are compared as text, so that a mismatch shows both notices by name.
    EXPECT_EQ(Describe(notice.code, notice.value), Describe(code, value))
        << "seen by user " << client_.userId();
  }

  // Silence can only be shown by waiting, so each successful call costs the full 300 ms. An extra
  // notice is reported without ending the test.
  void ExpectNoMoreNotices() {
    RoomNoticeRecord notice{};
    if (client_.NextNotice(&notice, 300)) {
      ADD_FAILURE() << "user " << client_.userId() << " also saw "
                    << Describe(notice.code, notice.value);
    }
  }

  // Counts everything since the member was created, because received_ never shrinks. Payloads that
  // came before the call count too.
  bool WaitForPayloads(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                             [&] { return received_.size() >= count; });
  }

  // Returns a copy made under the lock, so a test can walk it while the handler may still be
  // adding.
  std::vector<Received> received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }

  std::vector<HostRoomClient::Member> Members() { return client_.Members(); }
  HostRoomClient& client() { return client_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  HostRoomClient client_;  // last: destroyed first, while the recorder lives
};

using Table = std::vector<std::pair<int32_t, std::string>>;

// Keeps the order that Members() gives, so comparing two tables checks the order as well as the
// contents.
Table TableOf(Member* member) {
  Table table;
  for (const auto& entry : member->Members()) table.emplace_back(entry.userId, entry.name);
  return table;
}

// Owns one server and the members of a test. TearDown must stop the server before the fixture is
// destroyed: the log callback uses logMutex_ and log_, which are declared after server_ and so are
// destroyed before it.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roomd::RoomServer::Options options;
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(logMutex_);
      log_ += line + "\n";
    };
    server_ = std::make_unique<roomd::RoomServer>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  void TearDown() override {
    members_.clear();  // log out while the server still runs
    server_->Stop();
    // The server's log is printed only for a failed test.
    if (HasFailure()) {
      std::lock_guard<std::mutex> hold(logMutex_);
      printf("room server log:\n%s", log_.c_str());
    }
  }

  // The fixture keeps ownership. The pointer stays valid when the vector grows, because only the
  // unique_ptr moves and not the Member. The new member is not logged in yet.
  Member* AddMember() {
    members_.push_back(std::make_unique<Member>(server_->port()));
    return members_.back().get();
  }

  std::unique_ptr<roomd::RoomServer> server_;
  std::vector<std::unique_ptr<Member>> members_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(EndToEndTest, LoginRepliesListEveryMemberWithTheirNames) {
  // Names that need escaping, and UTF-8, survive both documents.
  const Table joiners = {
      {5, "alice"}, {2, "Tom & \"Jerry\" <'x'>"}, {9, "Zo\xC3\xAB \xE6\x9D\x8E"}, {-3, "neg"}};
  Table expected;
  std::vector<Member*> online;
  for (const auto& joiner : joiners) {
    Member* member = AddMember();
    ASSERT_NO_FATAL_FAILURE(member->Login(joiner.first, joiner.second));
    // Reading the join notice first makes sure the news has reached the earlier member; only then
    // must its table contain the newcomer.
    for (Member* earlier : online) {
      ASSERT_NO_FATAL_FAILURE(earlier->ExpectNotice(NOTIFY_USER_JOINED, joiner.first));
    }
    online.push_back(member);
    expected.push_back(joiner);
    // The members join as 5, 2, 9 and -3, but the tables are expected by user id, so after the
    // last join the order is -3, 2, 5, 9.
    std::sort(expected.begin(), expected.end());
    for (Member* each : online) EXPECT_EQ(TableOf(each), expected);
  }
}

// The names hold a lone byte 0xE9, which is not valid UTF-8, two control characters, and a
// three-byte UTF-8 sequence cut off after its second byte. The ids join in ascending order, so the
// expected table needs no sorting here.
TEST_F(EndToEndTest, NamesOfAnyBytesReachTheOthersByteForByte) {
  // Bytes XML cannot carry go through the server as characters and come
  // back as the bytes they were, in the reply and in the join notice.
  const Table joiners = {{1, "Jos\xE9"}, {2, "ctl\x01\x1F"}, {3, "\xE6\x9D half"}, {4, "ann"}};
  Table expected;
  std::vector<Member*> online;
  for (const auto& joiner : joiners) {
    Member* member = AddMember();
    ASSERT_NO_FATAL_FAILURE(member->Login(joiner.first, joiner.second));
    for (Member* earlier : online) {
      ASSERT_NO_FATAL_FAILURE(earlier->ExpectNotice(NOTIFY_USER_JOINED, joiner.first));
    }
    online.push_back(member);
    expected.push_back(joiner);
    for (Member* each : online) EXPECT_EQ(TableOf(each), expected);
  }
}

TEST_F(EndToEndTest, JoinsAndLeavesReachEveryOtherMemberInOrder) {
  // Indexed by user id, so slot 0 stays null and the loops start at 1.
  Member* m[5] = {};
  for (int id = 1; id <= 4; ++id) {
    m[id] = AddMember();
    ASSERT_NO_FATAL_FAILURE(m[id]->Login(id, "member" + std::to_string(id)));
  }
  // Each logout has been acknowledged by the server before the next begins.
  m[3]->client().Logout();
  m[1]->client().Logout();
  m[4]->client().Logout();

  // What each member sees between its own login and its own logout. Member 1 logs in first and
  // sees three joins and then 3 leave, but it is gone before 4 leaves. Member 3 sees only 4 join.
  // Nobody gets a notice about themselves.
  const std::map<int, std::vector<Expected>> stories = {
      {1,
       {{NOTIFY_USER_JOINED, 2},
        {NOTIFY_USER_JOINED, 3},
        {NOTIFY_USER_JOINED, 4},
        {NOTIFY_USER_LEFT, 3}}},
      {2,
       {{NOTIFY_USER_JOINED, 3},
        {NOTIFY_USER_JOINED, 4},
        {NOTIFY_USER_LEFT, 3},
        {NOTIFY_USER_LEFT, 1},
        {NOTIFY_USER_LEFT, 4}}},
      {3, {{NOTIFY_USER_JOINED, 4}}},
      {4, {{NOTIFY_USER_LEFT, 3}, {NOTIFY_USER_LEFT, 1}}},
  };
  for (const auto& story : stories) {
    for (const Expected& notice : story.second) {
      // The notices are read after three of the members have logged out, so a client must keep its
      // queued notices across a logout.
      ASSERT_NO_FATAL_FAILURE(m[story.first]->ExpectNotice(notice.code, notice.value));
    }
  }
  // Catches extras, such as a member hearing of its own departure or of events after it.
  for (int id = 1; id <= 4; ++id) m[id]->ExpectNoMoreNotices();
  // Member 2 is the one still logged in, so its table has shrunk to itself.
  EXPECT_EQ(TableOf(m[2]), (Table{{2, "member2"}}));
}

TEST_F(EndToEndTest, PayloadsOnBothLanesArriveOnceInOrderWithTheSendersId) {
  const int kMembers = 3;
  const int kPerLane = 300;
  Member* m[kMembers] = {};
  for (int i = 0; i < kMembers; ++i) {
    m[i] = AddMember();
    ASSERT_NO_FATAL_FAILURE(m[i]->Login(i + 1, "m" + std::to_string(i + 1)));
  }
  for (int i = 0; i < kMembers; ++i) {
    for (int later = i + 1; later < kMembers; ++later) {
      // Each member waits for those who joined after it, so everyone knows the full room before
      // the first payload is sent.
      ASSERT_NO_FATAL_FAILURE(m[i]->ExpectNotice(NOTIFY_USER_JOINED, later + 1));
    }
  }

  // All members send at once, each interleaving its two lanes.
  std::vector<std::thread> senders;
  for (int i = 0; i < kMembers; ++i) {
    // i is captured by value because the loop changes it while the threads run. m is captured by
    // reference and outlives them, since they are joined below.
    senders.emplace_back([&m, i] {
      for (int seq = 0; seq < kPerLane; ++seq) {
        // The text repeats the sender, lane and number, as in "2 c 17", so the receiver can check
        // the bytes against the sender id and code delivered with them.
        const std::string control = std::to_string(i + 1) + " c " + std::to_string(seq);
        const std::string data = std::to_string(i + 1) + " d " + std::to_string(seq);
        EXPECT_EQ(m[i]->client().SendControl(control.data(), control.size()), 1);
        EXPECT_EQ(m[i]->client().SendData(data.data(), data.size()), 1);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();

  // A member receives both lanes of the two others and nothing of its own: 2 * 300 * 2 = 1200
  // payloads.
  const size_t expected = static_cast<size_t>(2 * kPerLane * (kMembers - 1));
  for (int i = 0; i < kMembers; ++i) EXPECT_TRUE(m[i]->WaitForPayloads(expected));
  // Logging out takes a while: any duplicate would have arrived by then.
  for (int i = 0; i < kMembers; ++i) m[i]->client().Logout();

  for (int i = 0; i < kMembers; ++i) {
    // Per sender and lane, the sequence numbers in order, each once.
    std::map<std::pair<int32_t, int32_t>, int> next;
    const std::vector<Received> received = m[i]->received();
    EXPECT_EQ(received.size(), expected) << "member " << i + 1;
    for (const Received& payload : received) {
      const char lane = payload.code == EVT_CTRL_PAYLOAD ? 'c' : 'd';
      ASSERT_TRUE(payload.code == EVT_CTRL_PAYLOAD || payload.code == EVT_DATA_PAYLOAD);
      ASSERT_NE(payload.senderId, i + 1) << "a member got its own payload";
      // A new key starts at 0, and the reference lets ++seq advance the stored count. If "2 c 0"
      // were followed by "2 c 2", the second would be compared with "2 c 1" and fail, so a gap, a
      // repeat or a swap within a lane shows up. The order between lanes is left open.
      int& seq = next[{payload.senderId, payload.code}];
      EXPECT_EQ(payload.bytes,
                std::to_string(payload.senderId) + " " + lane + " " + std::to_string(seq))
          << "member " << i + 1;
      ++seq;
    }
    // Finds a lane that ended early, which the comparison of numbers alone would miss.
    for (const auto& lane : next) EXPECT_EQ(lane.second, kPerLane);
  }
}

TEST_F(EndToEndTest, AMemberWhoseProcessIsKilledIsSeenGone) {
  Member* watcher = AddMember();
  ASSERT_NO_FATAL_FAILURE(watcher->Login(1, "watcher"));

  // A real process is needed: SIGKILL cannot be caught, so the chat gets no chance to log out and
  // the server has to learn of it from the connection.
  ChildProcess chat;
  ASSERT_TRUE(
      chat.Start({ROOMCS_PATH, "chat", "--server", "127.0.0.1:" + std::to_string(server_->port()),
                  "--room", std::to_string(kRoom), "--user", "50", "--name", "doomed"},
                 ChildProcess::Terminal::kPipes));
  ASSERT_TRUE(chat.WaitForOutput("logged in", kWaitMs)) << chat.output();
  ASSERT_NO_FATAL_FAILURE(watcher->ExpectNotice(NOTIFY_USER_JOINED, 50));
  EXPECT_EQ(TableOf(watcher), (Table{{1, "watcher"}, {50, "doomed"}}));

  chat.Signal(SIGKILL);
  // ChildProcess reports death by a signal as 128 plus its number, as shells do.
  EXPECT_EQ(chat.Wait(kWaitMs), 128 + SIGKILL);
  ASSERT_NO_FATAL_FAILURE(watcher->ExpectNotice(NOTIFY_USER_LEFT, 50));
  EXPECT_EQ(TableOf(watcher), (Table{{1, "watcher"}}));
}

TEST_F(EndToEndTest, AServerThatGoesAwayGivesEveryMemberOneDisconnect) {
  Member* m[3] = {};
  for (int i = 0; i < 3; ++i) {
    m[i] = AddMember();
    ASSERT_NO_FATAL_FAILURE(m[i]->Login(i + 1, "m"));
  }
  // The join notices are read off first, so that the next one in each queue can only come from the
  // stop. The third member saw nobody join after it.
  ASSERT_NO_FATAL_FAILURE(m[0]->ExpectNotice(NOTIFY_USER_JOINED, 2));
  ASSERT_NO_FATAL_FAILURE(m[0]->ExpectNotice(NOTIFY_USER_JOINED, 3));
  ASSERT_NO_FATAL_FAILURE(m[1]->ExpectNotice(NOTIFY_USER_JOINED, 3));

  server_->Stop();
  for (Member* member : m) {
    ASSERT_NO_FATAL_FAILURE(member->ExpectNotice(NOTIFY_DISCONNECTED, 0));
    // One disconnect is the whole story: the members must not also be told that the others left.
    member->ExpectNoMoreNotices();
    EXPECT_EQ(member->client().transport().Status(), TcpRoomTransport::LinkStatus::kLost);
    // Once the link is lost a send returns 0, where an accepted one returns 1.
    EXPECT_EQ(member->client().SendControl("x", 1), 0);
  }
}

TEST_F(EndToEndTest, ASecondLoginOfTheSameUserTakesOver) {
  Member* alice = AddMember();
  Member* bob = AddMember();
  ASSERT_NO_FATAL_FAILURE(alice->Login(1, "alice"));
  ASSERT_NO_FATAL_FAILURE(bob->Login(2, "bob"));
  ASSERT_NO_FATAL_FAILURE(alice->ExpectNotice(NOTIFY_USER_JOINED, 2));

  Member* bobElsewhere = AddMember();
  // A separate client uses user id 2 while the first session is still open, so the server has to
  // end the older one.
  ASSERT_NO_FATAL_FAILURE(bobElsewhere->Login(2, "bob elsewhere"));
  ASSERT_NO_FATAL_FAILURE(bob->ExpectNotice(NOTIFY_DISCONNECTED, 0));
  // The others see the takeover as a leave followed by a join, which replaces the name in their
  // tables and leaves a single entry for user 2.
  ASSERT_NO_FATAL_FAILURE(alice->ExpectNotice(NOTIFY_USER_LEFT, 2));
  ASSERT_NO_FATAL_FAILURE(alice->ExpectNotice(NOTIFY_USER_JOINED, 2));
  EXPECT_EQ(TableOf(alice), (Table{{1, "alice"}, {2, "bob elsewhere"}}));
  EXPECT_EQ(TableOf(bobElsewhere), (Table{{1, "alice"}, {2, "bob elsewhere"}}));

  ASSERT_EQ(alice->client().SendControl("hi", 2), 1);
  ASSERT_TRUE(bobElsewhere->WaitForPayloads(1));
  EXPECT_EQ(bobElsewhere->received()[0].bytes, "hi");
  // Checked after the new session has received the message, to show that the replaced one got no
  // copy.
  EXPECT_TRUE(bob->received().empty());
}

TEST_F(EndToEndTest, AMemberLogsInAgainAfterLoggingOut) {
  Member* alice = AddMember();
  Member* bob = AddMember();
  ASSERT_NO_FATAL_FAILURE(alice->Login(1, "alice"));
  ASSERT_NO_FATAL_FAILURE(bob->Login(2, "bob"));
  bob->client().Logout();
  ASSERT_NO_FATAL_FAILURE(bob->Login(2, "bob"));  // a new connection, same transport
  // Both logins and the logout between them are already over, so the three notices wait in Alice's
  // queue and must come out in that order.
  ASSERT_NO_FATAL_FAILURE(alice->ExpectNotice(NOTIFY_USER_JOINED, 2));
  ASSERT_NO_FATAL_FAILURE(alice->ExpectNotice(NOTIFY_USER_LEFT, 2));
  ASSERT_NO_FATAL_FAILURE(alice->ExpectNotice(NOTIFY_USER_JOINED, 2));
  ASSERT_EQ(alice->client().SendData("again", 5), 1);
  // The payload handler was set once, when the member was created, so it has to stay in place
  // through the second login.
  ASSERT_TRUE(bob->WaitForPayloads(1));
  EXPECT_EQ(bob->received()[0].senderId, 1);
  EXPECT_EQ(bob->received()[0].code, EVT_DATA_PAYLOAD);
}

}  // namespace
