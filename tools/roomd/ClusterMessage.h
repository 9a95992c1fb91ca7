// ClusterMessage: what roomd nodes say to each other over the cluster's
// subjects, and its encoding (little-endian, lengths before strings; a
// decoder that checks every length, since any peer on the bus may send).
//
// Subjects: every event of a node's members for a room on that room's
// subject, heartbeats beside them, all under BusSubjects(), which a node
// takes in one subscription so that a heartbeat (naming its sender's last
// event) is never seen before the events it follows; a snapshot request
// or a replay request on the asked node's own subject, answered on the
// asker's reply subject.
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
  uint64_t hlc = 0;  // its login's stamp (HybridClock)
  bool operator==(const ClusterMember& other) const {
    return roomId == other.roomId && userId == other.userId && name == other.name &&
           hlc == other.hlc;
  }
};

struct ClusterMessage {
  enum Kind : uint8_t {
    kJoin = 'J',       // a member logged in: roomId, userId, name, hlc
    kLeave = 'L',      // a member left: roomId, userId
    kGone = 'G',       // a member's connection was lost or dropped
    kPayload = 'P',    // a member's payload: msgType, param, bytes
    kHeartbeat = 'H',  // the node lives; sequence: its last event's
    kSnapshotRequest = 'Q',
    // Every member of the node, in `chunks` parts (chunk 0, 1, ...) each
    // within the bus's largest message; sequence: its last event's.
    kSnapshot = 'S',
    // Resend the events from..to (inclusive) to the reply subject.
    kReplayRequest = 'R',
    // After a replay's events: `complete` when every one of from..to was
    // sent; otherwise some are no longer kept and a snapshot is needed.
    kReplayEnd = 'E',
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
  uint64_t hlc = 0;                    // kJoin
  std::vector<ClusterMember> members;  // kSnapshot
  uint32_t chunk = 0;                  // kSnapshot
  uint32_t chunks = 1;                 // kSnapshot
  uint64_t from = 0;                   // kReplayRequest, kReplayEnd
  uint64_t to = 0;                     // kReplayRequest, kReplayEnd
  bool complete = false;               // kReplayEnd
};

std::string EncodeClusterMessage(const ClusterMessage& message);
// A snapshot as parts each of at most `maxBytes` encoded (a member too
// large for one goes alone), at least one part.
std::vector<std::string> EncodeSnapshotChunks(const ClusterMessage& snapshot, size_t maxBytes);
// False when `data` is not a whole, well-formed message.
bool DecodeClusterMessage(const void* data, size_t length, ClusterMessage* message);

// A node name is a subject token: 1 to 64 of [A-Za-z0-9_-].
bool ValidNodeName(const std::string& name);

std::string RoomSubject(int32_t roomId);
std::string HeartbeatSubject();
std::string BusSubjects();
// Where a node takes snapshot and replay requests.
std::string RequestSubject(const std::string& node);
std::string ReplySubject(const std::string& node, uint64_t incarnation);

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_CLUSTERMESSAGE_H_
