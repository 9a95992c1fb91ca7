// Several roomd nodes over a real NATS cluster on loopback: three
// nats-server processes routed to each other, roomd nodes as processes,
// members through the module and the TCP transport. Every process a test
// starts is killed and reaped at its end (ChildProcess), whatever happens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tools/host/HostRoomClient.h"
#include "tools/tests/ChildProcess.h"
#include "tools/tests/FreePort.h"

namespace {

using ::testing::PrintToString;
using testing_process::ChildProcess;
using testing_process::FreePort;
using Steady = std::chrono::steady_clock;

const int kWaitMs = 15000;
const int32_t kRoom = 9;
const int kHeartbeatMs = 200;
const int kNodeTimeoutMs = 1500;

int ElapsedMs(Steady::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count());
}

// One member: a room client as a host runs it, recording the payloads it
// gets by sender.
class Member {
 public:
  Member(uint16_t port, int32_t userId, const std::string& name,
         const std::string& host = "127.0.0.1")
      : client_(host, port), userId_(userId), name_(name) {
    client_.SetPayloadHandler(
        [this](int32_t, const uint8_t* payload, uint32_t length, int32_t senderId) {
          std::lock_guard<std::mutex> hold(mutex_);
          // Padding past a '|' is not recorded.
          std::string text(reinterpret_cast<const char*>(payload), length);
          received_[senderId].push_back(text.substr(0, text.find('|')));
        });
  }

  void Login() {
    std::string error;
    ASSERT_TRUE(TryLogin(&error)) << name_ << ": " << error;
  }
  bool TryLogin(std::string* error) { return client_.Login(kRoom, userId_, name_, kWaitMs, error); }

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

  // The joins and leaves seen since the last call, in order ("+N", "-N"),
  // and whether the link was lost meanwhile.
  std::vector<std::string> TakeMemberNotices(bool* disconnected = nullptr) {
    std::vector<std::string> out;
    RoomNoticeRecord notice{};
    while (client_.NextNotice(&notice, 0)) {
      if (notice.code == NOTIFY_USER_JOINED) out.push_back("+" + std::to_string(notice.value));
      if (notice.code == NOTIFY_USER_LEFT) out.push_back("-" + std::to_string(notice.value));
      if (notice.code == NOTIFY_DISCONNECTED && disconnected != nullptr) *disconnected = true;
    }
    return out;
  }

