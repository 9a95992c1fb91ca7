// SenderFlow: what one connection's relayed payloads cost, queued at its
// receivers and not yet written (RoomCore::FrameCost per receiver), and
// whether its reading is held back because of it. Past the high-water mark
// the connection's session stops reading (its peer's TCP window then slows
// the peer down); once its receivers have written enough to bring the cost
// below the low-water mark, the receiver that crossed it wakes the sender.
// One fast sender thus goes at the pace its room takes instead of filling
// every receiver's outbox until all of them count as slow consumers.
//
// Threads: Charge under the core's lock (from an Outbox::Add); Release from
// the receivers' strands (writes done, outboxes closed); Hold and the wake
// on the sender's own strand. The counters are sequentially consistent
// atomics (a pause is a store then a load, a release the other way round); whoever clears
// `paused_` first (the sender rechecking, or a receiver releasing) owns the
// resume, so that a wake is never lost between a check and a pause.
#ifndef DIDIROVU_TOOLS_ROOMD_SENDERFLOW_H_
#define DIDIROVU_TOOLS_ROOMD_SENDERFLOW_H_

#include <stddef.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace roomd {

class SenderFlow {
 public:
  // `wake` is posted work for the sender's strand, set once before the
  // connection reads anything; with high 0 the sender is never held back.
  // (The low mark is kept between 1 and the high one.)
  SenderFlow(size_t highBytes, size_t lowBytes)
      : highLimit_(highBytes),
        lowLimit_(lowBytes == 0          ? 1
                  : lowBytes < highBytes ? lowBytes
                                         : highBytes),
        high_(highLimit_),
        low_(lowLimit_) {}
  SenderFlow(const SenderFlow&) = delete;
  SenderFlow& operator=(const SenderFlow&) = delete;

  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

  // Lowers the high mark to `high` when that is under the configured one
  // (the core: so that a small room's receivers are never asked to hold
  // more than their bound allows), the low mark with it. Under the core's
  // lock; the marks are read anywhere.
  void Fit(size_t high) {
    const size_t fitted = high < highLimit_ ? high : highLimit_;
    if (highLimit_ == 0 || high_.load(std::memory_order_relaxed) == fitted) return;
    const size_t half = fitted / 2 == 0 ? 1 : fitted / 2;
    low_.store(lowLimit_ < half ? lowLimit_ : half, std::memory_order_seq_cst);
    high_.store(fitted, std::memory_order_seq_cst);
  }

  void Charge(size_t cost) { queued_.fetch_add(cost, std::memory_order_seq_cst); }

  void Release(size_t cost) {
    const size_t before = queued_.fetch_sub(cost, std::memory_order_seq_cst);
    if (before - cost < low_.load(std::memory_order_seq_cst) &&
        paused_.load(std::memory_order_seq_cst) &&
        paused_.exchange(false, std::memory_order_seq_cst)) {
      if (wake_) wake_();
    }
  }

  // Past the high-water mark: the core stops taking this sender's frames.
  bool Over() const {
    const size_t high = high_.load(std::memory_order_seq_cst);
    return high != 0 && queued_.load(std::memory_order_seq_cst) >= high;
  }

  // On the sender's strand, after it handed its bytes to the core: true
  // when it must stop reading until woken, false when it may go on.
  bool Hold() {
    if (!Over()) return false;
    paused_.store(true, std::memory_order_seq_cst);
    // Receivers may have drained meanwhile without seeing the pause.
    if (queued_.load(std::memory_order_seq_cst) < low_.load(std::memory_order_seq_cst) &&
        paused_.exchange(false, std::memory_order_seq_cst)) {
      return false;
    }
    return true;
  }

  size_t queued() const { return queued_.load(std::memory_order_seq_cst); }

 private:
  const size_t highLimit_;  // as configured
  const size_t lowLimit_;
  std::atomic<size_t> high_;  // as fitted to the sender's room
  std::atomic<size_t> low_;
  std::function<void()> wake_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> paused_{false};
};

using SenderFlowPtr = std::shared_ptr<SenderFlow>;

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_SENDERFLOW_H_
