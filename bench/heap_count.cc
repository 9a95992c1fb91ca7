/*
 * Replaces the global operator new and delete with versions over malloc and free that tally
 * traffic while a flag is set. The operators go through CountedAllocate and CountedFree, which add
 * to four shared atomics; StartHeapCounting resets those and raises the flag, and the readers copy
 * them into a HeapTraffic. HeapInUse is independent of the tally and asks the C library directly.
 */
#include "bench/heap_count.h"

#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <new>

namespace bench {
namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> frees{0};
std::atomic<int64_t> bytesAllocated{0};
std::atomic<int64_t> bytesFreed{0};

// The four loads are separate, so the figures belong together only while no other thread is
// allocating or freeing.
HeapTraffic Read() {
  HeapTraffic traffic;
  traffic.allocations = allocations.load(std::memory_order_relaxed);
  traffic.frees = frees.load(std::memory_order_relaxed);
  traffic.bytesAllocated = bytesAllocated.load(std::memory_order_relaxed);
  traffic.bytesFreed = bytesFreed.load(std::memory_order_relaxed);
  return traffic;
}

}  // namespace

void StartHeapCounting() {
  allocations.store(0);
  frees.store(0);
  bytesAllocated.store(0);
  bytesFreed.store(0);
  // Raised last, so that the resets do not wipe out what the new window has already counted.
  counting.store(true);
}

HeapTraffic HeapCountsSoFar() { return Read(); }

HeapTraffic StopHeapCounting() {
  counting.store(false);
  return Read();
}

int64_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

namespace {

// Called by the replaced operators below.
void* CountedAllocate(size_t size) noexcept {
  // malloc(0) may return null, which the callers would take for a failure, while operator new must
  // return a block even for size zero.
  void* memory = malloc(size != 0 ? size : 1);
  if (memory != nullptr && counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    bytesAllocated.fetch_add(static_cast<int64_t>(malloc_usable_size(memory)),
                             std::memory_order_relaxed);
  }
  return memory;
}

void CountedFree(void* memory) noexcept {
  if (memory == nullptr) return;
  // The size has to be read before the block is freed. A block allocated before the window opened
  // counts here too, so LiveBytes can be negative.
  if (counting.load(std::memory_order_relaxed)) {
    frees.fetch_add(1, std::memory_order_relaxed);
    bytesFreed.fetch_add(static_cast<int64_t>(malloc_usable_size(memory)),
                         std::memory_order_relaxed);
  }
  free(memory);
}

}  // namespace
}  // namespace bench

// The replaceable global forms without an alignment argument: what the
// module, the containers and the peers use.
void* operator new(size_t size) {
  void* memory = bench::CountedAllocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](size_t size) {
  void* memory = bench::CountedAllocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return bench::CountedAllocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return bench::CountedAllocate(size);
}
void operator delete(void* memory) noexcept { bench::CountedFree(memory); }
void operator delete[](void* memory) noexcept { bench::CountedFree(memory); }
void operator delete(void* memory, size_t) noexcept { bench::CountedFree(memory); }
void operator delete[](void* memory, size_t) noexcept { bench::CountedFree(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { bench::CountedFree(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { bench::CountedFree(memory); }