  // Sends `count` payloads "NAME#k", even k on the control lane, odd on
  // the data lane, about one per `pauseUs`, each `padding` bytes longer
  // (past a '|'); a full send queue is waited out, never skipped.
  void Send(int count, int pauseUs, std::atomic<int>* sent, size_t padding = 0) {
    const std::string pad = padding == 0 ? std::string() : "|" + std::string(padding - 1, '.');
    for (int k = 0; k < count; ++k) {
      const std::string text = name_ + "#" + std::to_string(k) + pad;
      const auto length = static_cast<uint32_t>(text.size());
      while ((k % 2 == 0 ? client_.SendControl(text.data(), length)
                         : client_.SendData(text.data(), length)) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (sent != nullptr) sent->fetch_add(1);
      if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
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

// `sender`'s payloads "NAME#k" (k from 0 to count - 1, even k sent on the
// control lane, odd on the data lane) as they were sent and as a member
// received them, lane by lane: each lane keeps its order on its own.
struct ByLane {
  ByLane(const std::map<int32_t, std::vector<std::string>>& received, const Member& sender,
         int count) {
    for (int k = 0; k < count; ++k) want[k % 2].push_back(sender.name() + "#" + std::to_string(k));
    const auto found = received.find(sender.userId());
    if (found == received.end()) return;
    for (const std::string& text : found->second) {
      const int k = atoi(text.c_str() + text.find('#') + 1);
      got[k % 2].push_back(text);
    }
  }
  std::vector<std::string> want[2];
  std::vector<std::string> got[2];
};

class ClusterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    members_.clear();
    if (HasFailure()) {
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (!nodes_[i]) continue;
        ReadAll(*nodes_[i]);
        printf("--- roomd n%zu:\n%s\n", i, nodes_[i]->output().c_str());
      }
      for (size_t i = 0; i < nats_.size(); ++i) {
        ReadAll(*nats_[i]);
        printf("--- nats-server %zu:\n%s\n", i, nats_[i]->output().c_str());
      }
    }
    nodes_.clear();
    nats_.clear();
    if (!configFile_.empty()) {
      unlink(configFile_.c_str());
      rmdir(configFile_.substr(0, configFile_.rfind('/')).c_str());
    }
  }

  // Every member got every other member's `each` payloads (Member::Send)
  // once, in order per lane, within the wait; prints what it measured.
  void ExpectEveryPayloadOnce(int each, const char* what) {
    const size_t expected = static_cast<size_t>(each) * (members_.size() - 1);
    const auto start = Steady::now();
    for (auto& member : members_) {
      while (member->ReceivedCount() < expected && ElapsedMs(start) < kWaitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may come
    size_t lost = 0;
    size_t extra = 0;
    for (auto& member : members_) {
      const auto received = member->Received();
      for (auto& sender : members_) {
        if (sender.get() == member.get()) continue;
        const ByLane lanes(received, *sender, each);
        const auto& want = lanes.want;
        const auto& got = lanes.got;
        for (int lane = 0; lane < 2; ++lane) {
          if (got[lane].size() < want[lane].size()) lost += want[lane].size() - got[lane].size();
          if (got[lane].size() > want[lane].size()) extra += got[lane].size() - want[lane].size();
          EXPECT_EQ(got[lane], want[lane])
              << member->name() << " from " << sender->name() << " lane " << lane;
        }
      }
    }
    printf("%s: %zu payloads per member expected, %zu lost, %zu extra, all in after %d ms\n", what,
           expected, lost, extra, ElapsedMs(start));
  }

  // Reads what `process` wrote until it writes no more for a moment.
  static void ReadAll(ChildProcess& process) {
    size_t before = 0;
    do {
      before = process.output().size();
      process.WaitForOutput("\x01", 20);
    } while (process.output().size() != before);
  }

  // Counts the lines of `node`'s log holding `text`.
  size_t CountInOutput(size_t node, const std::string& text) {
    ReadAll(*nodes_[node]);
    size_t count = 0;
    const std::string& output = nodes_[node]->output();
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  // `servers` nats-server processes in one cluster, each routed to the
  // others; `config`: lines of a configuration file they all read.
  void StartNats(const std::string& config = std::string(), int servers = 3) {
    std::vector<std::string> configArgs;
    if (!config.empty()) {
      char dir[] = "/tmp/didirovu-nats-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      configFile_ = std::string(dir) + "/nats.conf";
      std::ofstream(configFile_) << config << "\n";
      configArgs = {"-c", configFile_};
    }
    const int kServers = servers;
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
      std::vector<std::string> argv = {NATS_SERVER_PATH};
      argv.insert(argv.end(), configArgs.begin(), configArgs.end());
      argv.insert(argv.end(), {"-a", "127.0.0.1", "-p", std::to_string(clientPorts[i])});
      if (kServers > 1) {
        argv.insert(argv.end(),
                    {"--cluster_name", "didirovu", "--cluster",
                     "nats://127.0.0.1:" + std::to_string(routePorts[i]), "--routes", routes});
      }
      ASSERT_TRUE(server->Start(argv, ChildProcess::Terminal::kPipes));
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
  uint16_t StartNode(const std::string& name, const std::string& urls = std::string(),
                     const std::vector<std::string>& extra = {}) {
    auto node = std::make_unique<ChildProcess>();
    std::vector<std::string> argv = {ROOMD_PATH,
                                     "--cluster",
                                     urls.empty() ? natsUrls_ : urls,
                                     "--node",
                                     name,
                                     "--heartbeat-ms",
                                     std::to_string(kHeartbeatMs),
                                     "--node-timeout-ms",
                                     std::to_string(kNodeTimeoutMs)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_TRUE(node->Start(argv, ChildProcess::Terminal::kPipes));
    const std::string marker = "listening on 127.0.0.1:";
    EXPECT_TRUE(node->WaitForOutput(marker, kWaitMs)) << node->output();
    const size_t at = node->output().find(marker);
    nodes_.push_back(std::move(node));
    if (at == std::string::npos) return 0;
    return static_cast<uint16_t>(atoi(nodes_.back()->output().c_str() + at + marker.size()));
  }

  Member& AddMember(uint16_t port, int32_t userId, const std::string& name,
                    const std::string& host = "127.0.0.1") {
    members_.push_back(std::make_unique<Member>(port, userId, name, host));
    return *members_.back();
  }

  std::string natsUrls_;
  std::string firstNatsUrl_;
  std::string configFile_;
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
      const ByLane lanes(received, *sender, kEach);
      const auto& want = lanes.want;
      const auto& got = lanes.got;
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

TEST_F(ClusterTest, ANodeStoppedPastTheTimeoutLeavesEverywhereAndRejoinsWhenResumed) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  const uint16_t a = StartNode("a");
  const uint16_t b = StartNode("b");
  const uint16_t c = StartNode("c");
  ASSERT_FALSE(HasFailure());
  Member& atA = AddMember(a, 1, "alice");
  Member& atB1 = AddMember(b, 2, "bob");
  Member& atB2 = AddMember(b, 3, "bea");
  Member& atC = AddMember(c, 4, "carol");
  for (auto& member : members_) ASSERT_NO_FATAL_FAILURE(member->Login());
  const std::vector<std::string> all = {"1:alice", "2:bob", "3:bea", "4:carol"};
  for (auto& member : members_) ASSERT_TRUE(member->WaitForTable(all, kWaitMs)) << member->name();
  for (auto& member : members_) member->TakeMemberNotices();
  nodes_[1]->Signal(SIGSTOP);
  const auto stopped = Steady::now();
  const std::vector<std::string> without = {"1:alice", "4:carol"};
  EXPECT_TRUE(atA.WaitForTable(without, kNodeTimeoutMs + 1000)) << PrintToString(atA.Table());
  EXPECT_TRUE(atC.WaitForTable(without, kNodeTimeoutMs + 1000)) << PrintToString(atC.Table());
  const int goneMs = ElapsedMs(stopped);
  // Past the timeout by a few heartbeats: a stays gone until resumed.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kHeartbeatMs));
  EXPECT_EQ(atA.Table(), without);
  nodes_[1]->Signal(SIGCONT);
  const auto resumed = Steady::now();
  for (auto& member : members_) {
    EXPECT_TRUE(member->WaitForTable(all, kWaitMs))
        << member->name() << " sees " << PrintToString(member->Table());
  }
  const int convergedMs = ElapsedMs(resumed);
  printf(
      "stopped b: its members gone after %d ms (timeout %d ms); all tables whole %d ms after "
      "it resumed\n",
      goneMs, kNodeTimeoutMs, convergedMs);
  // At a and c: b's members left, then came back as joins; nothing else.
  for (Member* member : {&atA, &atC}) {
    EXPECT_EQ(member->TakeMemberNotices(), (std::vector<std::string>{"-2", "-3", "+2", "+3"}))
        << member->name();
  }
  // At b: whatever it saw of the others while it caught up, its table
  // ends whole, and its members stayed connected.
  for (Member* member : {&atB1, &atB2}) {
    bool disconnected = false;
    const std::vector<std::string> seen = member->TakeMemberNotices(&disconnected);
    EXPECT_FALSE(disconnected) << member->name();
    printf("at b, %s saw %s\n", member->name().c_str(), PrintToString(seen).c_str());
  }
  // And it stays so.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kHeartbeatMs));
  for (auto& member : members_) EXPECT_EQ(member->Table(), all) << member->name();
}

TEST_F(ClusterTest, ANatsServerKilledMidStreamLosesNoPayloadAndChangesNoTable) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  // n0 knows only the server to be killed; the others, every server.
  std::vector<uint16_t> ports;
  ports.push_back(StartNode("n0", firstNatsUrl_));
  for (int i = 1; i < 3; ++i) ports.push_back(StartNode("n" + std::to_string(i)));
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> table;
  for (int32_t user = 1; user <= 6; ++user) {
    const std::string name = "m" + std::to_string(user);
    ASSERT_NO_FATAL_FAILURE(AddMember(ports[(user - 1) % 3], user, name).Login());
    table.push_back(std::to_string(user) + ":" + name);
  }
  for (auto& member : members_) ASSERT_TRUE(member->WaitForTable(table, kWaitMs));
  for (auto& member : members_) member->TakeMemberNotices();
  const int kEach = 600;
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (auto& member : members_) {
    senders.emplace_back([&member, &sent] { member->Send(kEach, 500, &sent); });
  }
  // A third of the way in, the server n0 and a part of the others'
  // routes go through dies.
  while (sent.load() < kEach * static_cast<int>(members_.size()) / 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  nats_[0]->Signal(SIGKILL);
  const auto killed = Steady::now();
  EXPECT_TRUE(nodes_[0]->WaitForOutput("cluster: reconnected", kWaitMs));
  const int reconnectMs = ElapsedMs(killed);
  for (std::thread& sender : senders) sender.join();
  ExpectEveryPayloadOnce(kEach, "NATS server killed mid-stream");
  size_t replays = 0;
  size_t snapshots = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    replays += CountInOutput(i, "cluster: replay of");
    snapshots += CountInOutput(i, "cluster: snapshot of");
  }
  printf(
      "n0 reconnected after %d ms; %zu replays and %zu snapshots asked in all (3 nodes start "
      "with 2 each)\n",
      reconnectMs, replays, snapshots);
  for (auto& member : members_) {
    EXPECT_EQ(member->Table(), table) << member->name();
    EXPECT_EQ(member->TakeMemberNotices(), std::vector<std::string>()) << member->name();
  }
}

// Two logins of one user at two nodes started together, several times:
// each time exactly one remains at every node, the later by its stamp,
// and the other's connection is closed.
TEST_F(ClusterTest, TwoLoginsOfOneUserAtTwoNodesAtOnceLeaveTheLaterByItsStamp) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  const uint16_t a = StartNode("a");
  const uint16_t b = StartNode("b");
  const uint16_t c = StartNode("c");
  ASSERT_FALSE(HasFailure());
  Member& watcher = AddMember(c, 1, "watcher");
  ASSERT_NO_FATAL_FAILURE(watcher.Login());
  const int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const int32_t user = 10 + round;
    Member& atA = AddMember(a, user, "at-a");
    Member& atB = AddMember(b, user, "at-b");
    // Which starts first alternates.
    Member& first = round % 2 == 0 ? atA : atB;
    Member& second = round % 2 == 0 ? atB : atA;
    // A login may be replaced before its reply came: it then fails.
    std::string firstError;
    std::string secondError;
    bool firstIn = false;
    std::thread firstLogin([&] { firstIn = first.TryLogin(&firstError); });
    const bool secondIn = second.TryLogin(&secondError);
    firstLogin.join();
    ASSERT_TRUE(firstIn || secondIn) << firstError << "; " << secondError;
    // The winner shows in the logs of the nodes that decided: every
    // decision names the same winner, and its stamp is the larger.
    const std::string prefix =
        "room " + std::to_string(kRoom) + " user " + std::to_string(user) + ": the login at ";
    std::string winner;
    const auto start = Steady::now();
    while (winner.empty() && ElapsedMs(start) < kWaitMs) {
      for (size_t i = 0; i < nodes_.size() && winner.empty(); ++i) {
        nodes_[i]->WaitForOutput("\x01", 10);
        const std::string& out = nodes_[i]->output();
        const size_t at = out.find(prefix);
        if (at != std::string::npos) winner = out.substr(at + prefix.size(), 1);
      }
    }
    ASSERT_TRUE(winner == "a" || winner == "b") << "no decision logged";
    Member& kept = winner == "a" ? atA : atB;
    Member& lost = winner == "a" ? atB : atA;
    std::vector<std::string> expected = {"1:watcher", std::to_string(user) + ":" + kept.name()};
    std::sort(expected.begin(), expected.end());
    for (Member* member : {&watcher, &kept}) {
      EXPECT_TRUE(member->WaitForTable(expected, kWaitMs))
          << "round " << round << ": " << member->name() << " sees "
          << PrintToString(member->Table());
    }
    const bool keptIn = &kept == &first ? firstIn : secondIn;
    const bool lostIn = &lost == &first ? firstIn : secondIn;
    const std::string& lostError = &lost == &first ? firstError : secondError;
    EXPECT_TRUE(keptIn) << "round " << round << ": the later login failed";
    if (lostIn) {
      bool disconnected = false;
      RoomNoticeRecord notice{};
      while (!disconnected && lost.client().NextNotice(&notice, kWaitMs)) {
        disconnected = notice.code == NOTIFY_DISCONNECTED;
      }
      EXPECT_TRUE(disconnected) << "round " << round;
    } else {
      EXPECT_NE(lostError.find("replaced"), std::string::npos) << lostError;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kHeartbeatMs));
    EXPECT_EQ(watcher.Table(), expected) << "round " << round;
    EXPECT_EQ(kept.Table(), expected) << "round " << round;
    size_t decisions = 0;
    size_t ties = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const std::string& out = nodes_[i]->output();
      for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
        const std::string line = out.substr(at, out.find('\n', at) - at);
        unsigned long long winStamp = 0;
        unsigned long long loseStamp = 0;
        char won = 0;
        char other = 0;
        ASSERT_EQ(
            sscanf(line.c_str() + prefix.size(), "%c (hlc %llu) wins over the one at %c (hlc %llu)",
                   &won, &winStamp, &other, &loseStamp),
            4)
            << line;
        EXPECT_EQ(std::string(1, won), winner) << line;
        // Later by the stamp, or by the node name for the same stamp.
        EXPECT_TRUE(winStamp > loseStamp || (winStamp == loseStamp && won > other)) << line;
        if (winStamp == loseStamp) ++ties;
        ++decisions;
      }
    }
    printf("round %d: the login at %s stayed (%zu decisions logged, %zu by the node name)\n", round,
           winner.c_str(), decisions, ties);
    // Both leave before the next round: the kept one logs out.
    kept.client().Logout();
    EXPECT_TRUE(watcher.WaitForTable({"1:watcher"}, kWaitMs)) << PrintToString(watcher.Table());
  }
}

