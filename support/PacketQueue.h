// CPacketQueue: a first-in, first-out queue of packet blocks with five pools
// of free blocks, one per size class, so that a warm receive path copies each
// packet into a reused block without touching the heap.
//
// A block is one allocation: a prefix (owning pool, retention cap, length,
// the link to the block queued behind it) followed by the block's bytes. The
// prefix is a multiple of 16 bytes (32 with 8-byte pointers, 16 with 4-byte
// ones), so the bytes are as aligned as the heap's block, up to 16 bytes. A
// block is handed around as a pointer to its bytes.
//
// Ownership: the queue owns every block in its pools and in its list. A
// block that Alloc or Pop handed out belongs to the caller until it gives it
// to Push or Release, always of the queue that allocated it.
//
// Thread-safety: built with `threadSafe` set, every operation may be called
// from any thread at once. The producers' side (Alloc, PushCopy, Push at the
// tail, Release) takes no lock: an append is one exchange on the tail and
// one store into the block ahead, a pool step one compare-and-swap. The
// consumer's side (Pop, TakeAll, Push at the head, Clear, the observers)
// takes the queue's lock, which no producer ever touches, once per
// operation. Built without it, one thread at a time.
#ifndef DIDIROVU_SUPPORT_PACKETQUEUE_H_
#define DIDIROVU_SUPPORT_PACKETQUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "port/port.h"
#include "port/thread_annotations.h"

// The fields of the prefix in front of every block's bytes. The prefix itself
// is CPacketQueue::kPrefixSize, whatever this takes.
struct PacketBlock {
  struct Pool* pool;     // null for a block of 4096 bytes or more
  int32_t retentionCap;  // 16 - class size / 512; unset without a pool
  int32_t length;        // valid bytes, stored by Push
  // While queued: the block appended right behind this one, stored by its
  // producer after that producer took the tail; null until then.
  std::atomic<PacketBlock*> next;
  // The block's bytes follow, kPrefixSize bytes from the block's start.
};

// One size class's free blocks, oldest first: a bounded ring that takers and
// givers step through with compare-and-swap on their own ends (each cell's
// sequence tells whose turn it is). It holds at most its class's cap + 1
// blocks; a block that finds it fuller, or finds its next cell still being
// emptied, goes back to the heap.
struct Pool {
  static const int kSlots = 17;       // the most blocks a pool holds
  static const uint32_t kCells = 32;  // a power of two above kSlots
  struct Cell {
    std::atomic<uint32_t> sequence;
    uint8_t* bytes;
  };
  int32_t classSize;
  // The takers' end (the producers) and the givers' end (the consumer), each
  // on a line of its own.
  alignas(64) std::atomic<uint32_t> head;
  alignas(64) std::atomic<uint32_t> tail;
  // The givers' last reading of head, on their own line: head only moves
  // forward, so a count against it is never below the pool's real count,
  // and the cap check reads the takers' line only when that count reaches
  // the cap. Reading head on every give would pull the line out of the
  // producer's cache and cost its next take a round trip between cores.
  std::atomic<uint32_t> headSeen;
  alignas(64) Cell cells[kCells];

  Pool();
  // Oldest block first; null when empty.
  uint8_t* Take();
  // Keeps `bytes` unless the pool already holds more than `cap` blocks.
  bool Give(uint8_t* bytes, int32_t cap);
  // Blocks held; exact when nobody takes or gives meanwhile.
  int32_t Count() const;
};

class CPacketQueue;

