// CPacketQueue: a first-in, first-out queue of packet blocks with five pools
// of free blocks, one per size class, so that a warm receive path copies each
// packet into a reused block without touching the heap.
//
// A block is one allocation: a 16-byte prefix (owning pool, retention cap,
// length) followed by the block's bytes, which stay 16-byte aligned. A block
// is handed around as a pointer to its bytes.
//
// Ownership: the queue owns every block in its pools and in its list. A
// block that Alloc or Pop handed out belongs to the caller until it gives it
// to Push or Release, always of the queue that allocated it.
//
// Thread-safety: built with `threadSafe` set, every operation may be called
// from any thread at once; the lock is held only around one operation's
// list work (and the frees that go with it), never while memory is
// allocated. Built without it, one thread at a time.
#ifndef DIDIROVU_SUPPORT_PACKETQUEUE_H_
#define DIDIROVU_SUPPORT_PACKETQUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "port/port.h"

// The prefix in front of every block's bytes.
struct PacketBlock {
  struct Pool* pool;     // null for a block of 4096 bytes or more
  int32_t retentionCap;  // 16 - class size / 512; unset without a pool
  int32_t length;        // valid bytes, stored by Push
  // The block's bytes follow.
};
static_assert(sizeof(void*) != 8 || sizeof(PacketBlock) == 16,
              "the prefix keeps the bytes 16-byte aligned");

// One size class's free blocks, oldest first. A pool holds at most its
// class's cap + 1 blocks, so a fixed ring suffices and pooling never
// allocates.
struct Pool {
  static const int kSlots = 17;
  int32_t classSize;
  int32_t head;
  int32_t count;
  uint8_t* slots[kSlots];
};

class CPacketQueue {
 public:
  static const int kClassCount = 5;
  static const int32_t kClassSizes[kClassCount];  // 64, 512, 1024, 2048, 4096
  static const size_t kPrefixSize = sizeof(PacketBlock);
  // The constructor's `threadSafe`.
  static constexpr int32_t kThreadSafe = 1;
  static constexpr int32_t kSingleThread = 0;
  // Push's `atTail`.
  static constexpr int32_t kAtTail = 1;
  static constexpr int32_t kAtHead = 0;

  explicit CPacketQueue(int32_t threadSafe);
  // Performs Clear.
  virtual ~CPacketQueue();
  CPacketQueue(const CPacketQueue&) = delete;
  CPacketQueue& operator=(const CPacketQueue&) = delete;

  // A block with room for at least `size` bytes: reused from the pool of the
  // first class larger than `size` (the block released earliest first), or
  // new. 4096 bytes or more get a block of exactly that size, never pooled.
  // Neither the length nor the bytes are cleared. Null when memory runs out.
  uint8_t* Alloc(int32_t size);

  // Gives a block back: into its pool while the pool holds no more than the
  // block's cap, otherwise (and for unpooled blocks) to the heap.
  void Release(uint8_t* bytes);

  // Stores `length` in the block and appends it at the tail (`atTail`) or
  // puts it at the head. Returns false, and frees the block, when the queue
  // cannot grow for want of memory.
  bool Push(uint8_t* bytes, int32_t length, int32_t atTail);

  // Takes the block at the head, storing its length in `*length` when
  // `length` is not null. Null, with `*length` untouched, when empty.
  uint8_t* Pop(int32_t* length);

  // Frees every pooled block, classes in ascending order, each from the head.
  void DrainPools();

  // DrainPools, then frees every queued block. Blocks callers hold stay
  // theirs. A ring of queue places grown past its first size is given back
  // too, so that a burst does not keep its memory. The queue works normally
  // afterwards.
  void Clear();

  // Frees a block without going through its queue. For a caller that may no
  // longer reach the queue (an abandoned worker run).
  static void FreeBlock(uint8_t* bytes);

  // Memory held by the queued blocks: each block's capacity and prefix and
  // its place in the ring. Read without the lock, so it may lag an operation
  // under way on another thread by one block.
  int64_t QueuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }

  // Observers, for tests and diagnostics.
  int32_t QueuedCount();
  int32_t PooledCount(int classIndex);
  int32_t RingCapacity();

 private:
  void Lock() {
    if (threadSafe_) lock_.Enter();
  }
  void Unlock() {
    if (threadSafe_) lock_.Leave();
  }
  // Makes room for one more queued block; takes and gives back the lock
  // around the allocation. REQUIRES: the lock is held; it is held again on
  // return.
  bool GrowRingLocked();

  Pool pools_[kClassCount];
  // The queue: a ring of block pointers that doubles when full.
  uint8_t** ring_;
  int32_t ringCapacity_;
  int32_t ringHead_;
  int32_t ringCount_;
  std::atomic<int64_t> queuedBytes_;
  port::CriticalSection lock_;
  int32_t threadSafe_;
};

#endif  // DIDIROVU_SUPPORT_PACKETQUEUE_H_
