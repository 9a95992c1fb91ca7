#include "tools/roomd/RemoteMembers.h"

#include <stdio.h>

#include <limits>
#include <random>
#include <utility>

#include "tools/roomd/RoomDocuments.h"
#include "wire/LinkFrames.h"
#include "wire/Protocol.h"

namespace roomd {
namespace {

// 128 bits from the system's random source, as hex.
std::string MakeSecret() {
  std::random_device random;
  std::string secret;
  for (int i = 0; i < 4; ++i) {
    char word[9];
    snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
    secret += word;
  }
  return secret;
}

const size_t kOutboxBound = 4u << 20;

}  // namespace

RemoteMembers::RemoteMembers(std::function<void(const std::string& node)> requestSnapshot)
    : requestSnapshot_(std::move(requestSnapshot)), secret_(MakeSecret()) {}

void RemoteMembers::SetLocal(std::string name, LocalStamp stamp) {
  localName_ = std::move(name);
  localStamp_ = std::move(stamp);
}

void RemoteMembers::SetReplayRequest(
    std::function<void(const std::string& node, uint64_t from, uint64_t to)> request) {
  requestReplay_ = std::move(request);
}

void RemoteMembers::SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

RoomCore::TokenCheck RemoteMembers::WrapTokenCheck(RoomCore::TokenCheck inner) {
  if (!inner) return inner;
  checked_ = true;
  const std::string secret = secret_;
  return [secret, inner](const std::string& token, int32_t roomId, int32_t userId,
                         std::string* error) {
    if (token == secret) return true;
    return inner(token, roomId, userId, error);
  };
}

void RemoteMembers::Use(RoomCore* core, Clock::time_point now) {
  core_ = core;
  now_ = now;
  retired_.clear();
}

void RemoteMembers::Feed(uint64_t id, uint8_t msgType, int32_t roomId, int32_t userId,
                         int32_t param, const std::string& payload) {
  std::string frame(link_frames::kLengthPrefixBytes + wire::kHeaderSize + payload.size(), '\0');
  auto* at = reinterpret_cast<uint8_t*>(&frame[0]);
  wire::PutLe32(at, static_cast<uint32_t>(wire::kHeaderSize + payload.size()));
  wire::PutHeader(at + link_frames::kLengthPrefixBytes, msgType, roomId, userId, param);
  frame.replace(link_frames::kLengthPrefixBytes + wire::kHeaderSize, payload.size(), payload);
  core_->Received(id, reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), now_);
}

void RemoteMembers::Join(const std::string& node, int32_t roomId, int32_t userId,
                         const std::string& name, uint64_t hlc) {
  const Key key(node, roomId, userId);
  // Another node's login of the same user (this one's or a third's):
  // the later stays.
  std::string holder;
  uint64_t holderHlc = 0;
  const auto present = byUser_.find(std::make_pair(roomId, userId));
  if (present != byUser_.end() && std::get<0>(members_.at(present->second).key) != node) {
    holder = std::get<0>(members_.at(present->second).key);
    holderHlc = members_.at(present->second).hlc;
  } else if (localStamp_ && localStamp_(roomId, userId, &holderHlc)) {
    holder = localName_;
  }
  const auto user = std::make_pair(roomId, userId);
  if (!holder.empty()) {
    const bool later = HybridClock::Later(hlc, node, holderHlc, holder);
    if (log_) {
      const std::string& winner = later ? node : holder;
      log_("room " + std::to_string(roomId) + " user " + std::to_string(userId) +
           ": the login at " + winner + " (hlc " + std::to_string(later ? hlc : holderHlc) +
           ") wins over the one at " + (later ? holder : node) + " (hlc " +
           std::to_string(later ? holderHlc : hlc) + ")");
    }
    if (!later) {
      // Kept aside: should the later one leave while this one's node
      // still has it (that node missed the later login), it is the member.
      waiting_[user][node] = Waiting{name, hlc};
      return;
    }
    if (present != byUser_.end() && holder != localName_) {
      const Member& replaced = members_.at(present->second);
      waiting_[user][holder] = Waiting{replaced.name, replaced.hlc};
    }
  }
  const auto aside = waiting_.find(user);
  if (aside != waiting_.end()) {
    aside->second.erase(node);
    if (aside->second.empty()) waiting_.erase(aside);
  }
  // The same member again (a snapshot with a new name): its old
  // connection goes first.
  const auto known = byMember_.find(key);
  if (known != byMember_.end()) core_->Lost(known->second, "replaced at node " + node, now_);
  const uint64_t id = nextId_++;
  // Drained at each WriteReady, it never holds more than one frame; the
  // bound only makes a missed drain show as a drop.
  auto outbox = std::make_unique<Outbox>(kOutboxBound);
  std::string refusal;
  // Each remote member counts as an address of its own, so that the
  // per-address cap counts this node's clients only.
  const std::string address =
      "node " + node + " room " + std::to_string(roomId) + " user " + std::to_string(userId);
  if (!core_->Open(id, address, "node " + node, outbox.get(), now_, &refusal)) return;
  core_->SetRelayed(id);
  members_.emplace(id, Member{key, name, hlc, std::move(outbox)});
  byMember_[key] = id;
  byUser_[user] = id;
  if (checked_) {
    const std::string token = link_frames::Encode(link_frames::kTokenMagic, secret_);
    core_->Received(id, reinterpret_cast<const uint8_t*>(token.data()), token.size(), now_);
  }
  Feed(id, wire::MSG_JOIN, roomId, userId, 0, BuildJoinNotice(name));
}

