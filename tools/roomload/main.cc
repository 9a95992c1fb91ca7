// roomload: puts a room server under load and says what it costs. Each run
// starts a roomd of its own (or uses one at --connect), logs in its members
// over loopback from epoll threads, runs one scenario, checks every payload
// and prints one table row on standard output; progress goes to standard
// error. Every phase has a time limit, and a run stops what it started.
//
// Exit status: 0 when every check held, 1 when one failed, 2 on a wrong call.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/roomload/LoadClient.h"
#include "tools/roomload/ServerProcess.h"

namespace {

using roomload::Clock;
using roomload::LoadClient;
using roomload::Member;

const char kUsage[] =
    "usage: roomload [OPTIONS] SCENARIO [SCENARIO OPTIONS]\n"
    "\n"
    "Scenarios (each prints one row: | scenario | roomd io threads | size | figure | detail |):\n"
    "  idle     --members N [--room-size R]   memory per idle member: roomd's\n"
    "           resident bytes and the kernel's socket slabs and TCP pages\n"
    "           (both ends; machine-wide, so other work moves it)\n"
    "  logins   --members N [--room-size R]   logins per second, roomd's waits\n"
    "           for its core's lock per login (its admin endpoint), the CPU of\n"
    "           both ends; [--rounds K] [--io-list 1,2,4,8] [--peer-roomd PATH]:\n"
    "           K rounds, each running every io thread count of the list (and\n"
    "           the peer roomd beside ours), one row per roomd and count: the\n"
    "           median of the rounds, their range, the ratio to the first count\n"
    "  fanout   --rooms K --room-size R [--senders S] [--seconds T] [--window W]\n"
    "           deliveries per second of 64-byte payloads, each sender paced by\n"
    "           a window of W payloads ahead of its receivers\n"
    "  fill     --members N                   one room filled: time until all N\n"
    "           are in, login latency, one more join notice's time to reach all N\n"
    "  unpaced  --room-size R [--seconds T]   one member sends 64-byte payloads\n"
    "           as fast as it can for T s: receivers dropped, roomd's peak memory\n"
    "  smoke    a small run of each scenario, every count checked exactly\n"
    "\n"
    "Options:\n"
    "  --roomd PATH       the roomd to start (default: the one beside roomload)\n"
    "  --connect A:PORT[,A:PORT...]  use servers already running instead (no\n"
    "                     memory figures); with several (the nodes of a cluster)\n"
    "                     member i of each room logs in at server i modulo\n"
    "                     their count\n"
    "  --io-threads N     roomd's io threads (default: roomd's own)\n"
    "  --threads N        the load client's epoll threads (default 4)\n"
    "  --in-flight N      logins under way at once (default 256)\n"
    "  --timeout S        limit of each phase, seconds (default 60)\n"
    "  --first-room N     the rooms are numbered from N (default 1): runs one\n"
    "                     after the other against the same servers use fresh rooms\n"
    "  --roomd-log FILE   roomd's standard error (default: discarded)\n"
    "\n"
    "Connections come from 127.0.0.2 to 127.0.0.9. The descriptor limit is raised\n"
    "to the hard limit (ulimit -Hn, a unit's LimitNOFILE); each member takes one\n"
    "descriptor here and one in roomd, which lifts its own the same way.\n";

// Zero stands for "not given" in several fields: ioThreads 0 passes no flag to roomd, roomSize 0
// lets idle take 100 and logins 20, and connectPort 0 means that the run starts its own roomd.
// main accepts none of these zeros from the command line, so they cannot be mistaken for a choice.
struct Config {
  std::string roomd;
  std::string connectHost;
  uint16_t connectPort = 0;
  std::vector<std::pair<std::string, uint16_t>> connect;  // every --connect server
  long ioThreads = 0;
  long threads = 4;
  long inFlight = 256;
  long timeoutSeconds = 60;
  long firstRoom = 1;
  std::string roomdLog;
  // Scenario options.
  long members = 0;
  long roomSize = 0;
  long rooms = 1;
  long senders = 2;
  double seconds = 2;
  long window = 32;
  // logins: rounds, the io thread counts each round runs, a second roomd
  // run beside ours in each round; the admin port of the roomd a run
  // starts (0: none).
  long rounds = 1;
  std::vector<long> ioList;
  std::string peerRoomd;
  uint16_t adminPort = 0;
};

// Raising the soft limit up to the hard one needs no privilege. The limit is read again
// afterwards, so the result is what really holds. Later calls find both equal and only read.
size_t DescriptorLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  return files.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(files.rlim_cur);
}

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }
double Millis(Clock::duration span) { return Seconds(span) * 1000; }

std::string Fixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Puts commas in from the right: 1234567 becomes 1234,567 at position 4, then 1,234,567 at
// position 1. Numbers of up to three digits skip the loop.
std::string Count(uint64_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<size_t>(at), ",");
  }
  return digits;
}

