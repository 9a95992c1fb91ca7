// RoomCore: the room server's logic over numbered connections, without
// sockets: bytes in, frames out. Its inputs are Open, Received, Lost and
// Tick; each frame it makes goes once into the Outbox of each connection
// that gets it, and the rest of its effects to an Output. In roomd the
// bridge (CoreBridge.h) feeds it what the sessions read, and the sessions
// write from their outboxes without coming back to the core; the tests and
// the fuzz target drive it directly.
//
// Framing and the rooms are as RoomServer.h describes them. What the core
// budgets, so that no peer can make the server hold memory or time that its
// own bytes did not pay for:
//  - a frame's buffer grows with the bytes that arrived (never to the size
//    its length prefix announces before they come);
//  - frames are capped at maxLoginFrameBytes while a connection is not
//    logged in, and at maxFrameBytes once it is;
//  - a connection must log in within loginTimeoutMs of its accept (or of its
//    leave), and every frame, once begun, must be whole within
//    frameTimeoutMs;
//  - connections are capped in total and per source address, members per
//    room by count;
//  - what waits to be written to a connection is counted as it really costs
//    (FrameCost: the bytes and the allocations that hold them); past
//    maxPendingWriteBytes the connection is dropped as a slow consumer, and
//    so is one whose writer has written nothing for stallTimeoutMs while
//    frames waited;
//  - a member's relayed payloads are charged to its SenderFlow while they
//    wait at its receivers: past the flow's high-water mark the core takes
//    no more of its frames (Received says how far it got) and its owner
//    stops reading it, so that one fast sender goes at its room's pace;
//  - log lines are rate-limited (a token bucket), and each run of
//    suppressed lines is reported with its count.
// With a TokenCheck, identities are proved: each login needs a token frame
// before it (the first frame of the connection) with a token for its room
// and user.
// A connection that is closed while it is not a member's is sent a refusal
// frame (wire/LinkFrames.h) with the reason before it closes.
//
// Time: every entry point takes the current time; the core reads no clock
// itself, so that tests and the fuzz target run it on time of their own.
//
// Threads: none of its own; one thread at a time calls in (the io threads,
// under the bridge's lock). With SetDeferredFanOut its broadcasts are
// queued by the owner after the call, outside that lock. The Output calls and the log run on the
// calling thread, inside the calls, and must not call back into the core.
#ifndef DIDIROVU_TOOLS_ROOMD_ROOMCORE_H_
#define DIDIROVU_TOOLS_ROOMD_ROOMCORE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/roomd/Log.h"
#include "tools/roomd/LoginReader.h"
#include "tools/roomd/RoomDocuments.h"
#include "tools/roomd/ServerCounters.h"
#include "wire/LinkFrames.h"

namespace roomd {

class Outbox;
class SenderFlow;
using SenderFlowPtr = std::shared_ptr<SenderFlow>;
using Frame = std::shared_ptr<const std::vector<uint8_t>>;
using Clock = std::chrono::steady_clock;

struct Limits {
  uint32_t maxFrameBytes = link_frames::kMaxFrameBytes;
  // A login document is some 50 bytes of markup and a name of at most 256
  // bytes (1,536 escaped): 4 KiB leaves room and no more.
  uint32_t maxLoginFrameBytes = 4096;
  size_t maxPendingWriteBytes = 8u << 20;
  size_t maxConnections = 1024;
  size_t maxConnectionsPerAddress = 64;
  // 512 members with the longest names, every byte escaped six-fold, still
  // make a login reply under 1 MiB.
  size_t maxMembersPerRoom = 512;
  int loginTimeoutMs = 10000;
  int frameTimeoutMs = 30000;
  double logLinesPerSecond = 20;
  size_t logBurst = 100;
  // A sender's relayed payloads waiting at its receivers, allocations
  // counted: its reading stops past the high mark and goes on below the
  // low one. The high mark is lowered to half of maxPendingWriteBytes per
  // receiver in a small room, so that one sender alone never makes a
  // receiver that keeps up a slow consumer.
  size_t flowHighBytes = 32u << 20;
  size_t flowLowBytes = 16u << 20;
  // A receiver whose frames wait this long without a byte of them written
  // is dropped as a slow consumer (0: never): the one that stalls, while
  // the others keep up, is what holds a paced sender back.
  int stallTimeoutMs = 10000;
};

class RoomCore {
 public:
  // Where the core's effects go: its owner (the bridge to the sockets), or
  // a test's. Ids are the ones given to Open; an owner that serves members
  // of another source (a link to other servers) gives them ids and outboxes
  // of its own and takes their frames through the same calls.
  class Output {
   public:
    virtual ~Output() = default;
    // Frames wait in `id`'s outbox and its writer is idle: start it. Once
    // per run of queued frames (until the writer finds the outbox empty).
    virtual void WriteReady(uint64_t id) = 0;
    // `id` is closed and forgotten by the core. `last`, when not null, is
    // the refusal frame to write before closing; nothing else is written.
    virtual void CloseConnection(uint64_t id, const Frame& last) = 0;
    // `id` logged in: a long-lived connection from now on (keepalive).
    virtual void LoggedIn(uint64_t id) = 0;
  };

