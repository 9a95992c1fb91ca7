// Fuzz target: the room server's inbound path. Drives RoomCore, the server's
// logic without sockets, with a handful of connections from a few source
// addresses: opening them, feeding them bytes (raw, or frames built from a
// chosen type, ids and payload, cut at any point), reading what is queued
// for them, losing them and letting time pass for the deadlines.
//
// Checks after every step: each frame written is framed and well formed,
// carries a type the server sends, and a relayed payload carries the room of
// the member it goes to; login replies list their members by id, no more
// than the cap; the connection caps hold; frame buffers hold no more than
// twice the bytes that arrived; a closed connection is never written again.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifdef DIDIROVU_FUZZED_DATA_PROVIDER
#include DIDIROVU_FUZZED_DATA_PROVIDER
#else
#include <fuzzer/FuzzedDataProvider.h>
#endif

#include "fuzz/fuzz_check.h"
#include "tools/roomd/Outbox.h"
#include "tools/roomd/RoomCore.h"
#include "tools/roomd/RoomDocuments.h"
#include "tools/roomd/XmlDocument.h"
#include "wire/LinkFrames.h"
#include "wire/Protocol.h"

namespace {

// Ids run from 1 to 8, and an input opens each at most once. Eight ids outnumber the cap of 6
// connections in FuzzLimits, and a fifth open from one address goes past its cap of 4, so an input
// can press on either cap.
const int kConnections = 8;
const char* const kAddresses[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};

// Small enough for short inputs to cross: a 600-byte payload from MakeFrame exceeds the 512 of a
// login frame, and one Pass of 1000 ms outlasts both timeouts. The core, the outboxes and the
// checks all take their bounds from here; a check with a bound of its own would test a limit the
// core was never given.
roomd::Limits FuzzLimits() {
  roomd::Limits limits;
  limits.maxConnections = 6;
  limits.maxConnectionsPerAddress = 4;
  limits.maxMembersPerRoom = 4;
  limits.maxLoginFrameBytes = 512;
  limits.maxFrameBytes = 4096;
  limits.maxPendingWriteBytes = 16 * 1024;
  limits.loginTimeoutMs = 300;
  limits.frameTimeoutMs = 500;
  return limits;
}

// Stands in for the sockets: owns the outboxes and the clock, and keeps its own record of which
// ids are open, what arrived and which room was announced. The core's callbacks and frames are
// judged against that record rather than against what the core says of itself.
class Harness : public roomd::RoomCore::Output {
 public:
  Harness() {
    roomd::RoomCore::Options options;
    options.limits = FuzzLimits();
    options.log = [this](const roomd::LogEvent& event) {
      FUZZ_CHECK(!event.message.empty(), "an empty log line");
      ++logLines_;
    };
    // Made in the constructor's body, when the members that the callbacks touch already exist.
    core_.reset(new roomd::RoomCore(options, this));
  }

  void WriteReady(uint64_t id) override {
    // Open adds an id to open_ only after the core has accepted it, so a write asked for while
    // core_->Open is still running fails here too.
    FUZZ_CHECK(open_.count(id) != 0, "write asked for a connection not open");
  }
  void CloseConnection(uint64_t id, const roomd::Frame& last) override {
    FUZZ_CHECK(open_.erase(id) == 1, "a connection closed twice or never opened");
    // Destroys the outbox whose bare pointer the core got in Open, so the core must not touch it
    // after this callback.
    outboxes_.erase(id);
    received_.erase(id);
    rooms_.erase(id);
    if (last != nullptr) {
      // The prefix does not count its own four bytes: a 20-byte frame must say 16.
      FUZZ_CHECK(last->size() > 8 && wire::GetLe32(last->data()) == last->size() - 4,
                 "a refusal frame's length");
      FUZZ_CHECK(
          link_frames::HasMagic(last->data() + 4, last->size() - 4, link_frames::kRefusalMagic),
          "a last frame that is no refusal");
    }
  }
  void LoggedIn(uint64_t id) override {
    FUZZ_CHECK(open_.count(id) != 0, "a login on a connection not open");
  }

  void Open(uint64_t id, const char* address) {
    // An id is spent even when it was refused or has closed, so a late callback for it cannot pass
    // as one for a newer connection.
    if (open_.count(id) != 0 || used_.count(id) != 0) return;
    used_.insert(id);
    std::string refusal;
    // A real outbox, bounded as roomd's sessions' are.
    auto outbox = std::make_unique<roomd::Outbox>(FuzzLimits().maxPendingWriteBytes);
    // On refusal the outbox dies at the end of this call, so the core must not keep the pointer
    // once it has returned false.
    if (core_->Open(id, address, address, outbox.get(), now_, &refusal)) {
      outboxes_[id] = std::move(outbox);
      open_.insert(id);
    } else {
      FUZZ_CHECK(!refusal.empty(), "a refusal without a reason");
    }
    FUZZ_CHECK(core_->connectionCount() <= FuzzLimits().maxConnections, "the connection cap");
  }