// One run: a roomd (unless --connect), a load client, the checks and the row.
class Run {
 public:
  // ok_ stays false until the last line, and an early return leaves client_ null, so a caller must
  // test ok() before it touches client(). The server starts before the client is made because the
  // client's options need its port.
  Run(const Config& config, const std::string& scenario, size_t members, size_t roomSize)
      : config_(config), scenario_(scenario) {
    LoadClient::Options options;
    options.threads = static_cast<size_t>(config.threads);
    options.loginsInFlight = static_cast<size_t>(config.inFlight);
    options.window = static_cast<uint64_t>(config.window);
    const size_t limit = DescriptorLimit();
    // 64 descriptors are kept aside for what is not a member's connection. A limit of 1024 thus
    // allows 960 members, the same sum main prints.
    const size_t needed = members + 64;
    if (needed > limit) {
      Fail(std::to_string(members) + " members need " + std::to_string(needed) +
           " descriptors; the limit is " + std::to_string(limit) +
           " (raise the hard limit: ulimit -Hn, a unit's LimitNOFILE)");
      return;
    }
    if (config.connectPort != 0) {
      options.host = config.connectHost;
      options.port = config.connectPort;
      // A single server goes by host and port; the list is set only when there is a choice for
      // Member::server to make.
      if (config.connect.size() > 1) options.servers = config.connect;
    } else {
      // The caps are set from the run's size, so that the server's limits do not turn members
      // away. The cap per address equals the cap for the whole server, so the spread over source
      // addresses does not matter to it.
      const std::string cap = std::to_string(members + 64);
      std::vector<std::string> arguments = {"--max-connections", cap,
                                            "--max-per-address", cap,
                                            "--max-members",     std::to_string(roomSize + 16),
                                            "--keepalive-idle",  "0"};
      if (config.ioThreads > 0) {
        arguments.push_back("--io-threads");
        arguments.push_back(std::to_string(config.ioThreads));
      }
      if (config.adminPort != 0) {
        arguments.push_back("--admin");
        arguments.push_back("127.0.0.1:" + std::to_string(config.adminPort));
      }
      std::string error;
      if (!server_.Start(config.roomd, arguments, config.roomdLog, &error)) {
        Fail(error);
        return;
      }
      options.port = server_.port();
      // The idle server's own memory, before any member.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      baseResident_ = server_.residentBytes();
      // Taken before the client exists, so that the later difference holds the sockets of both
      // ends. With --connect both base figures stay 0 and are not used for a row.
      baseKernel_ = roomload::KernelSocketBytes();
    }
    client_ = std::make_unique<LoadClient>(options);
    ok_ = true;
  }

  // Scenarios return early when logins fail; the destructor ends the server and the connections on
  // those paths too.
  ~Run() { Finish(); }

  bool ok() const { return ok_; }
  LoadClient& client() { return *client_; }
  roomload::ServerProcess& server() { return server_; }
  bool local() const { return config_.connectPort == 0; }
  // Counted from the moment of the call, so each phase that asks gets the full limit, whatever
  // earlier phases used up.
  Clock::time_point deadline() const {
    return Clock::now() + std::chrono::seconds(config_.timeoutSeconds);
  }

  // Only notes the failure: the scenario goes on and can still print its row. Nothing sets ok_
  // back to true after the constructor, so one failure marks the whole run.
  void Fail(const std::string& why) {
    fprintf(stderr, "roomload %s: FAILED: %s\n", scenario_.c_str(), why.c_str());
    ok_ = false;
  }
  void Check(bool holds, const std::string& what) {
    if (!holds) Fail(what);
  }

  // Members 1..count of rooms of `roomSize`, in order; senders first in each.
  void AddMembers(size_t count, size_t roomSize, size_t sendersPerRoom) {
    for (size_t i = 0; i < count; ++i) {
      Member member;
      // With rooms of 20, two senders each and first room 1, i = 45 gives room index 2 and place
      // 5: room 3, user 46, firstSender 4, and no sender itself, since 5 is not below 2.
      const size_t roomIndex = i / roomSize;
      const size_t place = i % roomSize;
      member.roomId = static_cast<int32_t>(static_cast<size_t>(config_.firstRoom) + roomIndex);
      member.userId = static_cast<int32_t>(i + 1);
      // The place in the room, not the overall index, picks the server, so the members of each
      // room are spread over the cluster's nodes. LoadClient takes it modulo their count.
      member.server = place;
      // Relies on senders having been added room by room, as Fanout does; another order would make
      // receivers expect the wrong senders' payloads.
      member.firstSender = roomIndex * sendersPerRoom;
      member.senderCount = sendersPerRoom;
      if (place < sendersPerRoom) member.senderIndex = static_cast<int>(member.firstSender + place);
      client_->Add(std::move(member));
    }
  }

