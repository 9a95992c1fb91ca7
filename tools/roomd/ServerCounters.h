// ServerCounters: what roomd's listener and sessions count as they go,
// readable from any thread at any time without reaching into an io thread
// or the core's lock (for an admin endpoint beside the listener). Each is
// counted where a connection is accepted or ends, never per frame, so that
// no io thread waits on a shared line in the fan-out.
#ifndef DIDIROVU_TOOLS_ROOMD_SERVERCOUNTERS_H_
#define DIDIROVU_TOOLS_ROOMD_SERVERCOUNTERS_H_

#include <stdint.h>

#include <atomic>

namespace roomd {

struct ServerCounters {
  // A copy at one moment (each field read on its own, relaxed).
  struct Snapshot {
    uint64_t accepted = 0;  // connections accepted, admitted or refused
    uint64_t refused = 0;   // of those, refused at once (caps, descriptors)
    uint64_t open = 0;      // sessions admitted and not yet ended
  };

  Snapshot Read() const {
    Snapshot snapshot;
    snapshot.accepted = accepted.load(std::memory_order_relaxed);
    snapshot.refused = refused.load(std::memory_order_relaxed);
    snapshot.open = open.load(std::memory_order_relaxed);
    return snapshot;
  }

  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> open{0};
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_SERVERCOUNTERS_H_
