// Outbox: the frames waiting to be written to one connection, and what
// they cost in memory (RoomCore::FrameCost) until they are written.
//
// The core puts each frame into the outboxes of its receivers once; the
// connection's writer takes them from there. Neither goes back to the other
// for a frame.
//
// Threads: Add comes from whichever io thread runs the core (under the
// core's lock); Take from the connection's own strand; Close from either.
// Its lock is the innermost: taken under the core's, never the other way
// round.
#ifndef DIDIROVU_TOOLS_ROOMD_OUTBOX_H_
#define DIDIROVU_TOOLS_ROOMD_OUTBOX_H_

#include <stddef.h>

#include <deque>
#include <vector>

#include "port/thread_annotations.h"
#include "tools/roomd/Lock.h"
#include "tools/roomd/RoomCore.h"

namespace roomd {

class Outbox {
 public:
  enum class Added {
    kQueued,        // behind a write under way (or one already asked for)
    kStartWriting,  // the writer is idle: the caller starts it
    kOverLimit,     // nothing queued: past the bound, now and from now on
  };

  // `limit`: the most that queued and unwritten frames may cost.
  explicit Outbox(size_t limit) : limit_(limit) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues `frame` unless its cost takes the outbox past the limit. The
  // writer counts as busy from kStartWriting until a Take finds nothing.
  Added Add(const Frame& frame);

  // Gives back `written` (the cost Take returned for the batch just
  // written), then moves up to `maxFrames` waiting frames into `batch`
  // (appended) and returns their cost. 0 when none wait: the writer is idle
  // from then on, and the next Add says kStartWriting.
  size_t Take(size_t written, std::vector<Frame>* batch, size_t maxFrames);

  // Drops what waits; later frames are refused. The connection is closed.
  void Close();

  // What the queued and unwritten frames cost now.
  size_t pendingCost();

 private:
  const size_t limit_;
  Lock lock_;
  std::deque<Frame> frames_ GUARDED_BY(lock_);
  size_t pendingCost_ GUARDED_BY(lock_) = 0;
  bool writerBusy_ GUARDED_BY(lock_) = false;
  bool refusing_ GUARDED_BY(lock_) = false;  // over the limit, or closed
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_OUTBOX_H_