TEST_F(ClusterTest, ASnapshotLargerThanTheServersLargestMessageArrivesInParts) {
  // 4 KiB messages at most; 40 members with 250-byte names make a
  // snapshot of about 10 KiB.
  ASSERT_NO_FATAL_FAILURE(StartNats("max_payload: 4096"));
  const uint16_t a = StartNode("a");
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> table;
  const int kMembers = 40;
  for (int32_t user = 1; user <= kMembers; ++user) {
    const std::string name = std::string(246, 'a' + user % 26) + std::to_string(1000 + user);
    ASSERT_NO_FATAL_FAILURE(AddMember(a, user, name).Login());
    table.push_back(std::to_string(user) + ":" + name);
  }
  std::sort(table.begin(), table.end());
  // b starts now: a's members reach it only by a's snapshot.
  const auto started = Steady::now();
  const uint16_t b = StartNode("b");
  ASSERT_FALSE(HasFailure());
  Member& late = AddMember(b, 100, "late");
  ASSERT_NO_FATAL_FAILURE(late.Login());
  table.push_back("100:late");
  std::sort(table.begin(), table.end());
  EXPECT_TRUE(late.WaitForTable(table, kWaitMs)) << late.Table().size() << " members";
  printf("a snapshot of %d members with long names reached b %d ms after it started\n", kMembers,
         ElapsedMs(started));
  EXPECT_TRUE(members_[0]->WaitForTable(table, kWaitMs));
  EXPECT_EQ(CountInOutput(0, "error:"), 0u) << nodes_[0]->output();
  EXPECT_EQ(CountInOutput(0, "cluster: a snapshot for b in 3 parts"), 1u) << nodes_[0]->output();
}

