#include "tools/roomd/Outbox.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace roomd {
namespace {

// The most frames an idle outbox keeps room for.
const size_t kKeptFrames = 64;

}  // namespace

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
  queuedCost_ += cost;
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
  if (frames_.empty()) {
    // Idle from now on: an idle connection keeps no big queue.
    if (frames_.capacity() > kKeptFrames) std::vector<Queued>().swap(frames_);
  } else if (maxFrames >= frames_.size() && batch->empty()) {
    // All of them, and the batch's buffer comes back for the next Adds:
    // the core's Add (under the core's lock) never waits for a copy.
    cost = queuedCost_;
    batch->swap(frames_);
  } else {
    const size_t count = std::min(maxFrames, frames_.size());
    for (size_t i = 0; i < count; ++i) {
      cost += RoomCore::FrameCost(frames_[i].frame->size());
      batch->push_back(std::move(frames_[i]));
    }
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  queuedCost_ -= cost;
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
  queuedCost_ = 0;
}

bool Outbox::Idle() {
  Hold hold(lock_);
  return frames_.empty() && !writerBusy_;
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
