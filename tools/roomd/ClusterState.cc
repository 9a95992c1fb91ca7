/*
 * Two halves of one protocol: the receiving half rebuilds every other node's members from its
 * numbered event stream, and the sending half numbers this node's own events and keeps them for
 * resending. Received finds the sender's record through Track, then Take applies an event, holds
 * it or asks for a replay; Drain works off the held events, and Apply updates the member table and
 * tells the sink. Snapshot parts are gathered and applied as a difference, while Tick drives
 * retries and timeouts. On the sending side Stamp must come before Keep for each event, since Keep
 * reads the member table that Stamp has just changed.
 */
#include "tools/roomd/ClusterState.h"

#include <algorithm>
#include <limits>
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
  return found != nodes_.end() && found->second.mode == Mode::kSyncing;
}

bool ClusterState::Replaying(const std::string& node) const {
  const auto found = nodes_.find(node);
  return found != nodes_.end() && found->second.mode == Mode::kReplaying;
}

ClusterState::Members ClusterState::MembersOf(const std::string& node) const {
  Members members;
  const auto found = nodes_.find(node);
  if (found == nodes_.end()) return members;
  for (const auto& member : found->second.members) members[member.first] = member.second.name;
  return members;
}

void ClusterState::Received(const ClusterMessage& message, Clock::time_point now) {
  if (message.node == options_.self) return;
  const bool event = IsEvent(message.kind);
  // Requests are turned away before Track, so a node known only by its requests gets no record and
  // causes no sync.
  if (!event && message.kind != ClusterMessage::kHeartbeat &&
      message.kind != ClusterMessage::kSnapshot && message.kind != ClusterMessage::kReplayEnd) {
    return;
  }
  Node* node = Track(message, now);
  if (node == nullptr) return;
  // Whatever passes Track counts as a sign of life, not only heartbeats, so a node busy with
  // events does not time out.
  node->heard = now;
  if (event) return Take(message.node, *node, message, now);
  switch (message.kind) {
    case ClusterMessage::kSnapshot:
      // Outside a sync a part is a late or repeated answer; applying it could set the member table
      // back behind events already applied.
      if (node->mode == Mode::kSyncing) TakeSnapshotPart(message.node, *node, message, now);
      return;
    case ClusterMessage::kReplayEnd:
      // Every replayed event comes before its end: one still missing was
      // no longer kept, or lost on the way.
      if (node->mode != Mode::kSyncing && message.to >= node->nextSequence) {
        Sync(message.node, *node, now);
      }
      return;
    default:
      // A heartbeat naming an event not seen: the stream's tail was lost.
      if (node->mode == Mode::kLive && message.sequence >= node->nextSequence) {
        Replay(message.node, *node, message.sequence, now);
      }
      return;
  }
}

ClusterState::Node* ClusterState::Track(const ClusterMessage& message, Clock::time_point now) {
  auto found = nodes_.find(message.node);
  if (found != nodes_.end()) {
    if (message.incarnation == found->second.incarnation) return &found->second;
    // A late message from before a restart; taking it would throw away the newer incarnation's
    // state.
    if (message.incarnation < found->second.incarnation) return nullptr;
    // Restarted: what it had is gone with its old incarnation.
    Forget(message.node, found->second);
    nodes_.erase(found);
  }
  Node& node = nodes_[message.node];
  node.incarnation = message.incarnation;
  node.heard = now;
  Sync(message.node, node, now);
  return &node;
}

// Held events are kept on purpose: those newer than the snapshot are applied from there once it
// arrives. Parts gathered so far are dropped, so the answer is put together from its first part.
void ClusterState::Sync(const std::string& name, Node& node, Clock::time_point now) {
  node.mode = Mode::kSyncing;
  node.asked = now;
  node.partial = Partial();
  sink_->RequestSnapshot(name);
}

void ClusterState::Replay(const std::string& name, Node& node, uint64_t to, Clock::time_point now) {
  node.mode = Mode::kReplaying;
  node.replayTo = to;
  node.replayRetries = 0;
  AskReplayWindow(name, node, now);
}

