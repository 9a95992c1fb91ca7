// A minimal host built against an installed module: creates a room client,
// sends one payload through a transport that checks the framing, destroys it.
#include <stdio.h>
#include <string.h>

#include <new>

#include "DIDiroVu.h"

namespace {

class CheckingTransport : public IRoomTransport {
 public:
  CheckingTransport() : sends(0), good(false) {}
  int32_t Connect(IRoomTransportSink*, int32_t, int32_t) { return 0; }
  int32_t Send(uint8_t* packet, uint32_t length, int32_t, int32_t, int32_t) {
    ++sends;
    good = length == 21 && packet[0] == 16 && packet[1] == 10 && packet[12] == 7 &&
           memcmp(packet + 16, "hello", 5) == 0;
    ::operator delete(packet);
    return 1;
  }
  void Close() {}
  int sends;
  bool good;
};

}  // namespace

int main() {
  IUI_RoomCs* room = CZQ_ManagerCs::IO_CreateInstance();
  if (room == NULL) return 1;
  CheckingTransport transport;
  room->Initialize(&transport, NULL, NULL, 0);
  const int32_t sent = room->SendDataPayload("hello", 5, 7);
  CUserTable* table = room->LockUserTable();
  const int32_t members = table->GetCount();
  room->UnlockUserTable();
  CZQ_ManagerCs::IO_DestroyInstance(room);
  if (sent != 1 || transport.sends != 1 || !transport.good || members != 0) {
    fprintf(stderr, "host: unexpected result\n");
    return 1;
  }
  // The installed headers carry the version they were installed with.
  printf("host: ok, DIDiroVu %s\n", DIDIROVU_VERSION_STRING);
  return 0;
}
