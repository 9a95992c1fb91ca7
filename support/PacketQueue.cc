#include "support/PacketQueue.h"

#include <string.h>

#include <new>

const int32_t CPacketQueue::kClassSizes[CPacketQueue::kClassCount] = {64, 512, 1024, 2048, 4096};

namespace {

PacketBlock* PrefixOf(uint8_t* bytes) {
  return reinterpret_cast<PacketBlock*>(bytes - CPacketQueue::kPrefixSize);
}

uint8_t* BytesOf(PacketBlock* block) {
  return reinterpret_cast<uint8_t*>(block) + CPacketQueue::kPrefixSize;
}

PacketBlock* NewBlock(size_t capacity) {
  void* memory = ::operator new(capacity + CPacketQueue::kPrefixSize, std::nothrow);
  if (memory == nullptr) return nullptr;
  return new (memory) PacketBlock;
}

void FreePrefix(PacketBlock* block) {
  block->~PacketBlock();
  ::operator delete(block);
}

// What a queued block of `capacity` holds: that, its prefix and a pointer's
// worth for its place in the queue.
int64_t FootprintFor(int64_t capacity) {
  return capacity + static_cast<int64_t>(CPacketQueue::kPrefixSize + sizeof(uint8_t*));
}

// A queued block's footprint; its capacity is the class size, or the length
// of a block made for its request alone.
int64_t FootprintOf(const PacketBlock* block) {
  return FootprintFor(block->pool != nullptr ? block->pool->classSize : block->length);
}

// The successor of a queued block that is known not to be the tail: a
// producer has taken the tail behind it and stores the link right after.
// That takes it a few instructions, unless it was preempted in between:
// spin briefly, then yield.
PacketBlock* WaitForLink(const PacketBlock* block) {
  for (int spins = 0;; ++spins) {
    PacketBlock* next = block->next.load(std::memory_order_acquire);
    if (next != nullptr) return next;
    if (spins >= 64) port::SleepMs(0);
  }
}

}  // namespace

// ---- Pool ------------------------------------------------------------------

Pool::Pool() : classSize(0), head(0), tail(0), headSeen(0) {
  for (uint32_t i = 0; i < kCells; ++i) {
    cells[i].sequence.store(i, std::memory_order_relaxed);
    cells[i].bytes = nullptr;
  }
}

uint8_t* Pool::Take() {
  uint32_t position = head.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells[position % kCells];
    const uint32_t sequence = cell.sequence.load(std::memory_order_acquire);
    const int32_t ahead = static_cast<int32_t>(sequence - (position + 1));
    if (ahead == 0) {
      if (head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        uint8_t* bytes = cell.bytes;
        // The cell is the givers' again, a lap later.
        cell.sequence.store(position + kCells, std::memory_order_release);
        return bytes;
      }
    } else if (ahead < 0) {
      return nullptr;  // nothing given into this cell yet: empty
    } else {
      position = head.load(std::memory_order_relaxed);
    }
  }
}

bool Pool::Give(uint8_t* bytes, int32_t cap) {
  uint32_t position = tail.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells[position % kCells];
    const uint32_t sequence = cell.sequence.load(std::memory_order_acquire);
    const int32_t ahead = static_cast<int32_t>(sequence - position);
    if (ahead == 0) {
      // Takers only make the pool smaller meanwhile, so a pool found holding
      // no more than the cap holds at most cap + 1 once this block is in.
      int32_t held = static_cast<int32_t>(position - headSeen.load(std::memory_order_relaxed));
      if (held > cap) {
        const uint32_t taken = head.load(std::memory_order_acquire);
        headSeen.store(taken, std::memory_order_relaxed);
        held = static_cast<int32_t>(position - taken);
        if (held > cap) return false;
      }
      if (tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        cell.bytes = bytes;
        cell.sequence.store(position + 1, std::memory_order_release);
        return true;
      }
    } else if (ahead < 0) {
      return false;  // a taker is still emptying the cell a lap ago
    } else {
      position = tail.load(std::memory_order_relaxed);
    }
  }
}

