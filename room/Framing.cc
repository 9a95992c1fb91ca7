// Framing: every packet the room client sends is framed by FramePacket and
// handed to the transport by HandOver, on whichever thread sends it (host
// threads for payloads and the logout request, through SendPacket; the
// control worker for the login request, on the transport it connected
// through).
#include "room/Framing.h"

#include "room/RoomCs.h"
#include "wire/Protocol.h"

// ---- Sending payloads --------------------------------------------------------

int32_t CRoomCs::SendCtrlPayload(const void* data, uint32_t length, int32_t param) {
  // No data but a length would send bytes that nobody wrote.
  if (data == nullptr && length != 0) return 0;
  return SendPacket(wire::MSG_CTRL_PAYLOAD, param, data, length);
}

int32_t CRoomCs::SendDataPayload(const void* data, uint32_t length, int32_t param) {
  if (data == nullptr && length != 0) return 0;
  return SendPacket(wire::MSG_DATA_PAYLOAD, param, data, length);
}
