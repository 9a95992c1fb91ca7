// Several roomd nodes over a real NATS cluster on loopback: three
// nats-server processes routed to each other, roomd nodes as processes,
// members through the module and the TCP transport. Every process a test
// starts is killed and reaped at its end (ChildProcess), whatever happens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tools/host/HostRoomClient.h"
#include "tools/tests/ChildProcess.h"

namespace {

using testing_process::ChildProcess;
using Steady = std::chrono::steady_clock;

const int kWaitMs = 15000;
const int32_t kRoom = 9;
const int kHeartbeatMs = 200;
const int kNodeTimeoutMs = 1500;

int ElapsedMs(Steady::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count());
}

// A port no one listens on now (the system's pick for a socket bound to 0).
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// One member: a room client as a host runs it, recording the payloads it
// gets by sender.
class Member {
 public:
  Member(uint16_t port, int32_t userId, const std::string& name)
      : client_("127.0.0.1", port), userId_(userId), name_(name) {
    client_.SetPayloadHandler(
        [this](int32_t, const uint8_t* payload, uint32_t length, int32_t senderId) {
          std::lock_guard<std::mutex> hold(mutex_);
          received_[senderId].emplace_back(reinterpret_cast<const char*>(payload), length);
        });
  }

  void Login() {
    std::string error;
    ASSERT_TRUE(client_.Login(kRoom, userId_, name_, kWaitMs, &error)) << name_ << ": " << error;
  }

  // The table as "id:name" lines, by id.
  std::vector<std::string> Table() {
    std::vector<std::string> table;
    for (const HostRoomClient::Member& member : client_.Members()) {
      table.push_back(std::to_string(member.userId) + ":" + member.name);
    }
    std::sort(table.begin(), table.end());
    return table;
  }

  // Waits until the table is `expected`; false at the limit.
  bool WaitForTable(const std::vector<std::string>& expected, int timeoutMs) {
    const auto start = Steady::now();
    while (ElapsedMs(start) < timeoutMs) {
      if (Table() == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Table() == expected;
  }

  size_t ReceivedCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t count = 0;
    for (const auto& sender : received_) count += sender.second.size();
    return count;
  }
  std::map<int32_t, std::vector<std::string>> Received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }

  HostRoomClient& client() { return client_; }
  int32_t userId() const { return userId_; }
  const std::string& name() const { return name_; }

 private:
  HostRoomClient client_;
  const int32_t userId_;
  const std::string name_;
  std::mutex mutex_;
  std::map<int32_t, std::vector<std::string>> received_;
};

class ClusterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    members_.clear();
    if (HasFailure()) {
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i]) printf("--- roomd n%zu:\n%s\n", i, nodes_[i]->output().c_str());
      }
    }
    nodes_.clear();
    nats_.clear();
  }

  // Three nats-server processes in one cluster, each routed to the others.
  void StartNats() {
    const int kServers = 3;
    std::vector<uint16_t> clientPorts;
    std::vector<uint16_t> routePorts;
    for (int i = 0; i < kServers; ++i) {
      clientPorts.push_back(FreePort());
      routePorts.push_back(FreePort());
    }
    for (int i = 0; i < kServers; ++i) {
      std::string routes;
      for (int j = 0; j < kServers; ++j) {
        if (j == i) continue;
        routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                  std::to_string(routePorts[j]);
      }
      auto server = std::make_unique<ChildProcess>();
      ASSERT_TRUE(
          server->Start({NATS_SERVER_PATH, "-a", "127.0.0.1", "-p", std::to_string(clientPorts[i]),
                         "--cluster_name", "didirovu", "--cluster",
                         "nats://127.0.0.1:" + std::to_string(routePorts[i]), "--routes", routes},
                        ChildProcess::Terminal::kPipes));
      natsUrls_ += (natsUrls_.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                   std::to_string(clientPorts[i]);
      if (i == 0) firstNatsUrl_ = natsUrls_;
      nats_.push_back(std::move(server));
    }
    for (auto& server : nats_) {
      ASSERT_TRUE(server->WaitForOutput("Server is ready", kWaitMs)) << server->output();
    }
    // Every server routed to both others.
    for (auto& server : nats_) {
      for (int route = 0; route < kServers - 1; ++route) {
        ASSERT_TRUE(server->WaitForOutput("Route connection created", kWaitMs)) << server->output();
      }
    }
  }

  // A roomd node on a port of its own, given `urls` (default: every NATS
  // server); returns its port.
  uint16_t StartNode(const std::string& name, const std::string& urls = std::string()) {
    auto node = std::make_unique<ChildProcess>();
    EXPECT_TRUE(node->Start(
        {ROOMD_PATH, "--cluster", urls.empty() ? natsUrls_ : urls, "--node", name, "--heartbeat-ms",
         std::to_string(kHeartbeatMs), "--node-timeout-ms", std::to_string(kNodeTimeoutMs)},
        ChildProcess::Terminal::kPipes));
    const std::string marker = "listening on 127.0.0.1:";
    EXPECT_TRUE(node->WaitForOutput(marker, kWaitMs)) << node->output();
    const size_t at = node->output().find(marker);
    nodes_.push_back(std::move(node));
    if (at == std::string::npos) return 0;
    return static_cast<uint16_t>(atoi(nodes_.back()->output().c_str() + at + marker.size()));
  }

  Member& AddMember(uint16_t port, int32_t userId, const std::string& name) {
    members_.push_back(std::make_unique<Member>(port, userId, name));
    return *members_.back();
  }

  std::string natsUrls_;
  std::string firstNatsUrl_;
  std::vector<std::unique_ptr<ChildProcess>> nats_;
  std::vector<std::unique_ptr<ChildProcess>> nodes_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(ClusterTest, MembersSpreadOverThreeNodesSeeOneTableAndEveryPayloadInOrderPerSender) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) ports.push_back(StartNode("n" + std::to_string(i)));
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> table;
  for (int32_t user = 1; user <= 6; ++user) {
    const std::string name = "member" + std::to_string(user);
    Member& member = AddMember(ports[user % 3], user, name);
    ASSERT_NO_FATAL_FAILURE(member.Login());
    table.push_back(std::to_string(user) + ":" + name);
  }
  for (auto& member : members_) {
    ASSERT_TRUE(member->WaitForTable(table, kWaitMs))
        << member->name() << " sees " << ::testing::PrintToString(member->Table());
  }
  // Every member sends on both lanes; all are members everywhere by now.
  const int kEach = 100;
  for (int k = 0; k < kEach; ++k) {
    for (auto& member : members_) {
      const std::string text = member->name() + "#" + std::to_string(k);
      if (k % 2 == 0) {
        member->client().SendControl(text.data(), static_cast<uint32_t>(text.size()));
      } else {
        member->client().SendData(text.data(), static_cast<uint32_t>(text.size()));
      }
    }
  }
  const size_t expected = static_cast<size_t>(kEach) * (members_.size() - 1);
  const auto start = Steady::now();
  for (auto& member : members_) {
    while (member->ReceivedCount() < expected && ElapsedMs(start) < kWaitMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may come
  for (auto& member : members_) {
    const auto received = member->Received();
    EXPECT_EQ(received.size(), members_.size() - 1) << member->name();
    for (auto& sender : members_) {
      if (sender.get() == member.get()) continue;
      // The lanes are ordered each on its own: compare per lane.
      std::vector<std::string> want[2];
      for (int k = 0; k < kEach; ++k) {
        want[k % 2].push_back(sender->name() + "#" + std::to_string(k));
      }
      std::vector<std::string> got[2];
      const auto found = received.find(sender->userId());
      if (found != received.end()) {
        for (const std::string& text : found->second) {
          const int k = atoi(text.c_str() + text.find('#') + 1);
          got[k % 2].push_back(text);
        }
      }
      EXPECT_EQ(got[0], want[0]) << member->name() << " from " << sender->name();
      EXPECT_EQ(got[1], want[1]) << member->name() << " from " << sender->name();
    }
    EXPECT_EQ(member->Table(), table) << member->name();
  }
}

TEST_F(ClusterTest, AKilledNodesMembersLeaveEverywhereWithinTheNodeTimeout) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  const uint16_t a = StartNode("a");
  const uint16_t b = StartNode("b");
  const uint16_t c = StartNode("c");
  ASSERT_FALSE(HasFailure());
  Member& atA = AddMember(a, 1, "alice");
  Member& atB1 = AddMember(b, 2, "bob");
  Member& atB2 = AddMember(b, 3, "bea");
  Member& atC = AddMember(c, 4, "carol");
  for (Member* member : {&atA, &atB1, &atB2, &atC}) ASSERT_NO_FATAL_FAILURE(member->Login());
  const std::vector<std::string> all = {"1:alice", "2:bob", "3:bea", "4:carol"};
  for (Member* member : {&atA, &atB1, &atB2, &atC}) {
    ASSERT_TRUE(member->WaitForTable(all, kWaitMs))
        << member->name() << " sees " << ::testing::PrintToString(member->Table());
  }
  // Quiet long enough that the last heartbeat heard from b is recent.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kHeartbeatMs));
  nodes_[1]->Signal(SIGKILL);
  const auto killed = Steady::now();
  const std::vector<std::string> left = {"1:alice", "4:carol"};
  int seenMs[2] = {-1, -1};
  while (ElapsedMs(killed) < kNodeTimeoutMs + 3000 && (seenMs[0] < 0 || seenMs[1] < 0)) {
    if (seenMs[0] < 0 && atA.Table() == left) seenMs[0] = ElapsedMs(killed);
    if (seenMs[1] < 0 && atC.Table() == left) seenMs[1] = ElapsedMs(killed);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  printf("b's members gone at alice after %d ms, at carol after %d ms (timeout %d ms)\n", seenMs[0],
         seenMs[1], kNodeTimeoutMs);
  for (int i = 0; i < 2; ++i) {
    // Not before the timeout less the one heartbeat b may have missed, and
    // within the timeout and a second.
    EXPECT_GE(seenMs[i], kNodeTimeoutMs - kHeartbeatMs - 300) << (i == 0 ? "alice" : "carol");
    EXPECT_LE(seenMs[i], kNodeTimeoutMs + 1000) << (i == 0 ? "alice" : "carol");
  }
  // Each saw both leave, and nothing else changed.
  for (Member* member : {&atA, &atC}) {
    std::vector<intptr_t> leaves;
    RoomNoticeRecord notice{};
    while (member->client().NextNotice(&notice, 0)) {
      if (notice.code == NOTIFY_USER_LEFT) leaves.push_back(notice.value);
    }
    std::sort(leaves.begin(), leaves.end());
    EXPECT_EQ(leaves, (std::vector<intptr_t>{2, 3})) << member->name();
    EXPECT_EQ(member->Table(), left);
  }
}

TEST_F(ClusterTest, TheSameUserLoggingInAtASecondNodeReplacesTheFirstEverywhere) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  const uint16_t a = StartNode("a");
  const uint16_t b = StartNode("b");
  const uint16_t c = StartNode("c");
  ASSERT_FALSE(HasFailure());
  Member& atA = AddMember(a, 2, "ann");
  Member& atC = AddMember(c, 1, "carl");
  Member& first = AddMember(a, 5, "first");
  for (Member* member : {&atA, &atC, &first}) ASSERT_NO_FATAL_FAILURE(member->Login());
  for (Member* member : {&atA, &atC, &first}) {
    ASSERT_TRUE(member->WaitForTable({"1:carl", "2:ann", "5:first"}, kWaitMs))
        << member->name() << " sees " << ::testing::PrintToString(member->Table());
  }
  Member& second = AddMember(b, 5, "second");
  ASSERT_NO_FATAL_FAILURE(second.Login());
  const std::vector<std::string> after = {"1:carl", "2:ann", "5:second"};
  for (Member* member : {&atA, &atC, &second}) {
    EXPECT_TRUE(member->WaitForTable(after, kWaitMs))
        << member->name() << " sees " << ::testing::PrintToString(member->Table());
  }
  // The first login's connection was closed as replaced.
  bool disconnected = false;
  RoomNoticeRecord notice{};
  while (!disconnected && first.client().NextNotice(&notice, kWaitMs)) {
    disconnected = notice.code == NOTIFY_DISCONNECTED;
  }
  EXPECT_TRUE(disconnected);
  // And it stays so: nothing undoes it once every node has heard all.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kHeartbeatMs));
  for (Member* member : {&atA, &atC, &second}) EXPECT_EQ(member->Table(), after) << member->name();
}

