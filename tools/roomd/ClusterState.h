// ClusterState: what one roomd node knows of the other nodes of its
// cluster, without sockets, clock or threads: each node's members per room,
// the (incarnation, sequence) of its stream, and whether that stream is
// whole. LocalNode is the other side: this node's own stream.
//
// Each node is the only writer of its own members and stamps every event
// with (node, incarnation, sequence). A receiver applies a node's events in
// sequence order; on a gap (an event past the next expected one, or a
// heartbeat naming a later last event) it asks that node to replay the
// missing range from its replay buffer, holds what arrives meanwhile, and
// applies the replayed events and then the held ones in order: nothing is
// lost. When the range is no longer kept (or the replay is not answered in
// time) it asks for a snapshot of the node's members instead and on it
// replaces what it knew of that node (members no longer there leave, new
// ones join), then applies the held events that come after it; payloads
// of the gap are then lost. A node first heard of, or heard with a new
// incarnation (it restarted), is synced by snapshot. A node not heard
// within the timeout is gone: its members are lost. Only each sender's
// order is kept; events of different nodes interleave as they arrive.
//
// Sequences are per node, not per room: one number per node lets a
// heartbeat name the node's last event across all its rooms (a lost tail
// shows at the next heartbeat without a list of rooms), and one
// subscription keeps a heartbeat behind the events it names. The replay
// buffer is kept per room (LocalNode) so that a busy room cannot push a
// quiet room's events out, and is looked up by sequence.
//
// Threads: none; one caller at a time (roomd: under the core's lock, so
// that its Sink calls go straight into the core).
#ifndef DIDIROVU_TOOLS_ROOMD_CLUSTERSTATE_H_
#define DIDIROVU_TOOLS_ROOMD_CLUSTERSTATE_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/roomd/ClusterMessage.h"
#include "tools/roomd/RoomCore.h"

namespace roomd {

class ClusterState {
 public:
  // Where the changes go, in the order they are to be applied.
  class Sink {
   public:
    virtual ~Sink() = default;
    // `hlc`: the login's stamp (HybridClock), which orders two logins of
    // the same user at two nodes.
    virtual void Join(const std::string& node, int32_t roomId, int32_t userId,
                      const std::string& name, uint64_t hlc) = 0;
    // `gone`: lost with its node or its connection (MSG_MEMBER_GONE);
    // otherwise it left.
    virtual void Leave(const std::string& node, int32_t roomId, int32_t userId, bool gone) = 0;
    virtual void Payload(const std::string& node, int32_t roomId, int32_t userId, uint8_t msgType,
                         int32_t param, const std::string& bytes) = 0;
    // Ask `node` for a snapshot of its members.
    virtual void RequestSnapshot(const std::string& node) = 0;
    // Ask `node` to resend its events from..to (inclusive).
    virtual void RequestReplay(const std::string& node, uint64_t from, uint64_t to) = 0;
  };

  struct Options {
    std::string self;  // this node's name: its own messages are ignored
    Clock::duration nodeTimeout = std::chrono::seconds(3);
    // A snapshot not answered within this is asked for again; a replay
    // window that brings no event within it is asked for again, up to
    // replayAttempts times in a row, and then gives way to a snapshot (which
    // repairs the members but not the payloads in the gap).
    Clock::duration snapshotRetry = std::chrono::seconds(1);
    int replayAttempts = 3;
    // Events held per node while a replay or snapshot is awaited; past it
    // they are dropped and a snapshot (which follows them) covers them.
    size_t maxHeldEvents = 65536;
    // A gap is asked for in windows of at most this many events, the next
    // once the last is in: a long gap never comes as one burst that would
    // make this node a slow consumer again.
    uint64_t maxReplayEvents = 256;
  };

  ClusterState(Options options, Sink* sink);

  // A message from the bus (events, heartbeats, snapshots; others are
  // ignored).
  void Received(const ClusterMessage& message, Clock::time_point now);

  // Forgets the nodes not heard within the timeout (their members gone)
  // and asks again for snapshots not answered; call every few hundred ms.
  void Tick(Clock::time_point now);

  // For the tests and the log.
  using Members = std::map<std::pair<int32_t, int32_t>, std::string>;  // (room, user) -> name
  bool Knows(const std::string& node) const { return nodes_.count(node) != 0; }
  bool Syncing(const std::string& node) const;
  bool Replaying(const std::string& node) const;
  Members MembersOf(const std::string& node) const;