// Blocks taken from a queue all at once by CPacketQueue::TakeAll, for a loop
// that delivers them one by one without taking the queue's lock again. The
// batch is the queued chain of blocks from its first to its last, taken
// whole with one exchange on the queue's tail: nothing is walked, copied or
// counted when it is taken; Next follows the links as it hands blocks out.
// The blocks it holds are its owner's: each one Next hands out belongs to the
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
  // Abandons the blocks left in it: a batch may outlive its queue.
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

  // True while blocks are left to hand out.
  bool HasMore() const { return cursor_ != nullptr; }

  // Blocks not yet handed out. Walks them: for tests and diagnostics, not
  // for a delivery loop.
  int32_t Remaining() const;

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
  // Takes what was handed out off the count of the queue the blocks came
  // from, unless that queue's Clear has forgotten them since.
  void Uncount();
  // FootprintOf a block of this batch, read without touching its pool.
  int64_t FootprintInBatch(const PacketBlock* block) const;

  // The next block to hand out (null: none) and the batch's last one.
  PacketBlock* cursor_;
  PacketBlock* last_;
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
  // A multiple of 16 that holds PacketBlock: the bytes start that far into
  // the heap's block, so they keep its alignment.
  static const size_t kPrefixSize = (sizeof(PacketBlock) + 15) / 16 * 16;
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

  // Release of `count` blocks in their order, for a consumer that gives back
  // what it delivered together. Null entries are passed over; the array's
  // entries are overwritten.
  void ReleaseAll(uint8_t** blocks, int32_t count);

  // Stores `length` in the block and appends it at the tail (`atTail`) or
  // puts it at the head. Returns true: the list needs no memory of its own.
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
  // one, without a lock. The outcome says whether the queue was empty
  // before (Pop, TakeAll or Clear had emptied it), so that a producer wakes
  // its consumer only then (a consumer empties the queue before it sleeps).
  // REQUIRES: `length` >= 0.
  PushOutcome PushCopy(const uint8_t* packet, int32_t length);

  // Takes every queued block, in queue order, into `batch`: the whole chain
  // at once, with one exchange on the tail. The blocks stay counted in
  // QueuedBytes until the batch hands them out. Returns true when the batch
  // then holds blocks. A batch that still holds blocks takes nothing more.
  bool TakeAll(CPacketBatch* batch);

  // Frees every pooled block, classes in ascending order, each from the head.
  void DrainPools();

  // DrainPools, then frees every queued block and starts QueuedBytes from
  // zero: blocks a batch still holds are no longer counted. Blocks callers
  // hold stay theirs. Not while a batch of this queue is in use on another
  // thread; a producer's append that overlaps it may land behind it (and
  // its bytes may be left out of the new count). The queue works normally
  // afterwards.
  void Clear();

  // Frees a block without going through its queue. For a caller that may no
  // longer reach the queue (an abandoned worker run).
  static void FreeBlock(uint8_t* bytes);

  // Memory held by the queued blocks, by those TakeAll took that their batch
  // has not yet handed out, and by the last few it handed out (a group of at
  // most CPacketBatch::kUncountBlocks, or kUncountBytes and one block):
  // each block's capacity and prefix and a pointer's worth for its place in
  // the queue. A producer counts its block before appending it. Read without
  // a lock, so it may lag an operation under way on another thread by one
  // block.
  int64_t QueuedBytes() const;

  // True when QueuedBytes is above `limit`, for a producer's bound check
  // before each append. It compares against the producers' last reading of
  // what the consumer has taken off, which only grows, so a figure below the
  // limit is true as well; only a figure above it reads the consumer's
  // count again. A producer that read it on every append would pull that
  // line away from the consumer and back once per batch.
  bool QueuedBytesAbove(int64_t limit);

  // Observers, for tests and diagnostics (QueuedCount walks the queue).
  int32_t QueuedCount();
  int32_t PooledCount(int classIndex);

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
  // Appends a counted block at the tail; true when the queue was empty.
  bool Append(PacketBlock* block);
  // The block at the head, picking up the one an append into the empty
  // queue published; null when none is visible yet.
  PacketBlock* HeadLocked() REQUIRES(lock_);
  // Unlinks `block`, the head, from the queue: its successor, or null when
  // it was the tail (which the queue then forgets). Waits for a producer
  // that has taken the tail behind it to store the link.
  PacketBlock* UnlinkHeadLocked(PacketBlock* block) REQUIRES(lock_);
  // The pool index for a request of `size` bytes; kClassCount: no pool.
  static int ClassOf(int32_t size);

  // The pools' own ends are each on a line of their own.
  Pool pools_[kClassCount];
  // The producers' line: the tail they exchange, the block an append into
  // the empty queue publishes for the consumer, the bytes they have added,
  // and their last reading of removedBytes_ (QueuedBytesAbove).
  alignas(64) std::atomic<PacketBlock*> tail_;
  std::atomic<PacketBlock*> first_;
  std::atomic<int64_t> addedBytes_;
  std::atomic<int64_t> removedSeen_;
  // The consumer's line. QueuedBytes is addedBytes_ - removedBytes_; the
  // consumer takes blocks off (in groups) on its own line, and Clear sets
  // it to what was added. It only grows.
  alignas(64) PacketBlock* head_ GUARDED_BY(lock_);
  std::atomic<int64_t> removedBytes_;
  // Clears so far: a batch taken before the last one no longer counts.
  std::atomic<uint32_t> clears_;
  int32_t threadSafe_;
  port::CriticalSection lock_;
};

static_assert(sizeof(PacketBlock) <= CPacketQueue::kPrefixSize, "the fields fit the prefix");
static_assert(CPacketQueue::kPrefixSize % 16 == 0,
              "the bytes keep the heap block's alignment up to 16 bytes");

#endif  // DIDIROVU_SUPPORT_PACKETQUEUE_H_
