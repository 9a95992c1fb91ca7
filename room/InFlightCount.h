// CInFlightCount: how many calls of one kind are under way, for a clean-up
// that waits for them to finish. The count is spread over slots, each on a
// cache line of its own, picked by the calling thread: transport threads that
// enter and leave at once then write lines of their own instead of passing
// one line back and forth twice per packet.
//
// The clean-up's rule holds slot by slot: a call enters (sequentially
// consistent) before it reads the state, the clean-up stores the state
// before it reads the slots; so either the clean-up sees the call in its
// slot, or the call sees the new state.
#ifndef DIDIROVU_ROOM_INFLIGHTCOUNT_H_
#define DIDIROVU_ROOM_INFLIGHTCOUNT_H_

#include <stdint.h>

#include <atomic>

#include "port/port.h"

class CInFlightCount {
 public:
  CInFlightCount() = default;
  CInFlightCount(const CInFlightCount&) = delete;
  CInFlightCount& operator=(const CInFlightCount&) = delete;

  // Counts the calling thread's call in; give the result to Leave.
  std::atomic<int32_t>* Enter() {
    // Ids are small and sequential on POSIX, multiples of 4 on Windows: a
    // multiplicative hash spreads both.
    const uint32_t slot = (port::CurrentThreadId() * 2654435761u) >> (32 - kSlotBits);
    std::atomic<int32_t>* count = &slots_[slot].count;
    count->fetch_add(1);
    return count;
  }
  static void Leave(std::atomic<int32_t>* count) { count->fetch_sub(1); }

  // The calls under way, summed over the slots.
  int32_t Load() const {
    int32_t total = 0;
    for (const Slot& slot : slots_) total += slot.count.load();
    return total;
  }

 private:
  static const int kSlotBits = 3;
  struct Slot {
    alignas(64) std::atomic<int32_t> count{0};
  };
  Slot slots_[1 << kSlotBits];
};

#endif  // DIDIROVU_ROOM_INFLIGHTCOUNT_H_
