// Test doubles for a room client's collaborators.
//
// FakeTransport records every Connect, Send and Close, frees each sent
// buffer exactly as a real transport must (::operator delete), can refuse
// Connect or chosen Sends, and delivers packets to the room client from a
// thread of its own, in the order they were handed to it. As a scripted
// room it can answer the login request and the logout request by itself.
//
// RecordingSink records every payload with the thread it arrived on and can
// run a hook inside OnPayload.
#ifndef DIDIROVU_TESTS_TESTING_FAKETRANSPORT_H_
#define DIDIROVU_TESTS_TESTING_FAKETRANSPORT_H_

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DIDiroVu.h"

// A packet as it goes on the wire: header fields and payload bytes.
std::vector<uint8_t> MakePacket(uint8_t msgType, int32_t userId, const std::string& payload,
                                bool withNul = false, int32_t roomId = 0, int32_t param = 0);
// The login reply document (with its NUL) listing `members` in one "server".
std::vector<uint8_t> MakeReply(const std::vector<std::pair<int32_t, std::string>>& members);
// A join notice for `userId` named `name`.
std::vector<uint8_t> MakeJoin(int32_t userId, const std::string& name);

struct SentPacket {
  std::vector<uint8_t> bytes;
  int32_t linkId;
  int32_t reserved;
  int32_t flags;

  uint8_t MsgType() const { return bytes.size() > 1 ? bytes[1] : 0; }
  int32_t RoomId() const;
  int32_t UserId() const;
  int32_t Param() const;
  std::string Payload() const;  // the bytes after the 16-byte header
};

class FakeTransport : public IRoomTransport {
 public:
  FakeTransport();
  ~FakeTransport();
  FakeTransport(const FakeTransport&) = delete;
  FakeTransport& operator=(const FakeTransport&) = delete;

  // ---- Behaviour (set before use) ----
  void SetConnectResult(int32_t result) { connectResult_ = result; }
  // Send returns 0 for the sends numbered in `refused` (1-based, in order of
  // arrival); otherwise `sendResult`.
  void SetSendResult(int32_t result) { sendResult_ = result; }
  void RefuseSend(int number);
  // Answer a login request with this reply (delivered from the delivery
  // thread); empty: no answer.
  void SetAutoReply(std::vector<uint8_t> reply) { autoReply_ = std::move(reply); }
  // Answer a MSG_LEAVE with a MSG_LEAVE_ACK.
  void SetAckLeave(bool ack) { ackLeave_ = ack; }
  // Runs inside Connect, on the calling thread, before it returns.
  void SetOnConnect(std::function<void()> hook) { onConnect_ = std::move(hook); }

  // ---- Delivery to the room client (from the delivery thread, in order) ----
  void Deliver(std::vector<uint8_t> packet);
  void DeliverClose();
  // Waits until everything handed to Deliver so far has been delivered.
  void Flush();

  // ---- What happened ----
  IRoomTransportSink* Sink();
  int ConnectCount();
  int CloseCount();
  int32_t LastLinkId();
  std::vector<SentPacket> Sent();
  std::vector<SentPacket> SentOfType(uint8_t msgType);
  // Waits until at least `count` packets were sent / Close was called
  // `count` times.
  bool WaitForSends(size_t count, int timeoutMs);
  bool WaitForCloses(int count, int timeoutMs);

  // IRoomTransport
  int32_t Connect(IRoomTransportSink* sink, int32_t linkId, int32_t reserved) override;
  int32_t Send(uint8_t* packet, uint32_t length, int32_t linkId, int32_t reserved,
               int32_t flags) override;
  void Close() override;

 private:
  struct Delivery {
    bool close;
    std::vector<uint8_t> packet;
  };
  void DeliveryLoop();

  std::mutex mutex_;
  std::condition_variable changed_;
  int32_t connectResult_ = 1;
  int32_t sendResult_ = 1;
  std::vector<int> refusedSends_;
  std::vector<uint8_t> autoReply_;
  bool ackLeave_ = false;
  std::function<void()> onConnect_;

  IRoomTransportSink* sink_ = nullptr;
  int connects_ = 0;
  int closes_ = 0;
  int32_t lastLinkId_ = 0;
  std::vector<SentPacket> sent_;

  std::deque<Delivery> deliveries_;
  size_t delivering_ = 0;  // deliveries taken but not finished
  bool stopping_ = false;
  std::thread deliveryThread_;
};

struct ReceivedPayload {
  int32_t code;
  std::string bytes;
  int32_t roomId;
  int32_t userId;
  std::thread::id thread;
};

class RecordingSink : public IRoomEventSink {
 public:
  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t roomId,
                    int32_t userId) override;

  // Runs inside OnPayload, after the payload was recorded.
  void SetHook(std::function<void(const ReceivedPayload&)> hook);

  std::vector<ReceivedPayload> Received();
  std::vector<ReceivedPayload> ReceivedWithCode(int32_t code);
  bool WaitForCount(size_t count, int timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedPayload> received_;
  std::function<void(const ReceivedPayload&)> hook_;
};

#endif  // DIDIROVU_TESTS_TESTING_FAKETRANSPORT_H_
