// CPacketQueue: the memory its queued blocks hold, and a burst emptied by
// Clear.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "support/PacketQueue.h"

namespace {

const int64_t kRingPlace = sizeof(uint8_t*);
const int64_t kPrefix = CPacketQueue::kPrefixSize;

// TakeAll, then the number of blocks the batch holds (counted by walking it).
int32_t TakeCounted(CPacketQueue* queue, CPacketBatch* batch) {
  return queue->TakeAll(batch) ? batch->Remaining() : 0;
}

TEST(PacketQueueBoundTest, QueuedBytesFollowPushPopAndClear) {
  CPacketQueue queue(CPacketQueue::kThreadSafe);
  EXPECT_EQ(0, queue.QueuedBytes());
  // A pooled block counts its class; one made for its request alone, that.
  uint8_t* small = queue.Alloc(10);
  uint8_t* large = queue.Alloc(5000);
  ASSERT_TRUE(queue.Push(small, 10, CPacketQueue::kAtTail));
  EXPECT_EQ(64 + kPrefix + kRingPlace, queue.QueuedBytes());
  ASSERT_TRUE(queue.Push(large, 5000, CPacketQueue::kAtTail));
  EXPECT_EQ(64 + 5000 + 2 * (kPrefix + kRingPlace), queue.QueuedBytes());

  int32_t length = 0;
  uint8_t* first = queue.Pop(&length);
  EXPECT_EQ(small, first);
  EXPECT_EQ(5000 + kPrefix + kRingPlace, queue.QueuedBytes());
  queue.Release(first);  // pooled, no longer queued
  EXPECT_EQ(5000 + kPrefix + kRingPlace, queue.QueuedBytes());
  queue.Clear();
  EXPECT_EQ(0, queue.QueuedBytes());
}

// PushCopy counts a block as Push does, whether its block came from a pool
// or from the heap; TakeAll hands every queued block to the batch, and the
// queue goes on counting each until the batch hands it out: a bound on the
// figure covers what a consumer took and has not yet delivered.
struct CopyCase {
  const char* label;
  int32_t length;
  bool pooledFirst;  // a released block of the class waits in its pool
  int64_t capacity;  // what the queued block holds
};

TEST(PacketQueueBoundTest, PushCopyAndTakeAllKeepTheCount) {
  const CopyCase cases[] = {
      {"EmptyFromTheHeap", 0, false, 64},
      {"SmallFromThePool", 10, true, 64},
      {"MidFromTheHeap", 700, false, 1024},
      {"LargeForItsRequestAlone", 5000, false, 5000},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.label);
    CPacketQueue queue(CPacketQueue::kThreadSafe);
    if (c.pooledFirst) queue.Release(queue.Alloc(c.length));
    const std::vector<uint8_t> packet(static_cast<size_t>(c.length), 0x5a);
    const int64_t one = c.capacity + kPrefix + kRingPlace;
    EXPECT_EQ(CPacketQueue::kQueuedIntoEmpty, queue.PushCopy(packet.data(), c.length));
    EXPECT_EQ(one, queue.QueuedBytes());
    EXPECT_EQ(CPacketQueue::kQueued, queue.PushCopy(packet.data(), c.length));
    EXPECT_EQ(2 * one, queue.QueuedBytes());

    CPacketBatch batch;
    EXPECT_EQ(2, TakeCounted(&queue, &batch));
    EXPECT_EQ(2 * one, queue.QueuedBytes());
    // Queued behind what the batch still holds.
    EXPECT_EQ(CPacketQueue::kQueuedIntoEmpty, queue.PushCopy(packet.data(), c.length));
    EXPECT_EQ(3 * one, queue.QueuedBytes());
    int32_t length = -1;
    uint8_t* block = batch.Next(&length);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(c.length, length);
    queue.Release(block);
    block = batch.Next(&length);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(one, queue.QueuedBytes()) << "both handed out: only the new one counts";
    queue.Release(block);
    EXPECT_EQ(nullptr, batch.Next(&length));
    queue.Clear();
    EXPECT_EQ(0, queue.QueuedBytes());
  }
}

