// CPacketQueue: size classes, pools and their caps, the queue's order, the
// frees of Clear and DrainPools, and the warm receive path that takes
// nothing from the heap.
//
// Every global operator new and delete of this executable is replaced by a
// counting one (the queue's objects are linked in statically), so the tests
// see exactly which allocations and frees an operation makes.
#include "support/PacketQueue.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// ---- Counting heap ---------------------------------------------------------

namespace {

// Counted only while a test's window is open; the window is opened on one
// thread around queue calls alone.
std::atomic<bool> heapCounting{false};
std::atomic<int64_t> heapNews{0};
std::atomic<int64_t> heapDeletes{0};
std::atomic<size_t> heapLastSize{0};
std::atomic<uintptr_t> heapLastBlock{0};

void* CountedAlloc(size_t size) {
  void* memory = malloc(size == 0 ? 1 : size);
  if (heapCounting.load(std::memory_order_relaxed)) {
    heapNews.fetch_add(1, std::memory_order_relaxed);
    heapLastSize.store(size, std::memory_order_relaxed);
    heapLastBlock.store(reinterpret_cast<uintptr_t>(memory), std::memory_order_relaxed);
  }
  return memory;
}

void CountedFree(void* memory) {
  if (memory == nullptr) return;
  if (heapCounting.load(std::memory_order_relaxed)) {
    heapDeletes.fetch_add(1, std::memory_order_relaxed);
  }
  free(memory);
}

// Over-aligned forms: the start of the malloc'ed block is kept in front of
// the aligned pointer.
void* CountedAlignedAlloc(size_t size, std::align_val_t alignment) {
  const size_t align = static_cast<size_t>(alignment);
  void* raw = CountedAlloc(size + align + sizeof(void*));
  if (raw == nullptr) return nullptr;
  const uintptr_t first = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
  void** aligned = reinterpret_cast<void**>((first + align - 1) & ~(uintptr_t{align} - 1));
  aligned[-1] = raw;
  return aligned;
}

void CountedAlignedFree(void* memory) {
  if (memory != nullptr) CountedFree(static_cast<void**>(memory)[-1]);
}

void* OrThrow(void* memory) {
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(size_t size) { return OrThrow(CountedAlloc(size)); }
void* operator new[](size_t size) { return OrThrow(CountedAlloc(size)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void operator delete(void* memory) noexcept { CountedFree(memory); }
void operator delete[](void* memory) noexcept { CountedFree(memory); }
void operator delete(void* memory, size_t) noexcept { CountedFree(memory); }
void operator delete[](void* memory, size_t) noexcept { CountedFree(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { CountedFree(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { CountedFree(memory); }

void* operator new(size_t size, std::align_val_t alignment) {
  return OrThrow(CountedAlignedAlloc(size, alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return OrThrow(CountedAlignedAlloc(size, alignment));
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return CountedAlignedAlloc(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return CountedAlignedAlloc(size, alignment);
}
void operator delete(void* memory, std::align_val_t) noexcept { CountedAlignedFree(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { CountedAlignedFree(memory); }
void operator delete(void* memory, size_t, std::align_val_t) noexcept {
  CountedAlignedFree(memory);
}
void operator delete[](void* memory, size_t, std::align_val_t) noexcept {
  CountedAlignedFree(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  CountedAlignedFree(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  CountedAlignedFree(memory);
}

namespace {

struct HeapCounts {
  int64_t news;
  int64_t deletes;
  size_t lastSize;
  uintptr_t lastBlock;  // the start of the last block the heap gave
};

// Runs `work` with the counting window open. `work` must not assert: a
// failure message would allocate inside the window.
template <typename Work>
HeapCounts CountHeap(Work&& work) {
  heapNews = 0;
  heapDeletes = 0;
  heapLastSize = 0;
  heapLastBlock = 0;
  heapCounting = true;
  work();
  heapCounting = false;
  return HeapCounts{heapNews.load(), heapDeletes.load(), heapLastSize.load(), heapLastBlock.load()};
}

// The largest power of two, up to 16, that divides `address`.
uintptr_t AlignmentOf(uintptr_t address) {
  uintptr_t alignment = 1;
  while (alignment < 16 && address % (alignment * 2) == 0) alignment *= 2;
  return alignment;
}

const int kUnpooled = -1;

// TakeAll, then the number of blocks the batch holds (counted by walking it).
int32_t TakeCounted(CPacketQueue* queue, CPacketBatch* batch) {
  return queue->TakeAll(batch) ? batch->Remaining() : 0;
}

int TotalPooled(CPacketQueue& queue) {
  int total = 0;
  for (int i = 0; i < CPacketQueue::kClassCount; ++i) total += queue.PooledCount(i);
  return total;
}

TEST(CountingHeapTest, SeesTheQueuesAllocations) {
  // Guards every test below: were the replacement not in effect, each "no
  // allocation" check would pass for nothing.
  CPacketQueue queue(1);
  const HeapCounts counts = CountHeap([&] { queue.Release(queue.Alloc(10)); });
  EXPECT_EQ(counts.news, 1);
  EXPECT_EQ(counts.lastSize, 64 + CPacketQueue::kPrefixSize);
}

// ---- Size classes ----------------------------------------------------------

struct SizeCase {
  int32_t request;
  int classIndex;    // kUnpooled for a block made for the request alone
  int32_t capacity;  // the bytes the block has room for
};

class AllocSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(AllocSizeTest, PicksTheClassAndReleasesAccordingly) {
  const SizeCase& size = GetParam();
  CPacketQueue queue(1);
  uint8_t* block = nullptr;
  const HeapCounts made = CountHeap([&] { block = queue.Alloc(size.request); });
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(made.news, 1);
  EXPECT_EQ(made.lastSize, static_cast<size_t>(size.capacity) + CPacketQueue::kPrefixSize);
  // The bytes are as aligned as the heap's block, up to 16 bytes: on a
  // 64-bit target 16, on 32-bit Windows, whose heap gives 8, at least 8.
  ASSERT_NE(made.lastBlock, 0u);
  EXPECT_GE(AlignmentOf(reinterpret_cast<uintptr_t>(block)), AlignmentOf(made.lastBlock))
      << "heap block at " << made.lastBlock << ", bytes at " << reinterpret_cast<uintptr_t>(block);
  EXPECT_GE(AlignmentOf(made.lastBlock), sizeof(void*) == 8 ? 16u : 8u)
      << "the heap gives less than this target's malloc alignment";
  // The whole capacity is the caller's (a sanitizer build sees any overrun).
  memset(block, 0xA5, static_cast<size_t>(size.capacity));

  const HeapCounts released = CountHeap([&] { queue.Release(block); });
  if (size.classIndex == kUnpooled) {
    EXPECT_EQ(released.deletes, 1);
    EXPECT_EQ(TotalPooled(queue), 0);
    return;
  }
  EXPECT_EQ(released.deletes, 0);
  EXPECT_EQ(queue.PooledCount(size.classIndex), 1);
  EXPECT_EQ(TotalPooled(queue), 1);
  // Every request of the class reuses that block.
  uint8_t* again = nullptr;
  const HeapCounts reused = CountHeap([&] { again = queue.Alloc(size.request); });
  EXPECT_EQ(again, block);
  EXPECT_EQ(reused.news, 0);
  queue.Release(again);
}

// PushCopy picks the block Alloc would: the pooled one when the class's pool
// has it (nothing from the heap), else a new one of the same size.
TEST_P(AllocSizeTest, PushCopyTakesThePooledBlockOrAllocatesLikeAlloc) {
  const SizeCase& size = GetParam();
  CPacketQueue queue(1);
  queue.Release(queue.Pop(nullptr));  // nothing queued: does nothing
  // Give the queue's list its storage, so that only blocks are counted.
  ASSERT_TRUE(queue.Push(queue.Alloc(1), 1, 1));
  queue.Release(queue.Pop(nullptr));
  queue.DrainPools();
  std::vector<uint8_t> packet(static_cast<size_t>(size.request));
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 13 + 5);

  CPacketQueue::PushOutcome outcome = CPacketQueue::kNotQueued;
  const HeapCounts cold = CountHeap([&] { outcome = queue.PushCopy(packet.data(), size.request); });
  EXPECT_EQ(outcome, CPacketQueue::kQueuedIntoEmpty);
  EXPECT_EQ(cold.news, 1);
  EXPECT_EQ(cold.lastSize, static_cast<size_t>(size.capacity) + CPacketQueue::kPrefixSize);
  int32_t length = -1;
  uint8_t* block = queue.Pop(&length);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(length, size.request);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), block));
  queue.Release(block);
  if (size.classIndex == kUnpooled) {
    EXPECT_EQ(TotalPooled(queue), 0);
    return;
  }
  ASSERT_EQ(queue.PooledCount(size.classIndex), 1);

  const HeapCounts warm = CountHeap([&] { outcome = queue.PushCopy(packet.data(), size.request); });
  EXPECT_EQ(outcome, CPacketQueue::kQueuedIntoEmpty);
  EXPECT_EQ(warm.news, 0);
  EXPECT_EQ(warm.deletes, 0);
  EXPECT_EQ(queue.PooledCount(size.classIndex), 0);
  EXPECT_EQ(queue.Pop(&length), block) << "the pooled block was not reused";
  EXPECT_EQ(length, size.request);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), block));
  queue.Release(block);
}

INSTANTIATE_TEST_SUITE_P(Classes, AllocSizeTest,
                         ::testing::Values(SizeCase{0, 0, 64}, SizeCase{1, 0, 64},
                                           SizeCase{63, 0, 64}, SizeCase{64, 1, 512},
                                           SizeCase{511, 1, 512}, SizeCase{512, 2, 1024},
                                           SizeCase{1023, 2, 1024}, SizeCase{1024, 3, 2048},
                                           SizeCase{2047, 3, 2048}, SizeCase{2048, 4, 4096},
                                           SizeCase{4095, 4, 4096}, SizeCase{4096, kUnpooled, 4096},
                                           SizeCase{4097, kUnpooled, 4097},
                                           SizeCase{10000, kUnpooled, 10000}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return "Request" + std::to_string(info.param.request);
                         });

// ---- Pools -----------------------------------------------------------------

// Single-threaded behaviour is the same with and without the lock.
class PacketQueueTest : public ::testing::TestWithParam<int32_t> {
 protected:
  CPacketQueue queue_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Locking, PacketQueueTest, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return std::string(info.param ? "ThreadSafe" : "SingleThread");
                         });

TEST_P(PacketQueueTest, PoolReusesBlocksInReleaseOrder) {
  uint8_t* a = queue_.Alloc(100);
  uint8_t* b = queue_.Alloc(200);
  ASSERT_NE(a, b);
  queue_.Release(a);
  queue_.Release(b);
  EXPECT_EQ(queue_.Alloc(300), a);
  EXPECT_EQ(queue_.Alloc(64), b);
  queue_.Release(a);
  queue_.Release(b);
}

TEST_P(PacketQueueTest, PoolOrderHoldsAcrossManyReleases) {
  // Enough turns for the pool's free list to wrap around its storage.
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 12; ++i) blocks.push_back(queue_.Alloc(10));
  std::deque<uint8_t*> expected;
  for (int turn = 0; turn < 10; ++turn) {
    for (uint8_t* block : blocks) {
      queue_.Release(block);
      expected.push_back(block);
    }
    blocks.clear();
    for (int i = 0; i < 12; ++i) {
      uint8_t* block = queue_.Alloc(10);
      ASSERT_EQ(block, expected.front()) << "turn " << turn << ", block " << i;
      expected.pop_front();
      blocks.push_back(block);
    }
    // Hand them back in a different order next turn.
    std::swap(blocks.front(), blocks.back());
  }
  for (uint8_t* block : blocks) queue_.Release(block);
}

// Twenty blocks of one size released into an empty pool: the pool keeps its
// cap plus one, and the rest go back to the heap at once; the same whether
// they are released one by one or together by ReleaseAll (which passes
// over a null among them).
struct RetentionCase {
  int classIndex;  // kUnpooled: never pooled
  int32_t request;
  int kept;
};

class RetentionTest : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(RetentionTest, PoolKeepsItsCapPlusOne) {
  const RetentionCase& retention = GetParam();
  const int kBlocks = 20;
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "ReleaseAll" : "Release");
    CPacketQueue queue(1);
    std::vector<uint8_t*> blocks;
    blocks.reserve(kBlocks + 1);  // no allocation of the test's own in the windows
    const HeapCounts made = CountHeap([&] {
      for (int i = 0; i < kBlocks; ++i) blocks.push_back(queue.Alloc(retention.request));
    });
    EXPECT_EQ(made.news, kBlocks);

    std::vector<uint8_t*> handed = blocks;
    handed.insert(handed.begin() + kBlocks / 2, nullptr);
    const HeapCounts released = CountHeap([&] {
      if (together) {
        queue.ReleaseAll(handed.data(), static_cast<int32_t>(handed.size()));
      } else {
        for (uint8_t* block : handed) queue.Release(block);
      }
    });
    EXPECT_EQ(released.deletes, kBlocks - retention.kept);
    EXPECT_EQ(TotalPooled(queue), retention.kept);
    if (retention.classIndex != kUnpooled) {
      EXPECT_EQ(queue.PooledCount(retention.classIndex), retention.kept);
    }

    // The kept blocks are the first ones released, and they serve first.
    blocks.resize(static_cast<size_t>(retention.kept));
    std::vector<uint8_t*> again;
    again.reserve(kBlocks);
    const HeapCounts remade = CountHeap([&] {
      for (int i = 0; i < kBlocks; ++i) again.push_back(queue.Alloc(retention.request));
    });
    EXPECT_EQ(remade.news, kBlocks - retention.kept);
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(again[i], blocks[i]) << "block " << i;
    for (uint8_t* block : again) queue.Release(block);
  }
}

INSTANTIATE_TEST_SUITE_P(Caps, RetentionTest,
                         ::testing::Values(RetentionCase{0, 10, 17}, RetentionCase{1, 100, 16},
                                           RetentionCase{2, 600, 15}, RetentionCase{3, 1500, 13},
                                           RetentionCase{4, 3000, 9},
                                           RetentionCase{kUnpooled, 4096, 0},
                                           RetentionCase{kUnpooled, 8000, 0}),
                         [](const ::testing::TestParamInfo<RetentionCase>& info) {
                           return "Request" + std::to_string(info.param.request);
                         });

TEST_P(PacketQueueTest, ReleaseOfNullDoesNothing) {
  const HeapCounts counts = CountHeap([&] { queue_.Release(nullptr); });
  EXPECT_EQ(counts.deletes, 0);
  EXPECT_EQ(TotalPooled(queue_), 0);
}

TEST_P(PacketQueueTest, FreeBlockBypassesThePool) {
  uint8_t* block = queue_.Alloc(10);
  const HeapCounts counts = CountHeap([&] { CPacketQueue::FreeBlock(block); });
  EXPECT_EQ(counts.deletes, 1);
  EXPECT_EQ(TotalPooled(queue_), 0);
}

// ---- Queue order -----------------------------------------------------------

TEST_P(PacketQueueTest, PopsInPushOrderWithTheirLengths) {
  uint8_t* blocks[3] = {queue_.Alloc(10), queue_.Alloc(700), queue_.Alloc(5000)};
  const int32_t lengths[3] = {10, 650, 5000};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue_.Push(blocks[i], lengths[i], 1));
  EXPECT_EQ(queue_.QueuedCount(), 3);

  for (int i = 0; i < 3; ++i) {
    int32_t length = -1;
    EXPECT_EQ(queue_.Pop(&length), blocks[i]);
    EXPECT_EQ(length, lengths[i]);
  }
  int32_t untouched = -77;
  EXPECT_EQ(queue_.Pop(&untouched), nullptr);
  EXPECT_EQ(untouched, -77);
  EXPECT_EQ(queue_.Pop(nullptr), nullptr);
  EXPECT_EQ(queue_.QueuedCount(), 0);
  for (uint8_t* block : blocks) queue_.Release(block);
}

TEST_P(PacketQueueTest, HeadInsertionComesOutFirst) {
  uint8_t* first = queue_.Alloc(1);
  uint8_t* second = queue_.Alloc(2);
  uint8_t* urgent = queue_.Alloc(3);
  ASSERT_TRUE(queue_.Push(first, 1, 1));
  ASSERT_TRUE(queue_.Push(second, 2, 1));
  ASSERT_TRUE(queue_.Push(urgent, 3, 0));
  int32_t length = 0;
  EXPECT_EQ(queue_.Pop(&length), urgent);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(queue_.Pop(&length), first);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(queue_.Pop(nullptr), second);
  // At the head of an empty queue too.
  ASSERT_TRUE(queue_.Push(urgent, 4, 0));
  EXPECT_EQ(queue_.Pop(&length), urgent);
  EXPECT_EQ(length, 4);
  for (uint8_t* block : {first, second, urgent}) queue_.Release(block);
}

// A long, reproducible mix of pushes at either end and pops, checked against
// a plain deque: the queue must keep order while it grows past its first
// capacity and wraps around.
TEST_P(PacketQueueTest, KeepsOrderThroughGrowthAndWrapAround) {
  std::deque<std::pair<uint8_t*, int32_t>> model;
  uint32_t random = 12345;
  auto next = [&random] {
    random = random * 1103515245u + 12345u;
    return (random >> 16) & 0x7FFF;
  };
  for (int step = 0; step < 20000; ++step) {
    const uint32_t choice = next() % 10;
    // Lean towards growth in the first half and towards draining later.
    const bool push = step < 10000 ? choice < 6 : choice < 4;
    if (push) {
      const int32_t length = static_cast<int32_t>(next() % 3000);
      uint8_t* block = queue_.Alloc(length);
      ASSERT_NE(block, nullptr);
      const bool atTail = next() % 4 != 0;
      ASSERT_TRUE(queue_.Push(block, length, atTail ? 1 : 0));
      if (atTail) {
        model.emplace_back(block, length);
      } else {
        model.emplace_front(block, length);
      }
    } else {
      int32_t length = -1;
      uint8_t* block = queue_.Pop(&length);
      if (model.empty()) {
        ASSERT_EQ(block, nullptr) << "step " << step;
        continue;
      }
      ASSERT_EQ(block, model.front().first) << "step " << step;
      ASSERT_EQ(length, model.front().second) << "step " << step;
      model.pop_front();
      queue_.Release(block);
    }
    ASSERT_EQ(queue_.QueuedCount(), static_cast<int32_t>(model.size()));
  }
  while (!model.empty()) {
    int32_t length = -1;
    uint8_t* block = queue_.Pop(&length);
    ASSERT_EQ(block, model.front().first);
    ASSERT_EQ(length, model.front().second);
    model.pop_front();
    queue_.Release(block);
  }
  EXPECT_EQ(queue_.Pop(nullptr), nullptr);
}

// ---- PushCopy and TakeAll --------------------------------------------------

// The outcome tells a producer whether the queue was empty before its block:
// however the queue was emptied (Pop, TakeAll, Clear) and however it was
// filled (Push at either end, PushCopy).
TEST_P(PacketQueueTest, PushCopyReportsTheQueueGoingFromEmptyToNonEmpty) {
  const uint8_t packet[700] = {1, 2, 3};
  EXPECT_EQ(queue_.PushCopy(packet, 10), CPacketQueue::kQueuedIntoEmpty);
  EXPECT_EQ(queue_.PushCopy(packet, 700), CPacketQueue::kQueued);
  EXPECT_EQ(queue_.PushCopy(packet, 0), CPacketQueue::kQueued);
  queue_.Release(queue_.Pop(nullptr));
  EXPECT_EQ(queue_.PushCopy(packet, 10), CPacketQueue::kQueued) << "two were still queued";
  while (uint8_t* block = queue_.Pop(nullptr)) queue_.Release(block);
  EXPECT_EQ(queue_.PushCopy(packet, 10), CPacketQueue::kQueuedIntoEmpty);

  CPacketBatch batch;
  EXPECT_EQ(TakeCounted(&queue_, &batch), 1);
  EXPECT_EQ(queue_.PushCopy(packet, 10), CPacketQueue::kQueuedIntoEmpty);
  queue_.Clear();
  EXPECT_EQ(queue_.PushCopy(packet, 10), CPacketQueue::kQueuedIntoEmpty);
  queue_.Clear();
  ASSERT_TRUE(queue_.Push(queue_.Alloc(5), 5, 0));
  EXPECT_EQ(queue_.PushCopy(packet, 10), CPacketQueue::kQueued);
  EXPECT_EQ(queue_.QueuedCount(), 2);
  while (int32_t taken = batch.Remaining()) {
    ASSERT_EQ(taken, 1);
    queue_.Release(batch.Next(nullptr));
  }
}

// Pushes at either end, copies and batches taken in between, checked
// against a deque: a batch holds exactly what was queued, head first, and
// hands it out in that order with each block's length and bytes.
TEST_P(PacketQueueTest, TakeAllKeepsQueueOrderWithHeadInsertions) {
  std::deque<int32_t> expected;  // the blocks' numbers, in queue order
  uint32_t random = 777;
  auto next = [&random] {
    random = random * 1103515245u + 12345u;
    return (random >> 16) & 0x7FFF;
  };
  std::vector<uint8_t> packet(5000);
  CPacketBatch batch;
  int32_t serial = 0;
  for (int step = 0; step < 6000; ++step) {
    const uint32_t choice = next() % 12;
    const int32_t length = static_cast<int32_t>(8 + next() % 4200);
    if (choice < 5) {
      // A copy at the tail, numbered in its first bytes.
      memcpy(packet.data(), &serial, sizeof serial);
      ASSERT_NE(queue_.PushCopy(packet.data(), length), CPacketQueue::kNotQueued);
      expected.push_back(serial++);
    } else if (choice < 9) {
      uint8_t* block = queue_.Alloc(length);
      ASSERT_NE(block, nullptr);
      memcpy(block, &serial, sizeof serial);
      const bool atTail = choice < 7;
      ASSERT_TRUE(queue_.Push(block, length, atTail ? 1 : 0));
      if (atTail) {
        expected.push_back(serial++);
      } else {
        expected.push_front(serial++);
      }
    } else {
      const int32_t queued = queue_.QueuedCount();
      ASSERT_EQ(TakeCounted(&queue_, &batch), queued) << "step " << step;
      ASSERT_EQ(queue_.QueuedCount(), 0);
      ASSERT_EQ(static_cast<size_t>(queued), expected.size());
      // Deliver all but sometimes a few, which wait for the next TakeAll.
      const int32_t keep = next() % 3 == 0 ? std::min<int32_t>(queued, 2) : 0;
      while (batch.Remaining() > keep) {
        int32_t blockLength = -1;
        uint8_t* block = batch.Next(&blockLength);
        ASSERT_NE(block, nullptr);
        int32_t number = -1;
        memcpy(&number, block, sizeof number);
        ASSERT_EQ(number, expected.front()) << "step " << step;
        expected.pop_front();
        queue_.Release(block);
      }
      if (keep > 0) {
        // A batch still holding blocks takes nothing more.
        const uint8_t one[1] = {0};
        ASSERT_NE(queue_.PushCopy(one, 1), CPacketQueue::kNotQueued);
        ASSERT_EQ(TakeCounted(&queue_, &batch), keep);
        ASSERT_EQ(queue_.QueuedCount(), 1);
        // Deliver the rest in order; the new block is the next batch's.
        while (uint8_t* block = batch.Next(nullptr)) {
          int32_t number = -1;
          memcpy(&number, block, sizeof number);
          ASSERT_EQ(number, expected.front()) << "step " << step;
          expected.pop_front();
          queue_.Release(block);
        }
        queue_.Release(queue_.Pop(nullptr));
      }
    }
  }
  ASSERT_EQ(TakeCounted(&queue_, &batch), static_cast<int32_t>(expected.size()));
  int32_t length = -77;
  while (uint8_t* block = batch.Next(&length)) {
    int32_t number = -1;
    memcpy(&number, block, sizeof number);
    ASSERT_EQ(number, expected.front());
    expected.pop_front();
    queue_.Release(block);
  }
  EXPECT_TRUE(expected.empty());
  length = -77;
  EXPECT_EQ(batch.Next(&length), nullptr);
  EXPECT_EQ(length, -77);
  EXPECT_EQ(TakeCounted(&queue_, &batch), 0) << "an empty queue gives an empty batch";
}

TEST_P(PacketQueueTest, BatchLengthsAndBytesAreThePushedOnes) {
  const int32_t lengths[] = {0, 63, 64, 1400, 4095, 4096, 9000};
  std::vector<uint8_t> packet(9000);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 31 + 7);
  for (int32_t length : lengths) {
    ASSERT_NE(queue_.PushCopy(packet.data(), length), CPacketQueue::kNotQueued);
  }
  CPacketBatch batch;
  ASSERT_EQ(TakeCounted(&queue_, &batch), 7);
  for (int32_t length : lengths) {
    int32_t got = -1;
    uint8_t* block = batch.Next(&got);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(got, length);
    EXPECT_EQ(memcmp(block, packet.data(), static_cast<size_t>(length)), 0) << length;
    queue_.Release(block);
  }
  EXPECT_EQ(batch.Remaining(), 0);
}

// Undelivered blocks are freed as Clear frees queued blocks: by
// DisposeRemaining while the queue exists, and by Abandon or the destructor
// without it, for a batch that outlives its queue (an abandoned run).
TEST(PacketBatchTest, DisposesOfWhatItStillHoldsWithOrWithoutTheQueue) {
  const uint8_t packet[5000] = {};
  const HeapCounts counts = CountHeap([&] {
    CPacketBatch batch;
    {
      CPacketQueue queue(1);
      for (int32_t length : {10, 100, 0, 5000}) queue.PushCopy(packet, length);
      queue.TakeAll(&batch);
      queue.Release(batch.Next(nullptr));  // pooled, freed with the queue
      batch.DisposeRemaining();
      EXPECT_EQ(batch.Remaining(), 0);
      batch.DisposeRemaining();  // nothing left: does nothing
      for (int32_t length : {10, 5000}) queue.PushCopy(packet, length);
      queue.TakeAll(&batch);
    }
    batch.Abandon();
    EXPECT_EQ(batch.Remaining(), 0);
    CPacketQueue queue(1);
    for (int i = 0; i < 3; ++i) queue.PushCopy(packet, 10);
    queue.TakeAll(&batch);
    // The destructor frees the rest.
  });
  EXPECT_EQ(counts.news, 8) << "the blocks alone: the list needs no memory of its own";
  EXPECT_EQ(counts.news, counts.deletes);
}

// Once the queue and the batch both have storage and the pools are warm, a
// producer's PushCopy and a consumer's TakeAll and Release take nothing from
// the heap: the two rings are traded back and forth.
TEST(PacketQueueWarmPathTest, PushCopyAndTakeAllTakeNothingFromTheHeap) {
  const int32_t kSizes[] = {0, 63, 64, 600, 1500, 4095};
  const int kInFlight = 8;
  std::vector<uint8_t> packet(4096, 0x3C);
  CPacketQueue queue(1);
  CPacketBatch batch;
  auto burst = [&] {
    for (int32_t size : kSizes) {
      for (int i = 0; i < kInFlight; ++i) {
        if (queue.PushCopy(packet.data(), size) == CPacketQueue::kNotQueued) return false;
      }
    }
    if (TakeCounted(&queue, &batch) != kInFlight * 6) return false;
    while (uint8_t* block = batch.Next(nullptr)) queue.Release(block);
    return true;
  };
  ASSERT_TRUE(burst());
  ASSERT_TRUE(burst());
  bool ok = true;
  const HeapCounts counts = CountHeap([&] {
    for (int round = 0; round < 500 && ok; ++round) ok = burst();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(counts.news, 0);
  EXPECT_EQ(counts.deletes, 0);
}

// ---- Clear and DrainPools --------------------------------------------------

TEST_P(PacketQueueTest, ClearFreesQueuedAndPooledBlocks) {
  for (int32_t size : {10, 600, 5000}) ASSERT_TRUE(queue_.Push(queue_.Alloc(size), size, 1));
  queue_.Release(queue_.Alloc(10));
  queue_.Release(queue_.Alloc(3000));
  uint8_t* held = queue_.Alloc(100);  // the caller's: Clear leaves it alone

  const HeapCounts cleared = CountHeap([&] { queue_.Clear(); });
  EXPECT_EQ(cleared.deletes, 5);
  EXPECT_EQ(queue_.QueuedCount(), 0);
  EXPECT_EQ(TotalPooled(queue_), 0);
  EXPECT_EQ(queue_.Pop(nullptr), nullptr);

  // The next Alloc of a cleared class makes a new block.
  uint8_t* fresh = nullptr;
  const HeapCounts made = CountHeap([&] { fresh = queue_.Alloc(10); });
  EXPECT_EQ(made.news, 1);
  // A block held across the Clear still goes back to its pool.
  queue_.Release(held);
  EXPECT_EQ(queue_.PooledCount(1), 1);

  // The queue works normally afterwards.
  ASSERT_TRUE(queue_.Push(fresh, 7, 1));
  int32_t length = 0;
  EXPECT_EQ(queue_.Pop(&length), fresh);
  EXPECT_EQ(length, 7);
  queue_.Release(fresh);
}

TEST_P(PacketQueueTest, ClearOnAnEmptyQueueFreesNothing) {
  const HeapCounts cleared = CountHeap([&] { queue_.Clear(); });
  EXPECT_EQ(cleared.deletes, 0);
  queue_.Clear();
  uint8_t* block = queue_.Alloc(20);
  ASSERT_TRUE(queue_.Push(block, 20, 1));
  EXPECT_EQ(queue_.Pop(nullptr), block);
  queue_.Release(block);
  EXPECT_EQ(queue_.PooledCount(0), 1);
}

TEST_P(PacketQueueTest, DrainPoolsFreesPooledBlocksOnly) {
  uint8_t* queued = queue_.Alloc(10);
  memcpy(queued, "kept", 4);
  ASSERT_TRUE(queue_.Push(queued, 4, 1));
  std::vector<uint8_t*> pooled;
  for (int32_t size : {10, 10, 100, 600, 1500, 3000}) pooled.push_back(queue_.Alloc(size));
  for (uint8_t* block : pooled) queue_.Release(block);
  ASSERT_EQ(TotalPooled(queue_), 6);

  const HeapCounts drained = CountHeap([&] { queue_.DrainPools(); });
  EXPECT_EQ(drained.deletes, 6);
  EXPECT_EQ(TotalPooled(queue_), 0);
  EXPECT_EQ(queue_.QueuedCount(), 1);
  int32_t length = 0;
  EXPECT_EQ(queue_.Pop(&length), queued);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(memcmp(queued, "kept", 4), 0);

  // Pools fill again as normal.
  queue_.Release(queued);
  EXPECT_EQ(queue_.PooledCount(0), 1);
}

TEST(PacketQueueLifetimeTest, DestructionFreesEverythingTheQueueHolds) {
  uint8_t* held = nullptr;
  const HeapCounts counts = CountHeap([&] {
    std::unique_ptr<CPacketQueue> queue(new CPacketQueue(1));
    for (int i = 0; i < 100; ++i) queue->Push(queue->Alloc(i * 50), i * 50, i % 2);
    for (int i = 0; i < 30; ++i) queue->Release(queue->Pop(nullptr));
    held = queue->Pop(nullptr);
    queue.reset();
    CPacketQueue::FreeBlock(held);
  });
  EXPECT_NE(held, nullptr);
  EXPECT_GT(counts.news, 100);
  EXPECT_EQ(counts.news, counts.deletes);
}

// ---- The warm receive path -------------------------------------------------

TEST(PacketQueueWarmPathTest, WarmPoolsTakeNothingFromTheHeap) {
  // Two sizes share the 64 class; every class stays within its cap.
  const int32_t kSizes[] = {0, 63, 64, 600, 1500, 4095};
  const int kInFlight = 8;
  CPacketQueue queue(1);
  // Warm every class with as many blocks as the loop keeps in flight, and
  // the queue with room for them.
  auto burst = [&] {
    for (int32_t size : kSizes) {
      for (int i = 0; i < kInFlight; ++i) {
        uint8_t* block = queue.Alloc(size);
        if (block == nullptr) return false;
        memset(block, i, static_cast<size_t>(size));
        if (!queue.Push(block, size, 1)) return false;
      }
    }
    int32_t length = 0;
    while (uint8_t* block = queue.Pop(&length)) queue.Release(block);
    return true;
  };
  ASSERT_TRUE(burst());

  bool ok = true;
  const HeapCounts counts = CountHeap([&] {
    for (int round = 0; round < 500 && ok; ++round) ok = burst();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(counts.news, 0);
  EXPECT_EQ(counts.deletes, 0);
}

// ---- Several threads -------------------------------------------------------

// Producers append numbered blocks of mixed sizes while one consumer takes
// and releases them and another thread keeps draining the pools: every
// block arrives once, each producer's in order, with its length and bytes.
TEST(PacketQueueThreadsTest, ProducersAndConsumerLoseNothingAndKeepOrder) {
  const int kProducers = 4;
  const int kPerProducer = 5000;
  CPacketQueue queue(1);
  // Sizes over every class and beyond; each block holds an 8-byte header
  // and a last byte of its own behind it.
  auto sizeOf = [](int producer, int sequence) {
    return static_cast<int32_t>(9 + (sequence * 37 + producer * 11) % 4600);
  };

  std::atomic<bool> allocFailed{false};
  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([&, producer] {
      for (int sequence = 0; sequence < kPerProducer; ++sequence) {
        const int32_t size = sizeOf(producer, sequence);
        uint8_t* block = queue.Alloc(size);
        if (block == nullptr) {
          allocFailed = true;
          return;
        }
        const int32_t header[2] = {producer, sequence};
        memcpy(block, header, sizeof(header));
        block[size - 1] = static_cast<uint8_t>(sequence);
        if (!queue.Push(block, size, 1)) allocFailed = true;
      }
    });
  }
  std::atomic<bool> consumed{false};
  std::thread drainer([&] {
    while (!consumed) {
      queue.DrainPools();
      std::this_thread::yield();
    }
  });

  std::vector<int> nextSequence(kProducers, 0);
  int received = 0;
  int misordered = 0;
  int damaged = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received < kProducers * kPerProducer && !allocFailed &&
         std::chrono::steady_clock::now() < deadline) {
    int32_t length = 0;
    uint8_t* block = queue.Pop(&length);
    if (block == nullptr) {
      std::this_thread::yield();
      continue;
    }
    int32_t header[2];
    memcpy(header, block, sizeof(header));
    const int producer = header[0];
    const int sequence = header[1];
    if (producer < 0 || producer >= kProducers) {
      ++damaged;
    } else {
      if (sequence != nextSequence[producer]) ++misordered;
      nextSequence[producer] = sequence + 1;
      if (length != sizeOf(producer, sequence) ||
          block[length - 1] != static_cast<uint8_t>(sequence)) {
        ++damaged;
      }
    }
    queue.Release(block);
    ++received;
  }
  consumed = true;
  for (std::thread& thread : producers) thread.join();
  drainer.join();

  EXPECT_FALSE(allocFailed.load());
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_EQ(misordered, 0);
  EXPECT_EQ(damaged, 0);
  for (int producer = 0; producer < kProducers; ++producer) {
    EXPECT_EQ(nextSequence[producer], kPerProducer) << "producer " << producer;
  }
  EXPECT_EQ(queue.QueuedCount(), 0);
}

// The receive path's hand-off in its new shape: producers PushCopy and wake
// the consumer only when the queue was empty; the consumer takes batches and
// sleeps on the event when one comes back empty. No wake-up may be lost (a
// wait that times out with blocks queued), nothing lost or reordered.
TEST(PacketQueueThreadsTest, WakingOnlyIntoAnEmptyQueueLosesNoWakeUp) {
  const int kProducers = 3;
  const int kPerProducer = 20000;
  CPacketQueue queue(1);
  port::EventHandle ready = port::CreateAutoResetEvent();
  ASSERT_NE(ready, nullptr);
  std::atomic<int> wakes{0};
  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([&, producer] {
      uint8_t packet[200] = {};
      for (int sequence = 0; sequence < kPerProducer; ++sequence) {
        const int32_t header[2] = {producer, sequence};
        memcpy(packet, header, sizeof(header));
        const int32_t length = 8 + sequence % 190;
        const CPacketQueue::PushOutcome outcome = queue.PushCopy(packet, length);
        if (outcome == CPacketQueue::kQueuedIntoEmpty) {
          ++wakes;
          port::SignalEvent(ready);
        }
        if (sequence % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::vector<int> nextSequence(kProducers, 0);
  int received = 0;
  int misordered = 0;
  int lostWakes = 0;
  CPacketBatch batch;
  while (received < kProducers * kPerProducer && lostWakes == 0) {
    if (!queue.TakeAll(&batch)) {
      if (port::WaitEvent(ready, 10000) != port::kWaitSignalled && queue.QueuedCount() > 0) {
        ++lostWakes;
      }
      continue;
    }
    int32_t length = 0;
    while (uint8_t* block = batch.Next(&length)) {
      int32_t header[2];
      memcpy(header, block, sizeof(header));
      if (header[0] < 0 || header[0] >= kProducers || header[1] != nextSequence[header[0]] ||
          length != 8 + header[1] % 190) {
        ++misordered;
      } else {
        ++nextSequence[header[0]];
      }
      queue.Release(block);
      ++received;
    }
  }
  for (std::thread& thread : producers) thread.join();
  port::CloseEvent(ready);
  EXPECT_EQ(lostWakes, 0);
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_EQ(misordered, 0);
  EXPECT_GT(wakes.load(), 0);
}

}  // namespace
