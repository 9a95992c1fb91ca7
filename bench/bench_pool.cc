// S3: the packet queue's pools, allocating on one thread and releasing on
// another as the receive path does, beside glibc's malloc and free; and what
// the pools keep after a burst.
#include <stdlib.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "bench/heap_count.h"
#include "bench/scenarios.h"
#include "bench/spin.h"
#include "support/PacketQueue.h"

namespace bench {
namespace {

// Blocks in flight between the two threads, at most. Few, as on a lane whose
// worker keeps up; and fewer than any pool holds, so that a warm pool
// serves every request.
const uint64_t kInFlight = 4;

// Carries block pointers from the allocating thread to the releasing one,
// the same for both variants.
class PointerPipe {
 public:
  bool TryPush(void* block) {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == kInFlight) return false;
    slots_[tail % kInFlight] = block;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool TryPop(void** block) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    *block = slots_[head % kInFlight];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  bool Empty() const {
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
  }

 private:
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) void* slots_[kInFlight];
};

// Packet sizes of every pooled class, in a fixed random order.
std::vector<int32_t> MixedSizes() {
  std::mt19937 random(99);
  const int32_t bounds[] = {16, 64, 512, 1024, 2048, 4096};
  std::uniform_int_distribution<int> pickClass(0, 4);
  std::vector<int32_t> sizes(4096);
  for (int32_t& size : sizes) {
    const int c = pickClass(random);
    size = std::uniform_int_distribution<int32_t>(bounds[c], bounds[c + 1] - 1)(random);
  }
  return sizes;
}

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
// a second one. Counts the heap calls of the timed loop.
template <typename Allocator>
void AllocateAcrossThreads(benchmark::State& state) {
  static const std::vector<int32_t> sizes = MixedSizes();
  Allocator allocator;
  PointerPipe pipe;
  std::atomic<bool> stop{false};
  std::thread releaser([&] {
    for (;;) {
      void* block = nullptr;
      if (pipe.TryPop(&block)) {
        allocator.Release(block);
      } else if (stop.load(std::memory_order_acquire) && pipe.Empty()) {
        return;
      } else {
        CpuRelax();
      }
    }
  });
  size_t next = 0;
  auto one = [&] {
    void* block = allocator.Allocate(sizes[next++ % sizes.size()]);
    static_cast<volatile uint8_t*>(block)[0] = 1;  // the copy's first byte
    while (!pipe.TryPush(block)) CpuRelax();
  };
  // Warm: each class's pool holds as many blocks as can be out at once (one
  // being filled, the pipe full, one being released), so that no sequence of
  // sizes finds a pool empty; then a run at the steady state's pace.
  for (int32_t size : {16, 64, 512, 1024, 2048}) {
    void* out[kInFlight + 2];
    for (void*& block : out) block = allocator.Allocate(size);
    for (void* block : out) allocator.Release(block);
  }
  for (int i = 0; i < 20000; ++i) one();
  SpinUntil([&] { return pipe.Empty(); }, std::chrono::seconds(30));

  StartHeapCounting();
  for (auto _ : state) one();
  SpinUntil([&] { return pipe.Empty(); }, std::chrono::seconds(30));
  const HeapTraffic traffic = StopHeapCounting();
  stop.store(true, std::memory_order_release);
  releaser.join();
  state.counters["heap_calls"] = static_cast<double>(traffic.allocations + traffic.frees);
  state.counters["ops"] = static_cast<double>(state.iterations());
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
  harness->Add(ours, AllocateAcrossThreads<OurPool>);
  harness->Add(glibc, AllocateAcrossThreads<Glibc>);
  harness->Group(group, {ours, glibc});

  Row speed;
  speed.group = group;
  speed.scenario = "S3 pool alloc+release, 2 threads (ops)";
  speed.ours = PerSecond(ours);
  speed.peerName = "glibc malloc+free";
  speed.peer = PerSecond(glibc);
  speed.unit = kMillionPerSecond;
  speed.goal = Goal::kAtLeast;
  speed.bound = 2.0;
  harness->AddRow(speed);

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