  // Checks a login's token (wire/LinkFrames.h) for the room and user
  // the login names: true when it proves them, else false with `error`
  // saying why.
  using TokenCheck = std::function<bool(const std::string& token, int32_t roomId, int32_t userId,
                                        std::string* error)>;

  // What happened to a member, for an owner that tells others (the cluster
  // link publishes its own node's members). The pointers are valid during
  // the call only.
  struct MemberEvent {
    enum Kind { kJoined, kLeft, kGone, kPayload };
    Kind kind;
    uint64_t id;  // the member's connection
    int32_t roomId;
    int32_t userId;
    const std::string* name;  // kJoined: the member's name
    uint8_t msgType;          // kPayload: MSG_CTRL_PAYLOAD or MSG_DATA_PAYLOAD
    int32_t param;
    const uint8_t* payload;
    size_t payloadLength;
  };

  struct Options {
    Limits limits;
    // Null: identities are unchecked, any connection may log in as any user
    // (a token it sends is ignored). Set: a login must come after a token
    // frame whose token passes; only then may it replace a member of the
    // same user id (a reconnect).
    TokenCheck checkToken;
    // Receives each log event at or above logLevel that passes the rate
    // limit (events below it neither count against the limit nor are
    // made). Null: no log.
    std::function<void(const LogEvent&)> log;
    LogLevel logLevel = LogLevel::kDebug;
    // Receives each member's login, leave, loss and payload, in the order
    // the core accepted them, inside the call (under the owner's lock).
    // Must not call back into the core. Null: not told.
    std::function<void(const MemberEvent&)> memberEvents;
    // Where refusals and drops are counted by reason, suppressed lines or
    // not (the owner's, read from any thread). Null: not counted.
    ServerCounters* counters = nullptr;
  };

  // A broadcast handed to the owner to queue outside its lock (with
  // SetDeferredFanOut): its frame goes into each target's outbox but
  // `except`'s, after every earlier fan-out of the same room (`turn` and
  // `ticket`: the room's order, as the core accepted them). `sender` was
  // charged `cost` per target but `except`: what is not queued is given
  // back. The targets' outboxes stay valid until every fan-out handed out
  // before their connection's close has been done (the owner's part).
  struct RoomTurn {
    std::atomic<uint64_t> serving{0};  // the next ticket whose turn it is
    uint64_t issued = 0;               // under the owner's lock
  };
  struct FanOutTarget {
    uint64_t id;
    Outbox* outbox;
  };
  struct FanOut {
    std::shared_ptr<RoomTurn> turn;
    uint64_t ticket;
    Frame frame;
    SenderFlow* sender;
    size_t cost;
    uint64_t except;  // 0: none
    std::shared_ptr<const std::vector<FanOutTarget>> targets;
  };

  RoomCore(Options options, Output* output);
  ~RoomCore();
  RoomCore(const RoomCore&) = delete;
  RoomCore& operator=(const RoomCore&) = delete;

  // A new connection `id` (unused so far) from `address` (the numeric source
  // address) and `peer` (address and port, for the log). Its frames go into
  // `outbox` (the owner's, kept until the core closes the connection); a
  // frame that would take it past maxPendingWriteBytes drops the
  // connection as a slow consumer. False, with `refusal` set to the reason,
  // when a connection cap refuses it; it is then not known to the core (the
  // caller closes it, sending RefusalFrame).
  bool Open(uint64_t id, const std::string& address, const std::string& peer, Outbox* outbox,
            Clock::time_point now, std::string* refusal);

