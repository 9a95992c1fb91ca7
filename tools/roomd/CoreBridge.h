// CoreBridge: roomd's link between its sessions and RoomCore, which stays
// free of sockets and threads. It holds the core behind one lock, feeds it
// what the sessions read and what time it is, and opens each connection in
// the core with its session's outbox: a relayed frame goes from the
// sender's session through the core into each receiver's outbox in one
// call, and its writer takes it from there without the core.
//
// Why one lock: what the core does per frame (framing, stamping, queueing
// one shared frame on each member's outbox) is a small part of a delivery's
// cost, and one lock over all of it keeps the core as the tests and the
// fuzz target drive it, single threaded, and keeps its guarantees whole: a
// room's frames are queued on all its members inside one critical section,
// so every member sees them in the order the core accepted them, and the
// caps, deadlines, slow-consumer drops and the log limit see one state.
//
// The core's Output calls run under that lock and touch no socket: starting
// an idle writer, a close and keepalive are recorded and done once the lock
// is released, on the session's strand. (A frame goes into an outbox under
// the outbox's own lock, the innermost.)
//
// Beside it, a second source of members (the cluster link) drives the
// same inputs (Open, Received, Lost, under the same lock, through
// WithRemote) for connections of its own, with outboxes of its own; the
// Output calls for those ids go to its RemoteSource.
//
// Threads: Admit and Log from the listener's strand; the SessionEvents on
// the sessions' strands; the deadline timer on a strand of its own; Stop
// from the owner's thread.
#ifndef DIDIROVU_TOOLS_ROOMD_COREBRIDGE_H_
#define DIDIROVU_TOOLS_ROOMD_COREBRIDGE_H_

#include <stdint.h>

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "port/thread_annotations.h"
#include "tools/roomd/Lock.h"
#include "tools/roomd/Outbox.h"
#include "tools/roomd/RoomCore.h"
#include "tools/roomd/Session.h"

namespace roomd {

class CoreBridge : public SessionEvents, private RoomCore::Output {
 public:
  CoreBridge(RoomCore::Options options, asio::io_context& io);
  ~CoreBridge() override;
  CoreBridge(const CoreBridge&) = delete;
  CoreBridge& operator=(const CoreBridge&) = delete;

  // A second source of members: its connections' ids are none of the
  // sessions' (the listener counts up from 1; a source takes ids from
  // kFirstRemoteId on). Called under the lock, inside the core's calls;
  // must not call back into the core.
  class RemoteSource {
   public:
    static constexpr uint64_t kFirstRemoteId = uint64_t{1} << 62;
    virtual ~RemoteSource() = default;
    // Frames wait in `id`'s outbox (the source drains it).
    virtual void WriteReady(uint64_t id) = 0;
    // The core closed `id`.
    virtual void Closed(uint64_t id) = 0;
    // The node `id`'s member logged in at (for the admin endpoint).
    virtual std::string NodeOf(uint64_t id) const = 0;
  };
  // Before Start; `source` outlives the bridge's use of it (until Stop).
  void SetRemoteSource(RemoteSource* source) EXCLUDES(lock_);

  // Runs `call` on the core under the lock (with the current time), then
  // does what it made the sessions do. From any thread but inside no other
  // call of the bridge.
  void WithRemote(const std::function<void(RoomCore&, Clock::time_point)>& call) EXCLUDES(lock_);

  // Starts the deadline timer (the core's Tick, on its own interval).
  void Start();

  // A connection the listener accepted: known to the core and served from
  // now on. False, with `refusal` set when a cap refused it (empty when the
  // server is stopping): the caller closes it.
  bool Admit(const SessionPtr& session, const std::string& address, const std::string& peer,
             std::string* refusal) EXCLUDES(lock_);

  // A line of the owner's, through the core's rate limit (`ending`: what
  // it reports, tallied if it is suppressed; the caller counts it).
  void Log(const LogEvent& event, Ending ending = Ending::kCount) EXCLUDES(lock_);

  bool stopping() const { return stopping_.load(); }

  // The rooms and their members as the core holds them now, a remote
  // member's node filled in (a local one's left empty). Read-only; takes the
  // lock for one walk of the rooms. From any thread but the io threads'
  // calls into the bridge.
  RoomCore::View Rooms() EXCLUDES(lock_);

  // Forgets every connection and room without announcing anything, stops
  // the timer, and returns every session (lingering ones too) for the
  // caller to close on their strands.
  std::vector<SessionPtr> Stop() EXCLUDES(lock_);

  // Before Stop: tells every connection that the server is stopping and
  // closes it (RoomCore::DropAllForStop).
  void Farewell() EXCLUDES(lock_);
  // Whether no closed session is still writing its last frame.
  bool FarewellsWritten() EXCLUDES(lock_);

  // SessionEvents
  size_t Received(Session& session, const uint8_t* data, size_t length) override EXCLUDES(lock_);
  void Lost(Session& session, const std::string& reason) override EXCLUDES(lock_);
  bool Linger(const SessionPtr& session) override EXCLUDES(lock_);
  bool EndLinger(uint64_t id) override EXCLUDES(lock_);

 private:
  // What an Output call asked for, done on the session's strand once the
  // lock is released.
  struct Effect {
    enum Kind { kWrite, kClose, kLoggedIn };
    Kind kind;
    SessionPtr session;
    Frame last;  // kClose: the refusal to write first, or null
  };

  // Runs `call` on the core under the lock, then does what the Output
  // calls asked for, outside it. An effect on this thread's own session
  // runs at once (its strand is running here) and may come back in.
  template <typename Call>
  void WithCore(Call&& call) EXCLUDES(lock_);
  void Apply(Effect effect);
  void Tick();

  // RoomCore::Output, under lock_ (the core calls them inside calls made
  // under it; the analysis cannot see through the core, so the contract
  // is stated here).
  void WriteReady(uint64_t id) override NO_THREAD_SAFETY_ANALYSIS;
  void CloseConnection(uint64_t id, const Frame& last) override NO_THREAD_SAFETY_ANALYSIS;
  void LoggedIn(uint64_t id) override NO_THREAD_SAFETY_ANALYSIS;

  ServerCounters* const counters_;  // logins of this node's sessions; may be null
  Lock lock_;
  RoomCore core_ GUARDED_BY(lock_);
  const Clock::duration tickInterval_;
  asio::strand<asio::io_context::executor_type> tickStrand_;
  asio::steady_timer tickTimer_;

  // Read anywhere; set, and checked again before a connection is
  // admitted, under lock_.
  std::atomic<bool> stopping_{false};

  std::unordered_map<uint64_t, SessionPtr> sessions_ GUARDED_BY(lock_);
  // Closed sessions still writing their refusal (TLS only).
  std::unordered_map<uint64_t, SessionPtr> lingering_ GUARDED_BY(lock_);
  RemoteSource* remote_ GUARDED_BY(lock_) = nullptr;
  // What the Output calls asked for in the current WithCore.
  std::vector<Effect> effects_ GUARDED_BY(lock_);
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_COREBRIDGE_H_
