/*
 * Simulates the room's side of a connection: packets the client sends are copied into a log, and
 * packets for the client pass through a queue that one background thread empties into the
 * connected sink. A successful Send may itself queue a scripted answer, so replies take the same
 * path as packets handed to Deliver. One mutex guards the log, counters and queue, and one
 * condition variable signals changes to them. Callbacks run with the mutex released, so they may
 * call back into the transport. Connect must succeed before deliveries can reach a sink.
 */
#include "tests/testing/FakeTransport.h"

#include <string.h>

#include <algorithm>
#include <chrono>

namespace {

// Least significant byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01. The caller must have sized the vector to at least at + 4 bytes.
void PutLe32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

int32_t GetLe32(const std::vector<uint8_t>& bytes, size_t at) {
  // A packet cut short reads as 0 instead of running past its end: with 14 bytes, the field at
  // offset 12 is 0.
  if (bytes.size() < at + 4) return 0;
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  return static_cast<int32_t>(value);
}

// One pass over the input, so the ampersands it inserts are not escaped again: a<b becomes a&lt;b.
std::string Escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

const uint8_t kJoin = 1;
const uint8_t kJoinReply = 2;
const uint8_t kLeave = 3;
const uint8_t kLeaveAck = 4;

}  // namespace

std::vector<uint8_t> MakePacket(uint8_t msgType, int32_t userId, const std::string& payload,
                                bool withNul, int32_t roomId, int32_t param) {
  // Zero-filling supplies both the optional final NUL and header bytes 2 and 3, which are not set
  // below. A two-byte payload with a NUL makes 16 + 2 + 1 = 19 bytes.
  std::vector<uint8_t> bytes(16 + payload.size() + (withNul ? 1 : 0), 0);
  bytes[0] = 16;
  bytes[1] = msgType;
  PutLe32(&bytes, 4, static_cast<uint32_t>(roomId));
  PutLe32(&bytes, 8, static_cast<uint32_t>(userId));
  PutLe32(&bytes, 12, static_cast<uint32_t>(param));
  if (!payload.empty()) memcpy(bytes.data() + 16, payload.data(), payload.size());
  return bytes;
}

std::vector<uint8_t> MakeReply(const std::vector<std::pair<int32_t, std::string>>& members) {
  std::string document = "<root><server>";
  for (const auto& member : members) {
    document += "<user name=\"" + Escape(member.second) + "\" userid=\"" +
                std::to_string(member.first) + "\"/>";
  }
  document += "</server></root>";
  return MakePacket(kJoinReply, 0, document, true);
}

std::vector<uint8_t> MakeJoin(int32_t userId, const std::string& name) {
  return MakePacket(kJoin, userId, "<root><user name=\"" + Escape(name) + "\"/></root>", true);
}

int32_t SentPacket::RoomId() const { return GetLe32(bytes, 4); }
int32_t SentPacket::UserId() const { return GetLe32(bytes, 8); }
int32_t SentPacket::Param() const { return GetLe32(bytes, 12); }
// A terminating NUL, if the packet carried one, stays in the returned string and counts in its
// size.
std::string SentPacket::Payload() const {
  return bytes.size() > 16 ? std::string(bytes.begin() + 16, bytes.end()) : std::string();
}

// The thread starts in the initializer list, which works because deliveryThread_ is the last
// member declared: the fields that the loop reads are already initialized.
FakeTransport::FakeTransport() : deliveryThread_([this] { DeliveryLoop(); }) {}

FakeTransport::~FakeTransport() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set under the mutex so the loop cannot miss it between testing its condition and going to
    // sleep. Deliveries still queued are handed out before the join returns.
    stopping_ = true;
  }
  changed_.notify_all();
  deliveryThread_.join();
}

void FakeTransport::RefuseSend(int number) {
  std::lock_guard<std::mutex> hold(mutex_);
  refusedSends_.push_back(number);
}

void FakeTransport::Deliver(std::vector<uint8_t> packet) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    deliveries_.push_back(Delivery{false, std::move(packet)});
  }
  changed_.notify_all();
}

void FakeTransport::DeliverClose() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    deliveries_.push_back(Delivery{true, {}});
  }
  changed_.notify_all();
}

void FakeTransport::Flush() {
  std::unique_lock<std::mutex> hold(mutex_);
  // An empty queue is not enough, since the last packet may still be inside the sink's callback;
  // delivering_ covers that gap. Calling this from such a callback would wait forever, because its
  // own delivery is still counted.
  changed_.wait(hold, [this] { return deliveries_.empty() && delivering_ == 0; });
}

