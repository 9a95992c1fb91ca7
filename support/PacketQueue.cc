#include "support/PacketQueue.h"

#include <string.h>

#include <new>

const int32_t CPacketQueue::kClassSizes[CPacketQueue::kClassCount] = {64, 512, 1024, 2048, 4096};

namespace {

const int32_t kInitialRing = 64;

PacketBlock* PrefixOf(uint8_t* bytes) {
  return reinterpret_cast<PacketBlock*>(bytes - CPacketQueue::kPrefixSize);
}

uint8_t* BytesOf(PacketBlock* block) {
  return reinterpret_cast<uint8_t*>(block) + CPacketQueue::kPrefixSize;
}

PacketBlock* NewBlock(size_t capacity) {
  void* memory = ::operator new(capacity + CPacketQueue::kPrefixSize, std::nothrow);
  return static_cast<PacketBlock*>(memory);
}

void FreePrefix(PacketBlock* block) { ::operator delete(block); }

// What a queued block of `capacity` holds: that, its prefix and its ring place.
int64_t FootprintFor(int64_t capacity) {
  return capacity + static_cast<int64_t>(CPacketQueue::kPrefixSize + sizeof(uint8_t*));
}

// A queued block's footprint; its capacity is the class size, or the length
// of a block made for its request alone.
int64_t FootprintOf(uint8_t* bytes) {
  const PacketBlock* block = PrefixOf(bytes);
  return FootprintFor(block->pool != nullptr ? block->pool->classSize : block->length);
}

}  // namespace

CPacketQueue::CPacketQueue(int32_t threadSafe)
    : ring_(nullptr),
      ringCapacity_(0),
      ringHead_(0),
      ringCount_(0),
      queuedBytes_(0),
      clears_(0),
      threadSafe_(threadSafe) {
  for (int i = 0; i < kClassCount; ++i) {
    pools_[i].classSize = kClassSizes[i];
    pools_[i].head = 0;
    pools_[i].count = 0;
  }
}

CPacketQueue::~CPacketQueue() {
  Clear();
  delete[] ring_;
}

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
  uint8_t* reused = nullptr;
  Lock();
  if (pool.count > 0) {
    reused = pool.slots[pool.head];
    pool.head = (pool.head + 1) % Pool::kSlots;
    --pool.count;
  }
  Unlock();
  if (reused != nullptr) return reused;

  PacketBlock* block = NewBlock(static_cast<size_t>(pool.classSize));
  if (block == nullptr) return nullptr;
  block->pool = &pool;
  block->retentionCap = 16 - pool.classSize / 512;
  return BytesOf(block);
}

void CPacketQueue::Release(uint8_t* bytes) { ReleaseAll(&bytes, 1); }

void CPacketQueue::ReleaseAll(uint8_t** blocks, int32_t count) {
  // The blocks the pools do not keep gather at the array's front, to be
  // freed once the lock is given back.
  int32_t unkept = 0;
  Lock();
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* bytes = blocks[i];
    if (bytes == nullptr) continue;
    const PacketBlock* block = PrefixOf(bytes);
    Pool* pool = block->pool;
    if (pool != nullptr && pool->count <= block->retentionCap) {
      pool->slots[(pool->head + pool->count) % Pool::kSlots] = bytes;
      ++pool->count;
    } else {
      blocks[unkept++] = bytes;
    }
  }
  Unlock();
  for (int32_t i = 0; i < unkept; ++i) FreePrefix(PrefixOf(blocks[i]));
}

bool CPacketQueue::GrowRingLocked() {
  for (;;) {
    if (ringCount_ < ringCapacity_) return true;
    const int32_t seen = ringCapacity_;
    const int32_t wanted = seen == 0 ? kInitialRing : seen * 2;
    Unlock();
    uint8_t** bigger = wanted > 0 ? new (std::nothrow) uint8_t*[wanted] : nullptr;
    Lock();
    if (bigger == nullptr) return ringCount_ < ringCapacity_;
    if (ringCapacity_ != seen) {
      // Another thread grew it meanwhile; try again with what is there now.
      delete[] bigger;
      continue;
    }
    for (int32_t i = 0; i < ringCount_; ++i) {
      bigger[i] = ring_[(ringHead_ + i) % ringCapacity_];
    }
    delete[] ring_;
    ring_ = bigger;
    ringCapacity_ = wanted;
    ringHead_ = 0;
  }
}