  // Waits for `count` logins; every one must succeed.
  bool LogIn(size_t count) {
    // `count` is the total since the client started, not the number added last: Fill asks for N
    // first and for N + 1 after its latecomer. Failed logins end the wait too, hence the separate
    // check below.
    if (!client_->WaitLogins(count, deadline())) {
      Fail("only " + std::to_string(client_->loggedIn()) + " of " + std::to_string(count) +
           " logins ended within " + std::to_string(config_.timeoutSeconds) + " s");
      return false;
    }
    Check(client_->loginsFailed() == 0,
          std::to_string(client_->loginsFailed()) + " of " + std::to_string(count) +
              " logins failed (first: " + client_->firstLoginFailure() + ")");
    // False also when something failed earlier in the run, not just a login.
    return ok_;
  }

  // Login latencies of the members in, after Stop: "p50 / p99 / max".
  std::string Latencies() const {
    std::vector<double> ms;
    for (const auto& member : client_->members()) {
      // A dropped member had logged in before, so its latency counts; a failed or still queued one
      // has none to give.
      if (member->state == Member::State::kMember || member->state == Member::State::kDropped) {
        ms.push_back(Millis(member->loginLatency));
      }
    }
    if (ms.empty()) return "n/a";
    std::sort(ms.begin(), ms.end());
    auto at = [&ms](double q) {
      // Takes the value at index q * n of the sorted list: for 20 values the median is index 10
      // and p99 is index 19, here the largest. Small runs therefore show p99 equal to the maximum.
      return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
    };
    return Fixed(at(0.5), 1) + " / " + Fixed(at(0.99), 1) + " / " + Fixed(ms.back(), 1) + " ms";
  }

  // Stops the client's threads, checks the payloads against what was sent,
  // and reports errors; the connections stay open until Finish.
  void StopAndCheck() {
    // The members' fields belong to the worker threads until Stop has joined them. CountMissing
    // comes next because it adds to errors(), which is tested only after it.
    client_->Stop();
    client_->CountMissing();
    if (client_->errors() != 0) {
      Fail(std::to_string(client_->errors()) + " payload errors (first: " + client_->firstError() +
           ")");
    }
  }

  // Ends the server before the client's connections, so that the server
  // announces no departures while it stops.
  void Finish() {
    if (finished_) return;
    // Set before the work, so that the work is done once even if Finish is called and the
    // destructor follows.
    finished_ = true;
    // The client is null when the constructor gave up early. Its threads stop first, so that
    // connections which the ending server closes are not counted as drops.
    if (client_) client_->Stop();
    if (local()) server_.Stop();
    if (client_) client_->CloseConnections();
  }

  // Reads ok_ as it is now, so a scenario makes its checks before it prints, or the row would lack
  // the FAILED mark.
  void Row(const std::string& size, const std::string& figure, const std::string& detail) {
    const std::string io = config_.connectPort != 0 ? "?"
                           : config_.ioThreads > 0  ? std::to_string(config_.ioThreads)
                                                    : "default";
    printf("| %s | %s | %s | %s | %s%s |\n", scenario_.c_str(), io.c_str(), size.c_str(),
           figure.c_str(), detail.c_str(), ok_ ? "" : "; FAILED");
    fflush(stdout);
  }

  uint64_t baseResident() const { return baseResident_; }
  uint64_t baseKernel() const { return baseKernel_; }

 private:
  // Held by reference: the Config must outlive the Run. LoginsRun declares its changed copy before
  // the Run for this.
  const Config& config_;
  const std::string scenario_;
  roomload::ServerProcess server_;
  std::unique_ptr<LoadClient> client_;
  uint64_t baseResident_ = 0;
  uint64_t baseKernel_ = 0;
  bool ok_ = false;
  bool finished_ = false;
};

// Percent of one processor, so several busy threads go above 100: 3 CPU seconds in a span of 2 are
// 150%. The lower bound on the span avoids a division by zero.
std::string Percent(const Run& run, double cpuSeconds, Clock::duration span) {
  if (!run.local()) return "n/a";
  return Fixed(100 * cpuSeconds / std::max(1e-9, Seconds(span)), 0) + "%";
}

// Measures memory as a difference: roomd's and the kernel's bytes with the members in, less what
// the constructor read before there were any, divided by the number of members.
int Idle(const Config& config) {
  const auto members = static_cast<size_t>(config.members);
  const auto roomSize = static_cast<size_t>(config.roomSize > 0 ? config.roomSize : 100);
  Run run(config, "idle", members, roomSize);
  if (!run.ok()) return 1;
  run.client().Start();
  run.AddMembers(members, roomSize, 0);
  // The result is not needed here: a failed login has already cleared ok_, and the row is printed
  // with its mark.
  run.LogIn(members);
  // Let the server's queues drain and its allocator settle.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Converted before subtracting, because the difference may be negative and unsigned numbers
  // would wrap. Growth of 10485760 bytes over 1000 members shows as 10.24 KiB each.
  const double resident =
      static_cast<double>(run.server().residentBytes()) - static_cast<double>(run.baseResident());
  const double kernel =
      static_cast<double>(roomload::KernelSocketBytes()) - static_cast<double>(run.baseKernel());
  const double n = static_cast<double>(std::max<size_t>(1, members));
  run.StopAndCheck();
  run.Check(run.client().dropped() == 0, std::to_string(run.client().dropped()) + " dropped");
  run.Row(Count(members) + " members, rooms of " + Count(roomSize),
          run.local() ? Fixed(resident / n / 1024, 2) + " KiB roomd + " +
                            Fixed(kernel / n / 1024, 2) + " KiB kernel per member"
                      : "n/a (--connect)",
          run.local()
              ? "roomd " + Fixed(static_cast<double>(run.server().residentBytes()) / 1048576, 1) +
                    " MiB resident; kernel: socket slabs and TCP pages of both ends"
              : "");
  return run.ok() ? 0 : 1;
}

