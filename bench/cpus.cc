#include "bench/cpus.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/harness.h"
#include "bench/spin.h"

namespace bench {
namespace {

// The calling thread's affinity.
std::vector<int> ThreadCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

// The processors the process was started with, read once. Not the calling
// thread's affinity: a thread that was pinned and is let go again must get
// every processor back, not just the one it was pinned to; and a thread
// inherits its creator's affinity, so a benchmark thread left pinned would
// put every thread a later scenario starts (servers, clients) on one core.
const std::vector<int>& AllowedCpus() {
  static const std::vector<int> cpus = ThreadCpus();
  return cpus;
}
// Before main, so before any thread is pinned.
[[maybe_unused]] const bool allowedCpusRead = !AllowedCpus().empty();

// "0-3,8" -> {0, 1, 2, 3, 8}; empty when the file is missing.
std::vector<int> ReadCpuList(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  std::vector<int> cpus;
  if (!std::getline(file, text)) return cpus;
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    const size_t dash = part.find('-');
    const int first = atoi(part.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : atoi(part.substr(dash + 1).c_str());
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

bool Contains(const std::vector<int>& cpus, int cpu) {
  return std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
}

// How much of the cache hierarchy two processors share, from the system's
// topology: 4 the same core, 3 a level-2 cache, 2 the last-level cache, 1
// the same package, 0 nothing.
int Closeness(int a, int b) {
  const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(a);
  if (Contains(ReadCpuList(base + "/topology/thread_siblings_list"), b)) return 4;
  int shared = 0;
  for (int index = 0; index < 8; ++index) {
    const std::string cache = base + "/cache/index" + std::to_string(index);
    std::ifstream levelFile(cache + "/level");
    int level = 0;
    if (!(levelFile >> level)) continue;
    if (level >= 2 && Contains(ReadCpuList(cache + "/shared_cpu_list"), b)) {
      shared = std::max(shared, level == 2 ? 3 : 2);
    }
  }
  if (shared > 0) return shared;
  return Contains(ReadCpuList(base + "/topology/package_cpus_list"), b) ? 1 : 0;
}

const char* ClosenessName(int closeness) {
  switch (closeness) {
    case 4:
      return "same core";
    case 3:
      return "shared L2";
    case 2:
      return "shared last-level cache";
    case 1:
      return "same package";
    default:
      return "nothing shared";
  }
}

// A cache line bounced between two pinned threads: the median of a few short
// runs, in ns per round trip. Busy processors make single runs noisy.
double LineRoundTripNs(int a, int b) {
  const int kTrips = 2000;
  std::vector<double> runs;
  for (int run = 0; run < 5; ++run) {
    alignas(64) std::atomic<int> ball{0};
    std::atomic<bool> ready{false};
    std::thread partner([&] {
      PinThisThread(b);
      ready.store(true);
      for (int i = 0; i < kTrips; ++i) {
        SpinUntil([&] { return ball.load(std::memory_order_acquire) == 2 * i + 1; },
                  std::chrono::seconds(5));
        ball.store(2 * i + 2, std::memory_order_release);
      }
    });
    std::thread self([&] {
      PinThisThread(a);
      SpinUntil([&] { return ready.load(); }, std::chrono::seconds(5));
      const int64_t start = NowNs();
      for (int i = 0; i < kTrips; ++i) {
        ball.store(2 * i + 1, std::memory_order_release);
        SpinUntil([&] { return ball.load(std::memory_order_acquire) == 2 * i + 2; },
                  std::chrono::seconds(5));
      }
      runs.push_back(static_cast<double>(NowNs() - start) / kTrips);
    });
    self.join();
    partner.join();
  }
  return Median(runs);
}

Placement Choose() {
  Placement placement;
  placement.allowed = AllowedCpus();
  const std::vector<int>& cpus = placement.allowed;
  const int home = cpus[0];
  if (cpus.size() == 1) {
    placement.nearPair = {home, home, home, "one processor: every thread shares it", 0};
    placement.farPair = placement.nearPair;
    return placement;
  }
  struct Candidate {
    int cpu;
    int closeness;
    double roundTripNs;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 1; i < cpus.size(); ++i) {
    candidates.push_back({cpus[i], Closeness(home, cpus[i]), 0});
  }
  // Where the topology does not tell pairs apart (a virtual machine often
  // shows every processor alike), what a line costs does.
  for (Candidate& candidate : candidates) {
    candidate.roundTripNs = LineRoundTripNs(home, candidate.cpu);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (x.closeness != y.closeness) return x.closeness > y.closeness;
    return x.roundTripNs < y.roundTripNs;
  });
  const Candidate& nearest = candidates.front();
  const Candidate& farthest = candidates.back();
  const int nearSecond = candidates.size() > 1 ? candidates[1].cpu : nearest.cpu;
  const int farSecond =
      candidates.size() > 1 ? candidates[candidates.size() - 2].cpu : farthest.cpu;
  placement.nearPair = {home, nearest.cpu, nearSecond, ClosenessName(nearest.closeness),
                        nearest.roundTripNs};
  placement.farPair = {home, farthest.cpu, farSecond, ClosenessName(farthest.closeness),
                       farthest.roundTripNs};
  placement.distinct = nearest.cpu != farthest.cpu;
  return placement;
}

}  // namespace

const Placement& Cpus() {
  static const Placement placement = Choose();
  return placement;
}

double MeasureLineRoundTripNs(int a, int b) { return LineRoundTripNs(a, b); }

int AllowedCpuCount() { return static_cast<int>(Cpus().allowed.size()); }

bool PinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < 0) {
    for (int allowed : AllowedCpus()) CPU_SET(allowed, &set);
  } else {
    CPU_SET(cpu, &set);
  }
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

int ThisThreadKernelId() { return static_cast<int>(syscall(SYS_gettid)); }

std::string DescribeCpus() {
  const Placement& placement = Cpus();
  char text[512];
  auto pair = [](const CpuSet& set) {
    char line[200];
    snprintf(line, sizeof line,
             "cpu %d (consumer) + %d (producer; second producer %d), %s, line "
             "round trip %.0f ns",
             set.consumer, set.producer, set.second, set.why.c_str(), set.lineRoundTripNs);
    return std::string(line);
  };
  snprintf(text, sizeof text, "S1/S3 pinning (%zu processors): near = %s; far = %s%s",
           placement.allowed.size(), pair(placement.nearPair).c_str(),
           pair(placement.farPair).c_str(),
           placement.distinct ? "" : " (near and far are the same pair)");
  return text;
}

}  // namespace bench