TEST_F(ClusterTest, ARestartedNodesOldMembersLeaveAndItsNewOnesJoin) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  const uint16_t a = StartNode("a");
  const uint16_t b = StartNode("b");
  ASSERT_FALSE(HasFailure());
  Member& atA = AddMember(a, 1, "alice");
  Member& atB = AddMember(b, 2, "bob");
  for (Member* member : {&atA, &atB}) ASSERT_NO_FATAL_FAILURE(member->Login());
  ASSERT_TRUE(atA.WaitForTable({"1:alice", "2:bob"}, kWaitMs))
      << ::testing::PrintToString(atA.Table());
  // b dies and comes back at once under its name, a new incarnation: its
  // old member goes without waiting for the node timeout.
  nodes_[1]->Signal(SIGKILL);
  EXPECT_EQ(nodes_[1]->Wait(kWaitMs), 128 + SIGKILL);
  const auto restarted = Steady::now();
  const uint16_t again = StartNode("b");
  ASSERT_FALSE(HasFailure());
  Member& back = AddMember(again, 3, "bea");
  ASSERT_NO_FATAL_FAILURE(back.Login());
  EXPECT_TRUE(atA.WaitForTable({"1:alice", "3:bea"}, kWaitMs))
      << ::testing::PrintToString(atA.Table());
  EXPECT_LT(ElapsedMs(restarted), kNodeTimeoutMs);
  EXPECT_TRUE(back.WaitForTable({"1:alice", "3:bea"}, kWaitMs))
      << ::testing::PrintToString(back.Table());
  std::vector<std::pair<uintptr_t, intptr_t>> notices;
  RoomNoticeRecord notice{};
  while (atA.client().NextNotice(&notice, 0)) {
    if (notice.code == NOTIFY_USER_JOINED || notice.code == NOTIFY_USER_LEFT) {
      notices.emplace_back(notice.code, notice.value);
    }
  }
  EXPECT_EQ(notices, (std::vector<std::pair<uintptr_t, intptr_t>>{
                         {NOTIFY_USER_JOINED, 2}, {NOTIFY_USER_LEFT, 2}, {NOTIFY_USER_JOINED, 3}}));
}

