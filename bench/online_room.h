// An online room client for the inbound benchmarks: logged in once through a
// transport that answers the login request and the logout request itself,
// and kept online for the whole run (Shared), so that no measurement pays
// for a login or for the logout's wait. L1 makes its own, one per sample.
//
// The benchmark plays the transport's threads: it calls OnReceive on the
// sink the room client handed to Connect. Payloads reach the handlers set
// with SetHandlers, on the room client's two workers.
#ifndef DIDIROVU_BENCH_ONLINE_ROOM_H_
#define DIDIROVU_BENCH_ONLINE_ROOM_H_

#include <stdint.h>

#include <atomic>
#include <vector>

#include "DIDiroVu.h"

namespace bench {

// Receives the payloads of one lane. Also the consumer interface of the
// peers' hand-offs, so that every variant ends in the same call.
class PayloadHandler {
 public:
  virtual void OnPayload(const uint8_t* payload, uint32_t length, int32_t userId) = 0;

 protected:
  ~PayloadHandler() {}
};

// A whole packet as the transport hands it over: the 16-byte header
// (msgType, sender) and `payloadLength` bytes.
std::vector<uint8_t> MakePacket(uint8_t msgType, int32_t sender, uint32_t payloadLength);

// Hands a whole packet's payload to `handler`, as the room client's loops do.
void DeliverPacket(PayloadHandler* handler, const uint8_t* packet, uint32_t length);

class OnlineRoom final : public IRoomTransport, public IRoomEventSink, public IRoomNoticeReceiver {
 public:
  // The shared room client, logged in on first use, and again when its
  // login was lost since (a scenario that outran a lane's byte bound), so
  // that one scenario's loss does not leave the next without a link. Null,
  // with `*why` set, when the login failed.
  static OnlineRoom* Shared(const char** why);
  // Logs the shared room client out and destroys it.
  static void ShutdownShared();

  // A room client of its own (L1 logs in and out once per sample); the
  // destructor logs it out and destroys it.
  OnlineRoom();
  ~OnlineRoom();
  // Logs in and waits for NOTIFY_LOGGED_IN; false, with `*why` set, when it
  // does not come.
  bool LogIn(const char** why);
  IUI_RoomCs* Room() { return room_; }
  // NowNs (bench/spin.h) when the transport last handed the room client the
  // acknowledgement of its leave request; 0 before.
  int64_t LeaveAnsweredNs() const { return leaveAnsweredNs_.load(); }

  // What the room client handed to Connect; null once it closed the link.
  IRoomTransportSink* Sink() { return sink_.load(); }
  // Whether the room client ended its login (NOTIFY_DISCONNECTED).
  bool Lost() const { return disconnected_.load() != 0; }

  // Set while nothing is in flight on the lanes. Null: payloads are dropped.
  void SetHandlers(PayloadHandler* data, PayloadHandler* control);

  // IRoomTransport
  int32_t Connect(IRoomTransportSink* sink, int32_t linkId, int32_t reserved) override;
  int32_t Send(uint8_t* packet, uint32_t length, int32_t linkId, int32_t reserved,
               int32_t flags) override;
  void Close() override;

  // IRoomEventSink
  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t roomId,
                    int32_t userId) override;

  // IRoomNoticeReceiver
  void PostNotice(uint32_t message, uintptr_t code, intptr_t value) override;

 private:
  IUI_RoomCs* room_;
  std::atomic<IRoomTransportSink*> sink_;
  std::atomic<PayloadHandler*> dataHandler_;
  std::atomic<PayloadHandler*> controlHandler_;
  std::atomic<int> loggedIn_;
  std::atomic<int> disconnected_;
  std::atomic<int64_t> leaveAnsweredNs_;
  std::vector<uint8_t> reply_;
  std::vector<uint8_t> leaveAck_;
};

}  // namespace bench

#endif  // DIDIROVU_BENCH_ONLINE_ROOM_H_
