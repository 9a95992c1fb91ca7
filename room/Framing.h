// The one framing and the one hand-off of every packet the room client
// sends, inline so that a payload goes from the host's call to the
// transport's with no call of the room client's own in between. Included by
// Framing.cc (the payload sends), HostSide.cc (the logout request) and
// WorkerSide.cc (the login request, on the transport the handshake connected
// through).
#ifndef DIDIROVU_ROOM_FRAMING_H_
#define DIDIROVU_ROOM_FRAMING_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "room/RoomCs.h"
#include "wire/Protocol.h"

namespace framing {

// The header, byte for byte as wire::PutHeader writes it. On a little-endian
// host its four 32-bit fields are the host's own words, so it is written as
// one 16-byte block.
inline void WriteHeader(uint8_t* at, uint8_t msgType, int32_t roomId, int32_t userId,
                        int32_t param) {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  static_assert(wire::kHeaderSize == 16 && wire::kOffsetHeaderSize == 0 &&
                    wire::kOffsetMsgType == 1 && wire::kOffsetReserved == 2 &&
                    wire::kOffsetRoomId == 4 && wire::kOffsetUserId == 8 &&
                    wire::kOffsetParam == 12,
                "the header is four 32-bit words");
  const uint32_t words[4] = {wire::kHeaderSize | static_cast<uint32_t>(msgType) << 8,
                             static_cast<uint32_t>(roomId), static_cast<uint32_t>(userId),
                             static_cast<uint32_t>(param)};
  memcpy(at, words, sizeof words);
#else
  wire::PutHeader(at, msgType, roomId, userId, param);
#endif
}

}  // namespace framing

inline uint8_t* CRoomCs::FramePacket(uint8_t msgType, int32_t param, const void* payload,
                                     uint32_t length, uint32_t* total) {
  // The buffer holds header + payload + 1 bytes; the total must fit 32 bits.
  if (length > UINT32_MAX - wire::kHeaderSize - 1) return nullptr;
  const size_t bufferSize = static_cast<size_t>(length) + wire::kHeaderSize + 1;
  uint8_t* packet = static_cast<uint8_t*>(::operator new(bufferSize, std::nothrow));
  if (packet == nullptr) return nullptr;
  framing::WriteHeader(packet, msgType, roomId_.load(std::memory_order_relaxed),
                       userId_.load(std::memory_order_relaxed), param);
  if (payload != nullptr && length != 0) memcpy(packet + wire::kHeaderSize, payload, length);
  *total = wire::kHeaderSize + length;
  return packet;
}

inline int32_t CRoomCs::HandOver(IRoomTransport* transport, uint8_t* packet, uint32_t total) {
  // From here on the buffer is the transport's, whatever Send returns.
  return transport->Send(packet, total, linkId_.load(std::memory_order_relaxed), 0, 0);
}

inline int32_t CRoomCs::SendPacket(uint8_t msgType, int32_t param, const void* payload,
                                   uint32_t length) {
  // The transport is read once, before framing.
  IRoomTransport* transport = transport_.load();
  if (transport == nullptr) return 0;
  uint32_t total = 0;
  uint8_t* packet = FramePacket(msgType, param, payload, length, &total);
  if (packet == nullptr) return 0;
  return HandOver(transport, packet, total);
}

#endif  // DIDIROVU_ROOM_FRAMING_H_
