#include "tools/roomd/ClusterState.h"

#include <vector>

namespace roomd {

ClusterState::ClusterState(Options options, Sink* sink)
    : options_(std::move(options)), sink_(sink) {}

bool ClusterState::IsEvent(ClusterMessage::Kind kind) const {
  return kind == ClusterMessage::kJoin || kind == ClusterMessage::kLeave ||
         kind == ClusterMessage::kGone || kind == ClusterMessage::kPayload;
}

bool ClusterState::Syncing(const std::string& node) const {
  const auto found = nodes_.find(node);
  return found != nodes_.end() && found->second.syncing;
}

ClusterState::Members ClusterState::MembersOf(const std::string& node) const {
  const auto found = nodes_.find(node);
  return found == nodes_.end() ? Members() : found->second.members;
}

void ClusterState::Received(const ClusterMessage& message, Clock::time_point now) {
  if (message.node == options_.self) return;
  const bool event = IsEvent(message.kind);
  if (!event && message.kind != ClusterMessage::kHeartbeat &&
      message.kind != ClusterMessage::kSnapshot) {
    return;
  }
  Node* node = Track(message, now);
  if (node == nullptr) return;
  node->heard = now;
  if (event) return Take(message.node, *node, message, now);
  if (message.kind == ClusterMessage::kSnapshot) {
    if (node->syncing) ApplySnapshot(message.node, *node, message, now);
    return;
  }
  // A heartbeat naming an event not seen: the stream's tail was lost.
  if (!node->syncing && message.sequence >= node->nextSequence) Sync(message.node, *node, now);
}

ClusterState::Node* ClusterState::Track(const ClusterMessage& message, Clock::time_point now) {
  auto found = nodes_.find(message.node);
  if (found != nodes_.end()) {
    if (message.incarnation == found->second.incarnation) return &found->second;
    if (message.incarnation < found->second.incarnation) return nullptr;
    // Restarted: what it had is gone with its old incarnation.
    Forget(message.node, found->second);
  }
  Node& node = nodes_[message.node];
  node.incarnation = message.incarnation;
  node.heard = now;
  Sync(message.node, node, now);
  return &node;
}

void ClusterState::Sync(const std::string& name, Node& node, Clock::time_point now) {
  node.syncing = true;
  node.asked = now;
  sink_->RequestSnapshot(name);
}

void ClusterState::Hold(Node& node, const ClusterMessage& message) {
  if (node.held.size() >= options_.maxHeldEvents) {
    // The snapshot asked for covers what is dropped here.
    node.held.clear();
  }
  node.held.push_back(message);
}

void ClusterState::Take(const std::string& name, Node& node, const ClusterMessage& message,
                        Clock::time_point now) {
  if (node.syncing) return Hold(node, message);
  if (message.sequence < node.nextSequence) return;  // seen already
  if (message.sequence > node.nextSequence) {
    Sync(name, node, now);
    return Hold(node, message);
  }
  ++node.nextSequence;
  Apply(name, node, message);
}

void ClusterState::Apply(const std::string& name, Node& node, const ClusterMessage& message) {
  const auto key = std::make_pair(message.roomId, message.userId);
  switch (message.kind) {
    case ClusterMessage::kJoin:
      node.members[key] = message.name;
      return sink_->Join(name, message.roomId, message.userId, message.name);
    case ClusterMessage::kLeave:
    case ClusterMessage::kGone:
      if (node.members.erase(key) == 0) return;
      return sink_->Leave(name, message.roomId, message.userId,
                          message.kind == ClusterMessage::kGone);
    case ClusterMessage::kPayload:
      if (node.members.count(key) == 0) return;
      return sink_->Payload(name, message.roomId, message.userId, message.msgType, message.param,
                            message.bytes);
    default:
      return;
  }
}

void ClusterState::ApplySnapshot(const std::string& name, Node& node,
                                 const ClusterMessage& snapshot, Clock::time_point now) {
  Members now_members;
  for (const ClusterMember& member : snapshot.members) {
    now_members[std::make_pair(member.roomId, member.userId)] = member.name;
  }
  // Who left meanwhile leaves; who came (or came back under another name)
  // joins.
  std::vector<std::pair<int32_t, int32_t>> leaving;
  for (const auto& member : node.members) {
    if (now_members.count(member.first) == 0) leaving.push_back(member.first);
  }
  for (const auto& key : leaving) {
    node.members.erase(key);
    sink_->Leave(name, key.first, key.second, false);
  }
  for (const auto& member : now_members) {
    const auto known = node.members.find(member.first);
    if (known != node.members.end() && known->second == member.second) continue;
    node.members[member.first] = member.second;
    sink_->Join(name, member.first.first, member.first.second, member.second);
  }
  node.syncing = false;
  node.nextSequence = snapshot.sequence + 1;
  std::deque<ClusterMessage> held;
  held.swap(node.held);
  for (const ClusterMessage& message : held) Take(name, node, message, now);
}

void ClusterState::Forget(const std::string& name, Node& node) {
  for (const auto& member : node.members) {
    sink_->Leave(name, member.first.first, member.first.second, true);
  }
  node.members.clear();
  node.held.clear();
}

void ClusterState::Tick(Clock::time_point now) {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    Node& node = it->second;
    if (now - node.heard > options_.nodeTimeout) {
      const std::string name = it->first;
      Forget(name, node);
      it = nodes_.erase(it);
      continue;
    }
    if (node.syncing && now - node.asked >= options_.snapshotRetry) Sync(it->first, node, now);
    ++it;
  }
}

ClusterMessage LocalNode::Header(ClusterMessage::Kind kind) const {
  ClusterMessage message;
  message.kind = kind;
  message.node = name_;
  message.incarnation = incarnation_;
  message.sequence = sequence_;
  return message;
}

bool LocalNode::Stamp(const RoomCore::MemberEvent& event, ClusterMessage* message) {
  const auto key = std::make_pair(event.roomId, event.userId);
  ClusterMessage::Kind kind;
  switch (event.kind) {
    case RoomCore::MemberEvent::kJoined:
      kind = ClusterMessage::kJoin;
      members_[key] = *event.name;
      break;
    case RoomCore::MemberEvent::kLeft:
      kind = ClusterMessage::kLeave;
      members_.erase(key);
      break;
    case RoomCore::MemberEvent::kGone:
      kind = ClusterMessage::kGone;
      members_.erase(key);
      break;
    case RoomCore::MemberEvent::kPayload:
      kind = ClusterMessage::kPayload;
      break;
    default:
      return false;
  }
  ++sequence_;
  *message = Header(kind);
  message->roomId = event.roomId;
  message->userId = event.userId;
  if (kind == ClusterMessage::kJoin) message->name = *event.name;
  if (kind == ClusterMessage::kPayload) {
    message->msgType = event.msgType;
    message->param = event.param;
    message->bytes.assign(reinterpret_cast<const char*>(event.payload), event.payloadLength);
  }
  return true;
}

ClusterMessage LocalNode::Heartbeat() const { return Header(ClusterMessage::kHeartbeat); }

ClusterMessage LocalNode::Snapshot() const {
  ClusterMessage message = Header(ClusterMessage::kSnapshot);
  for (const auto& member : members_) {
    message.members.push_back(
        ClusterMember{member.first.first, member.first.second, member.second});
  }
  return message;
}

}  // namespace roomd