// A long batch's handed-out blocks leave the count in groups, never more
// than a group late; DisposeRemaining takes off the rest. A Clear while a
// batch holds blocks starts the count anew: the batch no longer takes its
// blocks off it, so the count never drifts below what is queued.
TEST(PacketQueueBoundTest, ABatchTakesItsBlocksOffTheCountInGroups) {
  CPacketQueue queue(CPacketQueue::kThreadSafe);
  const uint8_t packet[10] = {};
  const int64_t one = 64 + kPrefix + kRingPlace;
  const int kBlocks = 3 * CPacketBatch::kUncountBlocks + 5;
  for (int i = 0; i < kBlocks; ++i) queue.PushCopy(packet, 10);
  CPacketBatch batch;
  ASSERT_EQ(kBlocks, TakeCounted(&queue, &batch));
  for (int handed = 1; handed <= kBlocks - 3; ++handed) {
    queue.Release(batch.Next(nullptr));
    const int64_t counted = queue.QueuedBytes();
    EXPECT_LE(counted, (kBlocks - handed) * one + (CPacketBatch::kUncountBlocks - 1) * one)
        << handed;
    EXPECT_GE(counted, (kBlocks - handed) * one) << handed;
  }
  batch.DisposeRemaining();
  EXPECT_EQ(0, queue.QueuedBytes());

  // Large blocks go off by bytes before a whole group is handed out.
  const std::vector<uint8_t> large(40000, 1);
  for (int i = 0; i < 4; ++i) queue.PushCopy(large.data(), 40000);
  ASSERT_EQ(4, TakeCounted(&queue, &batch));
  const int64_t big = 40000 + kPrefix + kRingPlace;
  queue.Release(batch.Next(nullptr));
  queue.Release(batch.Next(nullptr));
  EXPECT_EQ(2 * big, queue.QueuedBytes());

  queue.Clear();
  EXPECT_EQ(0, queue.QueuedBytes());
  queue.PushCopy(packet, 10);
  queue.Release(batch.Next(nullptr));
  batch.DisposeRemaining();
  EXPECT_EQ(one, queue.QueuedBytes()) << "blocks taken before the Clear are not taken off again";
  queue.Clear();
}

// A burst of any length is counted block by block, and Clear empties the
// queue and its count; the list runs through the blocks, so nothing else of
// the burst's size is left behind.
TEST(PacketQueueBoundTest, ClearEmptiesABurst) {
  CPacketQueue queue(CPacketQueue::kThreadSafe);
  const int kBurst = 100000;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(queue.Push(queue.Alloc(16), 16, CPacketQueue::kAtTail));
  }
  EXPECT_EQ(kBurst, queue.QueuedCount());
  EXPECT_EQ(int64_t{kBurst} * (64 + kPrefix + kRingPlace), queue.QueuedBytes());
  queue.Clear();
  EXPECT_EQ(0, queue.QueuedCount());
  EXPECT_EQ(0, queue.QueuedBytes());

  // And works as before: first in, first out.
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 100; ++i) {
    blocks.push_back(queue.Alloc(i));
    ASSERT_TRUE(queue.Push(blocks.back(), i, CPacketQueue::kAtTail));
  }
  for (int i = 0; i < 100; ++i) {
    int32_t length = -1;
    EXPECT_EQ(blocks[i], queue.Pop(&length));
    EXPECT_EQ(i, length);
    queue.Release(blocks[i]);
  }
  EXPECT_EQ(nullptr, queue.Pop(nullptr));
  EXPECT_EQ(0, queue.QueuedBytes());
}

}  // namespace

// The producers' bound check answers as QueuedBytes compared with the limit
// would, across each way the count goes down (Pop, a batch handing blocks
// out, Clear): an answer from a reading the consumer has since moved past
// would end a login whose lane has room again.
TEST(PacketQueueBoundTest, QueuedBytesAboveFollowsTheCountBothWays) {
  const uint8_t packet[10] = {};
  const int64_t one = 64 + kPrefix + kRingPlace;
  enum Drain { kPop, kBatch, kClear };
  const struct {
    const char* label;
    Drain drain;
  } cases[] = {{"Pop", kPop}, {"Batch", kBatch}, {"Clear", kClear}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CPacketQueue queue(CPacketQueue::kThreadSafe);
    EXPECT_FALSE(queue.QueuedBytesAbove(0));
    EXPECT_TRUE(queue.QueuedBytesAbove(-1));
    for (int i = 0; i < 2 * CPacketBatch::kUncountBlocks; ++i) queue.PushCopy(packet, 10);
    const int64_t full = 2 * CPacketBatch::kUncountBlocks * one;
    ASSERT_EQ(full, queue.QueuedBytes());
    EXPECT_TRUE(queue.QueuedBytesAbove(full - 1));
    EXPECT_FALSE(queue.QueuedBytesAbove(full));
    // Read above the limit once, so that the producers' reading is taken.
    EXPECT_TRUE(queue.QueuedBytesAbove(one));
    CPacketBatch batch;
    switch (c.drain) {
      case kPop:
        while (uint8_t* block = queue.Pop(nullptr)) queue.Release(block);
        break;
      case kBatch:
        ASSERT_TRUE(queue.TakeAll(&batch));
        while (uint8_t* block = batch.Next(nullptr)) queue.Release(block);
        break;
      case kClear:
        queue.Clear();
        break;
    }
    EXPECT_EQ(0, queue.QueuedBytes());
    EXPECT_FALSE(queue.QueuedBytesAbove(one));
    EXPECT_FALSE(queue.QueuedBytesAbove(0));
    queue.PushCopy(packet, 10);
    EXPECT_TRUE(queue.QueuedBytesAbove(one - 1));
    EXPECT_FALSE(queue.QueuedBytesAbove(one));
  }
}