void ClusterState::AskReplayWindow(const std::string& name, Node& node, Clock::time_point now) {
  node.asked = now;
  // With nextSequence 10, replayTo 1000 and a maximum of 256, this asks for 10..265. The lower
  // bound of 1 keeps a maximum of 0 from giving a window that ends before it starts.
  node.replayAskedTo = std::min(
      node.replayTo, node.nextSequence + std::max<uint64_t>(options_.maxReplayEvents, 1) - 1);
  sink_->RequestReplay(name, node.nextSequence, node.replayAskedTo);
}

bool ClusterState::Hold(const std::string& name, Node& node, const ClusterMessage& message,
                        Clock::time_point now) {
  if (node.held.size() >= options_.maxHeldEvents) {
    // A snapshot (taken after what is dropped here) covers it.
    node.held.clear();
    // When already syncing no second request goes out. Should the snapshot on its way be older
    // than the dropped events, Drain sees the hole before the first held event and asks for a
    // replay.
    if (node.mode != Mode::kSyncing) Sync(name, node, now);
    node.held.emplace(message.sequence, message);
    return false;
  }
  // emplace leaves an entry that is already there, so a duplicate changes nothing.
  node.held.emplace(message.sequence, message);
  return true;
}

void ClusterState::Take(const std::string& name, Node& node, const ClusterMessage& message,
                        Clock::time_point now) {
  if (message.sequence < node.nextSequence) return;  // seen already
  // Even the event that seems to be next is held here: for a new record nextSequence is just the
  // initial 1, and only the snapshot says where the stream stands.
  if (node.mode == Mode::kSyncing) {
    Hold(name, node, message, now);
    return;
  }
  if (message.sequence > node.nextSequence) {
    // With nextSequence 9, event 12 is held and 9..11 is asked for. If Hold overflowed it has
    // started a sync, which a replay must not override; if a replay is already running, Drain
    // finds this gap after it.
    if (Hold(name, node, message, now) && node.mode == Mode::kLive) {
      Replay(name, node, message.sequence - 1, now);
    }
    return;
  }
  // The number is used up even when Apply ignores the event, such as a payload from an unknown
  // member; otherwise the stream would stall on it.
  ++node.nextSequence;
  // A replay that makes progress is answered: the wait starts again.
  if (node.mode == Mode::kReplaying) {
    node.asked = now;
    node.replayRetries = 0;
  }
  Apply(name, node, message);
  Drain(name, node, now);
}

void ClusterState::Drain(const std::string& name, Node& node, Clock::time_point now) {
  // Entries below nextSequence are taken out too, or they would stay at the front and block the
  // rest. With nextSequence 8 and 6, 7, 8 and 10 held, 6 and 7 are dropped, 8 is applied and the
  // loop stops at 10.
  while (!node.held.empty() && node.held.begin()->first <= node.nextSequence) {
    const ClusterMessage message = std::move(node.held.begin()->second);
    node.held.erase(node.held.begin());
    if (message.sequence < node.nextSequence) continue;
    ++node.nextSequence;
    Apply(name, node, message);
  }
  if (node.mode == Mode::kReplaying) {
    if (node.nextSequence > node.replayTo) {
      node.mode = Mode::kLive;
    } else if (node.nextSequence > node.replayAskedTo) {
      AskReplayWindow(name, node, now);
    }
  }
  // Also reached when the replay has just ended above. The first held event lies beyond
  // nextSequence here, so the range asked for is never empty.
  if (node.mode == Mode::kLive && !node.held.empty()) {
    Replay(name, node, node.held.begin()->first - 1, now);
  }
}