// A node NATS drops as a slow consumer (its roomd stopped while traffic
// flows, so that the server's writes to it stall past the deadline): it
// reconnects and takes what it missed by replay. One server: the short
// write deadline would drop busy routes too.
TEST_F(ClusterTest, ANodeDroppedAsASlowConsumerRecoversByReplay) {
  ASSERT_NO_FATAL_FAILURE(StartNats("write_deadline: \"200ms\"", 1));
  std::vector<uint16_t> ports;
  // Room enough to replay all of it, and for the members' own outboxes to
  // take the replayed burst (their bound is not what this test is about);
  // a node timeout well past the stop and the catching up, which take
  // seconds in a sanitizer tree on a busy machine (a node taken for gone
  // is another test's case).
  const std::vector<std::string> replay = {"--replay-bytes",    std::to_string(64 << 20),
                                           "--max-pending",     std::to_string(256 << 20),
                                           "--node-timeout-ms", "8000"};
  for (int i = 0; i < 3; ++i) ports.push_back(StartNode("n" + std::to_string(i), "", replay));
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> table;
  for (int32_t user = 1; user <= 3; ++user) {
    const std::string name = "m" + std::to_string(user);
    ASSERT_NO_FATAL_FAILURE(AddMember(ports[user - 1], user, name).Login());
    table.push_back(std::to_string(user) + ":" + name);
  }
  for (auto& member : members_) ASSERT_TRUE(member->WaitForTable(table, kWaitMs));
  for (auto& member : members_) member->TakeMemberNotices();
  // n2 stops for less than the node timeout while the two others' members
  // send 8 KiB payloads, about 10,000 a second each: far more than the
  // sockets to n2 hold.
  const int kEach = 3000;
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (auto& member : members_) {
    senders.emplace_back([&member, &sent] { member->Send(kEach, 100, &sent, 8192); });
  }
  while (sent.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  nodes_[2]->Signal(SIGSTOP);
  const auto stopped = Steady::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(kNodeTimeoutMs / 2));
  nodes_[2]->Signal(SIGCONT);
  for (std::thread& sender : senders) sender.join();
  ExpectEveryPayloadOnce(kEach, "slow consumer");
  printf("n2 stopped for %d ms\n", kNodeTimeoutMs / 2);
  size_t slow = 0;
  for (auto& server : nats_) {
    server->WaitForOutput("\x01", 10);
    if (server->output().find("Slow Consumer") != std::string::npos) ++slow;
  }
  EXPECT_GE(slow, 1u) << "no server dropped a slow consumer";
  EXPECT_GE(CountInOutput(2, "cluster: disconnected"), 1u) << "n2 was not dropped";
  const size_t replays = CountInOutput(2, "cluster: replay of");
  printf(
      "n2 was dropped as a slow consumer by %zu server(s); it asked for %zu replays, %zu "
      "snapshots; recovered within %d ms of being stopped\n",
      slow, replays, CountInOutput(2, "cluster: snapshot of"), ElapsedMs(stopped));
  EXPECT_GE(replays, 1u);
  for (auto& member : members_) {
    EXPECT_EQ(member->Table(), table) << member->name();
    EXPECT_EQ(member->TakeMemberNotices(), std::vector<std::string>()) << member->name();
  }
}