int32_t Pool::Count() const {
  // The givers' end first: while blocks come and go, the figure is at most
  // what the pool held when it was read, never more.
  const uint32_t given = tail.load(std::memory_order_acquire);
  const int32_t held = static_cast<int32_t>(given - head.load(std::memory_order_acquire));
  return held > 0 ? held : 0;
}

// ---- CPacketQueue --------------------------------------------------------------

CPacketQueue::CPacketQueue(int32_t threadSafe)
    : tail_(nullptr),
      first_(nullptr),
      addedBytes_(0),
      removedSeen_(0),
      head_(nullptr),
      removedBytes_(0),
      clears_(0),
      threadSafe_(threadSafe) {
  for (int i = 0; i < kClassCount; ++i) pools_[i].classSize = kClassSizes[i];
}

CPacketQueue::~CPacketQueue() { Clear(); }

int CPacketQueue::ClassOf(int32_t size) {
  int classIndex = 0;
  while (classIndex < kClassCount && size >= kClassSizes[classIndex]) ++classIndex;
  return classIndex;
}

uint8_t* CPacketQueue::Alloc(int32_t size) {
  const int classIndex = ClassOf(size);
  if (classIndex == kClassCount) {
    PacketBlock* block = NewBlock(static_cast<size_t>(size));
    if (block == nullptr) return nullptr;
    block->pool = nullptr;
    return BytesOf(block);
  }

  Pool& pool = pools_[classIndex];
  if (uint8_t* reused = pool.Take()) return reused;
  PacketBlock* block = NewBlock(static_cast<size_t>(pool.classSize));
  if (block == nullptr) return nullptr;
  block->pool = &pool;
  block->retentionCap = 16 - pool.classSize / 512;
  return BytesOf(block);
}

void CPacketQueue::Release(uint8_t* bytes) { ReleaseAll(&bytes, 1); }

void CPacketQueue::ReleaseAll(uint8_t** blocks, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* bytes = blocks[i];
    if (bytes == nullptr) continue;
    PacketBlock* block = PrefixOf(bytes);
    if (block->pool == nullptr || !block->pool->Give(bytes, block->retentionCap)) {
      FreePrefix(block);
    }
  }
}

bool CPacketQueue::Append(PacketBlock* block) {
  block->next.store(nullptr, std::memory_order_relaxed);
  // Counted before it can be taken, so the consumer never takes off what
  // was not added.
  addedBytes_.fetch_add(FootprintOf(block), std::memory_order_relaxed);
  // Taking the tail orders the block among all appends; the block's bytes
  // and length reach the consumer through the link (or first_) stored next.
  PacketBlock* previous = tail_.exchange(block, std::memory_order_acq_rel);
  if (previous == nullptr) {
    // The caller signals the consumer next, and a signal that finds one
    // still pending returns after a load. Were this store not sequentially
    // consistent, that load could be served before the store is seen: the
    // consumer could take the pending signal, find first_ empty and sleep
    // with this block queued. Paired with HeadLocked's exchange and the
    // event's own sequentially consistent signal word; one per append into
    // the empty queue, none on the hot path behind it.
    first_.store(block, std::memory_order_seq_cst);
    return true;
  }
  previous->next.store(block, std::memory_order_release);
  return false;
}

PacketBlock* CPacketQueue::HeadLocked() {
  // After the consumer took its wake-up signal: see Append.
  if (head_ == nullptr) head_ = first_.exchange(nullptr, std::memory_order_seq_cst);
  return head_;
}

PacketBlock* CPacketQueue::UnlinkHeadLocked(PacketBlock* block) {
  PacketBlock* next = block->next.load(std::memory_order_acquire);
  if (next != nullptr) return next;
  PacketBlock* expected = block;
  // The tail: the queue becomes empty, and the next append publishes its
  // block through first_. Failing, a producer has taken the tail behind it.
  if (tail_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    return nullptr;
  }
  return WaitForLink(block);
}

