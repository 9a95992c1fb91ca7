/*
 * Turns cluster messages into bytes and back, splits snapshots into parts, and names the NATS
 * subjects. Each message begins with its kind, node name, incarnation and sequence, followed by a
 * body that depends on the kind. Nothing in the bytes describes the fields, so
 * EncodeClusterMessage and DecodeClusterMessage must list the same ones in the same order.
 * Decoding goes through Reader, which checks lengths, and refuses anything malformed as a whole.
 */
#include "tools/roomd/ClusterMessage.h"

#include <stddef.h>
#include <string.h>

#include <utility>

namespace roomd {
namespace {

const char kPrefix[] = "didirovu.";
// Past this many members a snapshot is refused as malformed.
const uint32_t kMaxSnapshotMembers = 1u << 20;

// Least significant byte first, whatever the machine's own order: 258 becomes 02 01 00 00.
void PutU32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}
void PutU64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}
// The length goes first, in bytes, so the text may hold any bytes, zeros included.
void PutText(std::string* out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

// Reads fields in turn from bytes it does not own, which must outlive it. A read that would pass
// the end returns false; the caller then gives up, since Text may already have consumed its
// length.
class Reader {
 public:
  Reader(const void* data, size_t length) : at_(static_cast<const uint8_t*>(data)), left_(length) {}
  bool U8(uint8_t* value) {
    if (left_ < 1) return false;
    *value = *at_++;
    --left_;
    return true;
  }
  bool U32(uint32_t* value) {
    if (left_ < 4) return false;
    *value = 0;
    // Widened before the shift: a byte of 128 or more shifted by 24 would overflow a signed int.
    for (int i = 0; i < 4; ++i) *value |= static_cast<uint32_t>(at_[i]) << (8 * i);
    at_ += 4;
    left_ -= 4;
    return true;
  }
  bool I32(int32_t* value) {
    uint32_t raw = 0;
    if (!U32(&raw)) return false;
    *value = static_cast<int32_t>(raw);
    return true;
  }
  bool U64(uint64_t* value) {
    if (left_ < 8) return false;
    *value = 0;
    for (int i = 0; i < 8; ++i) *value |= static_cast<uint64_t>(at_[i]) << (8 * i);
    at_ += 8;
    left_ -= 8;
    return true;
  }
  bool Text(std::string* text) {
    uint32_t length = 0;
    // Compared with what is left after the length itself, and before anything is allocated: a
    // length of 5 with 2 bytes behind it fails here.
    if (!U32(&length) || length > left_) return false;
    text->assign(reinterpret_cast<const char*>(at_), length);
    at_ += length;
    left_ -= length;
    return true;
  }
  size_t left() const { return left_; }

 private:
  const uint8_t* at_;
  size_t left_;
};

// The field order is repeated in the decoder's snapshot loop and the sizes in MemberBytes; change
// all three together.
void PutMember(std::string* out, const ClusterMember& member) {
  PutU32(out, static_cast<uint32_t>(member.roomId));
  PutU32(out, static_cast<uint32_t>(member.userId));
  PutText(out, member.name);
  PutU64(out, member.hlc);
}

// A snapshot part's bytes before its members, and each member's.
const size_t kSnapshotFixedBytes = 1 + 4 + 8 + 8 + 4 + 4 + 4;
// Must equal what PutMember writes: a name of 3 bytes makes 4 + 4 + 4 + 3 + 8 = 23.
size_t MemberBytes(const ClusterMember& member) { return 4 + 4 + 4 + member.name.size() + 8; }

}  // namespace

std::string EncodeClusterMessage(const ClusterMessage& message) {
  std::string out;
  out.push_back(static_cast<char>(message.kind));
  PutText(&out, message.node);
  PutU64(&out, message.incarnation);
  PutU64(&out, message.sequence);
  switch (message.kind) {
    case ClusterMessage::kJoin:
      // Ids are signed and travel as their 32-bit pattern, so negative ones come back unchanged
      // through I32.
      PutU32(&out, static_cast<uint32_t>(message.roomId));
      PutU32(&out, static_cast<uint32_t>(message.userId));
      PutText(&out, message.name);
      PutU64(&out, message.hlc);
      break;
    case ClusterMessage::kLeave:
    case ClusterMessage::kGone:
      PutU32(&out, static_cast<uint32_t>(message.roomId));
      PutU32(&out, static_cast<uint32_t>(message.userId));
      break;
    case ClusterMessage::kPayload:
      PutU32(&out, static_cast<uint32_t>(message.roomId));
      PutU32(&out, static_cast<uint32_t>(message.userId));
      out.push_back(static_cast<char>(message.msgType));
      PutU32(&out, static_cast<uint32_t>(message.param));
      PutText(&out, message.bytes);
      break;
    case ClusterMessage::kSnapshot:
      PutU32(&out, message.chunk);
      PutU32(&out, message.chunks);
      PutU32(&out, static_cast<uint32_t>(message.members.size()));
      for (const ClusterMember& member : message.members) PutMember(&out, member);
      break;
    case ClusterMessage::kReplayRequest:
      PutU64(&out, message.from);
      PutU64(&out, message.to);
      break;
    case ClusterMessage::kReplayEnd:
      PutU64(&out, message.from);
      PutU64(&out, message.to);
      out.push_back(message.complete ? 1 : 0);
      break;
    case ClusterMessage::kHeartbeat:
    case ClusterMessage::kSnapshotRequest:
      break;
  }
  return out;
}