void RemoteMembers::Leave(const std::string& node, int32_t roomId, int32_t userId, bool gone) {
  const auto user = std::make_pair(roomId, userId);
  const auto aside = waiting_.find(user);
  if (aside != waiting_.end()) {
    aside->second.erase(node);
    if (aside->second.empty()) waiting_.erase(aside);
  }
  const auto known = byMember_.find(Key(node, roomId, userId));
  if (known == byMember_.end()) return;
  const uint64_t id = known->second;
  if (gone) {
    core_->Lost(id, "gone with node " + node, now_);
  } else {
    Feed(id, wire::MSG_LEAVE, roomId, userId, 0, std::string());
    core_->Lost(id, "left at node " + node, now_);
  }
  // The user's place is free: the latest login kept aside takes it.
  if (byUser_.count(user) != 0) return;
  const auto next = waiting_.find(user);
  if (next == waiting_.end()) return;
  auto latest = next->second.begin();
  for (auto it = next->second.begin(); it != next->second.end(); ++it) {
    if (HybridClock::Later(it->second.hlc, it->first, latest->second.hlc, latest->first)) {
      latest = it;
    }
  }
  const std::string from = latest->first;
  const Waiting waiting = latest->second;
  Join(from, roomId, userId, waiting.name, waiting.hlc);
}

void RemoteMembers::Payload(const std::string& node, int32_t roomId, int32_t userId,
                            uint8_t msgType, int32_t param, const std::string& bytes) {
  if (msgType != wire::MSG_CTRL_PAYLOAD && msgType != wire::MSG_DATA_PAYLOAD) return;
  const auto known = byMember_.find(Key(node, roomId, userId));
  if (known != byMember_.end()) Feed(known->second, msgType, roomId, userId, param, bytes);
}

void RemoteMembers::RequestSnapshot(const std::string& node) { requestSnapshot_(node); }

void RemoteMembers::RequestReplay(const std::string& node, uint64_t from, uint64_t to) {
  if (requestReplay_) {
    requestReplay_(node, from, to);
  } else {
    requestSnapshot_(node);
  }
}

// What the core queues for a remote member goes nowhere: its own node
// serves it.
void RemoteMembers::WriteReady(uint64_t id) {
  const auto found = members_.find(id);
  if (found == members_.end()) return;
  // Each batch goes back to its senders' flows at once, as a written one
  // would: a remote member never holds a sender back.
  std::vector<Outbox::Queued> batch;
  const Clock::time_point now = Clock::now();
  size_t cost = found->second.outbox->Take(0, &batch, std::numeric_limits<size_t>::max(), now);
  while (cost != 0) {
    Outbox::Release(&batch);
    cost = found->second.outbox->Take(cost, &batch, std::numeric_limits<size_t>::max(), now);
  }
  Outbox::Release(&batch);
}

void RemoteMembers::Closed(uint64_t id) { Forget(id); }

std::string RemoteMembers::NodeOf(uint64_t id) const {
  const auto found = members_.find(id);
  return found == members_.end() ? std::string() : std::get<0>(found->second.key);
}

void RemoteMembers::Forget(uint64_t id) {
  const auto found = members_.find(id);
  if (found == members_.end()) return;
  const auto known = byMember_.find(found->second.key);
  if (known != byMember_.end() && known->second == id) byMember_.erase(known);
  const auto user =
      byUser_.find(std::make_pair(std::get<1>(found->second.key), std::get<2>(found->second.key)));
  if (user != byUser_.end() && user->second == id) byUser_.erase(user);
  retired_.push_back(std::move(found->second.outbox));
  members_.erase(found);
}

}  // namespace roomd