bool CPacketQueue::Push(uint8_t* bytes, int32_t length, int32_t atTail) {
  PacketBlock* block = PrefixOf(bytes);
  block->length = length;
  if (atTail) {
    Append(block);
    return true;
  }
  Lock();
  PacketBlock* head = HeadLocked();
  // An append into the empty queue that has taken the tail but not yet
  // published its block: wait for it, or this block would land behind it.
  while (head == nullptr && tail_.load(std::memory_order_acquire) != nullptr) {
    port::SleepMs(0);
    head = HeadLocked();
  }
  if (head == nullptr) {
    Append(block);
  } else {
    // Ahead of the head: only the consumer's side reaches it, under the lock.
    addedBytes_.fetch_add(FootprintOf(block), std::memory_order_relaxed);
    block->next.store(head, std::memory_order_relaxed);
    head_ = block;
  }
  Unlock();
  return true;
}

CPacketQueue::PushOutcome CPacketQueue::PushCopy(const uint8_t* packet, int32_t length) {
  uint8_t* bytes = Alloc(length);
  if (bytes == nullptr) return kNotQueued;
  // An empty packet may come without bytes: nothing to copy, and memcpy
  // must not see a null source.
  if (length != 0) memcpy(bytes, packet, static_cast<size_t>(length));
  PacketBlock* block = PrefixOf(bytes);
  block->length = length;
  return Append(block) ? kQueuedIntoEmpty : kQueued;
}

bool CPacketQueue::TakeAll(CPacketBatch* batch) {
  if (batch->cursor_ != nullptr) return true;
  Lock();
  PacketBlock* head = HeadLocked();
  if (head != nullptr) {
    // Everything up to the tail, at once: the next append finds the queue
    // empty and publishes its block through first_. The head is queued, so
    // the tail is not null.
    batch->cursor_ = head;
    batch->last_ = tail_.exchange(nullptr, std::memory_order_acq_rel);
    batch->source_ = this;
    batch->sourceClears_ = clears_.load(std::memory_order_relaxed);
    head_ = nullptr;
  }
  Unlock();
  return batch->cursor_ != nullptr;
}

uint8_t* CPacketQueue::Pop(int32_t* length) {
  Lock();
  PacketBlock* block = HeadLocked();
  if (block != nullptr) head_ = UnlinkHeadLocked(block);
  Unlock();
  if (block == nullptr) return nullptr;
  removedBytes_.fetch_add(FootprintOf(block), std::memory_order_release);
  if (length != nullptr) *length = block->length;
  return BytesOf(block);
}

void CPacketQueue::DrainPools() {
  for (int i = 0; i < kClassCount; ++i) {
    while (uint8_t* bytes = pools_[i].Take()) FreePrefix(PrefixOf(bytes));
  }
}

void CPacketQueue::Clear() {
  DrainPools();
  Lock();
  PacketBlock* block = HeadLocked();
  PacketBlock* last =
      block != nullptr ? tail_.exchange(nullptr, std::memory_order_acq_rel) : nullptr;
  head_ = nullptr;
  // Whatever was added so far is taken off: removedBytes_ only grows, since
  // every block is counted in addedBytes_ before it can be taken.
  removedBytes_.store(addedBytes_.load(std::memory_order_relaxed), std::memory_order_release);
  clears_.fetch_add(1, std::memory_order_relaxed);
  Unlock();
  // The chain is the caller's now; each link is read before its block goes.
  while (block != nullptr) {
    PacketBlock* next = block == last ? nullptr : WaitForLink(block);
    FreePrefix(block);
    block = next;
  }
}

int64_t CPacketQueue::QueuedBytes() const {
  // What was taken off first: everything it counts was added before, so the
  // difference is never below zero by the order of the two readings.
  const int64_t removed = removedBytes_.load(std::memory_order_acquire);
  const int64_t queued = addedBytes_.load(std::memory_order_acquire) - removed;
  return queued > 0 ? queued : 0;
}