  // Bytes read from `id`, in stream order. Unknown ids are ignored. Returns
  // how many it took: all of them, unless the connection's outbox has a
  // SenderFlow past its high-water mark after one of its frames (the caller
  // hands the rest in again later). `prepared`: the connection's first
  // login read ahead of the call (LoginReader), taken in place of reading
  // it again when the call reaches its frame; null: none.
  size_t Received(uint64_t id, const uint8_t* data, size_t length, Clock::time_point now,
                  const PreparedLogin* prepared = nullptr);

  // Reading or writing `id` failed (`reason` says how): it is closed.
  void Lost(uint64_t id, const std::string& reason, Clock::time_point now);

  // Enforces the deadlines; call at least every TickInterval().
  void Tick(Clock::time_point now);
  Clock::duration TickInterval() const;

  // Logs an event of the owner's through the same rate limit; `ending`,
  // when it reports one (counted by the owner), is tallied with the event
  // if the event is suppressed.
  void Log(const LogEvent& event, Ending ending = Ending::kCount);

  // From now on, a broadcast to a room is handed out (TakeFanOuts) rather
  // than queued inside the call, so that the owner can queue it without
  // its lock; the rooms' frames keep their order through their turns. Off
  // (the default): queued inside the call, as the tests and the fuzz
  // target drive it.
  void SetDeferredFanOut(bool deferred) { deferFanOut_ = deferred; }

  // Marks `id` as a member served by another node (the cluster's remote
  // members): the room's broadcasts skip it, since its own node gets them
  // from the bus and delivers them; only the frames meant for it alone
  // (its login's reply, its close) still reach its outbox. Unknown ids are
  // ignored.
  void SetRelayed(uint64_t id);
  // The fan-outs handed out since the last call, in the order made.
  void TakeFanOuts(std::vector<FanOut>* out);
  // Deferred fan-outs found these connections' outboxes over their bound:
  // they are dropped as slow consumers (those still open).
  void Overflowed(const std::vector<uint64_t>& ids, Clock::time_point now);

  // Forgets every connection and room without announcing anything (the
  // owner closes the sockets).
  void Clear();

  // Drops every connection, members and not, telling each that the server is
  // stopping (a refusal frame tagged server-stopping).
  void DropAllForStop();

  // The rooms at one moment, for an admin endpoint: each room by id with
  // its members by user id, and what waits in the outboxes.
  struct MemberView {
    int32_t userId = 0;
    std::string name;
    uint64_t connection = 0;
    Clock::time_point since;  // the login
    std::string node;         // left empty by the core (its owner knows)
  };
  struct RoomView {
    int32_t roomId = 0;
    std::vector<MemberView> members;
  };
  struct View {
    std::vector<RoomView> rooms;
    size_t connections = 0;
    size_t queuedBytes = 0;  // the outboxes' pendingCost, in all
  };
  View Snapshot();

  size_t connectionCount() const { return connections_.size(); }
  size_t roomCount() const { return rooms_.size(); }
  // The bytes the connections' frame buffers hold (their capacity).
  size_t bufferedBytes() const;

  // The frame a refusal for `reason` is written as.
  static Frame RefusalFrame(const std::string& reason);
  // What a queued frame of `frameBytes` holds in memory: its bytes, the
  // allocations around them and its place in a queue.
  static size_t FrameCost(size_t frameBytes);

 private:
  struct Connection;
  struct LogLimiter {
    double tokens = 0;
    Clock::time_point refilled;
    uint64_t suppressed = 0;
    uint64_t suppressedEndings[kEndings] = {};  // of those, by what they reported
  };

