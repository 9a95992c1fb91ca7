// CPacketQueue: a first-in, first-out queue of packet blocks with five pools
// of free blocks, one per size class, so that a warm receive path copies each
// packet into a reused block without touching the heap.
//
// A block is one allocation: a 16-byte prefix (owning pool, retention cap,
// length) followed by the block's bytes. The prefix is 16 bytes on every
// target, so the bytes are as aligned as the heap's block, up to 16 bytes:
// 16 where the heap gives 16 (64-bit targets), 8 on 32-bit Windows, whose
// heap gives 8. A block is handed around as a pointer to its bytes.
//
// Ownership: the queue owns every block in its pools and in its list. A
// block that Alloc or Pop handed out belongs to the caller until it gives it
// to Push or Release, always of the queue that allocated it.
//
// Thread-safety: built with `threadSafe` set, every operation may be called
// from any thread at once; the lock is held only around one operation's
// list work (and the frees that go with it, and PushCopy's copy of a packet
// into a pooled block), never while memory is allocated. Built without it,
// one thread at a time.
#ifndef DIDIROVU_SUPPORT_PACKETQUEUE_H_
#define DIDIROVU_SUPPORT_PACKETQUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "port/port.h"
#include "port/thread_annotations.h"

// The fields of the prefix in front of every block's bytes: 16 bytes with
// 8-byte pointers, 12 with 4-byte ones. The prefix itself is
// CPacketQueue::kPrefixSize, whatever this takes.
struct PacketBlock {
  struct Pool* pool;     // null for a block of 4096 bytes or more
  int32_t retentionCap;  // 16 - class size / 512; unset without a pool
  int32_t length;        // valid bytes, stored by Push
  // The block's bytes follow, kPrefixSize bytes from the block's start.
};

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

class CPacketQueue;

// Blocks taken from a queue all at once by CPacketQueue::TakeAll, for a loop
// that delivers them one by one without taking the queue's lock again. The
// blocks it holds are its owner's: each one Next hands out belongs to the
// caller, to Release to the queue it came from (or FreeBlock). The queue's
// QueuedBytes goes on counting a batch's blocks while it holds them, so a
// bound on that figure covers what a consumer has taken and not yet
// delivered; the blocks it hands out leave the count in groups (see
// kUncountBlocks), which spares the consumer a write per block to a line
// its producers write. Next and DisposeRemaining therefore touch the queue
// the blocks came from; Abandon and the destructor do not. One thread at a
// time.
class CPacketBatch {
 public:
  CPacketBatch();
  // Abandons the blocks left in it, then frees its storage: a batch may
  // outlive its queue.
  ~CPacketBatch();
  CPacketBatch(const CPacketBatch&) = delete;
  CPacketBatch& operator=(const CPacketBatch&) = delete;

  // Handed-out blocks leave the queue's count once this many of them, or
  // kUncountBytes of them, are waiting to, and when the batch is empty.
  static const int32_t kUncountBlocks = 16;
  static const int64_t kUncountBytes = 64 * 1024;

  // The next block in queue order, storing its length in `*length` when
  // `length` is not null. Null, with `*length` untouched, when none is left.
  // REQUIRES: the queue it came from still exists.
  uint8_t* Next(int32_t* length);

  // Blocks not yet handed out by Next.
  int32_t Remaining() const { return count_; }

  // Frees every block not yet handed out, as Clear frees queued blocks, and
  // takes them and those handed out off the queue's count.
  // REQUIRES: the queue they came from still exists.
  void DisposeRemaining();

  // Frees every block not yet handed out without touching their queue, for
  // a caller that may no longer reach it (an abandoned worker run). The
  // queue goes on counting them until its Clear.
  void Abandon();

 private:
  friend class CPacketQueue;
  // A ring of block pointers, traded with the queue's own by TakeAll.
  uint8_t** ring_;
  int32_t capacity_;
  int32_t head_;
  int32_t count_;
  // Takes what was handed out off the count of the queue the blocks came
  // from, unless that queue's Clear has forgotten them since.
  void Uncount();
  // FootprintOf a block of this batch, read without touching its pool.
  int64_t FootprintInBatch(uint8_t* bytes) const;

  // The queue the blocks came from, and its Clear count then (TakeAll).
  CPacketQueue* source_;
  uint32_t sourceClears_;
  // Footprint and number of the blocks handed out and still counted.
  int64_t uncounted_;
  int32_t uncountedBlocks_;
};

class CPacketQueue {
 public:
  static const int kClassCount = 5;
  static const int32_t kClassSizes[kClassCount];  // 64, 512, 1024, 2048, 4096
  // 16 on every target, not sizeof(PacketBlock): the bytes start a multiple
  // of 16 bytes into the heap's block, so they keep its alignment.
  static const size_t kPrefixSize = 16;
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

  // Release of `count` blocks in their order under one take of the lock,
  // for a consumer that gives back what it delivered together. Null entries
  // are passed over; the array's entries are overwritten.
  void ReleaseAll(uint8_t** blocks, int32_t count);

