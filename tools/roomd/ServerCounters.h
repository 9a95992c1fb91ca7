// ServerCounters: what roomd's listener and sessions count as they go,
// readable from any thread at any time without reaching into an io thread
// or the core's lock (for an admin endpoint beside the listener). Each is
// counted where a connection is accepted or ends, never per frame, so that
// no io thread waits on a shared line in the fan-out.
#ifndef DIDIROVU_TOOLS_ROOMD_SERVERCOUNTERS_H_
#define DIDIROVU_TOOLS_ROOMD_SERVERCOUNTERS_H_

#include <stdint.h>

#include <atomic>

#include "tools/roomd/TrafficCounters.h"

namespace roomd {

// Why a connection was refused at the door or dropped later: each counted
// once per connection, whether or not its log line got past the log's rate
// limit.
enum class Ending : int {
  kRefusedServerFull,   // the connection cap
  kRefusedPerAddress,   // the cap per source address
  kRefusedDescriptors,  // the process is out of descriptors
  kSlowConsumer,        // over its outbox's bound
  kStalled,             // nothing written to it for the stall limit
  kLoginTimeout,        // no login in time
  kFrameTimeout,        // a frame not finished in time
  kProtocol,            // a frame or packet the server does not take
  kTokenRefused,        // no token, or one that does not prove the login
  kRoomFull,            // the room's member cap or member list
  kReplaced,            // a new login of the same user took over
  kLinkLost,            // a member's connection failed or was closed
  kCount
};
const int kEndings = static_cast<int>(Ending::kCount);

// The reason's name in log lines.
inline const char* EndingName(Ending ending) {
  static const char* const kNames[kEndings] = {"refused: server full",
                                               "refused: per address",
                                               "refused: out of descriptors",
                                               "slow consumer",
                                               "stalled",
                                               "login timeout",
                                               "frame timeout",
                                               "protocol",
                                               "token refused",
                                               "room full",
                                               "replaced",
                                               "link lost"};
  return kNames[static_cast<int>(ending)];
}

struct ServerCounters {
  // A copy at one moment (each field read on its own, relaxed).
  struct Snapshot {
    uint64_t accepted = 0;            // connections accepted, admitted or refused
    uint64_t refused = 0;             // of those, refused at once (caps, descriptors)
    uint64_t open = 0;                // sessions admitted and not yet ended
    uint64_t endings[kEndings] = {};  // by Ending
    uint64_t logins = 0;              // logins accepted (refused ones are endings)
    uint64_t tlsHandshakes = 0;       // TLS handshakes completed
    uint64_t tlsHandshakeFailures = 0;
    uint64_t coreLockWaits = 0;  // holds of the core's lock that found it taken
    TrafficCounters::Totals traffic;
    uint64_t ending(Ending which) const { return endings[static_cast<int>(which)]; }
  };

  Snapshot Read() const {
    Snapshot snapshot;
    snapshot.accepted = accepted.load(std::memory_order_relaxed);
    snapshot.refused = refused.load(std::memory_order_relaxed);
    snapshot.open = open.load(std::memory_order_relaxed);
    for (int i = 0; i < kEndings; ++i) {
      snapshot.endings[i] = endings[i].load(std::memory_order_relaxed);
    }
    snapshot.logins = logins.load(std::memory_order_relaxed);
    snapshot.tlsHandshakes = tlsHandshakes.load(std::memory_order_relaxed);
    snapshot.tlsHandshakeFailures = tlsHandshakeFailures.load(std::memory_order_relaxed);
    snapshot.coreLockWaits = coreLockWaits.load(std::memory_order_relaxed);
    snapshot.traffic = traffic.Read();
    return snapshot;
  }

  void Count(Ending ending) {
    endings[static_cast<int>(ending)].fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> open{0};
  std::atomic<uint64_t> endings[kEndings] = {};
  std::atomic<uint64_t> logins{0};
  std::atomic<uint64_t> tlsHandshakes{0};
  std::atomic<uint64_t> tlsHandshakeFailures{0};
  // Counted only when a thread has to wait, so it costs nothing uncontended.
  std::atomic<uint64_t> coreLockWaits{0};
  // Per frame, so per thread (TrafficCounters.h).
  TrafficCounters traffic;
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_SERVERCOUNTERS_H_
