/*
 * Runs a real room client without a network by playing its transport, its event receiver and its
 * notice target in one object. LogIn passes this object to the client and waits for PostNotice to
 * raise a flag; Connect stores the client's sink, and Send answers join and leave packets through
 * it. Payloads that the client reports reach OnPayload, which forwards them to the handlers set by
 * SetHandlers. Shared keeps one logged-in instance for all benchmarks until ShutdownShared.
 */
#include "bench/online_room.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "DIDiroVu/RoomCodes.h"
#include "bench/spin.h"
#include "wire/Protocol.h"

namespace bench {
namespace {

const int32_t kRoomId = 7;
const int32_t kLinkId = 1;
// The join reply built in the constructor lists this id and the name "bench"; keep them in step.
const int32_t kOwnId = 1;
const uint32_t kNoticeMessage = 0x401;

OnlineRoom* shared = nullptr;
// Nothing clears this, so a failed login is reported again by later Shared calls instead of being
// retried. It points to a string literal and so outlives the deleted room.
const char* sharedFailure = nullptr;

std::vector<uint8_t> PacketWithText(uint8_t msgType, const std::string& text) {
  // The extra byte carries the terminating zero.
  std::vector<uint8_t> packet = MakePacket(msgType, 0, static_cast<uint32_t>(text.size() + 1));
  memcpy(packet.data() + wire::kHeaderSize, text.c_str(), text.size() + 1);
  return packet;
}

}  // namespace

std::vector<uint8_t> MakePacket(uint8_t msgType, int32_t sender, uint32_t payloadLength) {
  std::vector<uint8_t> packet(wire::kHeaderSize + payloadLength);
  wire::PutHeader(packet.data(), msgType, kRoomId, sender, 0);
  for (uint32_t i = 0; i < payloadLength; ++i) {
    // Repeats only after 256 bytes, since 7 is odd: 1, 8, 15, and at i = 37 the sum 260 wraps to
    // 4.
    packet[wire::kHeaderSize + i] = static_cast<uint8_t>(i * 7 + 1);
  }
  return packet;
}

void DeliverPacket(PayloadHandler* handler, const uint8_t* packet, uint32_t length) {
  const uint8_t headerSize = packet[wire::kOffsetHeaderSize];
  // The packet must be at least as long as its own header size byte says, or the unsigned length
  // wraps.
  handler->OnPayload(packet + headerSize, length - headerSize,
                     wire::GetLe32Signed(packet + wire::kOffsetUserId));
}

OnlineRoom::OnlineRoom()
    : room_(nullptr),
      sink_(nullptr),
      dataHandler_(nullptr),
      controlHandler_(nullptr),
      loggedIn_(0),
      disconnected_(0),
      leaveAnsweredNs_(0) {
  reply_ = PacketWithText(wire::MSG_JOIN_REPLY,
                          "<root><server><user name=\"bench\" userid=\"1\"/>"
                          "<user name=\"peer\" userid=\"2\"/></server></root>");
  leaveAck_ = MakePacket(wire::MSG_LEAVE_ACK, 0, 0);
}

OnlineRoom::~OnlineRoom() {
  if (room_ != nullptr) {
    // Members are still alive here, so calls back into Send during logout find sink_ and leaveAck_
    // intact.
    room_->Logout();
    CZQ_ManagerCs::IO_DestroyInstance(room_);
  }
}

OnlineRoom* OnlineRoom::Shared(const char** why) {
  if (shared != nullptr && (shared->Lost() || shared->Sink() == nullptr)) {
    fprintf(stderr, "bench: the shared room client lost its login; logging in again\n");
    ShutdownShared();
  }
  if (shared == nullptr && sharedFailure == nullptr) {
    OnlineRoom* room = new OnlineRoom;
    if (room->LogIn(&sharedFailure)) {
      shared = room;
    } else {
      delete room;
    }
  }
  if (shared == nullptr && why != nullptr) *why = sharedFailure;
  return shared;
}

void OnlineRoom::ShutdownShared() {
  delete shared;
  shared = nullptr;
}

bool OnlineRoom::LogIn(const char** why) {
  room_ = CZQ_ManagerCs::IO_CreateInstance();
  if (room_ == nullptr) {
    *why = "no room client";
    return false;
  }
  room_->Initialize(this, this, this, kNoticeMessage);
  const UserInfo identity(kOwnId, "bench");
  if (!room_->Login(kRoomId, kLinkId, &identity)) {
    *why = "login refused";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls the flags, which may be set from another thread. On failure room_ stays set for the
  // destructor to release.
  while (loggedIn_.load() == 0 && disconnected_.load() == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      *why = "no login notice";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (disconnected_.load() != 0) {
    *why = "login failed";
    return false;
  }
  return true;
}

void OnlineRoom::SetHandlers(PayloadHandler* data, PayloadHandler* control) {
  dataHandler_.store(data);
  controlHandler_.store(control);
}

int32_t OnlineRoom::Connect(IRoomTransportSink* sink, int32_t, int32_t) {
  sink_.store(sink);
  return 1;
}

int32_t OnlineRoom::Send(uint8_t* packet, uint32_t length, int32_t, int32_t, int32_t) {
  // Read before the packet is freed. Send owns the packet, which must come from operator new.
  const uint8_t msgType = length > wire::kOffsetMsgType ? packet[wire::kOffsetMsgType] : 0;
  ::operator delete(packet);
  IRoomTransportSink* sink = sink_.load();
  if (sink == nullptr) return 1;
  // The room answers at once, as a fast server on a fast link would.
  if (msgType == wire::MSG_JOIN) {
    // Delivered inside Send, on the sender's thread, before Send returns.
    sink->OnReceive(reply_.data(), static_cast<uint32_t>(reply_.size()), 0, 0);
  } else if (msgType == wire::MSG_LEAVE) {
    // Stamped before delivery, so time measured from it includes the client's handling of the
    // answer.
    leaveAnsweredNs_.store(NowNs());
    sink->OnReceive(leaveAck_.data(), static_cast<uint32_t>(leaveAck_.size()), 0, 0);
  }
  return 1;
}

// Later sends still free their packet but get no answer, and Shared logs in anew.
void OnlineRoom::Close() { sink_.store(nullptr); }

int32_t OnlineRoom::OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t,
                              int32_t userId) {
  // Every code other than EVT_DATA_PAYLOAD goes to the control handler; a null handler drops the
  // payload.
  PayloadHandler* handler =
      (code == EVT_DATA_PAYLOAD ? dataHandler_ : controlHandler_).load(std::memory_order_acquire);
  if (handler != nullptr) handler->OnPayload(payload, length, userId);
  return 1;
}

void OnlineRoom::PostNotice(uint32_t, uintptr_t code, intptr_t) {
  if (code == NOTIFY_LOGGED_IN) loggedIn_.store(1);
  if (code == NOTIFY_DISCONNECTED) disconnected_.store(1);
}

}  // namespace bench