// What one logins run measured.
struct LoginsFigures {
  bool ok = false;
  double perSecond = 0;
  double seconds = 0;
  std::string latencies;
  double roomdCpu = 0;    // percent of one processor
  double clientCpu = 0;   // roomload's own, all its threads
  double lockWaits = -1;  // roomd's waits for its core's lock per login (-1: not told)
  double switches = 0;    // roomd's context switches per login
};

// Covers all threads of this process since it started, so a caller takes two readings and uses
// their difference.
double ClientCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const char kLockWaits[] = "didirovu_core_lock_waits_total";

// One run of `members` logins into rooms of `roomSize` against a roomd of
// its own; `print`: its row too.
LoginsFigures LoginsRun(const Config& given, bool print) {
  // A copy, because each run takes an admin port of its own. With --connect no port is set, so the
  // lock waits stay at -1 and print as n/a.
  Config config = given;
  const auto members = static_cast<size_t>(config.members);
  const auto roomSize = static_cast<size_t>(config.roomSize > 0 ? config.roomSize : 20);
  LoginsFigures figures;
  if (config.connectPort == 0) config.adminPort = roomload::FreeLoopbackPort();
  Run run(config, "logins", members, roomSize);
  if (!run.ok()) return figures;
  run.client().Start();
  // The baselines are read before the clock starts, so that roomd's start-up work is not charged
  // to the logins. The counters are running totals; only differences mean anything.
  const double waits0 =
      config.adminPort != 0 ? roomload::ServerProcess::Metric(config.adminPort, kLockWaits) : -1;
  const uint64_t switches0 = run.server().contextSwitches();
  const double cpu0 = run.server().cpuSeconds();
  const double client0 = ClientCpuSeconds();
  const Clock::time_point started = Clock::now();
  run.AddMembers(members, roomSize, 0);
  const bool in = run.LogIn(members);
  const Clock::time_point last = run.client().loggedInAt(members);
  // Ends at the moment the last login succeeded, not when the waiting thread noticed it. If the
  // logins did not succeed, the time until now is used.
  const Clock::duration span = (in ? last : Clock::now()) - started;
  const double cpu = run.server().cpuSeconds() - cpu0;
  const double client = ClientCpuSeconds() - client0;
  const double n = static_cast<double>(std::max<size_t>(1, members));
  const double waits =
      config.adminPort != 0 ? roomload::ServerProcess::Metric(config.adminPort, kLockWaits) : -1;
  // Both samples must be real: a -1 on either side would give a false difference, so lockWaits
  // then keeps its "not told" value.
  if (waits0 >= 0 && waits >= 0) figures.lockWaits = (waits - waits0) / n;
  figures.switches = static_cast<double>(run.server().contextSwitches() - switches0) / n;
  run.StopAndCheck();
  run.Check(run.client().dropped() == 0, std::to_string(run.client().dropped()) + " dropped");
  figures.ok = run.ok();
  figures.seconds = Seconds(span);
  figures.perSecond = static_cast<double>(members) / std::max(1e-9, figures.seconds);
  figures.latencies = run.Latencies();
  figures.roomdCpu = 100 * cpu / std::max(1e-9, figures.seconds);
  figures.clientCpu = 100 * client / std::max(1e-9, figures.seconds);
  if (print) {
    run.Row(Count(members) + " in rooms of " + Count(roomSize) + ", " +
                std::to_string(config.inFlight) + " at once",
            Count(static_cast<uint64_t>(figures.perSecond)) + " logins/s",
            "in " + Fixed(figures.seconds, 2) + " s; login " + figures.latencies + "; roomd cpu " +
                Percent(run, cpu, span) + ", roomload cpu " + Fixed(figures.clientCpu, 0) +
                "%; core lock waits " +
                (figures.lockWaits >= 0 ? Fixed(figures.lockWaits, 3) : std::string("n/a")) +
                " / login");
  }
  return figures;
}