void ClusterState::Apply(const std::string& name, Node& node, const ClusterMessage& message) {
  const auto key = std::make_pair(message.roomId, message.userId);
  switch (message.kind) {
    case ClusterMessage::kJoin:
      // A second login of a known member overwrites its entry and reaches the sink as another
      // Join, with no Leave between.
      node.members[key] = Known{message.name, message.hlc};
      return sink_->Join(name, message.roomId, message.userId, message.name, message.hlc);
    case ClusterMessage::kLeave:
    case ClusterMessage::kGone:
      // The sink hears of a leave only for a member it was told had joined.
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

void ClusterState::TakeSnapshotPart(const std::string& name, Node& node, const ClusterMessage& part,
                                    Clock::time_point now) {
  Partial& partial = node.partial;
  // The first part restarts the gathering whatever was there, so a repeated answer replaces a
  // half-received one.
  if (part.chunk == 0) {
    partial.active = true;
    partial.sequence = part.sequence;
    partial.chunks = part.chunks;
    partial.next = 0;
    partial.members.clear();
  } else if (!partial.active || partial.sequence != part.sequence ||
             partial.chunks != part.chunks || partial.next != part.chunk) {
    // A part lost or out of place: the retry asks for a whole one again.
    partial = Partial();
    return;
  }
  partial.members.insert(partial.members.end(), part.members.begin(), part.members.end());
  // Of three parts, the first two bring `next` to 1 and 2 and return; the third makes it 3 and
  // goes on.
  if (++partial.next < partial.chunks) return;
  ClusterMessage whole = part;
  whole.chunk = 0;
  whole.chunks = 1;
  whole.members.swap(partial.members);
  partial = Partial();
  ApplySnapshot(name, node, whole, now);
}

void ClusterState::ApplySnapshot(const std::string& name, Node& node,
                                 const ClusterMessage& snapshot, Clock::time_point now) {
  std::map<std::pair<int32_t, int32_t>, Known> now_members;
  for (const ClusterMember& member : snapshot.members) {
    now_members[std::make_pair(member.roomId, member.userId)] = Known{member.name, member.hlc};
  }
  // Who left meanwhile leaves; who came (or came back, logged in again)
  // joins.
  std::vector<std::pair<int32_t, int32_t>> leaving;
  // The keys are collected first because erasing from the map inside this loop would invalidate
  // its iterator.
  for (const auto& member : node.members) {
    if (now_members.count(member.first) == 0) leaving.push_back(member.first);
  }
  for (const auto& key : leaving) {
    node.members.erase(key);
    // A snapshot does not say how a member went, so it is reported as an ordinary leave.
    sink_->Leave(name, key.first, key.second, false);
  }
  for (const auto& member : now_members) {
    const auto known = node.members.find(member.first);
    // The stamp is compared as well as the name: someone who left and logged in again under the
    // same name differs only by it.
    if (known != node.members.end() && known->second.name == member.second.name &&
        known->second.hlc == member.second.hlc) {
      continue;
    }
    node.members[member.first] = member.second;
    sink_->Join(name, member.first.first, member.first.second, member.second.name,
                member.second.hlc);
  }
  // Live mode must be set before Drain, which looks for the next gap only in that mode. A snapshot
  // at sequence 48 already contains event 48, so 49 is expected next.
  node.mode = Mode::kLive;
  node.nextSequence = snapshot.sequence + 1;
  Drain(name, node, now);
}

// Mode and nextSequence stay as they were, so the record is not fit for further use; both callers
// erase it straight afterwards.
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
    // `asked` is the time of the last request or of the last replayed event applied. By default an
    // unanswered window is asked again after about 1, 2 and 3 seconds, and at 4 a sync begins;
    // snapshot requests then repeat without a limit until the node times out.
    if (node.mode != Mode::kLive && now - node.asked >= options_.snapshotRetry) {
      // A slow answer is no lost range: the window is asked again before a
      // snapshot gives up the payloads in it.
      if (node.mode == Mode::kReplaying && node.replayRetries < options_.replayAttempts) {
        ++node.replayRetries;
        AskReplayWindow(it->first, node, now);
      } else {
        Sync(it->first, node, now);
      }
    }
    ++it;
  }
}

uint64_t HybridClock::Now(uint64_t wallMs) {
  // Two stamps at wall time 100 give 100<<16 and then (100<<16)+1. If the wall clock steps back,
  // the stamps go on counting up from the last one.
  last_ = std::max(last_ + 1, wallMs << 16);
  return last_;
}

ClusterMessage LocalNode::Header(ClusterMessage::Kind kind) const {
  ClusterMessage message;
  message.kind = kind;
  message.node = name_;
  message.incarnation = incarnation_;
  // Heartbeats and snapshots carry the last event's number without using a new one.
  message.sequence = sequence_;
  return message;
}