  // Stores `length` in the block and appends it at the tail (`atTail`) or
  // puts it at the head. Returns false, and frees the block, when the queue
  // cannot grow for want of memory.
  bool Push(uint8_t* bytes, int32_t length, int32_t atTail);

  // Takes the block at the head, storing its length in `*length` when
  // `length` is not null. Null, with `*length` untouched, when empty.
  uint8_t* Pop(int32_t* length);

  // What PushCopy did.
  enum PushOutcome {
    kNotQueued = 0,        // no memory: nothing was queued
    kQueued = 1,           // appended behind blocks already queued
    kQueuedIntoEmpty = 2,  // appended to an empty queue: its consumer may be asleep
  };

  // Alloc, a copy of `length` bytes from `packet` and Push at the tail, in
  // one: while the pool of the class Alloc would pick holds a block, one
  // take of the lock covers taking it, the copy and the append; otherwise
  // the block is allocated outside the lock, as Alloc does. The outcome says
  // whether the queue was empty before, so that a producer wakes its
  // consumer only then (a consumer empties the queue before it sleeps).
  // REQUIRES: `length` >= 0.
  PushOutcome PushCopy(const uint8_t* packet, int32_t length);

  // Takes every queued block, in queue order, into `batch` under one take of
  // the lock: the queue and the batch trade their storage, so nothing is
  // copied and, once both have storage, nothing allocated. The blocks stay
  // counted in QueuedBytes until the batch hands them out. Returns the
  // number of blocks the batch then holds. A batch that still holds blocks
  // takes nothing more.
  int32_t TakeAll(CPacketBatch* batch);

  // Frees every pooled block, classes in ascending order, each from the head.
  void DrainPools();

  // DrainPools, then frees every queued block and starts QueuedBytes from
  // zero: blocks a batch still holds are no longer counted. Blocks callers
  // hold stay theirs. Not while a batch of this queue is in use on another
  // thread. A ring of queue places grown past its first size
  // is given back too, so that a burst does not keep its memory. The queue works normally
  // afterwards.
  void Clear();

  // Frees a block without going through its queue. For a caller that may no
  // longer reach the queue (an abandoned worker run).
  static void FreeBlock(uint8_t* bytes);

  // Memory held by the queued blocks, by those TakeAll took that their batch
  // has not yet handed out, and by the last few it handed out (a group of at
  // most CPacketBatch::kUncountBlocks, or kUncountBytes and one block):
  // each block's capacity and prefix and its place in the ring. Read without
  // the lock, so it may lag an operation under way on another thread by one
  // block.
  int64_t QueuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }

  // Observers, for tests and diagnostics.
  int32_t QueuedCount();
  int32_t PooledCount(int classIndex);
  int32_t RingCapacity();

 private:
  friend class CPacketBatch;
  // Take and give back lock_ when the queue is thread-safe. To the analysis
  // they always do: a queue without the lock is used by one thread, for
  // which the same discipline is harmless.
  void Lock() ACQUIRE(lock_) NO_THREAD_SAFETY_ANALYSIS {
    if (threadSafe_) lock_.Enter();
  }
  void Unlock() RELEASE(lock_) NO_THREAD_SAFETY_ANALYSIS {
    if (threadSafe_) lock_.Leave();
  }
  // Makes room for one more queued block; takes and gives back the lock
  // around the allocation. REQUIRES: the lock is held; it is held again on
  // return.
  bool GrowRingLocked() REQUIRES(lock_);
  // Appends or prepends a block; false when the ring cannot grow. REQUIRES:
  // the lock is held (it may be given up and taken again meanwhile).
  bool PutLocked(uint8_t* bytes, int32_t atTail) REQUIRES(lock_);
  // The pool index for a request of `size` bytes; kClassCount: no pool.
  static int ClassOf(int32_t size);

  // The pools' heads and counts are also changed only under lock_; they are
  // reached through the blocks' pointers, which the analysis cannot follow.
  Pool pools_[kClassCount];
  // The queue: a ring of block pointers that doubles when full.
  uint8_t** ring_ GUARDED_BY(lock_);
  int32_t ringCapacity_ GUARDED_BY(lock_);
  int32_t ringHead_ GUARDED_BY(lock_);
  int32_t ringCount_ GUARDED_BY(lock_);
  // What the queued blocks hold in memory (QueuedBytes); changed under lock_,
  // read without it.
  std::atomic<int64_t> queuedBytes_;
  // Clears so far: a batch taken before the last one no longer counts.
  std::atomic<uint32_t> clears_;
  port::CriticalSection lock_;
  int32_t threadSafe_;
};

static_assert(sizeof(PacketBlock) <= CPacketQueue::kPrefixSize, "the fields fit the prefix");
static_assert(CPacketQueue::kPrefixSize % 16 == 0,
              "the bytes keep the heap block's alignment up to 16 bytes");

#endif  // DIDIROVU_SUPPORT_PACKETQUEUE_H_
