// S3's loop, shared by the benchmark and its jemalloc peer (a process of its
// own, so that jemalloc is that process's malloc and no other row's): blocks
// of mixed sizes allocated on one thread and released on another, as the
// receive path does, with a few blocks in flight between the two.
#ifndef DIDIROVU_BENCH_CROSS_THREAD_ALLOC_H_
#define DIDIROVU_BENCH_CROSS_THREAD_ALLOC_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "bench/cpus.h"
#include "bench/spin.h"

namespace bench {

// Blocks in flight between the two threads, at most. Few, as on a lane whose
// worker keeps up; and fewer than any pool holds, so that a warm pool
// serves every request.
const uint64_t kInFlight = 4;

// Carries block pointers from the allocating thread to the releasing one,
// the same for every allocator.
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
inline const std::vector<int32_t>& MixedSizes() {
  static const std::vector<int32_t> sizes = [] {
    std::mt19937 random(99);
    const int32_t bounds[] = {16, 64, 512, 1024, 2048, 4096};
    std::uniform_int_distribution<int> pickClass(0, 4);
    std::vector<int32_t> chosen(4096);
    for (int32_t& size : chosen) {
      const int c = pickClass(random);
      size = std::uniform_int_distribution<int32_t>(bounds[c], bounds[c + 1] - 1)(random);
    }
    return chosen;
  }();
  return sizes;
}

// The releasing thread runs from construction to destruction, pinned to
// `releaseCpu`; the caller's thread allocates (pin it yourself).
template <typename Allocator>
class CrossThreadRun {
 public:
  CrossThreadRun(Allocator* allocator, int releaseCpu)
      : allocator_(allocator), releaser_([this, releaseCpu] { Release(releaseCpu); }) {}

  ~CrossThreadRun() {
    Drain();
    stop_.store(true, std::memory_order_release);
    releaser_.join();
  }

  // Each class's pool holds as many blocks as can be out at once (one being
  // filled, the pipe full, one being released), so that no sequence of sizes
  // finds a pool empty; then a run at the steady state's pace.
  void Warm() {
    for (int32_t size : {16, 64, 512, 1024, 2048}) {
      void* out[kInFlight + 2];
      for (void*& block : out) block = allocator_->Allocate(size);
      for (void* block : out) allocator_->Release(block);
    }
    for (int i = 0; i < 20000; ++i) One();
    Drain();
  }

  void One() {
    const std::vector<int32_t>& sizes = MixedSizes();
    void* block = allocator_->Allocate(sizes[next_++ % sizes.size()]);
    static_cast<volatile uint8_t*>(block)[0] = 1;  // the copy's first byte
    while (!pipe_.TryPush(block)) CpuRelax();
  }

  void Drain() {
    SpinUntil([&] { return pipe_.Empty(); }, std::chrono::seconds(30));
  }

 private:
  void Release(int cpu) {
    PinThisThread(cpu);
    for (;;) {
      void* block = nullptr;
      if (pipe_.TryPop(&block)) {
        allocator_->Release(block);
      } else if (stop_.load(std::memory_order_acquire) && pipe_.Empty()) {
        return;
      } else {
        CpuRelax();
      }
    }
  }

  Allocator* allocator_;
  PointerPipe pipe_;
  size_t next_ = 0;
  std::atomic<bool> stop_{false};
  std::thread releaser_;
};

}  // namespace bench

#endif  // DIDIROVU_BENCH_CROSS_THREAD_ALLOC_H_