  void Send(uint64_t id, const std::string& bytes) {
    // Counted before the core sees the bytes: if Received closes the connection, counting
    // afterwards would bring back the entry that CloseConnection erased. Bytes for an id that is
    // not open still reach the core, uncounted.
    if (open_.count(id) != 0) received_[id] += bytes.size();
    core_->Received(id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now_);
    CheckBuffers();
  }

  void Lose(uint64_t id) { core_->Lost(id, "lost by the fuzzer", now_); }

  void Pass(int ms) {
    now_ += std::chrono::milliseconds(ms);
    core_->Tick(now_);
  }

  // Takes and checks what waits for `id`.
  void Drain(uint64_t id) {
    std::vector<roomd::Outbox::Queued> batch;
    const auto outbox = outboxes_.find(id);
    if (outbox == outboxes_.end()) return;
    // Taking is in two steps: this call reports no finished cost and asks with a limit of 16; the
    // one at the end hands the cost back and asks for nothing more. The frames are checked in
    // between, while the batch is untouched.
    const size_t cost = outbox->second->Take(0, &batch, 16, now_);
    FUZZ_CHECK(batch.empty() || open_.count(id) != 0, "frames for a closed connection");
    size_t expected = 0;
    for (const roomd::Outbox::Queued& queued : batch) {
      expected += roomd::RoomCore::FrameCost(queued.frame->size());
      Check(id, *queued.frame);
    }
    FUZZ_CHECK(cost == expected, "the cost handed out");
    outbox->second->Take(cost, &batch, 0, now_);
  }

 private:
  // Follows the room as the reader of the frames would, in queue order. After a join reply for
  // room 1, a payload marked room 2 fails; after a leave acknowledgement, so does one for room 1
  // until another reply comes.
  void Check(uint64_t id, const std::vector<uint8_t>& frame) {
    FUZZ_CHECK(frame.size() >= 4 + wire::kHeaderSize, "a frame shorter than a header");
    FUZZ_CHECK(wire::GetLe32(frame.data()) == frame.size() - 4, "a frame's length prefix");
    const uint8_t* packet = frame.data() + 4;
    const uint32_t length = static_cast<uint32_t>(frame.size() - 4);
    FUZZ_CHECK(packet[wire::kOffsetHeaderSize] == wire::kHeaderSize, "a header size");
    const uint8_t type = packet[wire::kOffsetMsgType];
    const int32_t roomId = wire::GetLe32Signed(packet + wire::kOffsetRoomId);
    switch (type) {
      case wire::MSG_JOIN_REPLY: {
        rooms_[id] = roomId;
        CheckReply(std::string(reinterpret_cast<const char*>(packet) + wire::kHeaderSize,
                               length - wire::kHeaderSize));
        break;
      }
      case wire::MSG_DATA_PAYLOAD:
      case wire::MSG_CTRL_PAYLOAD:
      case wire::MSG_JOIN:
      case wire::MSG_LEAVE:
      case wire::MSG_MEMBER_GONE: {
        const auto member = rooms_.find(id);
        FUZZ_CHECK(member != rooms_.end() && member->second == roomId,
                   "a room's frame for a connection not in it");
        break;
      }
      case wire::MSG_LEAVE_ACK:
        rooms_.erase(id);
        break;
      default:
        FuzzFail("a message type the server does not send", std::to_string(type));
    }
  }

  void CheckReply(const std::string& payload) {
    FUZZ_CHECK(!payload.empty() && payload.back() == '\0', "a reply without its NUL");
    roomd::XmlDocument document;
    std::string error;
    if (!document.Parse(std::string_view(payload.data(), payload.size() - 1), &error)) {
      FuzzFail("a reply that does not read back", error);
    }
    const roomd::XmlElement* server = document.FindChild(document.root(), wire::kElemServer);
    FUZZ_CHECK(server != nullptr, "a reply without its server element");
    FUZZ_CHECK(
        !server->children.empty() && server->children.size() <= FuzzLimits().maxMembersPerRoom,
        "a reply's member count");
    // Lies below every 32-bit id, so the first member passes whatever its sign. The comparison is
    // strict, so ids 3, 3 fail as a duplicate just as 3, 2 fail on order.
    long long last = -(1LL << 40);
    for (size_t child : server->children) {
      const std::string* userId = document.elements()[child].FindAttribute(wire::kAttrUserId);
      FUZZ_CHECK(userId != nullptr, "a member without an id");
      const long long id = std::stoll(*userId);
      FUZZ_CHECK(id > last, "a member list out of order");
      last = id;
    }
  }