bool CPacketQueue::PutLocked(uint8_t* bytes, int32_t atTail) {
  if (!GrowRingLocked()) return false;
  if (atTail) {
    ring_[(ringHead_ + ringCount_) % ringCapacity_] = bytes;
  } else {
    ringHead_ = (ringHead_ + ringCapacity_ - 1) % ringCapacity_;
    ring_[ringHead_] = bytes;
  }
  ++ringCount_;
  queuedBytes_.fetch_add(FootprintOf(bytes), std::memory_order_relaxed);
  return true;
}

bool CPacketQueue::Push(uint8_t* bytes, int32_t length, int32_t atTail) {
  PrefixOf(bytes)->length = length;
  Lock();
  const bool put = PutLocked(bytes, atTail);
  Unlock();
  if (!put) Release(bytes);
  return put;
}

CPacketQueue::PushOutcome CPacketQueue::PushCopy(const uint8_t* packet, int32_t length) {
  const int classIndex = ClassOf(length);
  if (classIndex < kClassCount) {
    Pool& pool = pools_[classIndex];
    Lock();
    // Grow first: the ring's growth gives the lock up for its allocation,
    // and a block taken from the pool must not wait outside it.
    if (pool.count > 0 && GrowRingLocked() && pool.count > 0) {
      uint8_t* bytes = pool.slots[pool.head];
      pool.head = (pool.head + 1) % Pool::kSlots;
      --pool.count;
      if (length != 0) memcpy(bytes, packet, static_cast<size_t>(length));
      PrefixOf(bytes)->length = length;
      ring_[(ringHead_ + ringCount_) % ringCapacity_] = bytes;
      const bool intoEmpty = ++ringCount_ == 1;
      queuedBytes_.fetch_add(FootprintOf(bytes), std::memory_order_relaxed);
      Unlock();
      return intoEmpty ? kQueuedIntoEmpty : kQueued;
    }
    Unlock();
  }

  // An empty pool, or no class: the block comes from the heap, outside the lock.
  uint8_t* bytes = Alloc(length);
  if (bytes == nullptr) return kNotQueued;
  // An empty packet may come without bytes: nothing to copy, and memcpy
  // must not see a null source.
  if (length != 0) memcpy(bytes, packet, static_cast<size_t>(length));
  PrefixOf(bytes)->length = length;
  Lock();
  const bool put = PutLocked(bytes, 1);
  // Judged at the append, under the lock: PutLocked may have given the lock
  // up to grow the ring, and a consumer may have emptied it meanwhile.
  const bool intoEmpty = put && ringCount_ == 1;
  Unlock();
  if (!put) {
    Release(bytes);
    return kNotQueued;
  }
  return intoEmpty ? kQueuedIntoEmpty : kQueued;
}

int32_t CPacketQueue::TakeAll(CPacketBatch* batch) {
  if (batch->count_ > 0) return batch->count_;
  Lock();
  if (ringCount_ > 0) {
    uint8_t** ring = ring_;
    const int32_t capacity = ringCapacity_;
    ring_ = batch->ring_;
    ringCapacity_ = batch->capacity_;
    batch->ring_ = ring;
    batch->capacity_ = capacity;
    batch->head_ = ringHead_;
    batch->count_ = ringCount_;
    batch->source_ = this;
    batch->sourceClears_ = clears_.load(std::memory_order_relaxed);
    ringHead_ = 0;
    ringCount_ = 0;
  }
  Unlock();
  return batch->count_;
}

uint8_t* CPacketQueue::Pop(int32_t* length) {
  uint8_t* bytes = nullptr;
  Lock();
  if (ringCount_ > 0) {
    bytes = ring_[ringHead_];
    ringHead_ = (ringHead_ + 1) % ringCapacity_;
    --ringCount_;
    queuedBytes_.fetch_sub(FootprintOf(bytes), std::memory_order_relaxed);
  }
  Unlock();
  if (bytes != nullptr && length != nullptr) *length = PrefixOf(bytes)->length;
  return bytes;
}