// One node cut off from the two others in network namespaces, each host
// with a nats-server and a roomd of its own, the members on this machine.
// Started by `scripts/netns-harness.sh run` (ctest tools.cluster_partition,
// root only), which makes the hosts and removes them whatever happens.
TEST_F(ClusterTest, DISABLED_APartitionedNodeLeavesAndRejoinsOnBothSides) {
  const char* prefix = getenv("DIDIROVU_NETNS_PREFIX");
  const char* subnet = getenv("DIDIROVU_NETNS_SUBNET");
  const char* harness = getenv("DIDIROVU_NETNS_HARNESS");
  ASSERT_TRUE(prefix != nullptr && subnet != nullptr && harness != nullptr)
      << "run by scripts/netns-harness.sh run";
  const auto ip = [&](int host) { return std::string(subnet) + "." + std::to_string(host); };
  const auto inHost = [&](int host, std::vector<std::string> argv) {
    argv.insert(argv.begin(),
                {IP_PATH, "netns", "exec", std::string(prefix) + "-h" + std::to_string(host)});
    return argv;
  };
  for (int host = 1; host <= 3; ++host) {
    std::string routes;
    for (int other = 1; other <= 3; ++other) {
      if (other == host) continue;
      routes += (routes.empty() ? "" : ",") + std::string("nats://") + ip(other) + ":6222";
    }
    auto server = std::make_unique<ChildProcess>();
    ASSERT_TRUE(server->Start(
        inHost(host, {NATS_SERVER_PATH, "-a", ip(host), "-p", "4222", "--cluster_name", "didirovu",
                      "--cluster", "nats://" + ip(host) + ":6222", "--routes", routes}),
        ChildProcess::Terminal::kPipes));
    nats_.push_back(std::move(server));
  }
  for (auto& server : nats_) {
    ASSERT_TRUE(server->WaitForOutput("Server is ready", kWaitMs)) << server->output();
    for (int route = 0; route < 2; ++route) {
      ASSERT_TRUE(server->WaitForOutput("Route connection created", kWaitMs)) << server->output();
    }
  }
  std::vector<uint16_t> ports;
  for (int host = 1; host <= 3; ++host) {
    auto node = std::make_unique<ChildProcess>();
    ASSERT_TRUE(node->Start(
        inHost(host, {ROOMD_PATH, "--bind", ip(host), "--port", "0", "--cluster",
                      "nats://" + ip(host) + ":4222", "--node", "h" + std::to_string(host),
                      "--heartbeat-ms", std::to_string(kHeartbeatMs), "--node-timeout-ms",
                      std::to_string(kNodeTimeoutMs)}),
        ChildProcess::Terminal::kPipes));
    const std::string marker = "listening on " + ip(host) + ":";
    ASSERT_TRUE(node->WaitForOutput(marker, kWaitMs)) << node->output();
    const size_t at = node->output().find(marker);
    ports.push_back(static_cast<uint16_t>(atoi(node->output().c_str() + at + marker.size())));
    nodes_.push_back(std::move(node));
  }
  // m1 at h1, m2 at h2, m3 and m4 at h3, the one to be cut off.
  const int hostOf[] = {0, 1, 2, 3, 3};
  std::vector<std::string> all;
  for (int32_t user = 1; user <= 4; ++user) {
    const std::string name = "m" + std::to_string(user);
    ASSERT_NO_FATAL_FAILURE(
        AddMember(ports[hostOf[user] - 1], user, name, ip(hostOf[user])).Login());
    all.push_back(std::to_string(user) + ":" + name);
  }
  for (auto& member : members_) {
    ASSERT_TRUE(member->WaitForTable(all, kWaitMs)) << PrintToString(member->Table());
  }
  for (auto& member : members_) member->TakeMemberNotices();
  const auto harnessDoes = [&](const std::vector<std::string>& what) {
    ChildProcess call;
    std::vector<std::string> argv = {harness};
    argv.insert(argv.end(), what.begin(), what.end());
    ASSERT_TRUE(call.Start(argv, ChildProcess::Terminal::kPipes));
    ASSERT_EQ(call.Wait(kWaitMs), 0) << call.output();
  };

  ASSERT_NO_FATAL_FAILURE(harnessDoes({"partition", prefix, "3"}));
  const auto cut = Steady::now();
  const std::vector<std::string> sideA = {"1:m1", "2:m2"};
  const std::vector<std::string> sideB = {"3:m3", "4:m4"};
  for (size_t i = 0; i < members_.size(); ++i) {
    EXPECT_TRUE(members_[i]->WaitForTable(i < 2 ? sideA : sideB, kNodeTimeoutMs + 1500))
        << members_[i]->name() << " sees " << PrintToString(members_[i]->Table());
  }
  const int splitMs = ElapsedMs(cut);
  // Past the timeout by a few heartbeats: each side stays as it is.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kHeartbeatMs));
  for (size_t i = 0; i < members_.size(); ++i) {
    EXPECT_EQ(members_[i]->Table(), i < 2 ? sideA : sideB) << members_[i]->name();
  }

  ASSERT_NO_FATAL_FAILURE(harnessDoes({"heal", prefix}));
  const auto healed = Steady::now();
  for (auto& member : members_) {
    EXPECT_TRUE(member->WaitForTable(all, kWaitMs))
        << member->name() << " sees " << PrintToString(member->Table());
  }
  const int mergedMs = ElapsedMs(healed);
  printf(
      "h3 cut off: both sides split after %d ms (timeout %d ms); whole again %d ms after the "
      "heal\n",
      splitMs, kNodeTimeoutMs, mergedMs);
  // Each saw the other side leave, then join again, and nothing else; the
  // order within a side's leaves (or joins) is the nodes' own.
  const auto halves = [](std::vector<std::string> seen) {
    if (seen.size() % 2 == 0) {
      std::sort(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() / 2));
      std::sort(seen.begin() + static_cast<std::ptrdiff_t>(seen.size() / 2), seen.end());
    }
    return seen;
  };
  for (size_t i = 0; i < members_.size(); ++i) {
    bool disconnected = false;
    const std::vector<std::string> want = i < 2 ? std::vector<std::string>{"-3", "-4", "+3", "+4"}
                                                : std::vector<std::string>{"-1", "-2", "+1", "+2"};
    EXPECT_EQ(halves(members_[i]->TakeMemberNotices(&disconnected)), want) << members_[i]->name();
    EXPECT_FALSE(disconnected) << members_[i]->name();
  }
  // Traffic goes everywhere again, each payload once.
  std::vector<std::thread> senders;
  for (auto& member : members_) {
    senders.emplace_back([&member] { member->Send(50, 200, nullptr); });
  }
  for (std::thread& sender : senders) sender.join();
  ExpectEveryPayloadOnce(50, "after the heal");
  for (auto& member : members_) EXPECT_EQ(member->Table(), all) << member->name();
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