  Connection* Find(uint64_t id);
  size_t Consume(Connection& connection, const uint8_t* data, size_t length);
  void HandleFrame(Connection& connection);
  void HandlePacket(Connection& connection, const uint8_t* packet, uint32_t length);
  void Login(Connection& connection, int32_t roomId, int32_t userId, const uint8_t* payload,
             size_t payloadLength);
  void Leave(Connection& connection);
  void RemoveMember(Connection& connection);
  // Closes on purpose: counts it as `ending` and tells the peer why as
  // `tell` in a refusal frame (a member only when `tell` is a tagged reason:
  // an untagged drop of a member's link is one that failed, and its room
  // hears MSG_MEMBER_GONE). The shorter forms take the one from the other.
  void Drop(Connection& connection, const std::string& reason, Ending ending,
            link_frames::CloseReason tell);
  void Drop(Connection& connection, const std::string& reason, Ending ending = Ending::kProtocol);
  void Drop(Connection& connection, const std::string& reason, link_frames::CloseReason tell);
  void CloseQuietly(Connection& connection, const std::string& how, bool tellPeer,
                    link_frames::CloseReason why = link_frames::CloseReason::kUnstated);
  // `sender`: the flow a relayed payload is charged to (null: none), kept
  // alive by `frame`.
  void Broadcast(int32_t roomId, const Connection* except, const Frame& frame,
                 SenderFlow* sender = nullptr);
  // True when the frame was queued. A frame for `sender` is queued as
  // charged to it: the caller has charged it (Broadcast).
  bool Enqueue(Connection& connection, const Frame& frame, SenderFlow* sender = nullptr);
  // Ends an entry point: drops the slow consumers marked meanwhile and frees
  // the connections closed.
  void Settle();
  // An event with a message empty only reports what was suppressed.
  void Emit(const LogEvent& event, Ending ending = Ending::kCount);
  // True when an event at `level` (one that reports no ending) would not
  // be written now: below the log level, or over the rate limit (then
  // counted as suppressed, as Emit does), so that a busy path need not
  // build it. False: build it and Emit it.
  bool Quiet(LogLevel level);
  void Refill();
  void Count(Ending ending);
  void Tell(MemberEvent::Kind kind, const Connection& connection, uint8_t msgType = 0,
            int32_t param = 0, const uint8_t* payload = nullptr, size_t payloadLength = 0);
  // An event about `connection`: its member's room, user and name when it
  // is one, `reason` when given, its id and peer.
  static LogEvent About(LogLevel level, const std::string& message, const Connection& connection,
                        const std::string& reason = std::string());

  const Options options_;
  Output* const output_;
  Clock::time_point now_;
  LogLimiter limiter_;

  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::unordered_map<std::string, size_t> perAddress_;
  std::map<int32_t, std::map<int32_t, Connection*>> rooms_;
  // Each room's members as its login reply lists them (a room's entry
  // lives as long as the room's).
  std::unordered_map<int32_t, MemberRoster> rosters_;
  // Each room's turn and its members' outboxes as of the last change (null:
  // to be made again), for deferred fan-out; its own members, for the
  // broadcasts queued inside the call.
  struct RoomFanOut {
    std::shared_ptr<RoomTurn> turn;
    std::shared_ptr<const std::vector<FanOutTarget>> targets;
    // The members this node serves itself (none SetRelayed), for a
    // broadcast queued inside the call; valid while localKnown.
    std::vector<Connection*> local;
    bool localKnown = false;
    void Changed() {
      targets = nullptr;
      localKnown = false;
    }
  };
  bool deferFanOut_ = false;
  bool anyRelayed_ = false;  // some connection was ever SetRelayed
  std::unordered_map<int32_t, RoomFanOut> roomFanOuts_;
  std::vector<FanOut> fanOuts_;
  // Queues `frame` for a member of `roomId` (its reply, its leave's ack):
  // with deferred fan-out, in the room's turn.
  void EnqueueInRoom(Connection& connection, int32_t roomId, const Frame& frame);
  // Hands out a fan-out of `frame` to `targets` (all of the room's members
  // when null) in room `roomId`'s turn.
  void HandOut(int32_t roomId, uint64_t except, const Frame& frame, SenderFlow* sender, size_t cost,
               std::shared_ptr<const std::vector<FanOutTarget>> targets);
  // The login read ahead for the connection of the Received under way.
  const PreparedLogin* prepared_ = nullptr;
  std::deque<uint64_t> overflowed_;
  std::vector<std::unique_ptr<Connection>> closed_;
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_ROOMCORE_H_