  void CheckBuffers() {
    size_t arrived = 0;
    for (const auto& entry : received_) arrived += entry.second;
    // Arrivals are totals for the open connections and do not shrink as frames are handled. With
    // 100 bytes in, at most 264 may be held, however large a length a prefix announces.
    FUZZ_CHECK(core_->bufferedBytes() <= 2 * arrived + 64, "a buffer larger than what arrived");
  }

  std::unique_ptr<roomd::RoomCore> core_;
  // Moves only in Pass, never by real time, so an input replays with the same deadlines.
  roomd::Clock::time_point now_ = roomd::Clock::time_point() + std::chrono::hours(1);
  std::set<uint64_t> open_;
  std::map<uint64_t, std::unique_ptr<roomd::Outbox>> outboxes_;
  std::set<uint64_t> used_;
  std::map<uint64_t, size_t> received_;
  std::map<uint64_t, int32_t> rooms_;  // as the connection was told
  uint64_t logLines_ = 0;
};

const uint8_t kTypes[] = {wire::MSG_JOIN,       wire::MSG_JOIN_REPLY,   wire::MSG_LEAVE,
                          wire::MSG_LEAVE_ACK,  wire::MSG_DATA_PAYLOAD, wire::MSG_CTRL_PAYLOAD,
                          wire::MSG_MEMBER_GONE};

std::string Prefix(uint32_t length) {
  std::string prefix(4, '\0');
  wire::PutLe32(reinterpret_cast<uint8_t*>(&prefix[0]), length);
  return prefix;
}

// A frame built from the input: a packet of a chosen type, or a login.
std::string MakeFrame(FuzzedDataProvider& in) {
  std::string packet(wire::kHeaderSize, '\0');
  const uint8_t type =
      in.ConsumeBool() ? in.PickValueInArray(kTypes) : in.ConsumeIntegral<uint8_t>();
  const int32_t roomId = in.ConsumeIntegralInRange<int32_t>(-1, 2);
  const int32_t userId = in.ConsumeIntegralInRange<int32_t>(-2, 5);
  wire::PutHeader(reinterpret_cast<uint8_t*>(&packet[0]), type, roomId, userId,
                  in.ConsumeIntegral<int32_t>());
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    // Must follow PutHeader, which fills in the header this byte belongs to.
    packet[wire::kOffsetHeaderSize] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
  }
  if (type == wire::MSG_JOIN && in.ConsumeBool()) {
    const std::string name = in.ConsumeRandomLengthString(300);
    // Escaping keeps quotes in the name from ending the attribute, so odd names still reach the
    // login as names.
    packet += "<root><user name=\"" + roomd::EscapeXmlAttribute(name) + "\"/></root>";
    packet.push_back('\0');
  } else {
    packet += in.ConsumeRandomLengthString(600);
  }
  const bool lie = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  // A false length can announce bytes that never come, or end the frame early and leave its tail
  // to be read as the next prefix.
  const uint32_t length =
      lie ? in.ConsumeIntegral<uint32_t>() : static_cast<uint32_t>(packet.size());
  return Prefix(length) + packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Harness harness;
  // Choosing an id consumes a byte, so the loop ends. Once the input runs dry within a step, the
  // remaining choices take their lowest values.
  while (in.remaining_bytes() != 0) {
    const uint64_t id = 1 + in.ConsumeIntegralInRange<uint64_t>(0, kConnections - 1);
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        harness.Open(id, in.PickValueInArray(kAddresses));
        break;
      case 1: {
        // A whole frame, or only its first part.
        std::string frame = MakeFrame(in);
        if (in.ConsumeBool()) frame.resize(in.ConsumeIntegralInRange<size_t>(0, frame.size()));
        harness.Send(id, frame);
        break;
      }
      case 2:
        harness.Send(id, in.ConsumeRandomLengthString(64));
        break;
      case 3:
        harness.Drain(id);
        break;
      case 4:
        harness.Lose(id);
        break;
      default:
        harness.Pass(in.ConsumeIntegralInRange<int>(0, 1000));
        break;
    }
  }
  // Checks frames still queued when the input ended, one batch per id; closed ids have no outbox
  // and are skipped.
  for (uint64_t id = 1; id <= kConnections; ++id) harness.Drain(id);
  return 0;
}
