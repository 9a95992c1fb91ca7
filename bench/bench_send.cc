// S4: sending a payload, from the host's call to the transport that frees
// the packet, beside the least any sender does: allocate, copy, free. Both
// allocate through the same global operator new (the module's packets do,
// and in this binary it is the counting one of heap_count.cc), so the gap is
// the module's own work.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "DIDiroVu.h"
#include "bench/harness.h"
#include "bench/scenarios.h"

namespace bench {
namespace {

// Takes each packet and frees it at once, as a transport does once the
// bytes are on their way.
class FreeingTransport : public IRoomTransport {
 public:
  int32_t Connect(IRoomTransportSink*, int32_t, int32_t) override { return 1; }
  int32_t Send(uint8_t* packet, uint32_t, int32_t, int32_t, int32_t) override {
    ::operator delete(packet);
    return 1;
  }
  void Close() override {}
};

void SendOurs(benchmark::State& state, uint32_t length) {
  FreeingTransport transport;
  IUI_RoomCs* room = CZQ_ManagerCs::IO_CreateInstance();
  room->Initialize(&transport, nullptr, nullptr, 0);
  const std::vector<uint8_t> payload(length, 0x5A);
  for (auto _ : state) {
    if (room->SendDataPayload(payload.data(), length, 7) == 0) {
      state.SkipWithError("send refused");
      break;
    }
  }
  CZQ_ManagerCs::IO_DestroyInstance(room);
}

void SendFloor(benchmark::State& state, uint32_t length) {
  const std::vector<uint8_t> payload(length, 0x5A);
  for (auto _ : state) {
    uint8_t* packet = static_cast<uint8_t*>(::operator new(16 + length + 1, std::nothrow));
    memcpy(packet + 16, payload.data(), length);
    benchmark::DoNotOptimize(packet);
    benchmark::ClobberMemory();
    ::operator delete(packet);
  }
}

}  // namespace

void RegisterSending(Harness* harness) {
  for (uint32_t length : {64u, 1400u}) {
    const std::string group = "S4/" + std::to_string(length) + "B";
    const std::string ours = group + "/send_data_payload";
    const std::string floor = group + "/new_memcpy_delete";
    harness->Add(ours, [=](benchmark::State& state) { SendOurs(state, length); });
    harness->Add(floor, [=](benchmark::State& state) { SendFloor(state, length); });
    harness->Group(group, {ours, floor});
    Row row;
    row.group = group;
    row.scenario = "S4 SendDataPayload " + std::to_string(length) + " B (per send)";
    row.ours = TimeNs(ours);
    row.peerName = "operator new+memcpy+delete";
    row.peer = TimeNs(floor);
    row.unit = kNanoseconds;
    row.goal = Goal::kAtMost;
    row.bound = length == 64 ? 1.2 : 1.3;
    harness->AddRow(row);
  }
}

}  // namespace bench