// Takes the values by copy, since it sorts them. 3, 1, 2 give 2; 4, 1, 3, 2 give the mean of the
// middle two, 2.5; an empty list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Rounds of runs, each round every io thread count of the list (ours, and
// the peer's beside it when given) one after the other, so that what the
// machine does meanwhile falls on all alike; one row per roomd and count:
// the median of its rounds, their range, and the ratio to the same roomd's
// median with the list's first count.
int LoginsSeries(const Config& config) {
  std::vector<long> counts = config.ioList;
  // Without --io-list there is one count, that of --io-threads, where 0 means roomd's own default.
  if (counts.empty()) counts.push_back(config.ioThreads);
  // Index 0 is our roomd and index 1 the peer; the progress lines and the rows tell them apart by
  // that index.
  std::vector<std::string> roomds = {config.roomd};
  if (!config.peerRoomd.empty()) roomds.push_back(config.peerRoomd);
  // [roomd][count] -> each round's figures
  std::vector<std::vector<std::vector<LoginsFigures>>> all(
      roomds.size(), std::vector<std::vector<LoginsFigures>>(counts.size()));
  bool ok = true;
  // Two rounds over counts 1 and 4 with a peer make 2 * 2 * 2 = 8 runs, each with a fresh server.
  // The roomds alternate innermost, so the two runs being compared lie next to each other in time.
  for (long round = 0; round < config.rounds; ++round) {
    for (size_t c = 0; c < counts.size(); ++c) {
      for (size_t r = 0; r < roomds.size(); ++r) {
        Config each = config;
        each.roomd = roomds[r];
        each.ioThreads = counts[c];
        const LoginsFigures figures = LoginsRun(each, false);
        // Collected over the whole series: one failed run marks each row and the exit status,
        // though the remaining runs still take place.
        ok = ok && figures.ok;
        fprintf(stderr, "roomload logins: round %ld, %s, %ld io threads: %.0f logins/s\n",
                round + 1, r == 0 ? "roomd" : "peer", counts[c], figures.perSecond);
        all[r][c].push_back(figures);
      }
    }
  }
  const auto roomSize = config.roomSize > 0 ? config.roomSize : 20;
  for (size_t r = 0; r < roomds.size(); ++r) {
    double base = 0;
    for (size_t c = 0; c < counts.size(); ++c) {
      std::vector<double> rates, waits, switches, cpu, client;
      for (const LoginsFigures& f : all[r][c]) {
        rates.push_back(f.perSecond);
        // Runs that could not read the counter are left out, so that their -1 does not pull the
        // median down; with none left the row says n/a.
        if (f.lockWaits >= 0) waits.push_back(f.lockWaits);
        switches.push_back(f.switches);
        cpu.push_back(f.roomdCpu);
        client.push_back(f.clientCpu);
      }
      const double median = Median(rates);
      // The base is set anew for each roomd, so the peer is compared with itself. Medians of 5000
      // and then 9000 print as x1.00 and x1.80.
      if (c == 0) base = median;
      const std::string io = counts[c] > 0 ? std::to_string(counts[c]) : "default";
      // min_element and max_element need at least one rate; main accepts no --rounds below 1, so
      // each list has one entry per round.
      printf(
          "| logins%s | %s | %s in rooms of %ld, %ld at once; %ld rounds | %s logins/s | "
          "median (min %s, max %s); x%s of %ld io thread%s; core lock waits %s / login; "
          "roomd context switches %s / login; roomd cpu %s%%, roomload cpu %s%%%s |\n",
          r == 0 ? "" : " (peer)", io.c_str(), Count(static_cast<uint64_t>(config.members)).c_str(),
          static_cast<long>(roomSize), config.inFlight, config.rounds,
          Count(static_cast<uint64_t>(median)).c_str(),
          Count(static_cast<uint64_t>(*std::min_element(rates.begin(), rates.end()))).c_str(),
          Count(static_cast<uint64_t>(*std::max_element(rates.begin(), rates.end()))).c_str(),
          Fixed(median / std::max(1e-9, base), 2).c_str(), counts[0], counts[0] == 1 ? "" : "s",
          waits.empty() ? "n/a" : Fixed(Median(waits), 3).c_str(),
          Fixed(Median(switches), 1).c_str(), Fixed(Median(cpu), 0).c_str(),
          Fixed(Median(client), 0).c_str(), ok ? "" : "; FAILED");
    }
  }
  fflush(stdout);
  return ok ? 0 : 1;
}

int Logins(const Config& config) {
  // Any one of the three series options is enough to switch from the single detailed row to rows
  // of medians.
  if (config.rounds > 1 || !config.ioList.empty() || !config.peerRoomd.empty()) {
    return LoginsSeries(config);
  }
  return LoginsRun(config, true).ok ? 0 : 1;
}