// Works on a local message and moves it out only at the end, so on false `*message` is left as it
// was.
bool DecodeClusterMessage(const void* data, size_t length, ClusterMessage* message) {
  Reader in(data, length);
  uint8_t kind = 0;
  ClusterMessage out;
  // The || chain reads strictly left to right and stops at the first failure. The name is checked
  // because it becomes part of request subjects.
  if (!in.U8(&kind) || !in.Text(&out.node) || !in.U64(&out.incarnation) || !in.U64(&out.sequence) ||
      !ValidNodeName(out.node)) {
    return false;
  }
  // The value may still be no known kind; the switch's default refuses it.
  out.kind = static_cast<ClusterMessage::Kind>(kind);
  switch (kind) {
    case ClusterMessage::kJoin:
      if (!in.I32(&out.roomId) || !in.I32(&out.userId) || !in.Text(&out.name) ||
          !in.U64(&out.hlc)) {
        return false;
      }
      break;
    case ClusterMessage::kLeave:
    case ClusterMessage::kGone:
      if (!in.I32(&out.roomId) || !in.I32(&out.userId)) return false;
      break;
    case ClusterMessage::kPayload:
      if (!in.I32(&out.roomId) || !in.I32(&out.userId) || !in.U8(&out.msgType) ||
          !in.I32(&out.param) || !in.Text(&out.bytes)) {
        return false;
      }
      break;
    case ClusterMessage::kSnapshot: {
      uint32_t count = 0;
      // Parts count from 0, so part 2 of 2 is refused, as is a snapshot of no parts.
      if (!in.U32(&out.chunk) || !in.U32(&out.chunks) || out.chunks == 0 ||
          out.chunk >= out.chunks || !in.U32(&count) || count > kMaxSnapshotMembers) {
        return false;
      }
      // The count is only the sender's claim, so no memory is reserved for it; the first member
      // that is cut short ends the loop.
      for (uint32_t i = 0; i < count; ++i) {
        ClusterMember member;
        if (!in.I32(&member.roomId) || !in.I32(&member.userId) || !in.Text(&member.name) ||
            !in.U64(&member.hlc)) {
          return false;
        }
        out.members.push_back(std::move(member));
      }
      break;
    }
    case ClusterMessage::kReplayRequest:
      if (!in.U64(&out.from) || !in.U64(&out.to)) return false;
      break;
    case ClusterMessage::kReplayEnd: {
      uint8_t complete = 0;
      if (!in.U64(&out.from) || !in.U64(&out.to) || !in.U8(&complete) || complete > 1) {
        return false;
      }
      out.complete = complete == 1;
      break;
    }
    case ClusterMessage::kHeartbeat:
    case ClusterMessage::kSnapshotRequest:
      break;
    default:
      return false;
  }
  // Bytes left over mean that the sender's layout differs from this one, so the message is
  // refused.
  if (in.left() != 0) return false;
  *message = std::move(out);
  return true;
}

// With node "n1" the fixed part is 33 + 2 = 35 bytes. Three members of 23 bytes under a maxBytes
// of 90 give 81 for two and 104 for three, hence the parts [0, 2) and [2, 3).
std::vector<std::string> EncodeSnapshotChunks(const ClusterMessage& snapshot, size_t maxBytes) {
  const size_t header = kSnapshotFixedBytes + snapshot.node.size();
  // Split first, then stamp each part with its place and the count.
  std::vector<std::pair<size_t, size_t>> parts;  // [first, last) members
  size_t first = 0;
  size_t bytes = header;
  for (size_t i = 0; i < snapshot.members.size(); ++i) {
    const size_t more = MemberBytes(snapshot.members[i]);
    // Without `i > first`, a member too large for any part would close an empty one. As it is,
    // that member gets a part to itself, larger than maxBytes.
    if (i > first && bytes + more > maxBytes) {
      parts.emplace_back(first, i);
      first = i;
      bytes = header;
    }
    bytes += more;
  }
  // Closes the last part. A snapshot without members still yields one part, empty, so the asker
  // gets an answer.
  parts.emplace_back(first, snapshot.members.size());
  std::vector<std::string> out;
  // The copy gives each part the same node, incarnation and sequence; only its place and members
  // change.
  ClusterMessage part = snapshot;
  part.chunks = static_cast<uint32_t>(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    part.chunk = static_cast<uint32_t>(i);
    part.members.assign(snapshot.members.begin() + static_cast<std::ptrdiff_t>(parts[i].first),
                        snapshot.members.begin() + static_cast<std::ptrdiff_t>(parts[i].second));
    out.push_back(EncodeClusterMessage(part));
  }
  return out;
}

// Allows 1 to 64 characters. Dots, spaces and the wildcards * and > are excluded, so a name is
// always a single token of a NATS subject.
bool ValidNodeName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string RoomSubject(int32_t roomId) {
  return std::string(kPrefix) + "bus.room." + std::to_string(roomId);
}
std::string HeartbeatSubject() { return std::string(kPrefix) + "bus.heartbeat"; }
// The > matches all that follows, so one subscription hears each room and the heartbeats. Requests
// and replies lie outside "bus." and reach only the node they name.
std::string BusSubjects() { return std::string(kPrefix) + "bus.>"; }
std::string RequestSubject(const std::string& node) { return std::string(kPrefix) + "ask." + node; }
std::string ReplySubject(const std::string& node, uint64_t incarnation) {
  return std::string(kPrefix) + "reply." + node + "." + std::to_string(incarnation);
}

}  // namespace roomd