 private:
  enum class Mode { kLive, kReplaying, kSyncing };
  struct Known {
    std::string name;
    uint64_t hlc = 0;
  };
  // A snapshot's parts as they come, in order.
  struct Partial {
    bool active = false;
    uint64_t sequence = 0;
    uint32_t chunks = 0;
    uint32_t next = 0;
    std::vector<ClusterMember> members;
  };
  struct Node {
    uint64_t incarnation = 0;
    uint64_t nextSequence = 1;
    Clock::time_point heard;
    Mode mode = Mode::kLive;
    Clock::time_point asked;
    uint64_t replayTo = 0;                    // kReplaying: the gap's last event
    uint64_t replayAskedTo = 0;               // kReplaying: the window's last event
    int replayRetries = 0;                    // kReplaying: windows asked again in a row
    std::map<uint64_t, ClusterMessage> held;  // by sequence
    std::map<std::pair<int32_t, int32_t>, Known> members;
    Partial partial;
  };

  bool IsEvent(ClusterMessage::Kind kind) const;
  // The node's record for `message`'s incarnation: a new one (synced from
  // now on) when unknown or restarted; null for an older incarnation.
  Node* Track(const ClusterMessage& message, Clock::time_point now);
  void Sync(const std::string& name, Node& node, Clock::time_point now);
  void Replay(const std::string& name, Node& node, uint64_t to, Clock::time_point now);
  void AskReplayWindow(const std::string& name, Node& node, Clock::time_point now);
  // False when the hold overflowed and a snapshot was asked for.
  bool Hold(const std::string& name, Node& node, const ClusterMessage& message,
            Clock::time_point now);
  // Applies the held events that now follow in order, and asks for the
  // next gap's replay.
  void Drain(const std::string& name, Node& node, Clock::time_point now);
  void TakeSnapshotPart(const std::string& name, Node& node, const ClusterMessage& part,
                        Clock::time_point now);
  // Applies or holds one event of a node in its stream.
  void Take(const std::string& name, Node& node, const ClusterMessage& message,
            Clock::time_point now);
  void Apply(const std::string& name, Node& node, const ClusterMessage& message);
  void ApplySnapshot(const std::string& name, Node& node, const ClusterMessage& snapshot,
                     Clock::time_point now);
  void Forget(const std::string& name, Node& node);

  const Options options_;
  Sink* const sink_;
  std::map<std::string, Node> nodes_;
};

// A hybrid logical clock: stamps that follow the wall clock (ms, in the
// high 48 bits) and yet are larger than every stamp this node has made or
// seen (a counter in the low 16 bits breaks ties), so that a login stamped
// after another was heard is later by the stamps, whatever the nodes'
// clocks say. Two logins of one user at two nodes: the larger
// (stamp, node name) wins.
class HybridClock {
 public:
  uint64_t Now(uint64_t wallMs);
  void Observe(uint64_t stamp) {
    if (stamp > last_) last_ = stamp;
  }
  // Whether the login (aStamp, aNode) is later than (bStamp, bNode).
  static bool Later(uint64_t aStamp, const std::string& aNode, uint64_t bStamp,
                    const std::string& bNode) {
    return aStamp != bStamp ? aStamp > bStamp : aNode > bNode;
  }

 private:
  uint64_t last_ = 0;
};

// This node's own stream: stamps its members' events, keeps its members
// for the snapshots it answers and its recent events for the replays it
// answers: per room, at most `replayBytes` of encoded events, the oldest
// dropped first; a room none of this node's members is in any more keeps
// none. Threads: as ClusterState.
class LocalNode {
 public:
  LocalNode(std::string name, uint64_t incarnation, size_t replayBytes = 4u << 20)
      : name_(std::move(name)), incarnation_(incarnation), replayBytes_(replayBytes) {}

  // The event for what the core told, stamped with the next sequence (a
  // join also with the clock at `wallMs`); false for events that are not
  // published (none so far but unknown kinds).
  bool Stamp(const RoomCore::MemberEvent& event, ClusterMessage* message, uint64_t wallMs);
  // Keeps a stamped event's encoding for replays.
  void Keep(const ClusterMessage& message, std::string encoded);
  // The kept encodings of the events from..to in sequence order; false
  // (and `events` partial) when one of them is no longer kept.
  bool Replay(uint64_t from, uint64_t to, std::vector<std::string>* events) const;
  ClusterMessage Heartbeat() const;
  ClusterMessage Snapshot() const;
  // The login stamp of this node's member `userId` in `roomId`, if any.
  bool LoginStamp(int32_t roomId, int32_t userId, uint64_t* hlc) const;
  HybridClock& clock() { return clock_; }

  const std::string& name() const { return name_; }
  uint64_t incarnation() const { return incarnation_; }
  size_t keptBytes() const;

 private:
  struct Kept {
    std::deque<std::pair<uint64_t, std::string>> events;  // by sequence
    size_t bytes = 0;
  };
  ClusterMessage Header(ClusterMessage::Kind kind) const;
  bool HasMembersIn(int32_t roomId) const;

  const std::string name_;
  const uint64_t incarnation_;
  const size_t replayBytes_;
  uint64_t sequence_ = 0;  // the last event's
  std::map<std::pair<int32_t, int32_t>, ClusterMember> members_;
  std::map<int32_t, Kept> kept_;
  HybridClock clock_;
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_CLUSTERSTATE_H_
