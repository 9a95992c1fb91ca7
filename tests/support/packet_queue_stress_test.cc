// CPacketQueue under several producers at once, as the receive path uses it:
// lock-free appends (PushCopy) and a consumer that takes whole batches or
// single blocks, gives them back in groups and sleeps on an event that only
// an append into the empty queue signals. Seeded and bounded, so that a run
// under ThreadSanitizer stays short and every run draws the same sizes.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "port/port.h"
#include "support/PacketQueue.h"

namespace {

const int kProducers = 4;
const int kPerProducer = 12000;
const int kBurst = 400;  // a producer pauses after this many, so the consumer falls idle

// What a block carries in its first bytes.
struct Stamp {
  int32_t producer;
  int32_t sequence;
  // Appends by any producer that had returned before this one began: each
  // of them is ahead of this block in the queue.
  int64_t completedBefore;
};

uint32_t NextRandom(uint32_t* state) {
  *state = *state * 1103515245u + 12345u;
  return (*state >> 16) & 0x7FFF;
}

// Sizes across every class, at its edges, and now and then one too large for
// any pool.
int32_t SizeFor(uint32_t random) {
  static const int32_t kSizes[] = {24, 40, 63, 64, 200, 700, 1400, 1400, 2047, 4095, 6000};
  return kSizes[random % (sizeof kSizes / sizeof kSizes[0])];
}

uint8_t FillByte(int producer, int sequence) {
  return static_cast<uint8_t>(producer * 31 + sequence * 7);
}

TEST(PacketQueueStressTest, ProducersKeepOneOrderAndAnIdleConsumerIsAlwaysWoken) {
  CPacketQueue queue(CPacketQueue::kThreadSafe);
  port::EventHandle ready = port::CreateAutoResetEvent();
  ASSERT_NE(ready, nullptr);
  std::atomic<int64_t> completed{0};
  std::atomic<bool> notQueued{false};
  // The consumer's idle waits so far: after their first burst the producers
  // wait (bounded) for one, so that the wake-up into an idle consumer is
  // tested however the threads are scheduled.
  std::atomic<int> idleWaits{0};

  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([&, producer] {
      uint32_t random = 1000u + static_cast<uint32_t>(producer);
      std::vector<uint8_t> packet(6000);
      for (int sequence = 0; sequence < kPerProducer; ++sequence) {
        const int32_t size = SizeFor(NextRandom(&random));
        const Stamp stamp = {producer, sequence, completed.load(std::memory_order_acquire)};
        memcpy(packet.data(), &stamp, sizeof stamp);
        memset(packet.data() + sizeof stamp, FillByte(producer, sequence),
               static_cast<size_t>(size) - sizeof stamp);
        const CPacketQueue::PushOutcome outcome = queue.PushCopy(packet.data(), size);
        if (outcome == CPacketQueue::kNotQueued) notQueued = true;
        if (outcome == CPacketQueue::kQueuedIntoEmpty) port::SignalEvent(ready);
        completed.fetch_add(1, std::memory_order_release);
        if (sequence % kBurst == kBurst - 1) {
          std::this_thread::sleep_for(std::chrono::microseconds(300 + 100 * producer));
        }
        if (sequence == kBurst - 1) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (idleWaits.load(std::memory_order_acquire) == 0 &&
                 std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
      }
    });
  }

  const int total = kProducers * kPerProducer;
  std::vector<int> nextSequence(kProducers, 0);
  int64_t delivered = 0;
  int misordered = 0;
  int aheadOfEarlier = 0;  // a block delivered before one appended earlier
  int damaged = 0;
  int lostWakes = 0;
  int sleeps = 0;
  uint8_t* toRelease[16];
  int32_t pending = 0;
  auto check = [&](uint8_t* block, int32_t length) {
    Stamp stamp;
    memcpy(&stamp, block, sizeof stamp);
    if (stamp.producer < 0 || stamp.producer >= kProducers) {
      ++damaged;
    } else {
      if (stamp.sequence != nextSequence[stamp.producer]) ++misordered;
      nextSequence[stamp.producer] = stamp.sequence + 1;
      if (stamp.completedBefore > delivered) ++aheadOfEarlier;
      const uint8_t fill = FillByte(stamp.producer, stamp.sequence);
      if (length < static_cast<int32_t>(sizeof stamp) || block[length - 1] != fill ||
          block[sizeof stamp] != fill) {
        ++damaged;
      }
    }
    ++delivered;
    toRelease[pending++] = block;
    if (pending == 16) {
      queue.ReleaseAll(toRelease, pending);
      pending = 0;
    }
  };

  uint32_t random = 4242;
  CPacketBatch batch;
  while (delivered < total && lostWakes == 0 && damaged == 0) {
    // Now a whole batch, now a few single blocks, as the handshake takes its
    // reply before the lane takes batches.
    bool took = false;
    if (NextRandom(&random) % 4 == 0) {
      for (int i = 0; i < 3; ++i) {
        int32_t length = -1;
        uint8_t* block = queue.Pop(&length);
        if (block == nullptr) break;
        took = true;
        check(block, length);
      }
    } else if (queue.TakeAll(&batch)) {
      took = true;
      int32_t length = -1;
      while (uint8_t* block = batch.Next(&length)) check(block, length);
    }
    if (took) continue;
    // Empty: give back what was delivered, then sleep until an append into
    // the empty queue wakes this consumer.
    queue.ReleaseAll(toRelease, pending);
    pending = 0;
    ++sleeps;
    idleWaits.store(sleeps, std::memory_order_release);
    if (port::WaitEvent(ready, 10000) != port::kWaitSignalled && queue.QueuedCount() > 0) {
      ++lostWakes;
    }
  }
  queue.ReleaseAll(toRelease, pending);
  for (std::thread& thread : producers) thread.join();
  port::CloseEvent(ready);

  EXPECT_FALSE(notQueued.load());
  EXPECT_EQ(lostWakes, 0);
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(misordered, 0);
  EXPECT_EQ(aheadOfEarlier, 0);
  EXPECT_EQ(delivered, total);
  for (int producer = 0; producer < kProducers; ++producer) {
    EXPECT_EQ(nextSequence[producer], kPerProducer) << "producer " << producer;
  }
  EXPECT_GT(sleeps, 0) << "the consumer never fell idle: the wake-up went untested";
  EXPECT_EQ(queue.QueuedCount(), 0);
  EXPECT_EQ(queue.QueuedBytes(), 0);
  for (int i = 0; i < CPacketQueue::kClassCount; ++i) {
    EXPECT_LE(queue.PooledCount(i), 16 - CPacketQueue::kClassSizes[i] / 512 + 1) << "class " << i;
  }
}

// A producer at full speed against a consumer that keeps up: the consumer
// often finds the queue empty with a stale signal still pending, takes that
// signal and looks again just as the producer publishes a block into the
// empty queue and finds the signal pending. One of the two must see the
// other, or the block waits, with nobody awake, for the next append.
TEST(PacketQueueStressTest, AnAppendIntoTheEmptyQueueNeverMissesTheConsumer) {
  CPacketQueue queue(CPacketQueue::kThreadSafe);
  port::EventHandle ready = port::CreateAutoResetEvent();
  ASSERT_NE(ready, nullptr);
  const int kRounds = 500;
  const int kPerRound = 2000;
  std::atomic<int64_t> delivered{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    CPacketBatch batch;
    while (!stop.load()) {
      if (!queue.TakeAll(&batch)) {
        port::WaitEvent(ready, port::kInfinite);
        continue;
      }
      while (uint8_t* block = batch.Next(nullptr)) {
        queue.Release(block);
        delivered.fetch_add(1, std::memory_order_release);
      }
    }
  });
  const uint8_t packet[64] = {};
  int stranded = 0;  // rounds whose last packets sat queued with the consumer asleep
  for (int round = 0; round < kRounds && stranded == 0; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      if (queue.PushCopy(packet, sizeof packet) == CPacketQueue::kQueuedIntoEmpty) {
        port::SignalEvent(ready);
      }
    }
    const int64_t wanted = int64_t{kPerRound} * (round + 1);
    for (int waited = 0; waited < 5000 && delivered.load(std::memory_order_acquire) < wanted;
         ++waited) {
      port::SleepMs(1);
    }
    if (delivered.load(std::memory_order_acquire) < wanted) ++stranded;
  }
  stop = true;
  port::SignalEvent(ready);
  consumer.join();
  port::CloseEvent(ready);
  EXPECT_EQ(stranded, 0);
  EXPECT_EQ(delivered.load(), int64_t{kPerRound} * kRounds);
}

// Blocks released from several threads at once into one pool: the pool
// never holds more than its cap + 1, hands each block out once, and what it
// does not keep goes back to the heap (checked by the sanitizers).
TEST(PacketQueueStressTest, ConcurrentReleasesKeepThePoolsCap) {
  CPacketQueue queue(CPacketQueue::kThreadSafe);
  const int kThreads = 4;
  const int kRounds = 3000;
  std::atomic<int> overCap{0};
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint8_t* held[6];
      for (int round = 0; round < kRounds; ++round) {
        const int count = 1 + (round + t) % 6;
        for (int i = 0; i < count; ++i) {
          held[i] = queue.Alloc(10);
          // Each block is this thread's alone until released: mark it, and
          // find the mark untouched.
          memcpy(held[i], &t, sizeof t);
        }
        for (int i = 0; i < count; ++i) {
          int owner = -1;
          memcpy(&owner, held[i], sizeof owner);
          if (owner != t) ++duplicates;
        }
        queue.ReleaseAll(held, count);
        if (queue.PooledCount(0) > 17) ++overCap;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overCap.load(), 0);
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_LE(queue.PooledCount(0), 17);
  EXPECT_GT(queue.PooledCount(0), 0);
}

}  // namespace
