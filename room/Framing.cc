// Framing: every packet the room client sends leaves through here, on
// whichever thread sends it (host threads for payloads and the logout
// request, the control worker for the login request).
#include <string.h>

#include <new>

#include "room/Protocol.h"
#include "room/RoomCs.h"

uint8_t* CRoomCs::FramePacket(uint8_t msgType, int32_t param, const void* payload, uint32_t length,
                              uint32_t* total) {
  // The buffer holds header + payload + 1 bytes; the total must fit 32 bits.
  if (length > UINT32_MAX - room::kHeaderSize - 1) return nullptr;
  const size_t bufferSize = static_cast<size_t>(length) + room::kHeaderSize + 1;
  uint8_t* packet = static_cast<uint8_t*>(::operator new(bufferSize, std::nothrow));
  if (packet == nullptr) return nullptr;
  room::PutHeader(packet, msgType, roomId_.load(std::memory_order_relaxed),
                  userId_.load(std::memory_order_relaxed), param);
  if (payload != nullptr && length != 0) memcpy(packet + room::kHeaderSize, payload, length);
  *total = room::kHeaderSize + length;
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

int32_t CRoomCs::SendPacket(uint8_t msgType, int32_t param, const void* payload, uint32_t length,
                            int32_t flags) {
  IRoomTransport* transport = transport_.load();
  if (transport == nullptr) return 0;
  uint32_t total = 0;
  uint8_t* packet = FramePacket(msgType, param, payload, length, &total);
  if (packet == nullptr) return 0;
  // From here on the buffer is the transport's, whatever Send returns.
  return transport->Send(packet, total, linkId_.load(std::memory_order_relaxed), 0, flags);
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