bool LocalNode::Stamp(const RoomCore::MemberEvent& event, ClusterMessage* message,
                      uint64_t wallMs) {
  const auto key = std::make_pair(event.roomId, event.userId);
  ClusterMessage::Kind kind;
  uint64_t hlc = 0;
  switch (event.kind) {
    case RoomCore::MemberEvent::kJoined:
      kind = ClusterMessage::kJoin;
      hlc = clock_.Now(wallMs);
      // The name is dereferenced, so a join event must come with one.
      members_[key] = ClusterMember{event.roomId, event.userId, *event.name, hlc};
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
      // Leaving before the increment matters: a number used but never sent would look like a lost
      // event to every receiver.
      return false;
  }
  // Must precede Header, which copies sequence_. As members_ changed in this same call, a snapshot
  // made afterwards matches the number it carries.
  ++sequence_;
  *message = Header(kind);
  message->roomId = event.roomId;
  message->userId = event.userId;
  if (kind == ClusterMessage::kJoin) {
    message->name = *event.name;
    message->hlc = hlc;
  }
  if (kind == ClusterMessage::kPayload) {
    message->msgType = event.msgType;
    message->param = event.param;
    message->bytes.assign(reinterpret_cast<const char*>(event.payload), event.payloadLength);
  }
  return true;
}

bool LocalNode::HasMembersIn(int32_t roomId) const {
  // The smallest user id makes this the first possible key of the room. For room 5 it finds (5, 3)
  // if present, else perhaps (7, 1), whose room differs.
  const auto at = members_.lower_bound(std::make_pair(roomId, std::numeric_limits<int32_t>::min()));
  return at != members_.end() && at->first.first == roomId;
}

// Calls must follow the order of stamping, because Replay searches each room's events as a list
// sorted by sequence.
void LocalNode::Keep(const ClusterMessage& message, std::string encoded) {
  if ((message.kind == ClusterMessage::kLeave || message.kind == ClusterMessage::kGone) &&
      !HasMembersIn(message.roomId)) {
    // The room's last member here left: nothing of it is asked for any
    // more but by a node that missed that, which a snapshot serves.
    kept_.erase(message.roomId);
    return;
  }
  Kept& room = kept_[message.roomId];
  // The size is added before the encoding is moved away on the next line.
  room.bytes += encoded.size();
  room.events.emplace_back(message.sequence, std::move(encoded));
  // One encoding larger than replayBytes_ pushes out everything in the room, itself included.
  while (room.bytes > replayBytes_ && !room.events.empty()) {
    room.bytes -= room.events.front().second.size();
    room.events.pop_front();
  }
}

bool LocalNode::Replay(uint64_t from, uint64_t to, std::vector<std::string>* events) const {
  // Sequences start at 1, and those above sequence_ have not been given out yet.
  if (from == 0 || to < from || to > sequence_) return false;
  // Pointers spare copying the encodings while sorting; they stay valid because nothing here
  // changes kept_.
  std::vector<const std::pair<uint64_t, std::string>*> found;
  for (const auto& room : kept_) {
    const auto& kept = room.second.events;
    auto at = std::lower_bound(
        kept.begin(), kept.end(), from,
        [](const std::pair<uint64_t, std::string>& event, uint64_t s) { return event.first < s; });
    for (; at != kept.end() && at->first <= to; ++at) found.push_back(&*at);
  }
  // Each room's run is in order, but runs of different rooms interleave by number.
  std::sort(found.begin(), found.end(),
            [](const std::pair<uint64_t, std::string>* a,
               const std::pair<uint64_t, std::string>* b) { return a->first < b->first; });
  for (const auto* event : found) events->push_back(event->second);
  // Each number is kept at most once, so the count alone shows completeness: 5..9 needs five
  // events.
  return found.size() == to - from + 1;
}

size_t LocalNode::keptBytes() const {
  size_t bytes = 0;
  for (const auto& room : kept_) bytes += room.second.bytes;
  return bytes;
}

bool LocalNode::LoginStamp(int32_t roomId, int32_t userId, uint64_t* hlc) const {
  const auto found = members_.find(std::make_pair(roomId, userId));
  // On false `hlc` is left untouched.
  if (found == members_.end()) return false;
  *hlc = found->second.hlc;
  return true;
}

ClusterMessage LocalNode::Heartbeat() const { return Header(ClusterMessage::kHeartbeat); }

// All members go into one message, which may be too large for the bus until EncodeSnapshotChunks
// splits it.
ClusterMessage LocalNode::Snapshot() const {
  ClusterMessage message = Header(ClusterMessage::kSnapshot);
  for (const auto& member : members_) message.members.push_back(member.second);
  return message;
}

}  // namespace roomd
