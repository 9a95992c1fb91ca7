// Framing: every packet the room client sends leaves through here, on
// whichever thread sends it (host threads for payloads and the logout
// request, the control worker for the login request).
#include <string.h>

#include <new>

#include "room/RoomCs.h"
#include "wire/Protocol.h"

namespace {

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

}  // namespace

// Inline, and used in this file only (FrameDocument is the way in for the
// others): the payload sends below then go from the host's call to the
// transport's with no call of their own in between.
inline uint8_t* CRoomCs::FramePacket(uint8_t msgType, int32_t param, const void* payload,
                                     uint32_t length, uint32_t* total) {
  // The buffer holds header + payload + 1 bytes; the total must fit 32 bits.
  if (length > UINT32_MAX - wire::kHeaderSize - 1) return nullptr;
  const size_t bufferSize = static_cast<size_t>(length) + wire::kHeaderSize + 1;
  uint8_t* packet = static_cast<uint8_t*>(::operator new(bufferSize, std::nothrow));
  if (packet == nullptr) return nullptr;
  WriteHeader(packet, msgType, roomId_.load(std::memory_order_relaxed),
              userId_.load(std::memory_order_relaxed), param);
  if (payload != nullptr && length != 0) memcpy(packet + wire::kHeaderSize, payload, length);
  *total = wire::kHeaderSize + length;
  return packet;
}

uint8_t* CRoomCs::FrameDocument(uint8_t msgType, int32_t param, const CString* document,
                                uint32_t* total) {
  if (document == nullptr) return FramePacket(msgType, param, nullptr, 0, total);
  const size_t characters = document->GetLength();
  if (characters >= UINT32_MAX) return nullptr;
  return FramePacket(msgType, param, document->GetString(), static_cast<uint32_t>(characters + 1),
                     total);
}

// Inline, and used in this file only: each sender below gets a copy with its
// message type and flags fixed. The transport is read once, before framing.
inline int32_t CRoomCs::FrameAndSend(uint8_t msgType, int32_t param, const void* payload,
                                     uint32_t length, int32_t flags) {
  IRoomTransport* transport = transport_.load();
  if (transport == nullptr) return 0;
  uint32_t total = 0;
  uint8_t* packet = FramePacket(msgType, param, payload, length, &total);
  if (packet == nullptr) return 0;
  // From here on the buffer is the transport's, whatever Send returns.
  return transport->Send(packet, total, linkId_.load(std::memory_order_relaxed), 0, flags);
}

int32_t CRoomCs::SendPacket(uint8_t msgType, int32_t param, const void* payload, uint32_t length,
                            int32_t flags) {
  return FrameAndSend(msgType, param, payload, length, flags);
}

int32_t CRoomCs::SendDocument(uint8_t msgType, int32_t param, const CString* document,
                              int32_t flags) {
  IRoomTransport* transport = transport_.load();
  if (transport == nullptr) return 0;
  uint32_t total = 0;
  uint8_t* packet = FrameDocument(msgType, param, document, &total);
  if (packet == nullptr) return 0;
  return transport->Send(packet, total, linkId_.load(std::memory_order_relaxed), 0, flags);
}

// ---- Sending payloads --------------------------------------------------------

int32_t CRoomCs::SendCtrlPayload(const void* data, uint32_t length, int32_t param) {
  // No data but a length would send bytes that nobody wrote.
  if (data == nullptr && length != 0) return 0;
  return FrameAndSend(wire::MSG_CTRL_PAYLOAD, param, data, length, 0);
}

int32_t CRoomCs::SendDataPayload(const void* data, uint32_t length, int32_t param) {
  if (data == nullptr && length != 0) return 0;
  return FrameAndSend(wire::MSG_DATA_PAYLOAD, param, data, length, 0);
}