bool CPacketQueue::QueuedBytesAbove(int64_t limit) {
  const int64_t added = addedBytes_.load(std::memory_order_relaxed);
  if (added - removedSeen_.load(std::memory_order_relaxed) <= limit) return false;
  const int64_t removed = removedBytes_.load(std::memory_order_relaxed);
  // Several producers may store readings out of order; any of them is at
  // most the current count, which is all the shortcut above relies on.
  removedSeen_.store(removed, std::memory_order_relaxed);
  return added - removed > limit;
}

void CPacketQueue::FreeBlock(uint8_t* bytes) {
  if (bytes != nullptr) FreePrefix(PrefixOf(bytes));
}

int32_t CPacketQueue::QueuedCount() {
  Lock();
  int32_t count = 0;
  // Up to the first block whose link is not stored yet: an append still
  // under way counts once it has linked.
  for (PacketBlock* block = HeadLocked(); block != nullptr;
       block = block->next.load(std::memory_order_acquire)) {
    ++count;
  }
  Unlock();
  return count;
}

int32_t CPacketQueue::PooledCount(int classIndex) {
  if (classIndex < 0 || classIndex >= kClassCount) return 0;
  return pools_[classIndex].Count();
}

// ---- CPacketBatch --------------------------------------------------------------

CPacketBatch::CPacketBatch()
    : cursor_(nullptr),
      last_(nullptr),
      source_(nullptr),
      sourceClears_(0),
      uncounted_(0),
      uncountedBlocks_(0) {}

CPacketBatch::~CPacketBatch() { Abandon(); }

uint8_t* CPacketBatch::Next(int32_t* length) {
  PacketBlock* block = cursor_;
  if (block == nullptr) return nullptr;
  // The link is read before the block is handed out: once released, the
  // block may be reused. The last block's link is never stored: the tail
  // was taken away with it.
  cursor_ = block == last_ ? nullptr : WaitForLink(block);
  uncounted_ += FootprintInBatch(block);
  ++uncountedBlocks_;
  if (cursor_ == nullptr || uncountedBlocks_ >= kUncountBlocks || uncounted_ >= kUncountBytes) {
    Uncount();
  }
  if (length != nullptr) *length = block->length;
  return BytesOf(block);
}

int32_t CPacketBatch::Remaining() const {
  int32_t count = 0;
  for (const PacketBlock* block = cursor_; block != nullptr;
       block = block == last_ ? nullptr : WaitForLink(block)) {
    ++count;
  }
  return count;
}

int64_t CPacketBatch::FootprintInBatch(const PacketBlock* block) const {
  // The class from the pool's place in the queue, not from the pool itself:
  // its lines are the producers' and the givers'.
  const Pool* pool = block->pool;
  if (pool == nullptr) return FootprintFor(block->length);
  return FootprintFor(CPacketQueue::kClassSizes[pool - source_->pools_]);
}

void CPacketBatch::Uncount() {
  if (uncountedBlocks_ == 0) return;
  if (source_->clears_.load(std::memory_order_relaxed) == sourceClears_) {
    source_->removedBytes_.fetch_add(uncounted_, std::memory_order_release);
  }
  uncounted_ = 0;
  uncountedBlocks_ = 0;
}

void CPacketBatch::DisposeRemaining() {
  while (PacketBlock* block = cursor_) {
    cursor_ = block == last_ ? nullptr : WaitForLink(block);
    uncounted_ += FootprintInBatch(block);
    ++uncountedBlocks_;
    FreePrefix(block);
  }
  Uncount();
}

void CPacketBatch::Abandon() {
  while (PacketBlock* block = cursor_) {
    cursor_ = block == last_ ? nullptr : WaitForLink(block);
    FreePrefix(block);
  }
  uncounted_ = 0;
  uncountedBlocks_ = 0;
}
