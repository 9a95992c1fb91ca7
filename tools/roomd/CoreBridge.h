// CoreBridge: roomd's link between its sessions and RoomCore, which stays
// free of sockets and threads. It holds the core behind one lock, feeds it
// what the sessions read and what time it is, and opens each connection in
// the core with its session's outbox: a relayed frame goes from the
// sender's session through the core into each receiver's outbox, and its
// writer takes it from there without the core.
//
// Why one lock for the core: it keeps the core as the tests and the fuzz
// target drive it, single threaded, and the caps, deadlines, slow-consumer
// drops and the log limit see one state. What it does not cover is the
// fan-out itself (one outbox add per receiver, most of a read's cost in a
// big room): the core hands each broadcast out with its room's turn
// (RoomCore::FanOut), and the thread that made it queues it once the lock
// is released, after the fan-outs of that room handed out before it. Rooms
// thus fan out side by side, and every member of a room still sees the
// room's frames in the order the core accepted them. A fan-out holds its
// targets' outboxes by pointer: a session the core closed is kept (the
// graveyard) until every fan-out handed out before the close is done.
// With a RemoteSource (the cluster link), whose outboxes live under the
// lock, the core queues its broadcasts inside its calls instead.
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
#include <deque>
#include <functional>
#include <set>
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

  // Connections the listener accepted, in the order accepted, all under
  // one hold of the lock: each admitted is known to the core and served
  // from now on; one not admitted has `refusal` set when a cap refused it
  // (empty when the server is stopping): the caller closes it.
  struct Admission {
    SessionPtr session;
    std::string address;  // the numeric source address
    std::string peer;     // address and port, for the log
    bool admitted = false;
    std::string refusal;
  };
  void Admit(std::vector<Admission>* batch) EXCLUDES(lock_);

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
    bool flush;  // kClose: what is queued goes out before `last` (a stop)
  };

  // Runs `call` on the core under the lock, then does what the Output
  // calls asked for, outside it. An effect on this thread's own session
  // runs at once (its strand is running here) and may come back in.
  template <typename Call>
  void WithCore(Call&& call) EXCLUDES(lock_);
  void Apply(std::vector<Effect>* due);
  // Queues the fan-outs the core handed out (`epoch`: theirs), each in its
  // room's turn, outside the lock; then drops what they found over their
  // bound.
  void FanOut(std::vector<RoomCore::FanOut>* fanOuts, uint64_t epoch) EXCLUDES(lock_);
  // The closed sessions no fan-out under way can still reach go to
  // `released` (to be destroyed outside the lock).
  void Bury(std::vector<SessionPtr>* released) REQUIRES(lock_);
  void Tick();

  // RoomCore::Output, under lock_ (the core calls them inside calls made
  // under it; the analysis cannot see through the core, so the contract
  // is stated here).
  void WriteReady(uint64_t id) override NO_THREAD_SAFETY_ANALYSIS;
  void CloseConnection(uint64_t id, const Frame& last) override NO_THREAD_SAFETY_ANALYSIS;
  void LoggedIn(uint64_t id) override NO_THREAD_SAFETY_ANALYSIS;

  ServerCounters* const counters_;  // logins of this node's sessions; may be null
  // How a session's first login is read ahead, off the lock (LoginReader).
  const LoginReader::Rules loginRules_;
  Lock lock_;
  RoomCore core_ GUARDED_BY(lock_);
  const Clock::duration tickInterval_;
  asio::strand<asio::io_context::executor_type> tickStrand_;
  asio::steady_timer tickTimer_;

  // Read anywhere; set, and checked again before a connection is
  // admitted, under lock_.
  std::atomic<bool> stopping_{false};

  std::unordered_map<uint64_t, SessionPtr> sessions_ GUARDED_BY(lock_);
  // Closed sessions still writing: a farewell over TLS, or what their
  // close waits for (Session::Close).
  std::unordered_map<uint64_t, SessionPtr> lingering_ GUARDED_BY(lock_);
  // Farewell has begun (a stop): closes flush what is queued.
  bool farewell_ GUARDED_BY(lock_) = false;
  RemoteSource* remote_ GUARDED_BY(lock_) = nullptr;
  // What the Output calls asked for in the current WithCore.
  std::vector<Effect> effects_ GUARDED_BY(lock_);

  // Deferred fan-out (off with a RemoteSource, whose outboxes live under
  // the lock): the core hands out its broadcasts and each WithCore queues
  // them after releasing the lock, so that rooms fan out side by side. A
  // fan-out holds raw outbox pointers: a closed session is kept here until
  // every batch of fan-outs handed out before its close is done (the
  // epochs: a batch's number, taken under lock_; those under way are in
  // outstanding_).
  struct Buried {
    SessionPtr session;
    uint64_t epoch;  // the first batch that cannot reach it
  };
  bool deferred_ GUARDED_BY(lock_) = true;
  uint64_t nextEpoch_ GUARDED_BY(lock_) = 1;
  std::deque<Buried> graveyard_ GUARDED_BY(lock_);
  Lock epochLock_;  // taken alone or under lock_, never the other way round
  std::multiset<uint64_t> outstanding_ GUARDED_BY(epochLock_);
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_COREBRIDGE_H_
