// TrafficCounters: the frames and bytes roomd takes in and writes out, by
// lane, counted where each frame is handled without a shared word: every
// thread that counts gets a slot of its own (a cache line of relaxed
// atomics that only it writes), and Read sums the slots. A counter every io
// thread hit per frame would make the fan-out's threads take turns on one
// cache line.
//
// Threads: Count* from any thread (each its own slot, found through a
// thread-local cache); Read from any thread, at any time. A slot outlives
// its thread, so what a finished thread counted stays counted.
#ifndef DIDIROVU_TOOLS_ROOMD_TRAFFICCOUNTERS_H_
#define DIDIROVU_TOOLS_ROOMD_TRAFFICCOUNTERS_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace roomd {

// The module's two lanes: MSG_DATA_PAYLOAD is the data lane's, every other
// frame (logins, notices, control payloads, link frames) the control lane's.
enum class Lane { kControl = 0, kData = 1 };
const int kLanes = 2;

class TrafficCounters {
 public:
  struct Totals {
    uint64_t framesIn[kLanes] = {};
    uint64_t bytesIn[kLanes] = {};
    uint64_t framesOut[kLanes] = {};
    uint64_t bytesOut[kLanes] = {};
  };

  TrafficCounters();
  TrafficCounters(const TrafficCounters&) = delete;
  TrafficCounters& operator=(const TrafficCounters&) = delete;

  // A frame of `bytes` (its length prefix included) taken in.
  void CountIn(Lane lane, size_t bytes) {
    Slot& slot = Local();
    Add(slot.values[kFramesIn + static_cast<int>(lane)], 1);
    Add(slot.values[kBytesIn + static_cast<int>(lane)], bytes);
  }
  // `frames` frames of `bytes` in all written out.
  void CountOut(Lane lane, uint64_t frames, size_t bytes) {
    Slot& slot = Local();
    Add(slot.values[kFramesOut + static_cast<int>(lane)], frames);
    Add(slot.values[kBytesOut + static_cast<int>(lane)], bytes);
  }

  Totals Read() const;

 private:
  enum { kFramesIn = 0, kBytesIn = 2, kFramesOut = 4, kBytesOut = 6, kValues = 8 };
  struct alignas(64) Slot {
    std::atomic<uint64_t> values[kValues] = {};
  };

  // Only the slot's own thread writes it: a load and a store, no locked
  // read-modify-write.
  static void Add(std::atomic<uint64_t>& value, uint64_t by) {
    value.store(value.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }
  Slot& Local();

  // Tells instances apart in the thread-local cache (an address could be
  // reused by a later instance).
  const uint64_t generation_;
  mutable std::mutex mutex_;
  std::deque<Slot> slots_;  // stable addresses
  std::unordered_map<std::thread::id, Slot*> byThread_;
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_TRAFFICCOUNTERS_H_
