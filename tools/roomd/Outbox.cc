#include "tools/roomd/Outbox.h"

#include <algorithm>
#include <utility>

namespace roomd {

Outbox::~Outbox() {
  Hold hold(lock_);
  DropQueued();
}

Outbox::Added Outbox::Add(const Frame& frame, SenderFlow* sender, Clock::time_point now) {
  Hold hold(lock_);
  if (refusing_) return Added::kOverLimit;
  const size_t cost = RoomCore::FrameCost(frame->size());
  pendingCost_ += cost;
  if (pendingCost_ > limit_) {
    refusing_ = true;
    return Added::kOverLimit;
  }
  frames_.push_back(Queued{frame, sender});
  if (writerBusy_) return Added::kQueued;
  writerBusy_ = true;
  progress_ = now;
  return Added::kStartWriting;
}

size_t Outbox::Take(size_t written, std::vector<Queued>* batch, size_t maxFrames,
                    Clock::time_point now) {
  Hold hold(lock_);
  pendingCost_ -= std::min(written, pendingCost_);
  if (written != 0) progress_ = now;
  size_t cost = 0;
  for (size_t i = 0; i < maxFrames && !frames_.empty(); ++i) {
    cost += RoomCore::FrameCost(frames_.front().frame->size());
    batch->push_back(std::move(frames_.front()));
    frames_.pop_front();
  }
  if (cost == 0) writerBusy_ = false;
  return cost;
}

void Outbox::Release(std::vector<Queued>* batch) {
  // Runs of one sender's frames give their charge back at once.
  SenderFlow* flow = nullptr;
  size_t run = 0;
  for (const Queued& queued : *batch) {
    if (queued.flow != flow) {
      if (flow != nullptr) flow->Release(run);
      flow = queued.flow;
      run = 0;
    }
    if (flow != nullptr) run += RoomCore::FrameCost(queued.frame->size());
  }
  if (flow != nullptr) flow->Release(run);
  batch->clear();
}

void Outbox::DropQueued() {
  for (const Queued& queued : frames_) {
    if (queued.flow != nullptr) queued.flow->Release(RoomCore::FrameCost(queued.frame->size()));
  }
  frames_.clear();
}

void Outbox::Close() {
  Hold hold(lock_);
  refusing_ = true;
  DropQueued();
}

size_t Outbox::pendingCost() {
  Hold hold(lock_);
  return pendingCost_;
}

bool Outbox::Stalled(Clock::time_point now, Clock::duration limit) {
  Hold hold(lock_);
  return writerBusy_ && !refusing_ && now - progress_ >= limit;
}

}  // namespace roomd
