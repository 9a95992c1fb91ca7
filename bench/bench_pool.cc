// S3: the packet queue's pools, allocating on one thread and releasing on
// another as the receive path does, beside glibc's and jemalloc's malloc and
// free; and what the pools keep after a burst.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/cpus.h"
#include "bench/cross_thread_alloc.h"
#include "bench/harness.h"
#include "bench/heap_count.h"
#include "bench/scenarios.h"
#include "bench/spin.h"
#include "support/PacketQueue.h"

namespace bench {
namespace {

struct OurPool {
  CPacketQueue queue{1};
  void* Allocate(int32_t size) { return queue.Alloc(size); }
  void Release(void* block) { queue.Release(static_cast<uint8_t*>(block)); }
};

struct Glibc {
  void* Allocate(int32_t size) { return malloc(static_cast<size_t>(size)); }
  void Release(void* block) { free(block); }
};

// One block per iteration: allocated on the benchmark's thread, released on
// a second one, the two pinned to the near pair. Counts the heap calls of
// the timed loop.
template <typename Allocator>
void AllocateAcrossThreads(benchmark::State& state) {
  const CpuSet& cpus = Cpus().nearPair;
  PinThisThread(cpus.consumer);
  Allocator allocator;
  {
    CrossThreadRun<Allocator> run(&allocator, cpus.producer);
    run.Warm();
    StartHeapCounting();
    for (auto _ : state) run.One();
    run.Drain();
    const HeapTraffic traffic = StopHeapCounting();
    state.counters["heap_calls"] = static_cast<double>(traffic.allocations + traffic.frees);
    state.counters["ops"] = static_cast<double>(state.iterations());
  }
  PinThisThread(-1);
}

// The same loop in a process of its own that links jemalloc.
void AllocateAcrossThreadsJemalloc(benchmark::State& state, double seconds) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    state.SkipWithError("cannot find the benchmark's own path");
    return;
  }
  self[length] = '\0';
  std::string peer = self;
  peer = peer.substr(0, peer.rfind('/') + 1) + "didirovu_bench_jemalloc";
  const CpuSet& cpus = Cpus().nearPair;
  const std::string command = "'" + peer + "' --seconds=" + std::to_string(seconds) +
                              " --cpus=" + std::to_string(cpus.consumer) + "," +
                              std::to_string(cpus.producer);
  for (auto _ : state) {
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) {
      state.SkipWithError("cannot start the jemalloc peer");
      return;
    }
    char line[256] = {};
    const bool read = fgets(line, sizeof line, output) != nullptr;
    const int status = pclose(output);
    double opsPerSecond = 0;
    if (!read || status != 0 || sscanf(line, "ops_per_s=%lf", &opsPerSecond) != 1) {
      state.SkipWithError(("the jemalloc peer failed: " + peer).c_str());
      return;
    }
    state.counters["ops_per_s"] = opsPerSecond;
  }
}

// A burst far beyond the pools: blocks of every class queued at once, then
// all taken and released. What stays is what the queue keeps until Clear
// (the pools) and until it is destroyed (its list's storage).
void PoolBurst(benchmark::State& state, int perClass) {
  const int32_t sizes[] = {40, 400, 900, 1900, 4000};
  for (auto _ : state) {
    StartHeapCounting();
    {
      CPacketQueue queue(1);
      for (int i = 0; i < perClass; ++i) {
        for (int32_t size : sizes) {
          uint8_t* block = queue.Alloc(size);
          block[0] = 1;
          queue.Push(block, size, 1);
        }
      }
      const int64_t peak = HeapCountsSoFar().LiveBytes();
      int32_t length = 0;
      while (uint8_t* block = queue.Pop(&length)) queue.Release(block);
      const int64_t kept = HeapCountsSoFar().LiveBytes();
      queue.Clear();
      const int64_t afterClear = HeapCountsSoFar().LiveBytes();
      state.counters["peak_bytes"] = static_cast<double>(peak);
      state.counters["pool_bytes"] = static_cast<double>(kept - afterClear);
      state.counters["list_bytes"] = static_cast<double>(afterClear);
    }
    StopHeapCounting();
  }
}

}  // namespace

void RegisterPool(Harness* harness) {
  const std::string group = "S3/pool";
  const std::string ours = group + "/packet_queue";
  const std::string glibc = group + "/glibc";
  const std::string jemalloc = group + "/jemalloc";
  const double seconds = harness->options().minTime;
  harness->Add(ours, AllocateAcrossThreads<OurPool>);
  harness->Add(glibc, AllocateAcrossThreads<Glibc>);
  harness->Add(
      jemalloc, [=](benchmark::State& state) { AllocateAcrossThreadsJemalloc(state, seconds); },
      Harness::Timing::kOnce);
  harness->Group(group, {ours, glibc, jemalloc});

  Row speed;
  speed.group = group;
  speed.scenario = "S3 pool alloc+release, 2 threads (ops)";
  speed.ours = PerSecond(ours);
  speed.peerName = "glibc malloc+free";
  speed.peer = PerSecond(glibc);
  speed.unit = kMillionPerSecond;
  speed.goal = Goal::kAtLeast;
  speed.bound = 3.0;
  speed.threads = 2;
  harness->AddRow(speed);

  Row versusJemalloc = speed;
  versusJemalloc.peerName = "jemalloc malloc+free (own process)";
  versusJemalloc.peer = Counter(jemalloc, "ops_per_s");
  versusJemalloc.goal = Goal::kNone;
  versusJemalloc.bound = 0;
  harness->AddRow(versusJemalloc);

  Row heap;
  heap.group = group;
  heap.scenario = "S3 pool heap calls in steady state";
  heap.ours = Counter(ours, "heap_calls");
  heap.unit = kCount;
  heap.goal = Goal::kAtMost;
  heap.bound = 0;
  harness->AddRow(heap);

  const std::string memory = "M2/pools";
  const std::string burst = memory + "/burst";
  const int perClass = 1000;
  harness->Add(
      burst, [=](benchmark::State& state) { PoolBurst(state, perClass); }, Harness::Timing::kOnce);
  harness->Group(memory, {burst});
  Row kept;
  kept.group = memory;
  kept.scenario = "M2 pools keep after a burst of 5 x 1,000 blocks";
  kept.ours = Counter(burst, "pool_bytes");
  kept.peerName = "held at the burst's peak";
  kept.peer = Counter(burst, "peak_bytes");
  kept.unit = kBytes;
  harness->AddRow(kept);
  Row list;
  list.group = memory;
  list.scenario = "M2 queue keeps after Clear (its list)";
  list.ours = Counter(burst, "list_bytes");
  list.unit = kBytes;
  harness->AddRow(list);
}

}  // namespace bench
