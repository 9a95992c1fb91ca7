#include "tools/roomd/TrafficCounters.h"

namespace roomd {
namespace {

std::atomic<uint64_t> nextGeneration{1};

// The slot this thread counted into last, and whose it is.
struct CachedSlot {
  uint64_t generation = 0;
  void* slot = nullptr;
};
thread_local CachedSlot cached;

}  // namespace

TrafficCounters::TrafficCounters() : generation_(nextGeneration.fetch_add(1)) {}

TrafficCounters::Slot& TrafficCounters::Local() {
  if (cached.generation == generation_) return *static_cast<Slot*>(cached.slot);
  // This thread's first count here, or it counted for another instance
  // since: one slot per thread either way.
  std::lock_guard<std::mutex> hold(mutex_);
  Slot*& slot = byThread_[std::this_thread::get_id()];
  if (slot == nullptr) {
    slots_.emplace_back();
    slot = &slots_.back();
  }
  cached.generation = generation_;
  cached.slot = slot;
  return *slot;
}

TrafficCounters::Totals TrafficCounters::Read() const {
  Totals totals;
  std::lock_guard<std::mutex> hold(mutex_);
  for (const Slot& slot : slots_) {
    for (int lane = 0; lane < kLanes; ++lane) {
      totals.framesIn[lane] += slot.values[kFramesIn + lane].load(std::memory_order_relaxed);
      totals.bytesIn[lane] += slot.values[kBytesIn + lane].load(std::memory_order_relaxed);
      totals.framesOut[lane] += slot.values[kFramesOut + lane].load(std::memory_order_relaxed);
      totals.bytesOut[lane] += slot.values[kBytesOut + lane].load(std::memory_order_relaxed);
    }
  }
  return totals;
}

}  // namespace roomd