int Fanout(const Config& config) {
  const auto rooms = static_cast<size_t>(config.rooms);
  const auto roomSize = static_cast<size_t>(config.roomSize);
  // A room cannot have more senders than members: 5 senders asked for in rooms of 3 become 3.
  const auto senders = static_cast<size_t>(std::min(config.senders, config.roomSize));
  const size_t members = rooms * roomSize;
  Run run(config, "fanout", members, roomSize);
  if (!run.ok()) return 1;
  for (size_t r = 0; r < rooms; ++r) {
    for (size_t s = 0; s < senders; ++s) {
      // Must come before Start, and in this order: the index handed out is r * senders + s, which
      // AddMembers works out again by itself. With rooms of 20 and two senders, r = 1 and s = 0 is
      // sender 2, user 21.
      run.client().AddSender(static_cast<int32_t>(r * roomSize + s + 1), roomSize - 1, true);
    }
  }
  run.client().Start();
  run.AddMembers(members, roomSize, senders);
  if (!run.LogIn(members)) {
    run.Row(Count(rooms) + " x " + Count(roomSize), "n/a", "logins failed");
    return 1;
  }
  const double cpu0 = run.server().cpuSeconds();
  const Clock::time_point started = Clock::now();
  run.client().OpenSending();
  std::this_thread::sleep_for(std::chrono::duration<double>(config.seconds));
  run.client().CloseSending();
  // Sending has been closed, so the number to wait for no longer grows. The span below includes
  // this draining, so the rate counts the deliveries over the time they really took.
  const bool drained = run.client().WaitDelivered(run.deadline());
  const Clock::duration span = Clock::now() - started;
  const double cpu = run.server().cpuSeconds() - cpu0;
  const uint64_t deliveries = run.client().deliveries();
  run.StopAndCheck();
  uint64_t sent = 0;
  // Summed after the workers were joined, so the figures no longer move.
  for (const auto& sender : run.client().senders()) sent += sender->sent.load();
  run.Check(drained, "the payloads did not all arrive within the limit");
  run.Check(run.client().dropped() == 0, std::to_string(run.client().dropped()) + " dropped");
  // An exact test: each payload has to reach everyone in its room but its sender, so 100 payloads
  // in rooms of 20 must make 1900 deliveries.
  run.Check(deliveries == sent * (roomSize - 1),
            Count(deliveries) + " deliveries, " + Count(sent * (roomSize - 1)) + " expected");
  run.Row(Count(rooms) + " room" + (rooms == 1 ? "" : "s") + " of " + Count(roomSize) + ", " +
              std::to_string(senders) + " sender" + (senders == 1 ? "" : "s") + " each",
          Fixed(static_cast<double>(deliveries) / Seconds(span) / 1e6, 2) + " M deliveries/s",
          Count(sent) + " payloads, " + Count(deliveries) + " deliveries in " +
              Fixed(Seconds(span), 2) + " s, window " + std::to_string(config.window) +
              "; roomd cpu " + Percent(run, cpu, span) + "; drops " +
              std::to_string(run.client().dropped()));
  return run.ok() ? 0 : 1;
}

