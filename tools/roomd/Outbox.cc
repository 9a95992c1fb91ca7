#include "tools/roomd/Outbox.h"

#include <algorithm>
#include <utility>

namespace roomd {

Outbox::Added Outbox::Add(const Frame& frame) {
  Hold hold(lock_);
  if (refusing_) return Added::kOverLimit;
  pendingCost_ += RoomCore::FrameCost(frame->size());
  if (pendingCost_ > limit_) {
    refusing_ = true;
    return Added::kOverLimit;
  }
  frames_.push_back(frame);
  if (writerBusy_) return Added::kQueued;
  writerBusy_ = true;
  return Added::kStartWriting;
}

size_t Outbox::Take(size_t written, std::vector<Frame>* batch, size_t maxFrames) {
  Hold hold(lock_);
  pendingCost_ -= std::min(written, pendingCost_);
  size_t cost = 0;
  for (size_t i = 0; i < maxFrames && !frames_.empty(); ++i) {
    cost += RoomCore::FrameCost(frames_.front()->size());
    batch->push_back(std::move(frames_.front()));
    frames_.pop_front();
  }
  if (cost == 0) writerBusy_ = false;
  return cost;
}

void Outbox::Close() {
  Hold hold(lock_);
  refusing_ = true;
  frames_.clear();
}

size_t Outbox::pendingCost() {
  Hold hold(lock_);
  return pendingCost_;
}

}  // namespace roomd
