// CPacketQueue: the memory its queued blocks hold, and a ring grown by a
// burst given back by Clear.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "support/PacketQueue.h"

namespace {

const int64_t kRingPlace = sizeof(uint8_t*);
const int64_t kPrefix = CPacketQueue::kPrefixSize;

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

TEST(PacketQueueBoundTest, ClearGivesAGrownRingBack) {
  CPacketQueue queue(CPacketQueue::kThreadSafe);
  const int kBurst = 100000;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(queue.Push(queue.Alloc(16), 16, CPacketQueue::kAtTail));
  }
  EXPECT_GE(queue.RingCapacity(), kBurst);
  EXPECT_EQ(int64_t{kBurst} * (64 + kPrefix + kRingPlace), queue.QueuedBytes());
  queue.Clear();
  EXPECT_LE(queue.RingCapacity(), 64);
  EXPECT_EQ(0, queue.QueuedCount());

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