// A payload crosses to the other nodes as one NATS message, which the
// servers cap at 1 MiB by default: a node of a cluster takes no frame it
// could not pass on, so that none is delivered at one node and lost to the
// others.
TEST_F(ClusterTest, APayloadEitherReachesEveryNodeOrIsRefusedAtTheDoor) {
  ASSERT_NO_FATAL_FAILURE(StartNats());
  const uint16_t a = StartNode("a");
  const uint16_t b = StartNode("b");
  ASSERT_FALSE(HasFailure());
  Member& sender = AddMember(a, 1, "sender");
  Member& nearby = AddMember(a, 2, "nearby");
  Member& far = AddMember(b, 3, "far");
  for (Member* member : {&sender, &nearby, &far}) ASSERT_NO_FATAL_FAILURE(member->Login());
  const std::vector<std::string> all = {"1:sender", "2:nearby", "3:far"};
  for (Member* member : {&sender, &nearby, &far}) ASSERT_TRUE(member->WaitForTable(all, kWaitMs));

  // Just under the cap, with the frame's header: it reaches both.
  ASSERT_NO_FATAL_FAILURE(sender.Send(1, 0, nullptr, 1000000));
  for (Member* member : {&nearby, &far}) {
    const auto start = Steady::now();
    while (member->ReceivedCount() < 1 && ElapsedMs(start) < kWaitMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(member->Received()[1], std::vector<std::string>{"sender#0"}) << member->name();
  }
  // Past it: the sender is refused, and no one gets the payload.
  const std::string big(1046000, 'x');
  ASSERT_NE(sender.client().SendData(big.data(), static_cast<uint32_t>(big.size())), 0);
  const std::vector<std::string> rest = {"2:nearby", "3:far"};
  EXPECT_TRUE(nearby.WaitForTable(rest, kWaitMs));
  EXPECT_TRUE(far.WaitForTable(rest, kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(nearby.ReceivedCount(), 1u);
  EXPECT_EQ(far.ReceivedCount(), 1u);
}
