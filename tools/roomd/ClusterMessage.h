// ClusterMessage: what roomd nodes say to each other over the cluster's
// subjects, and its encoding (little-endian, lengths before strings; a
// decoder that checks every length, since any peer on the bus may send).
//
// Subjects: every event of a node's members for a room on that room's
// subject, heartbeats beside them, all under BusSubjects(), which a node
// takes in one subscription so that a heartbeat (naming its sender's last
// event) is never seen before the events it follows; a snapshot request
// on the asked node's own subject, answered on the asker's reply subject.
#ifndef DIDIROVU_TOOLS_ROOMD_CLUSTERMESSAGE_H_
#define DIDIROVU_TOOLS_ROOMD_CLUSTERMESSAGE_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace roomd {

struct ClusterMember {
  int32_t roomId = 0;
  int32_t userId = 0;
  std::string name;
  bool operator==(const ClusterMember& other) const {
    return roomId == other.roomId && userId == other.userId && name == other.name;
  }
};

struct ClusterMessage {
  enum Kind : uint8_t {
    kJoin = 'J',       // a member logged in: roomId, userId, name
    kLeave = 'L',      // a member left: roomId, userId
    kGone = 'G',       // a member's connection was lost or dropped
    kPayload = 'P',    // a member's payload: msgType, param, bytes
    kHeartbeat = 'H',  // the node lives; sequence: its last event's
    kSnapshotRequest = 'Q',
    kSnapshot = 'S',  // every member of the node; sequence: its last event's
  };
  Kind kind = kHeartbeat;
  // The sender, its incarnation (a new one each time it starts) and, for
  // events, the event's place in the sender's stream (1, 2, ...).
  std::string node;
  uint64_t incarnation = 0;
  uint64_t sequence = 0;
  int32_t roomId = 0;
  int32_t userId = 0;
  std::string name;
  uint8_t msgType = 0;
  int32_t param = 0;
  std::string bytes;
  std::vector<ClusterMember> members;  // kSnapshot
};

std::string EncodeClusterMessage(const ClusterMessage& message);
// False when `data` is not a whole, well-formed message.
bool DecodeClusterMessage(const void* data, size_t length, ClusterMessage* message);

// A node name is a subject token: 1 to 64 of [A-Za-z0-9_-].
bool ValidNodeName(const std::string& name);

std::string RoomSubject(int32_t roomId);
std::string HeartbeatSubject();
std::string BusSubjects();
std::string SnapshotSubject(const std::string& node);
std::string ReplySubject(const std::string& node, uint64_t incarnation);

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_CLUSTERMESSAGE_H_
