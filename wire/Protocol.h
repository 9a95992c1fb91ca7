// The room protocol on the wire: the 16-byte packet header and the message
// types. Every multi-byte field is little-endian (wire/Endian.h).
//
// A packet is a header followed by its payload, nothing between or after.
// It carries no length of its own: the length travels beside it (the
// transport's Send and OnReceive). The payload starts at offset
// `headerSize` (byte 0), never at the constant 16.
//
// This header is shared by the room client and the reference room server.
#ifndef DIDIROVU_WIRE_PROTOCOL_H_
#define DIDIROVU_WIRE_PROTOCOL_H_

#include <stddef.h>
#include <stdint.h>

#include "wire/Endian.h"

namespace wire {

// Header layout: offsets and the size every sender writes.
const uint32_t kHeaderSize = 16;
const size_t kOffsetHeaderSize = 0;  // unsigned 8-bit
const size_t kOffsetMsgType = 1;     // unsigned 8-bit
const size_t kOffsetReserved = 2;    // two bytes, sent as 0, never read
const size_t kOffsetRoomId = 4;      // 32-bit
const size_t kOffsetUserId = 8;      // signed 32-bit
const size_t kOffsetParam = 12;      // 32-bit

// Message types (byte 1).
enum MessageType : uint8_t {
  MSG_JOIN = 1,           // out: login request; in: a member joined
  MSG_JOIN_REPLY = 2,     // in: login reply with the member list
  MSG_LEAVE = 3,          // out: logout request; in: a member left
  MSG_LEAVE_ACK = 4,      // in: the room acknowledged the logout
  MSG_DATA_PAYLOAD = 10,  // both ways: application bytes, data lane
  MSG_CTRL_PAYLOAD = 11,  // both ways: application bytes, control lane
  MSG_MEMBER_GONE = 12,   // in: a member's link was lost; handled as MSG_LEAVE
};

// Names of the documents' elements and attributes.
const char kElemRoot[] = "root";
const char kElemServer[] = "server";
const char kElemUser[] = "user";
const char kAttrName[] = "name";
const char kAttrUserId[] = "userid";

// Writes a whole header (reserved bytes 0).
inline void PutHeader(uint8_t* at, uint8_t msgType, int32_t roomId, int32_t userId, int32_t param) {
  at[kOffsetHeaderSize] = static_cast<uint8_t>(kHeaderSize);
  at[kOffsetMsgType] = msgType;
  at[kOffsetReserved] = 0;
  at[kOffsetReserved + 1] = 0;
  PutLe32(at + kOffsetRoomId, static_cast<uint32_t>(roomId));
  PutLe32(at + kOffsetUserId, static_cast<uint32_t>(userId));
  PutLe32(at + kOffsetParam, static_cast<uint32_t>(param));
}

// A received packet is well formed when it holds a whole header and its
// payload offset lies within it.
inline bool IsWellFormed(const uint8_t* packet, uint32_t length) {
  return packet != nullptr && length >= kHeaderSize && packet[kOffsetHeaderSize] <= length;
}

// A received header's fields.
struct Header {
  uint8_t headerSize;  // where the payload starts
  uint8_t msgType;
  int32_t roomId;
  int32_t userId;
  int32_t param;
};

// Reads the header of a packet of `length` bytes: false, reading nothing,
// when the packet is not well formed.
inline bool ReadHeader(const uint8_t* packet, uint32_t length, Header* header) {
  if (!IsWellFormed(packet, length)) return false;
  header->headerSize = packet[kOffsetHeaderSize];
  header->msgType = packet[kOffsetMsgType];
  header->roomId = GetLe32Signed(packet + kOffsetRoomId);
  header->userId = GetLe32Signed(packet + kOffsetUserId);
  header->param = GetLe32Signed(packet + kOffsetParam);
  return true;
}

}  // namespace wire

#endif  // DIDIROVU_WIRE_PROTOCOL_H_
