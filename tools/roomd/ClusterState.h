// ClusterState: what one roomd node knows of the other nodes of its
// cluster, without sockets, clock or threads: each node's members per room,
// the (incarnation, sequence) of its stream, and whether that stream is
// whole. LocalNode is the other side: this node's own stream.
//
// Each node is the only writer of its own members and stamps every event
// with (node, incarnation, sequence). A receiver applies a node's events in
// sequence order; on a gap (an event past the next expected one, or a
// heartbeat naming a later last event) it asks that node for a snapshot of
// its members, holds what arrives meanwhile, and on the snapshot replaces
// what it knew of that node (members no longer there leave, new ones join)
// and then applies the held events that come after it. A node first heard
// of, or heard with a new incarnation (it restarted), is synced the same
// way. A node not heard within the timeout is gone: its members are lost.
// Only each sender's order is kept; events of different nodes interleave
// as they arrive.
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

#include "tools/roomd/ClusterMessage.h"
#include "tools/roomd/RoomCore.h"

namespace roomd {

class ClusterState {
 public:
  // Where the changes go, in the order they are to be applied.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void Join(const std::string& node, int32_t roomId, int32_t userId,
                      const std::string& name) = 0;
    // `gone`: lost with its node or its connection (MSG_MEMBER_GONE);
    // otherwise it left.
    virtual void Leave(const std::string& node, int32_t roomId, int32_t userId, bool gone) = 0;
    virtual void Payload(const std::string& node, int32_t roomId, int32_t userId, uint8_t msgType,
                         int32_t param, const std::string& bytes) = 0;
    // Ask `node` for a snapshot of its members.
    virtual void RequestSnapshot(const std::string& node) = 0;
  };

  struct Options {
    std::string self;  // this node's name: its own messages are ignored
    Clock::duration nodeTimeout = std::chrono::seconds(3);
    // A snapshot not answered within this is asked for again.
    Clock::duration snapshotRetry = std::chrono::seconds(1);
    // Events held per node while its snapshot is awaited; past it they
    // are dropped and the snapshot (which follows them) covers them.
    size_t maxHeldEvents = 65536;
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
  Members MembersOf(const std::string& node) const;

 private:
  struct Node {
    uint64_t incarnation = 0;
    uint64_t nextSequence = 1;
    Clock::time_point heard;
    bool syncing = false;
    Clock::time_point asked;
    std::deque<ClusterMessage> held;
    Members members;
  };

  bool IsEvent(ClusterMessage::Kind kind) const;
  // The node's record for `message`'s incarnation: a new one (synced from
  // now on) when unknown or restarted; null for an older incarnation.
  Node* Track(const ClusterMessage& message, Clock::time_point now);
  void Sync(const std::string& name, Node& node, Clock::time_point now);
  void Hold(Node& node, const ClusterMessage& message);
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

// This node's own stream: stamps its members' events and keeps its members
// for the snapshots it answers. Threads: as ClusterState.
class LocalNode {
 public:
  LocalNode(std::string name, uint64_t incarnation)
      : name_(std::move(name)), incarnation_(incarnation) {}

  // The event for what the core told, stamped with the next sequence;
  // false for events that are not published (none so far but unknown kinds).
  bool Stamp(const RoomCore::MemberEvent& event, ClusterMessage* message);
  ClusterMessage Heartbeat() const;
  ClusterMessage Snapshot() const;

  const std::string& name() const { return name_; }
  uint64_t incarnation() const { return incarnation_; }

 private:
  ClusterMessage Header(ClusterMessage::Kind kind) const;

  const std::string name_;
  const uint64_t incarnation_;
  uint64_t sequence_ = 0;  // the last event's
  ClusterState::Members members_;
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_CLUSTERSTATE_H_