TEST_F(ClusterTest, ANatsServerKilledChangesNoTableAndTrafficGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  // n0 knows only the server to be killed: it must find the others (the
  // servers tell their clients of their routes) and reconnect to one.
  std::vector<uint16_t> ports;
  ports.push_back(StartNode("n0", firstNatsUrl_));
  for (int i = 1; i < 3; ++i) ports.push_back(StartNode("n" + std::to_string(i)));
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> table;
  for (int32_t user = 1; user <= 3; ++user) {
    const std::string name = "m" + std::to_string(user);
    ASSERT_NO_FATAL_FAILURE(AddMember(ports[user - 1], user, name).Login());
    table.push_back(std::to_string(user) + ":" + name);
  }
  for (auto& member : members_) ASSERT_TRUE(member->WaitForTable(table, kWaitMs));
  nats_[0]->Signal(SIGKILL);
  EXPECT_TRUE(nodes_[0]->WaitForOutput("cluster: reconnected", kWaitMs));
  // Past the node timeout: every node reconnected to another server, and
  // no node was taken for gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(kNodeTimeoutMs + 500));
  for (auto& member : members_) {
    EXPECT_EQ(member->Table(), table) << member->name();
    RoomNoticeRecord notice{};
    while (member->client().NextNotice(&notice, 0)) {
      EXPECT_NE(notice.code, static_cast<uintptr_t>(NOTIFY_USER_LEFT))
          << member->name() << " saw " << notice.value << " leave";
    }
  }
  for (auto& member : members_) {
    const std::string text = member->name() + " after";
    member->client().SendControl(text.data(), static_cast<uint32_t>(text.size()));
  }
  for (auto& member : members_) {
    const auto start = Steady::now();
    while (member->ReceivedCount() < members_.size() - 1 && ElapsedMs(start) < kWaitMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(member->ReceivedCount(), members_.size() - 1) << member->name();
  }
}

// roomd's cluster flags: each wrong call one line and status 2, before
// anything starts.
TEST(ClusterFlagsTest, WrongCallsAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::string> arguments;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--node", "a"}, "--node, --heartbeat-ms and --node-timeout-ms need --cluster"},
      {{"--replay-bytes", "1000"}, "--replay-bytes needs --cluster"},
      {{"--cluster", "nats://127.0.0.1:4222", "--replay-bytes", "-1"}, "--replay-bytes takes 0 to"},
      {{"--cluster", "http://127.0.0.1:4222"}, "--cluster takes nats://HOST:PORT URLs"},
      {{"--cluster", "nats://127.0.0.1:4222,"}, "--cluster takes nats://HOST:PORT URLs"},
      {{"--cluster", "nats://127.0.0.1:4222", "--node", "a.b"}, "--node takes 1 to 64 of"},
      {{"--cluster", "nats://127.0.0.1:4222", "--heartbeat-ms", "500", "--node-timeout-ms", "500"},
       "--node-timeout-ms must exceed --heartbeat-ms"},
      {{"--cluster", "nats://127.0.0.1:4222", "--heartbeat-ms", "5"}, "--heartbeat-ms takes 10 to"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ROOMD_PATH};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess roomd;
    ASSERT_TRUE(roomd.Start(argv, ChildProcess::Terminal::kPipes));
    EXPECT_EQ(roomd.Wait(kWaitMs), 2) << ::testing::PrintToString(c.arguments);
    EXPECT_NE(roomd.output().find(c.says), std::string::npos)
        << ::testing::PrintToString(c.arguments) << " said: " << roomd.output();
  }
}

}  // namespace
