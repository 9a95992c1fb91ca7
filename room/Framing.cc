// Framing: every packet the room client sends leaves through here, on
// whichever thread sends it (host threads for payloads and the logout
// request, the control worker for the login request).
#include <string.h>

#include <new>

#include "room/Protocol.h"
#include "room/RoomCs.h"

int32_t CRoomCs::SendPacket(uint8_t msgType, int32_t param, const void* payload, uint32_t length,
                            int32_t flags) {
  IRoomTransport* transport = transport_.load();
  if (transport == nullptr) return 0;
  // The buffer holds header + payload + 1 bytes; the total must fit 32 bits.
  if (length > UINT32_MAX - room::kHeaderSize - 1) return 0;
  const size_t bufferSize = static_cast<size_t>(length) + room::kHeaderSize + 1;
  uint8_t* packet = static_cast<uint8_t*>(::operator new(bufferSize, std::nothrow));
  if (packet == nullptr) return 0;
  room::PutHeader(packet, msgType, roomId_.load(std::memory_order_relaxed),
                  userId_.load(std::memory_order_relaxed), param);
  if (payload != nullptr && length != 0) memcpy(packet + room::kHeaderSize, payload, length);
  // From here on the buffer is the transport's, whatever Send returns.
  return transport->Send(packet, room::kHeaderSize + length,
                         linkId_.load(std::memory_order_relaxed), 0, flags);
}

int32_t CRoomCs::SendDocument(uint8_t msgType, int32_t param, const CString* document,
                              int32_t flags) {
  if (document == nullptr) return SendPacket(msgType, param, nullptr, 0, flags);
  const size_t characters = document->GetLength();
  if (characters >= UINT32_MAX) return 0;
  return SendPacket(msgType, param, document->GetString(), static_cast<uint32_t>(characters + 1),
                    flags);
}
