// Compiled only for its virtual table layouts (-Xclang -fdump-vtable-layouts):
// a host-side implementation of each interface makes the compiler lay out
// and print the tables of the four public interfaces as a host built against
// these headers sees them.
#include "DIDiroVu.h"

namespace {

class Transport : public IRoomTransport {
 public:
  int32_t Connect(IRoomTransportSink*, int32_t, int32_t) override { return 1; }
  int32_t Send(uint8_t*, uint32_t, int32_t, int32_t, int32_t) override { return 1; }
  void Close() override {}
};

class TransportSink : public IRoomTransportSink {
 public:
  void OnReceive(const uint8_t*, uint32_t, int32_t, int32_t) override {}
  void OnClose(int32_t) override {}
};

class EventSink : public IRoomEventSink {
 public:
  int32_t OnPayload(int32_t, const uint8_t*, uint32_t, int32_t, int32_t) override { return 1; }
};

class Room : public IUI_RoomCs {
 public:
  void Initialize(IRoomTransport*, IRoomEventSink*, RoomWindowHandle, uint32_t) override {}
  int32_t Login(int32_t, int32_t, const UserInfo*) override { return 0; }
  void Logout() override {}
  int32_t SendCtrlPayload(const void*, uint32_t, int32_t) override { return 0; }
  int32_t SendDataPayload(const void*, uint32_t, int32_t) override { return 0; }
  CUserTable* LockUserTable() override { return nullptr; }
  int32_t UnlockUserTable() override { return 0; }
};

}  // namespace

// Each object's table is emitted here.
void* MakeVtableProbes(int which) {
  switch (which) {
    case 0:
      return new Transport;
    case 1:
      return new TransportSink;
    case 2:
      return new EventSink;
    default:
      return static_cast<IUI_RoomCs*>(new Room);
  }
}