int Fill(const Config& config) {
  const auto members = static_cast<size_t>(config.members);
  // Sized for one member more than asked for, the latecomer whose join notice is timed below.
  Run run(config, "fill", members + 1, members + 1);
  if (!run.ok()) return 1;
  run.client().Start();
  const Clock::time_point started = Clock::now();
  // A room size of N + 1 keeps the N members in a single room, as i / (N + 1) is 0 for each of
  // them.
  run.AddMembers(members, members + 1, 0);
  const bool in = run.LogIn(members);
  const Clock::duration fill = (in ? run.client().loggedInAt(members) : Clock::now()) - started;
  // One more member: how long until its join notice reached all N.
  std::string notice = "n/a";
  if (in) {
    const auto latecomer = static_cast<int32_t>(members + 1);
    // Watching starts before the latecomer is queued; the other way round, its first notices could
    // go uncounted.
    run.client().WatchJoinOf(latecomer);
    const Clock::time_point joined = Clock::now();
    Member member;
    // The same room as the others, since AddMembers numbers room index 0 as firstRoom.
    member.roomId = static_cast<int32_t>(config.firstRoom);
    member.userId = latecomer;
    run.client().Add(std::move(member));
    const Clock::time_point limit = run.deadline();
    // The pause between looks does not blur the result: the times used below are those the client
    // noted when the request was written and the last notice came.
    while (run.client().joinNoticesSeen() < members && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const uint64_t seen = run.client().joinNoticesSeen();
    // Exactly N: too few notices within the limit fail the check, and so do too many.
    run.Check(seen == members, "the join notice reached " + Count(seen) + " of " + Count(members));
    if (seen == members) {
      const Clock::time_point last = run.client().lastJoinNoticeAt();
      // The first figure runs from the writing of the login request, the second from just before
      // Add and so includes connecting.
      notice = Fixed(Millis(last - run.client().watchedJoinSentAt()), 1) + " ms (" +
               Fixed(Millis(last - joined), 1) + " ms from its connect)";
    }
    // Waits for the latecomer's own login to end as well, so that a failure there is reported
    // before the workers stop.
    run.LogIn(members + 1);
  }
  run.StopAndCheck();
  run.Check(run.client().dropped() == 0, std::to_string(run.client().dropped()) + " dropped");
  run.Row(Count(members) + " in one room, " + std::to_string(config.inFlight) + " at once",
          Fixed(Seconds(fill), 2) + " s to fill",
          Count(static_cast<uint64_t>(static_cast<double>(members) / Seconds(fill))) +
              " logins/s; login " + run.Latencies() + "; one more login's join notice to all " +
              Count(members) + ": " + notice);
  return run.ok() ? 0 : 1;
}

int Unpaced(const Config& config) {
  const auto roomSize = static_cast<size_t>(config.roomSize);
  Run run(config, "unpaced", roomSize, roomSize);
  if (!run.ok()) return 1;
  // User 1 is the one sender, matching place 0 in AddMembers. Passing false for `paced` frees it
  // from the window, so it can outrun its receivers.
  run.client().AddSender(1, roomSize - 1, false);
  run.client().Start();
  run.AddMembers(roomSize, roomSize, 1);
  if (!run.LogIn(roomSize)) {
    run.Row("room of " + Count(roomSize), "n/a", "logins failed");
    return 1;
  }
  const Clock::time_point started = Clock::now();
  run.client().OpenSending();
  std::this_thread::sleep_for(std::chrono::duration<double>(config.seconds));
  run.client().CloseSending();
  // Taken before the draining, so the payloads per second in the row refer to the sending phase
  // only, unlike Fanout's span.
  const Clock::duration sending = Clock::now() - started;
  // Receivers dropped on the way are not waited for; drops are what this scenario provokes.
  const bool drained = run.client().WaitDelivered(run.deadline());
  const uint64_t peak = run.server().peakResidentBytes();
  run.StopAndCheck();
  run.Check(drained, "the payloads did not all reach the receivers left within the limit");
  const uint64_t sent = run.client().senders()[0]->sent.load();
  // Reported in the row and not checked, so a run with drops can still succeed.
  const size_t dropped = run.client().dropped();
  run.Row("room of " + Count(roomSize) + ", " + Fixed(config.seconds, 1) + " s",
          Count(dropped) + " of " + Count(roomSize - 1) + " receivers dropped",
          Count(sent) + " payloads sent (" +
              Count(static_cast<uint64_t>(static_cast<double>(sent) / Seconds(sending))) + "/s), " +
              Count(run.client().deliveries()) + " delivered in order; roomd peak " +
              (run.local() ? Fixed(static_cast<double>(peak) / 1048576, 0) + " MiB" : "n/a"));
  return run.ok() ? 0 : 1;
}

// Every scenario, small: a room of 20, a second or two each, every count
// checked exactly (the unpaced run's drops are its figure, not a check).
int Smoke(Config config) {
  // Works on its own copy of the options, which it overwrites step by step. Each scenario gives 0
  // or 1, and |= keeps a failure while the remaining ones still run.
  int failed = 0;
  config.members = 20;
  config.roomSize = 20;
  failed |= Idle(config);
  failed |= Logins(config);
  config.rooms = 1;
  config.seconds = 1;
  failed |= Fanout(config);
  failed |= Fill(config);
  failed |= Unpaced(config);
  fprintf(stderr, "roomload smoke: %s\n", failed ? "FAILED" : "every check held");
  return failed;
}

bool ParseLong(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  const long parsed = strtol(text, &end, 10);
  // Refuses empty text (nothing read), trailing characters as in "12x", and values out of range. A
  // number too big for long comes back as the largest long, which lies above the limits used here.
  // On refusal *value is left as it was.
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// Returns the status for a wrong call, so that callers can report and leave in one statement.
int Usage(const std::string& problem) {
  fprintf(stderr, "roomload: %s (roomload --help shows the usage)\n", problem.c_str());
  return 2;
}

std::string BesideMe(const std::string& name) {
  char path[4096];
  // readlink writes no closing zero, so the text is built from the length it returns. From
  // /opt/x/roomload the name roomd becomes /opt/x/roomd. If the link cannot be read, the bare name
  // is used, which execv looks up in the working directory.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return name;
  std::string self(path, static_cast<size_t>(length));
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  // Set before the options are read, so that --roomd replaces it.
  config.roomd = BesideMe("roomd");
  std::string scenario;
  struct LongFlag {
    const char* name;
    long low;
    long high;
    long* value;
  };
  // Each row points straight at its Config field, so a further whole-number option needs only a
  // row here and its text in kUsage. A room size starts at 2 so that a sender has at least one
  // receiver.
  const LongFlag longs[] = {
      {"--io-threads", 1, 256, &config.ioThreads},
      {"--threads", 1, 64, &config.threads},
      {"--in-flight", 1, 100000, &config.inFlight},
      {"--timeout", 1, 3600, &config.timeoutSeconds},
      {"--members", 1, 1000000, &config.members},
      {"--room-size", 2, 1000000, &config.roomSize},
      {"--rooms", 1, 100000, &config.rooms},
      {"--senders", 1, 1000, &config.senders},
      {"--window", 1, 1000000, &config.window},
      {"--first-room", 1, 1000000000, &config.firstRoom},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    // A word without a dash is the scenario. It may stand before, between or after the options,
    // because each option takes its value along with it.
    if (argument[0] != '-') {
      if (!scenario.empty()) return Usage("one scenario at a time, not " + argument);
      scenario = argument;
      continue;
    }
    // From here on each option takes a value, which is why --help is dealt with above. The next
    // word is taken even if it begins with a dash, so "--members -5" is refused for its range.
    if (i + 1 >= argc) return Usage(argument + " needs a value");
    const char* value = argv[++i];
    const LongFlag* flag = nullptr;
    for (const LongFlag& candidate : longs) {
      if (argument == candidate.name) flag = &candidate;
    }
    if (flag != nullptr) {
      if (!ParseLong(value, flag->low, flag->high, flag->value)) {
        return Usage(argument + " takes " + std::to_string(flag->low) + " to " +
                     std::to_string(flag->high) + ", not " + value);
      }
    } else if (argument == "--seconds") {
      char* end = nullptr;
      config.seconds = strtod(value, &end);
      if (end == value || *end != '\0' || config.seconds <= 0 || config.seconds > 600) {
        return Usage(std::string("--seconds takes more than 0 to 600, not ") + value);
      }
    } else if (argument == "--rounds") {
      if (!ParseLong(value, 1, 1000, &config.rounds)) {
        return Usage(std::string("--rounds takes 1 to 1000, not ") + value);
      }
    } else if (argument == "--io-list") {
      const std::string list = value;
      // A repeated option replaces the earlier list instead of adding to it.
      config.ioList.clear();
      for (size_t from = 0; from <= list.size();) {
        // The last piece has no comma, so its end is the list's end. For "1,2,4" `from` goes 0, 2,
        // 4 and then 6, which ends the loop. As `from` may equal the size, "1," yields an empty
        // last piece and is refused.
        const size_t comma = std::min(list.find(',', from), list.size());
        long count = 0;
        if (!ParseLong(list.substr(from, comma - from).c_str(), 1, 256, &count)) {
          return Usage("--io-list takes counts of 1 to 256 with commas, not " + list);
        }
        config.ioList.push_back(count);
        from = comma + 1;
      }
    } else if (argument == "--peer-roomd") {
      config.peerRoomd = value;
    } else if (argument == "--roomd") {
      config.roomd = value;
    } else if (argument == "--roomd-log") {
      config.roomdLog = value;
    } else if (argument == "--connect") {
      const std::string list = value;
      config.connect.clear();
      for (size_t from = 0; from <= list.size();) {
        const size_t comma = std::min(list.find(',', from), list.size());
        const std::string text = list.substr(from, comma - from);
        // The last colon separates the port, so the address may hold colons itself. The upper
        // limit of 65535 makes the later cast to 16 bits exact.
        const size_t colon = text.rfind(':');
        long port = 0;
        if (colon == std::string::npos || !ParseLong(text.c_str() + colon + 1, 1, 65535, &port)) {
          return Usage("--connect takes ADDRESS:PORT[,ADDRESS:PORT...], not " + list);
        }
        config.connect.emplace_back(text.substr(0, colon), static_cast<uint16_t>(port));
        from = comma + 1;
      }
      // The first server also fills the single host and port: connectPort is what Run tests to
      // decide whether to start a roomd. front() exists, since the loop adds an entry or leaves
      // through Usage.
      config.connectHost = config.connect.front().first;
      config.connectPort = config.connect.front().second;
    } else {
      return Usage("unknown argument: " + argument);
    }
  }
  // Raises the limit before anything is started, and tells the user at once how large a run can
  // be.
  const size_t limit = DescriptorLimit();
  fprintf(stderr, "roomload: descriptor limit %zu: at most %zu members a run; load %s\n", limit,
          limit > 64 ? limit - 64 : 0, roomload::LoadAverage().c_str());

  // Each entry checks the one option its scenario cannot do without, where 0 means not given, and
  // answers 2 through Usage. The functions refer to config itself and run after parsing, so they
  // see the final values.
  const std::vector<std::pair<std::string, std::function<int()>>> scenarios = {
      {"idle", [&] { return config.members > 0 ? Idle(config) : Usage("idle needs --members"); }},
      {"logins",
       [&] { return config.members > 0 ? Logins(config) : Usage("logins needs --members"); }},
      {"fanout",
       [&] { return config.roomSize > 0 ? Fanout(config) : Usage("fanout needs --room-size"); }},
      {"fill", [&] { return config.members > 0 ? Fill(config) : Usage("fill needs --members"); }},
      {"unpaced",
       [&] { return config.roomSize > 0 ? Unpaced(config) : Usage("unpaced needs --room-size"); }},
      {"smoke", [&] { return Smoke(config); }},
  };
  for (const auto& each : scenarios) {
    // The scenario's result is the program's exit status: 0, 1, or 2 from Usage.
    if (each.first == scenario) return each.second();
  }
  return Usage(scenario.empty() ? "no scenario" : "unknown scenario: " + scenario);
}
