// Outbox: the frames waiting to be written to one connection, and what
// they cost in memory (RoomCore::FrameCost) until they are written.
//
// The core puts each frame into the outboxes of its receivers once; the
// connection's writer takes them from there. Neither goes back to the other
// for a frame.
//
// A relayed payload is charged to its sender's SenderFlow while it waits
// here and while it is being written: the writer gives the charge back
// once the write is done (Release), Close gives back what it drops.
//
// Threads: Add comes from whichever io thread runs the core or its
// fan-outs (under the core's lock, or in a room's turn after it); Take
// from the connection's own strand; Close from either. Its lock is the
// innermost: taken under the core's, never the other way round.
#ifndef DIDIROVU_TOOLS_ROOMD_OUTBOX_H_
#define DIDIROVU_TOOLS_ROOMD_OUTBOX_H_

#include <stddef.h>

#include <functional>
#include <utility>
#include <vector>

#include "port/thread_annotations.h"
#include "tools/roomd/Lock.h"
#include "tools/roomd/RoomCore.h"
#include "tools/roomd/SenderFlow.h"

namespace roomd {

class Outbox {
 public:
  enum class Added {
    kQueued,        // behind a write under way (or one already asked for)
    kStartWriting,  // the writer is idle: the caller starts it
    kOverLimit,     // nothing queued: past the bound, now and from now on
  };

  // A frame and the sender it is charged to (null: not charged), which
  // the frame keeps alive.
  struct Queued {
    Frame frame;
    SenderFlow* flow;
  };

  // `limit`: the most that queued and unwritten frames may cost. `flow`:
  // this connection's own account as a sender (null: never held back).
  explicit Outbox(size_t limit, SenderFlowPtr flow = nullptr)
      : limit_(limit), flow_(std::move(flow)) {}
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  const SenderFlowPtr& flow() const { return flow_; }

  // What starts this outbox's writer from any thread, for an Add that says
  // kStartWriting outside the core's lock (a deferred fan-out). Set once,
  // before the connection can be any room's member.
  void SetWriterStart(std::function<void()> start) { writerStart_ = std::move(start); }
  void StartWriter() const {
    if (writerStart_) writerStart_();
  }

  // Queues `frame` unless its cost takes the outbox past the limit, as
  // charged to `sender` when one is given (the caller charged it: once for
  // a whole room; Release and Close give the charge back). The writer counts as busy
  // from kStartWriting (at `now`, the core's time) until a Take finds
  // nothing.
  Added Add(const Frame& frame, SenderFlow* sender, Clock::time_point now);

  // Gives back `written` (the cost Take returned for the batch just
  // written), then moves up to `maxFrames` waiting frames into `batch`
  // (appended) and returns their cost. 0 when none wait: the writer is idle
  // from then on, and the next Add says kStartWriting. `now` stamps the
  // writer's progress when `written` is not 0.
  size_t Take(size_t written, std::vector<Queued>* batch, size_t maxFrames, Clock::time_point now);

  // Gives the senders back what `batch` was charged (written or dropped),
  // and empties it.
  static void Release(std::vector<Queued>* batch);

  // Drops what waits; later frames are refused. The connection is closed.
  // Nothing queued and no writer busy (a close may then skip the wait).
  bool Idle() EXCLUDES(lock_);
  void Close();

  // What the queued and unwritten frames cost now.
  size_t pendingCost();

  // The writer has had frames to write and written none of them for
  // `limit` or longer (its peer does not read).
  bool Stalled(Clock::time_point now, Clock::duration limit);

 private:
  void DropQueued() REQUIRES(lock_);

  const size_t limit_;
  const SenderFlowPtr flow_;
  std::function<void()> writerStart_;
  Lock lock_;
  // A vector, so that a Take of all of them is a swap.
  std::vector<Queued> frames_ GUARDED_BY(lock_);
  size_t queuedCost_ GUARDED_BY(lock_) = 0;       // of frames_
  size_t pendingCost_ GUARDED_BY(lock_) = 0;      // of frames_ and of what is being written
  Clock::time_point progress_ GUARDED_BY(lock_);  // the writer's last start or write
  bool writerBusy_ GUARDED_BY(lock_) = false;
  bool refusing_ GUARDED_BY(lock_) = false;  // over the limit, or closed
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_OUTBOX_H_