void CPacketQueue::DrainPools() {
  Lock();
  for (int i = 0; i < kClassCount; ++i) {
    Pool& pool = pools_[i];
    while (pool.count > 0) {
      FreePrefix(PrefixOf(pool.slots[pool.head]));
      pool.head = (pool.head + 1) % Pool::kSlots;
      --pool.count;
    }
    pool.head = 0;
  }
  Unlock();
}

void CPacketQueue::Clear() {
  DrainPools();
  Lock();
  while (ringCount_ > 0) {
    FreePrefix(PrefixOf(ring_[ringHead_]));
    ringHead_ = (ringHead_ + 1) % ringCapacity_;
    --ringCount_;
  }
  ringHead_ = 0;
  queuedBytes_.store(0, std::memory_order_relaxed);
  clears_.fetch_add(1, std::memory_order_relaxed);
  uint8_t** grown = nullptr;
  if (ringCapacity_ > kInitialRing) {
    // The next Push starts a ring of the first size again.
    grown = ring_;
    ring_ = nullptr;
    ringCapacity_ = 0;
  }
  Unlock();
  delete[] grown;
}

void CPacketQueue::FreeBlock(uint8_t* bytes) {
  if (bytes != nullptr) FreePrefix(PrefixOf(bytes));
}

int32_t CPacketQueue::QueuedCount() {
  Lock();
  const int32_t count = ringCount_;
  Unlock();
  return count;
}

int32_t CPacketQueue::RingCapacity() {
  Lock();
  const int32_t capacity = ringCapacity_;
  Unlock();
  return capacity;
}

int32_t CPacketQueue::PooledCount(int classIndex) {
  if (classIndex < 0 || classIndex >= kClassCount) return 0;
  Lock();
  const int32_t count = pools_[classIndex].count;
  Unlock();
  return count;
}

CPacketBatch::CPacketBatch()
    : ring_(nullptr),
      capacity_(0),
      head_(0),
      count_(0),
      source_(nullptr),
      sourceClears_(0),
      uncounted_(0),
      uncountedBlocks_(0) {}

CPacketBatch::~CPacketBatch() {
  Abandon();
  delete[] ring_;
}

uint8_t* CPacketBatch::Next(int32_t* length) {
  if (count_ == 0) return nullptr;
  uint8_t* bytes = ring_[head_];
  head_ = (head_ + 1) % capacity_;
  --count_;
  if (count_ == 0) head_ = 0;
  uncounted_ += FootprintInBatch(bytes);
  ++uncountedBlocks_;
  if (count_ == 0 || uncountedBlocks_ >= kUncountBlocks || uncounted_ >= kUncountBytes) Uncount();
  if (length != nullptr) *length = PrefixOf(bytes)->length;
  return bytes;
}

int64_t CPacketBatch::FootprintInBatch(uint8_t* bytes) const {
  // The class from the pool's place in the queue, not from the pool itself:
  // its line is the producers', who change its count for every block.
  const Pool* pool = PrefixOf(bytes)->pool;
  if (pool == nullptr) return FootprintFor(PrefixOf(bytes)->length);
  return FootprintFor(CPacketQueue::kClassSizes[pool - source_->pools_]);
}

void CPacketBatch::Uncount() {
  if (uncountedBlocks_ == 0) return;
  if (source_->clears_.load(std::memory_order_relaxed) == sourceClears_) {
    source_->queuedBytes_.fetch_sub(uncounted_, std::memory_order_relaxed);
  }
  uncounted_ = 0;
  uncountedBlocks_ = 0;
}

void CPacketBatch::DisposeRemaining() {
  while (count_ > 0) {
    uint8_t* bytes = ring_[head_];
    head_ = (head_ + 1) % capacity_;
    --count_;
    uncounted_ += FootprintInBatch(bytes);
    ++uncountedBlocks_;
    CPacketQueue::FreeBlock(bytes);
  }
  head_ = 0;
  Uncount();
}

void CPacketBatch::Abandon() {
  while (count_ > 0) {
    CPacketQueue::FreeBlock(ring_[head_]);
    head_ = (head_ + 1) % capacity_;
    --count_;
  }
  head_ = 0;
  uncounted_ = 0;
  uncountedBlocks_ = 0;
}
