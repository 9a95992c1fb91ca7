// Several roomd nodes over a NATS cluster, on loopback, each process pinned
// to processors of its own (the plan is printed under the table):
//   C1  fan-out deliveries per second with the members of each room spread
//       evenly over 1, 2 and 3 nodes, measured by roomload (every payload
//       checked, in order per sender);
//   C2  one-way latency of a data payload between two members at different
//       nodes, beside two members at the same node, through the module.
// The cluster (three routed nats-server processes and three roomd nodes)
// starts on first use and stays up for the whole run; ShutdownCluster stops
// it. roomd and roomload are the ones beside this binary.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpus.h"
#include "bench/harness.h"
#include "bench/scenarios.h"
#include "bench/spin.h"
#include "tools/host/HostRoomClient.h"

namespace bench {
namespace {

const int kNodes = 3;
const uint32_t kPayloadBytes = 64;
const Unit kMillionDeliveries = {1e-6, " M/s", 2};

std::string BesideMe(const std::string& name) {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return name;
  std::string self(path, static_cast<size_t>(length));
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string text;
  for (int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process on the given processors, its output (both streams) in a
// file. It dies with this process (PR_SET_PDEATHSIG); Stop ends it.
class Child {
 public:
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::vector<int>& cpus,
             const std::string& logPath) {
    log_ = logPath;
    // Everything the child needs is made before the fork: between fork and
    // exec it calls only what is safe in a copy of a threaded process.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!cpus.empty()) sched_setaffinity(0, sizeof set, &set);
      dup2(out, 1);
      dup2(out, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out);
    return pid_ > 0;
  }

  // Until the output holds `count` lines with `text`, or `limitMs`.
  bool WaitFor(const std::string& text, int count, int limitMs) {
    for (int waited = 0; waited <= limitMs; waited += 20) {
      const std::string output = Output();
      int seen = 0;
      for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
        ++seen;
      }
      if (seen >= count) return true;
      if (!Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The number after the first `marker` in the output; 0 if none.
  long NumberAfter(const std::string& marker) const {
    const std::string output = Output();
    const size_t at = output.find(marker);
    return at == std::string::npos ? 0 : atol(output.c_str() + at + marker.size());
  }

  std::string Output() const { return ReadWhole(log_); }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (wait4(pid_, &status, WNOHANG, &usage_) == pid_) {
      status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Waits for the child to end by itself, up to `limitMs`, then kills it.
  // Its exit status, or -1 when it had to be killed. Meanwhile its busiest
  // half second is kept (PeakBusy).
  int Wait(int limitMs) {
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    std::deque<std::pair<int, double>> samples;  // (ms waited, processor seconds)
    peakBusy_ = 0;
    for (int waited = 0; waited < limitMs && Running(); waited += 10) {
      if (waited % 50 == 0) {
        const double now = CpuSecondsSoFar(ticksPerSecond);
        samples.emplace_back(waited, now);
        while (waited - samples.front().first > 500) samples.pop_front();
        if (waited - samples.front().first >= 400) {
          peakBusy_ = std::max(peakBusy_, (now - samples.front().second) * 1000.0 /
                                              (waited - samples.front().first));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      Stop();
      return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && Running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // How many processors the child kept busy in its busiest half second.
  double PeakBusy() const { return peakBusy_; }

  // The processor seconds an ended child spent (user and system).
  double CpuSeconds() const {
    return static_cast<double>(usage_.ru_utime.tv_sec + usage_.ru_stime.tv_sec) +
           static_cast<double>(usage_.ru_utime.tv_usec + usage_.ru_stime.tv_usec) * 1e-6;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  struct rusage usage_ = {};
  double peakBusy_ = 0;

  // A running child's processor seconds so far (/proc: utime and stime).
  double CpuSecondsSoFar(long ticksPerSecond) const {
    const std::string stat = ReadWhole("/proc/" + std::to_string(pid_) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || ticksPerSecond <= 0) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: the state is field 3, utime 14 and stime 15.
    for (int at = 3; at <= 15 && (fields >> field); ++at) {
      if (at == 14) utime = strtoull(field.c_str(), nullptr, 10);
      if (at == 15) stime = strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(ticksPerSecond);
  }
  std::string log_;
};

// Which processors each process gets: a roomd node `perNode` of its own,
// each NATS server one, the load (roomload, or the module's clients) the
// rest. With too few processors the sets wrap around and share.
struct Plan {
  std::vector<int> nodes[kNodes];
  std::vector<int> nats[kNodes];
  std::vector<int> load;
  int perNode = 1;
  bool shared = false;

  static Plan Make() {
    Plan plan;
    const std::vector<int>& allowed = Cpus().allowed;
    const int count = static_cast<int>(allowed.size());
    // One processor a node: each node is then bound by its own processor,
    // and the ratio of the rows measures how the cluster spreads the work,
    // not how well one node uses several (E2's rows show that).
    // The load gets the rest: roomload reads the deliveries at about 40%
    // of what the nodes spend to write them.
    plan.perNode = 1;
    int next = 0;
    auto take = [&](int n) {
      std::vector<int> cpus;
      for (int i = 0; i < n; ++i) cpus.push_back(allowed[static_cast<size_t>(next++ % count)]);
      return cpus;
    };
    for (auto& node : plan.nodes) node = take(plan.perNode);
    // The NATS servers carry one message per payload, not one per
    // delivery: with fewer than a processor each beside two for the load,
    // they run on the load's, so that the load never shares a node's
    // processor and has all that is left.
    const int minLoad = 2;
    if (count - next >= kNodes + minLoad) {
      for (auto& server : plan.nats) server = take(1);
      plan.load = take(std::max(1, count - next));
    } else {
      plan.load = take(std::max(1, count - next));
      for (auto& server : plan.nats) server = plan.load;
    }
    plan.shared = next > count;
    return plan;
  }

  std::string Describe() const {
    std::string text = "C1, C2: roomd nodes on processors";
    for (const auto& node : nodes) text += " {" + CpuList(node) + "}";
    text += ", NATS servers on";
    for (const auto& server : nats) text += " {" + CpuList(server) + "}";
    text += ", the load (roomload; C2's module clients) on {" + CpuList(load) + "}";
    if (shared) text += "; too few processors: the sets share some";
    return text;
  }
};

// Three NATS servers in one cluster and three roomd nodes on it.
class Cluster {
 public:
  bool Start(const Plan& plan, bool smoke, std::string* why) {
    char folder[] = "/tmp/didirovu-bench-cluster.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      *why = "no temporary folder";
      return false;
    }
    folder_ = folder;
    const std::string natsServer = DIDIROVU_NATS_SERVER_PATH;
    // The first server picks its ports; the others route to it and learn
    // of each other from it.
    std::string seed;
    std::string urls;
    for (int i = 0; i < kNodes; ++i) {
      std::vector<std::string> argv = {natsServer, "-a",        "127.0.0.1",
                                       "-p",       "-1",        "--cluster_name",
                                       "didirovu", "--cluster", "nats://127.0.0.1:-1"};
      if (!seed.empty()) {
        argv.push_back("--routes");
        argv.push_back(seed);
      }
      auto server = std::make_unique<Child>();
      if (!server->Start(argv, plan.nats[i], folder_ + "/nats" + std::to_string(i + 1) + ".log") ||
          !server->WaitFor("Listening for route connections", 1, 10000)) {
        *why = "nats-server " + std::to_string(i + 1) + " did not start: " + server->Output();
        return false;
      }
      const long port = server->NumberAfter("Listening for client connections on 127.0.0.1:");
      if (seed.empty()) {
        seed = "nats://127.0.0.1:" +
               std::to_string(server->NumberAfter("Listening for route connections on 127.0.0.1:"));
      }
      urls += (urls.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(port);
      nats_.push_back(std::move(server));
    }
    for (auto& server : nats_) {
      if (!server->WaitFor("Route connection created", kNodes - 1, 10000)) {
        *why = "the NATS servers did not all route to each other: " + server->Output();
        return false;
      }
    }
    const std::string cap = smoke ? "512" : "8192";
    for (int i = 0; i < kNodes; ++i) {
      auto node = std::make_unique<Child>();
      const std::vector<std::string> argv = {BesideMe("roomd"),
                                             "--port",
                                             "0",
                                             "--cluster",
                                             urls,
                                             "--node",
                                             "c" + std::to_string(i + 1),
                                             "--io-threads",
                                             std::to_string(plan.nodes[i].size()),
                                             "--max-connections",
                                             cap,
                                             "--max-per-address",
                                             cap,
                                             "--max-members",
                                             cap,
                                             "--keepalive-idle",
                                             "0"};
      const std::string marker = "listening on 127.0.0.1:";
      if (!node->Start(argv, plan.nodes[i], folder_ + "/roomd" + std::to_string(i + 1) + ".log") ||
          !node->WaitFor(marker, 1, 10000)) {
        *why = "roomd node " + std::to_string(i + 1) + " did not start: " + node->Output();
        return false;
      }
      ports_.push_back(static_cast<uint16_t>(node->NumberAfter(marker)));
      nodes_.push_back(std::move(node));
    }
    return true;
  }

  ~Cluster() {
    nodes_.clear();  // before the bus, so that no node sees it vanish
    nats_.clear();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  uint16_t port(int node) const { return ports_[static_cast<size_t>(node)]; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::vector<std::unique_ptr<Child>> nats_;
  std::vector<std::unique_ptr<Child>> nodes_;
  std::vector<uint16_t> ports_;
};

Plan* plan = nullptr;
Cluster* cluster = nullptr;
std::string clusterError;

// The cluster, started on first use; null (and `why` set) when it could not.
Cluster* TheCluster(bool smoke, std::string* why) {
  if (cluster == nullptr && clusterError.empty()) {
    if (plan == nullptr) plan = new Plan(Plan::Make());
    std::unique_ptr<Cluster> started(new Cluster);
    if (started->Start(*plan, smoke, &clusterError)) cluster = started.release();
  }
  *why = clusterError;
  return cluster;
}

// ---- C1: fan-out over 1, 2 and 3 nodes ------------------------------------

int nextRoom = 1;

struct FanOutShape {
  int rooms;
  int roomSize;  // a multiple of kNodes: every node gets the same share
  int senders;   // per room, one per node
  double seconds;
};

void FanOut(benchmark::State& state, int nodes, FanOutShape shape, bool smoke) {
  std::string why;
  Cluster* nodesUp = TheCluster(smoke, &why);
  if (nodesUp == nullptr) {
    state.SkipWithError(("the cluster did not start: " + why).c_str());
    return;
  }
  std::string servers;
  for (int i = 0; i < nodes; ++i) {
    servers +=
        (servers.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(nodesUp->port(i));
  }
  for (auto _ : state) {
    const int firstRoom = nextRoom;
    nextRoom += shape.rooms;
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.2f", shape.seconds);
    const std::vector<std::string> argv = {BesideMe("roomload"),
                                           "--connect",
                                           servers,
                                           "--threads",
                                           std::to_string(std::min<size_t>(8, plan->load.size())),
                                           "--timeout",
                                           "60",
                                           "--window",
                                           "128",
                                           "--first-room",
                                           std::to_string(firstRoom),
                                           "fanout",
                                           "--rooms",
                                           std::to_string(shape.rooms),
                                           "--room-size",
                                           std::to_string(shape.roomSize),
                                           "--senders",
                                           std::to_string(shape.senders),
                                           "--seconds",
                                           seconds};
    Child load;
    const std::string log = nodesUp->folder() + "/roomload.log";
    if (!load.Start(argv, plan->load, log)) {
      state.SkipWithError("roomload did not start");
      return;
    }
    const auto began = std::chrono::steady_clock::now();
    const int status = load.Wait(180000);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::string output = load.Output();
    // Its row: "| fanout | ? | SIZE | 1.23 M deliveries/s | DETAIL |".
    const std::string unit = " M deliveries/s";
    const size_t at = output.find(unit);
    const size_t bar = at == std::string::npos ? std::string::npos : output.rfind('|', at);
    if (status != 0 || bar == std::string::npos) {
      state.SkipWithError(("roomload over " + std::to_string(nodes) + " node(s) failed (status " +
                           std::to_string(status) + "): " + output)
                              .c_str());
      return;
    }
    state.counters["deliveries_per_s"] = atof(output.c_str() + bar + 1) * 1e6;
    // Whether the load kept up: a load near its processors' whole time
    // would be the limit of the row, not the nodes.
    fprintf(stderr,
            "C1 %d node(s): roomload busy %.2f of its %zu processors on average, %.2f at most\n",
            nodes, wall > 0 ? load.CpuSeconds() / wall : 0.0, plan->load.size(), load.PeakBusy());
  }
}

// ---- C2: one-way latency, same node against different nodes ----------------

// A member whose data payloads are stamped on arrival (on its data worker).
struct Receiver {
  std::unique_ptr<HostRoomClient> client;
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> arrivedNs{0};
};

struct Pair {
  std::unique_ptr<HostRoomClient> sender;
  std::unique_ptr<Receiver> receiver;
};

// Pairs kept logged in for the whole run: [0] both at node 1, [1] the
// sender at node 1 and the receiver at node 2.
std::vector<Pair>* pairs = nullptr;

bool LogInPair(Cluster* nodesUp, int32_t roomId, int receiverNode, Pair* pair, std::string* why) {
  pair->sender = std::make_unique<HostRoomClient>("127.0.0.1", nodesUp->port(0));
  pair->receiver = std::make_unique<Receiver>();
  Receiver* receiver = pair->receiver.get();
  receiver->client = std::make_unique<HostRoomClient>("127.0.0.1", nodesUp->port(receiverNode));
  receiver->client->SetPayloadHandler([receiver](int32_t code, const uint8_t*, uint32_t, int32_t) {
    if (code != EVT_DATA_PAYLOAD) return;
    receiver->arrivedNs.store(NowNs(), std::memory_order_relaxed);
    receiver->count.fetch_add(1, std::memory_order_release);
  });
  std::string error;
  if (!receiver->client->Login(roomId, 2, "receiver", 20000, &error) ||
      !pair->sender->Login(roomId, 1, "sender", 20000, &error)) {
    *why = "login in room " + std::to_string(roomId) + " failed: " + error;
    return false;
  }
  // Both tables list both: the receiver knows of the sender across the bus.
  if (!SpinUntil([&] { return receiver->client->Members().size() == 2; },
                 std::chrono::seconds(20))) {
    *why = "the receiver's table never listed the sender (room " + std::to_string(roomId) + ")";
    return false;
  }
  return true;
}

void Latency(benchmark::State& state, int samples, bool smoke) {
  std::string why;
  Cluster* nodesUp = TheCluster(smoke, &why);
  if (nodesUp == nullptr) {
    state.SkipWithError(("the cluster did not start: " + why).c_str());
    return;
  }
  if (pairs == nullptr) {
    // The module's threads run on the load's processors: they inherit this
    // thread's set while the clients are made.
    cpu_set_t before;
    CPU_ZERO(&before);
    sched_getaffinity(0, sizeof before, &before);
    cpu_set_t load;
    CPU_ZERO(&load);
    for (int cpu : plan->load) CPU_SET(cpu, &load);
    sched_setaffinity(0, sizeof load, &load);
    std::unique_ptr<std::vector<Pair>> made(new std::vector<Pair>(2));
    const bool ok = LogInPair(nodesUp, 900001, 0, &(*made)[0], &why) &&
                    LogInPair(nodesUp, 900002, 1, &(*made)[1], &why);
    sched_setaffinity(0, sizeof before, &before);
    if (!ok) {
      state.SkipWithError(why.c_str());
      return;
    }
    pairs = made.release();
  }
  std::vector<double> latencies[2];
  std::mt19937 random(4242);
  // Spaced so that every thread on the way has gone back to sleep.
  std::uniform_int_distribution<int> gapUs(300, 600);
  const uint8_t payload[kPayloadBytes] = {};
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      // Alternate which pair goes first, so neither always follows the other.
      for (int turn = 0; turn < 2; ++turn) {
        Pair& pair = (*pairs)[static_cast<size_t>((turn + i) % 2)];
        const uint64_t seen = pair.receiver->count.load(std::memory_order_acquire);
        const int64_t sent = NowNs();
        if (pair.sender->SendData(payload, kPayloadBytes) == 0) {
          state.SkipWithError("the sender could not send");
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
        if (!SpinUntil([&] { return pair.receiver->count.load() != seen; },
                       std::chrono::seconds(10))) {
          state.SkipWithError("a payload did not arrive within 10 s");
          return;
        }
        latencies[(turn + i) % 2].push_back(
            static_cast<double>(pair.receiver->arrivedNs.load(std::memory_order_relaxed) - sent));
      }
    }
  }
  state.counters["same_p50_ns"] = Quantile(&latencies[0], 0.50);
  state.counters["same_p99_ns"] = Quantile(&latencies[0], 0.99);
  state.counters["cross_p50_ns"] = Quantile(&latencies[1], 0.50);
  state.counters["cross_p99_ns"] = Quantile(&latencies[1], 0.99);
}

}  // namespace

void RegisterCluster(Harness* harness) {
  const bool smoke = harness->options().smoke;
  const FanOutShape shape = smoke ? FanOutShape{1, 30, 3, 0.2} : FanOutShape{2, 300, 3, 1.0};

  const std::string fanOut = "C1/cluster_fanout";
  std::vector<std::string> variants;
  for (int nodes = 1; nodes <= kNodes; ++nodes) {
    const std::string name = fanOut + "/nodes" + std::to_string(nodes);
    harness->Add(
        name, [=](benchmark::State& state) { FanOut(state, nodes, shape, smoke); },
        Harness::Timing::kOnce);
    variants.push_back(name);
  }
  harness->Group(fanOut, variants);
  const std::string size = std::to_string(shape.rooms) + " rooms of " +
                           std::to_string(shape.roomSize) + ", " + std::to_string(shape.senders) +
                           " senders each, 64 B";
  for (int nodes = 2; nodes <= kNodes; ++nodes) {
    Row row;
    row.group = fanOut;
    row.scenario = "C1 cluster fan-out, " + size + ": " + std::to_string(nodes) + " nodes";
    row.ours = Counter(variants[static_cast<size_t>(nodes - 1)], "deliveries_per_s");
    row.peerName = "1 node";
    row.peer = Counter(variants[0], "deliveries_per_s");
    row.unit = kMillionDeliveries;
    if (nodes == kNodes) {
      row.goal = Goal::kAtLeast;
      row.bound = 2.5;
    }
    // The nodes, the NATS servers and the load's readers at once.
    row.threads = 3 * kNodes + 1;
    harness->AddRow(row);
  }

  const std::string latency = "C2/cluster_latency";
  const int samples = smoke ? 20 : 1500;
  harness->Add(
      latency, [=](benchmark::State& state) { Latency(state, samples, smoke); },
      Harness::Timing::kOnce);
  harness->Group(latency, {latency});
  for (const char* quantile : {"p50", "p99"}) {
    Row row;
    row.group = latency;
    row.scenario = std::string("C2 one-way latency, members at two nodes, 64 B, ") + quantile;
    row.ours = Counter(latency, std::string("cross_") + quantile + "_ns");
    row.peerName = "members at one node";
    row.peer = Counter(latency, std::string("same_") + quantile + "_ns");
    row.unit = kMicroseconds;
    if (std::string(quantile) == "p99") {
      row.goal = Goal::kAtMost;
      row.bound = 2.0;
    }
    // Sender, receiver, two nodes and a NATS server on the way.
    row.threads = 5;
    harness->AddRow(row);
  }
  if (plan == nullptr) plan = new Plan(Plan::Make());
  harness->AddNote(plan->Describe());
}

void ShutdownCluster() {
  if (pairs != nullptr) {
    delete pairs;  // each client logs out
    pairs = nullptr;
  }
  delete cluster;
  cluster = nullptr;
  delete plan;
  plan = nullptr;
}

}  // namespace bench