void FakeTransport::DeliveryLoop() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return stopping_ || !deliveries_.empty(); });
    if (deliveries_.empty()) return;  // stopping with nothing left
    Delivery delivery = std::move(deliveries_.front());
    deliveries_.pop_front();
    IRoomTransportSink* sink = sink_;
    // Counted in the same locked step that empties the queue, so Flush never sees a taken but
    // unfinished delivery as done.
    ++delivering_;
    hold.unlock();
    // With no sink connected yet, the delivery is dropped, not kept for a later Connect.
    if (sink != nullptr) {
      if (delivery.close) {
        sink->OnClose(0);
      } else {
        sink->OnReceive(delivery.packet.data(), static_cast<uint32_t>(delivery.packet.size()), 0,
                        0);
      }
    }
    hold.lock();
    --delivering_;
    changed_.notify_all();
  }
}

IRoomTransportSink* FakeTransport::Sink() {
  std::lock_guard<std::mutex> hold(mutex_);
  return sink_;
}

int FakeTransport::ConnectCount() {
  std::lock_guard<std::mutex> hold(mutex_);
  return connects_;
}

int FakeTransport::CloseCount() {
  std::lock_guard<std::mutex> hold(mutex_);
  return closes_;
}

int32_t FakeTransport::LastLinkId() {
  std::lock_guard<std::mutex> hold(mutex_);
  return lastLinkId_;
}

std::vector<SentPacket> FakeTransport::Sent() {
  std::lock_guard<std::mutex> hold(mutex_);
  return sent_;
}

std::vector<SentPacket> FakeTransport::SentOfType(uint8_t msgType) {
  std::vector<SentPacket> matching;
  // Sent() locks the mutex and returns a copy, so this method must not hold the non-recursive
  // mutex itself.
  for (const SentPacket& packet : Sent()) {
    if (packet.MsgType() == msgType) matching.push_back(packet);
  }
  return matching;
}

bool FakeTransport::WaitForSends(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  // Refused sends count too, since Send logs a packet before deciding its result. False means the
  // time ran out first.
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return sent_.size() >= count; });
}

bool FakeTransport::WaitForCloses(int count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return closes_ >= count; });
}

int32_t FakeTransport::Connect(IRoomTransportSink* sink, int32_t linkId, int32_t) {
  std::function<void()> hook;
  int32_t result;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++connects_;
    lastLinkId_ = linkId;
    result = connectResult_;
    // A refused Connect is still counted and its linkId kept, but any earlier sink stays in place.
    if (result) sink_ = sink;
    hook = onConnect_;
  }
  changed_.notify_all();
  // The hook runs on a copy and outside the lock, with the sink already stored, so it can call
  // Deliver or the counters without deadlock.
  if (hook) hook();
  return result;
}

int32_t FakeTransport::Send(uint8_t* packet, uint32_t length, int32_t linkId, int32_t reserved,
                            int32_t flags) {
  // The bytes must be copied before the buffer is freed below.
  SentPacket sent{std::vector<uint8_t>(packet, packet + length), linkId, reserved, flags};
  // The buffer is ours from the call on: release it as the contract says.
  ::operator delete(packet);
  int32_t result;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    sent_.push_back(sent);
    // The 1-based position in the log, refused sends included: after RefuseSend(2), the second
    // call returns 0 and the third is number 3.
    const int number = static_cast<int>(sent_.size());
    const bool refused =
        std::find(refusedSends_.begin(), refusedSends_.end(), number) != refusedSends_.end();
    result = refused ? 0 : sendResult_;
    // A failed send gets no answer. The answer is queued under the same lock as the log entry, so
    // a test that sees the packet logged can call Flush to wait for its answer too. The client may
    // receive it before Send returns.
    if (result) {
      if (sent.MsgType() == kJoin && !autoReply_.empty()) {
        deliveries_.push_back(Delivery{false, autoReply_});
      } else if (sent.MsgType() == kLeave && ackLeave_) {
        deliveries_.push_back(Delivery{false, MakePacket(kLeaveAck, 0, "")});
      }
    }
  }
  changed_.notify_all();
  return result;
}

void FakeTransport::Close() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Closing only counts: the sink stays connected, and the client hears OnClose only through
    // DeliverClose.
    ++closes_;
  }
  changed_.notify_all();
}

int32_t RecordingSink::OnPayload(int32_t code, const uint8_t* payload, uint32_t length,
                                 int32_t roomId, int32_t userId) {
  ReceivedPayload received{code, std::string(reinterpret_cast<const char*>(payload), length),
                           roomId, userId, std::this_thread::get_id()};
  std::function<void(const ReceivedPayload&)> hook;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    received_.push_back(received);
    hook = hook_;
  }
  changed_.notify_all();
  if (hook) hook(received);
  return 1;
}

void RecordingSink::SetHook(std::function<void(const ReceivedPayload&)> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  hook_ = std::move(hook);
}

std::vector<ReceivedPayload> RecordingSink::Received() {
  std::lock_guard<std::mutex> hold(mutex_);
  return received_;
}

std::vector<ReceivedPayload> RecordingSink::ReceivedWithCode(int32_t code) {
  std::vector<ReceivedPayload> matching;
  for (const ReceivedPayload& payload : Received()) {
    if (payload.code == code) matching.push_back(payload);
  }
  return matching;
}

bool RecordingSink::WaitForCount(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return received_.size() >= count; });
}
