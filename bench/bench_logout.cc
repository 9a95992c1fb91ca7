// L1: how long Logout takes once the room has acknowledged the leave. The
// transport answers the leave request inside Send, as a fast room on a fast
// link would, and stamps the moment it hands the acknowledgement over; the
// figure is from that moment to Logout's return. Each sample is a login of
// its own (not timed).
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DIDiroVu.h"
#include "DIDiroVu/RoomCodes.h"
#include "bench/harness.h"
#include "bench/online_room.h"
#include "bench/scenarios.h"
#include "bench/spin.h"
#include "room/Protocol.h"

namespace bench {
namespace {

const int32_t kRoomId = 7;
const uint32_t kNoticeMessage = 0x401;

// A transport that answers the login request with a one-member reply and
// the leave request with its acknowledgement, both inside Send.
class AnsweringRoom : public IRoomTransport, public IRoomNoticeReceiver {
 public:
  AnsweringRoom() {
    const std::string text = "<root><server><user name=\"bench\" userid=\"1\"/></server></root>";
    reply_ = MakePacket(room::MSG_JOIN_REPLY, 0, static_cast<uint32_t>(text.size() + 1));
    memcpy(reply_.data() + room::kHeaderSize, text.c_str(), text.size() + 1);
    ack_ = MakePacket(room::MSG_LEAVE_ACK, 0, 0);
  }

  int32_t Connect(IRoomTransportSink* sink, int32_t, int32_t) override {
    sink_.store(sink);
    return 1;
  }
  int32_t Send(uint8_t* packet, uint32_t length, int32_t, int32_t, int32_t) override {
    const uint8_t msgType = length > room::kOffsetMsgType ? packet[room::kOffsetMsgType] : 0;
    ::operator delete(packet);
    IRoomTransportSink* sink = sink_.load();
    if (sink == nullptr) return 1;
    if (msgType == room::MSG_JOIN) {
      sink->OnReceive(reply_.data(), static_cast<uint32_t>(reply_.size()), 0, 0);
    } else if (msgType == room::MSG_LEAVE) {
      ackNs_.store(NowNs());
      sink->OnReceive(ack_.data(), static_cast<uint32_t>(ack_.size()), 0, 0);
    }
    return 1;
  }
  void Close() override { sink_.store(nullptr); }

  void PostNotice(uint32_t, uintptr_t code, intptr_t) override {
    if (code == NOTIFY_LOGGED_IN) loggedIn_.store(1);
    if (code == NOTIFY_DISCONNECTED) lost_.store(1);
  }

  bool WaitLoggedIn() {
    return SpinUntil([this] { return loggedIn_.load() != 0 || lost_.load() != 0; },
                     std::chrono::seconds(20)) &&
           lost_.load() == 0;
  }
  int64_t AckNs() const { return ackNs_.load(); }

 private:
  std::vector<uint8_t> reply_;
  std::vector<uint8_t> ack_;
  std::atomic<IRoomTransportSink*> sink_{nullptr};
  std::atomic<int> loggedIn_{0};
  std::atomic<int> lost_{0};
  std::atomic<int64_t> ackNs_{0};
};

void LogoutAfterAck(benchmark::State& state, int samples) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(samples));
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      AnsweringRoom transport;
      IUI_RoomCs* room = CZQ_ManagerCs::IO_CreateInstance();
      room->Initialize(&transport, nullptr, &transport, kNoticeMessage);
      const UserInfo identity(1, "bench");
      if (!room->Login(kRoomId, 1, &identity) || !transport.WaitLoggedIn()) {
        CZQ_ManagerCs::IO_DestroyInstance(room);
        state.SkipWithError("a login failed");
        return;
      }
      room->Logout();
      const int64_t returned = NowNs();
      CZQ_ManagerCs::IO_DestroyInstance(room);
      if (transport.AckNs() == 0) {
        state.SkipWithError("the leave request was never sent");
        return;
      }
      latencies.push_back(static_cast<double>(returned - transport.AckNs()));
    }
  }
  state.counters["p50_ns"] = Quantile(&latencies, 0.50);
  state.counters["p99_ns"] = Quantile(&latencies, 0.99);
}

}  // namespace

void RegisterLogout(Harness* harness) {
  const int samples = harness->options().smoke ? 10 : 300;
  const std::string name = "L1/logout_after_ack";
  harness->Add(
      name, [=](benchmark::State& state) { LogoutAfterAck(state, samples); },
      Harness::Timing::kOnce);
  harness->Group(name, {name});
  for (const char* quantile : {"p50", "p99"}) {
    Row row;
    row.group = name;
    row.scenario = std::string("L1 Logout after a prompt acknowledgement, ") + quantile;
    row.ours = Counter(name, std::string(quantile) + "_ns");
    row.unit = kMicroseconds;
    row.goal = Goal::kAtMost;
    row.bound = 2e6;  // 2 ms
    harness->AddRow(row);
  }
}

}  // namespace bench
