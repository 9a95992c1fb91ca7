// Fuzz target: packets from a hostile room, delivered to a room client in
// each of its states.
//
// The first decision of the input picks the state the client is driven into
// with real Login, reply and Logout calls; the rest is cut into packets
// (FuzzedDataProvider), each either raw bytes or a header with a chosen
// headerSize (16, 0, 15, 255 or any), message type and sender followed by a
// text payload (a document, for joins and replies), an empty payload or a
// large one past the pooled block sizes. Every packet is handed to OnReceive
// from a heap buffer of exactly its length, so that a read past its end is
// an overflow the sanitizer reports.
//
// Oracles, besides the sanitizers: nothing is taken in while idle or closed;
// while logging in only a reply is; while online every well-formed payload
// reaches the sink once, in order, with its bytes, its sender and the
// client's room id, and the member table and its notices follow the joins
// and leaves; during a pending logout no data payload that arrived before an
// acknowledgement is delivered; the client never answers a hostile packet
// with a packet of its own; every run ends idle with an empty table.
//
// Each run stays fast: the client gets online through a reply rather than a
// timeout, it is left through the link's loss (whose clean-up waits for
// nothing), and a pending logout is acknowledged at once, from inside the
// transport's Send of the logout request.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#if defined(DIDIROVU_FUZZED_DATA_PROVIDER)
#include DIDIROVU_FUZZED_DATA_PROVIDER
#else
#include <fuzzer/FuzzedDataProvider.h>
#endif

#include "DIDiroVu.h"
#include "fuzz/fuzz_check.h"
#include "room/RoomCs.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/ScriptedRoom.h"
#include "wire/Protocol.h"

namespace {

// A wait that lasts longer than this is a hang, not a slow machine.
const int kBoundMs = 30000;

const size_t kMaxPackets = 64;
const size_t kMaxRawLength = 80;
const size_t kMaxText = 8192;
const size_t kLargeMin = 4096;  // the first size that gets an unpooled block
const size_t kLargeMax = 70000;

const int32_t kRoomId = 7;
const int32_t kLinkId = 3;
const int32_t kOwnUserId = 100;
// The header's room id of every structured packet: never what the sink sees.
const int32_t kForeignRoomId = 0x5A5A5A5A;
// Sender of the packets that mark the end of a lane's input.
const int32_t kSentinelSender = 0x7E57AB1E;

enum class Stage : uint8_t {
  kIdle,
  kLoggingIn,
  kOnline,
  kLogoutPending,
  kClosed,
  kMaxValue = kClosed
};

typedef std::vector<uint8_t> Bytes;

Bytes Frame(uint8_t headerSize, uint8_t msgType, int32_t userId, const std::string& payload,
            bool withNul) {
  Bytes packet(wire::kHeaderSize + payload.size() + (withNul ? 1 : 0), 0);
  wire::PutHeader(packet.data(), msgType, kForeignRoomId, userId, 0);
  packet[wire::kOffsetHeaderSize] = headerSize;
  if (!payload.empty()) memcpy(packet.data() + wire::kHeaderSize, payload.data(), payload.size());
  return packet;
}

bool IsWellFormed(const Bytes& packet) {
  return packet.size() >= wire::kHeaderSize && packet[wire::kOffsetHeaderSize] <= packet.size();
}
uint8_t TypeOf(const Bytes& packet) { return packet[wire::kOffsetMsgType]; }
int32_t SenderOf(const Bytes& packet) {
  return wire::GetLe32Signed(packet.data() + wire::kOffsetUserId);
}
std::string PayloadOf(const Bytes& packet) {
  return std::string(packet.begin() + packet[wire::kOffsetHeaderSize], packet.end());
}

const std::string kReplyDocument =
    "<root><server><user name=\"ann\" userid=\"1\"/><user name=\"bob\" userid=\"2\"/>"
    "</server></root>";
const std::set<int32_t> kReplyMembers = {1, 2};

std::vector<Bytes> CutPackets(FuzzedDataProvider* input) {
  static const uint8_t kTypes[] = {
      wire::MSG_JOIN,         wire::MSG_JOIN_REPLY,   wire::MSG_LEAVE,      wire::MSG_LEAVE_ACK,
      wire::MSG_DATA_PAYLOAD, wire::MSG_CTRL_PAYLOAD, wire::MSG_MEMBER_GONE};
  std::vector<Bytes> packets;
  while (input->remaining_bytes() > 0 && packets.size() < kMaxPackets) {
    if (input->ConsumeIntegralInRange<int>(0, 3) == 0) {
      // Raw: anything, short packets and impossible headers included.
      const size_t length = input->ConsumeIntegralInRange<size_t>(0, kMaxRawLength);
      packets.push_back(input->ConsumeBytes<uint8_t>(length));
      continue;
    }
    uint8_t headerSize = 16;
    switch (input->ConsumeIntegralInRange<int>(0, 4)) {
      case 1:
        headerSize = 0;  // the payload is the whole packet, header included
        break;
      case 2:
        headerSize = 15;
        break;
      case 3:
        headerSize = 255;  // past the length of all but the longer packets
        break;
      case 4:
        headerSize = input->ConsumeIntegral<uint8_t>();
        break;
      default:
        break;
    }
    const int typeChoice = input->ConsumeIntegralInRange<int>(0, 7);
    const uint8_t msgType = typeChoice < 7 ? kTypes[typeChoice] : input->ConsumeIntegral<uint8_t>();
    // Few senders, so that joins and leaves meet the same members.
    const int32_t sender = input->ConsumeBool() ? input->ConsumeIntegral<int32_t>()
                                                : input->ConsumeIntegralInRange<int32_t>(0, 7);
    std::string payload;
    switch (input->ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        payload = input->ConsumeRandomLengthString(kMaxText);
        break;
      case 1:
        break;  // empty
      default: {
        std::string unit = input->ConsumeRandomLengthString(64);
        if (unit.empty()) unit = " ";
        const size_t length = input->ConsumeIntegralInRange<size_t>(kLargeMin, kLargeMax);
        payload.reserve(length + unit.size());
        while (payload.size() < length) payload += unit;
        break;
      }
    }
    const bool withNul = input->ConsumeBool();
    packets.push_back(Frame(headerSize, msgType, sender, payload, withNul));
  }
  return packets;
}

struct Payload {
  int32_t code;
  std::string bytes;
  int32_t roomId;
  int32_t userId;

  bool operator==(const Payload& other) const {
    return code == other.code && bytes == other.bytes && roomId == other.roomId &&
           userId == other.userId;
  }
};

std::string Describe(const std::vector<Payload>& payloads) {
  std::string text;
  for (const Payload& payload : payloads) {
    text += "  code " + std::to_string(payload.code) + " room " + std::to_string(payload.roomId) +
            " user " + std::to_string(payload.userId) + ": " + FuzzShow(payload.bytes, 60) + "\n";
  }
  return text;
}

class PayloadLog : public IRoomEventSink {
 public:
  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t roomId,
                    int32_t userId) override {
    FUZZ_CHECK(payload != nullptr || length == 0, "a payload without bytes");
    Payload received{code, std::string(reinterpret_cast<const char*>(payload), length), roomId,
                     userId};
    {
      std::lock_guard<std::mutex> hold(mutex_);
      received_.push_back(std::move(received));
    }
    changed_.notify_all();
    return 1;
  }

  std::vector<Payload> WithCode(int32_t code) {
    std::lock_guard<std::mutex> hold(mutex_);
    return Filter(code);
  }

  // Waits until `count` payloads with `code` have arrived.
  bool WaitFor(int32_t code, size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kBoundMs),
                             [&] { return Filter(code).size() >= count; });
  }

  bool Empty() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_.empty();
  }

 private:
  std::vector<Payload> Filter(int32_t code) const {
    std::vector<Payload> matching;
    for (const Payload& payload : received_) {
      if (payload.code == code) matching.push_back(payload);
    }
    return matching;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Payload> received_;
};

// What an online client must make of the packets it takes in, in order.
struct Model {
  std::set<int32_t> members = kReplyMembers;
  std::vector<std::pair<uintptr_t, intptr_t>> notices;
  std::vector<Payload> control;
  std::vector<Payload> data;

  void Take(const Bytes& packet, bool dataTakenIn) {
    if (!IsWellFormed(packet)) return;
    const int32_t sender = SenderOf(packet);
    switch (TypeOf(packet)) {
      case wire::MSG_JOIN:
        if (members.insert(sender).second) notices.emplace_back(NOTIFY_USER_JOINED, sender);
        break;
      case wire::MSG_LEAVE:
      case wire::MSG_MEMBER_GONE:
        if (members.erase(sender) != 0) notices.emplace_back(NOTIFY_USER_LEFT, sender);
        break;
      case wire::MSG_CTRL_PAYLOAD:
        control.push_back(Payload{EVT_CTRL_PAYLOAD, PayloadOf(packet), kRoomId, sender});
        break;
      case wire::MSG_DATA_PAYLOAD:
        if (dataTakenIn)
          data.push_back(Payload{EVT_DATA_PAYLOAD, PayloadOf(packet), kRoomId, sender});
        break;
      default:
        break;
    }
  }
};

class Harness {
 public:
  Harness() : room_(CZQ_ManagerCs::IO_CreateInstance()) {
    FUZZ_CHECK(room_ != nullptr, "no room client");
    client_ = static_cast<CRoomCs*>(room_);
    room_->Initialize(&transport_, &sink_, probe_.Window(), NoticeProbe::kMessage);
  }
  ~Harness() { CZQ_ManagerCs::IO_DestroyInstance(room_); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // From a heap block of exactly the packet's length.
  void Deliver(const Bytes& packet) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.size()]);
    if (!packet.empty()) memcpy(exact.get(), packet.data(), packet.size());
    client_->OnReceive(exact.get(), static_cast<uint32_t>(packet.size()), 0, 0);
  }

  void Login() {
    UserInfo identity(kOwnUserId, CString("fuzz"));
    FUZZ_CHECK(room_->Login(kRoomId, kLinkId, &identity) == 1, "Login refused");
  }

  void GoOnline() {
    Login();
    Deliver(Frame(16, wire::MSG_JOIN_REPLY, 0, kReplyDocument, true));
    ExpectNotice(NOTIFY_LOGGED_IN, 0);
  }

  void ExpectNotice(uintptr_t code, intptr_t value) {
    Notice notice;
    if (!probe_.Next(&notice, kBoundMs)) {
      FuzzFail("an expected notice never came",
               "code " + std::to_string(code) + " value " + std::to_string(value));
    }
    if (notice.code != code || notice.value != value) {
      FuzzFail("an unexpected notice",
               "code " + std::to_string(notice.code) + " value " + std::to_string(notice.value) +
                   ", expected code " + std::to_string(code) + " value " + std::to_string(value));
    }
  }

  void ExpectNoFurtherNotice() {
    Notice notice;
    if (probe_.Next(&notice, 0)) {
      FuzzFail("a notice nobody caused",
               "code " + std::to_string(notice.code) + " value " + std::to_string(notice.value));
    }
  }

  void SkipNoticesUntil(uintptr_t code) {
    FUZZ_CHECK(probe_.WaitFor(code, kBoundMs), "an expected notice never came");
  }

  std::vector<int32_t> TableIds() {
    CUserTable* table = room_->LockUserTable();
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < table->GetCount(); ++i) {
      const UserEntry* entry = table->GetAt(i);
      FUZZ_CHECK(entry->info != nullptr && entry->info->userId == entry->userId,
                 "a table entry disagrees with its record");
      ids.push_back(entry->userId);
    }
    FUZZ_CHECK(room_->UnlockUserTable() == 1, "UnlockUserTable failed");
    return ids;
  }

  void ExpectTable(const std::set<int32_t>& members) {
    const std::vector<int32_t> ids = TableIds();
    if (ids != std::vector<int32_t>(members.begin(), members.end())) {
      std::string detail = "table:";
      for (int32_t id : ids) detail += " " + std::to_string(id);
      detail += "\nexpected:";
      for (int32_t id : members) detail += " " + std::to_string(id);
      FuzzFail("the member table does not follow the joins and leaves", detail);
    }
  }

  // Every payload expected on a lane, in order, and no other.
  void ExpectPayloads(int32_t code, const std::vector<Payload>& expected) {
    if (!sink_.WaitFor(code, expected.size())) {
      FuzzFail("a payload was lost",
               "received:\n" + Describe(sink_.WithCode(code)) + "expected:\n" + Describe(expected));
    }
    const std::vector<Payload> received = sink_.WithCode(code);
    if (received != expected) {
      FuzzFail("payloads differ from those taken in",
               "received:\n" + Describe(received) + "expected:\n" + Describe(expected));
    }
  }

  // Ends in idle with an empty table, through whatever Logout's state needs.
  void LogoutAndCheck() {
    room_->Logout();
    FUZZ_CHECK(client_->GetState() == STATE_IDLE, "not idle after Logout");
    FUZZ_CHECK(TableIds().empty(), "members left after Logout");
  }

  // The client sent its login request and then `more`, nothing in answer to
  // the room's packets.
  void ExpectSentOnlyRequestAnd(const std::vector<uint8_t>& more) {
    std::vector<uint8_t> expected = {wire::MSG_JOIN};
    expected.insert(expected.end(), more.begin(), more.end());
    FUZZ_CHECK(transport_.SentTypes() == expected, "the client answered the room's packets");
    FUZZ_CHECK(transport_.LastLinkId() == kLinkId, "Connect with another link id");
    for (const SentPacket& packet : transport_.Sent()) {
      FUZZ_CHECK(packet.bytes.size() >= wire::kHeaderSize, "sent a packet shorter than its header");
    }
  }

  CRoomCs* client() { return client_; }
  PayloadLog& sink() { return sink_; }
  ScriptedRoom& transport() { return transport_; }

 private:
  NoticeProbe probe_;
  // The room's end of the wire, silent: it records what the client sends
  // and answers nothing; the packets come from the input.
  ScriptedRoom transport_;
  PayloadLog sink_;
  IUI_RoomCs* room_;
  CRoomCs* client_;
};

Bytes ControlSentinel() { return Frame(16, wire::MSG_CTRL_PAYLOAD, kSentinelSender, "end", false); }
Bytes DataSentinel() { return Frame(16, wire::MSG_DATA_PAYLOAD, kSentinelSender, "end", false); }

void RunIdle(const std::vector<Bytes>& packets) {
  Harness harness;
  for (const Bytes& packet : packets) harness.Deliver(packet);
  harness.client()->OnClose(0);
  FUZZ_CHECK(harness.client()->GetState() == STATE_IDLE, "an idle client left idle");
  FUZZ_CHECK(harness.sink().Empty(), "an idle client delivered a payload");
  FUZZ_CHECK(harness.TableIds().empty(), "an idle client has members");
  FUZZ_CHECK(harness.transport().SentTypes().empty(), "an idle client sent a packet");
  harness.ExpectNoFurtherNotice();
}

void RunLoggingIn(const std::vector<Bytes>& packets) {
  Harness harness;
  harness.Login();
  bool replied = false;
  for (const Bytes& packet : packets) {
    harness.Deliver(packet);
    if (IsWellFormed(packet) && TypeOf(packet) == wire::MSG_JOIN_REPLY) replied = true;
  }
  // Ends the login whether or not one of the packets did.
  harness.Deliver(Frame(16, wire::MSG_JOIN_REPLY, 0, kReplyDocument, true));
  harness.ExpectNotice(NOTIFY_LOGGED_IN, 0);
  if (!replied) {
    // Nothing but a reply is taken in while logging in.
    harness.ExpectTable(kReplyMembers);
    FUZZ_CHECK(harness.sink().Empty(), "a payload taken in while logging in");
  }
  harness.client()->OnClose(0);
  if (replied) {
    harness.SkipNoticesUntil(NOTIFY_DISCONNECTED);
  } else {
    harness.ExpectNotice(NOTIFY_DISCONNECTED, 0);
  }
  harness.LogoutAndCheck();
  harness.ExpectSentOnlyRequestAnd({});
}

void RunOnline(const std::vector<Bytes>& packets) {
  Harness harness;
  harness.GoOnline();
  Model model;
  for (const Bytes& packet : packets) {
    harness.Deliver(packet);
    model.Take(packet, true);
  }
  // Each lane handles its packets in order: once its sentinel is through,
  // every packet ahead of it has been handled.
  for (const Bytes& sentinel : {ControlSentinel(), DataSentinel()}) {
    harness.Deliver(sentinel);
    model.Take(sentinel, true);
  }
  harness.ExpectPayloads(EVT_CTRL_PAYLOAD, model.control);
  harness.ExpectPayloads(EVT_DATA_PAYLOAD, model.data);
  for (const auto& notice : model.notices) harness.ExpectNotice(notice.first, notice.second);
  harness.ExpectTable(model.members);
  harness.client()->OnClose(0);
  harness.ExpectNotice(NOTIFY_DISCONNECTED, 0);
  harness.LogoutAndCheck();
  harness.ExpectNoFurtherNotice();
  harness.ExpectSentOnlyRequestAnd({});
}

void RunLogoutPending(const std::vector<Bytes>& packets) {
  Harness harness;
  harness.GoOnline();
  Model model;
  // Data payloads that may arrive once an acknowledgement has cleared the
  // pending logout; none from before it.
  std::vector<Payload> dataAfterAck;
  harness.transport().SetOnSend([&](const SentPacket& sent) {
    if (sent.MsgType() != wire::MSG_LEAVE) return;
    bool acknowledged = false;
    for (const Bytes& packet : packets) {
      harness.Deliver(packet);
      model.Take(packet, false);
      if (!IsWellFormed(packet)) continue;
      if (TypeOf(packet) == wire::MSG_LEAVE_ACK) acknowledged = true;
      if (acknowledged && TypeOf(packet) == wire::MSG_DATA_PAYLOAD) {
        dataAfterAck.push_back(
            Payload{EVT_DATA_PAYLOAD, PayloadOf(packet), kRoomId, SenderOf(packet)});
      }
    }
    // The acknowledgement, then a sentinel behind it: once the sentinel is
    // through, the flag is clear and Logout goes on without sleeping.
    harness.Deliver(Frame(16, wire::MSG_LEAVE_ACK, 0, "", false));
    harness.Deliver(ControlSentinel());
    model.Take(ControlSentinel(), false);
    harness.ExpectPayloads(EVT_CTRL_PAYLOAD, model.control);
  });
  harness.LogoutAndCheck();
  for (const auto& notice : model.notices) harness.ExpectNotice(notice.first, notice.second);
  harness.ExpectNoFurtherNotice();
  FUZZ_CHECK(harness.transport().CloseCount() == 1, "Logout did not close the link once");
  harness.ExpectSentOnlyRequestAnd({wire::MSG_LEAVE});

  // Delivered data payloads: an in-order selection of those after an
  // acknowledgement.
  const std::vector<Payload> delivered = harness.sink().WithCode(EVT_DATA_PAYLOAD);
  size_t next = 0;
  for (const Payload& payload : delivered) {
    while (next < dataAfterAck.size() && !(dataAfterAck[next] == payload)) ++next;
    if (next == dataAfterAck.size()) {
      FuzzFail("a data payload delivered during a pending logout",
               "delivered:\n" + Describe(delivered) + "allowed:\n" + Describe(dataAfterAck));
    }
    ++next;
  }
}

void RunClosed(const std::vector<Bytes>& packets) {
  Harness harness;
  harness.GoOnline();
  harness.client()->OnClose(0);
  harness.ExpectNotice(NOTIFY_DISCONNECTED, 0);
  for (const Bytes& packet : packets) harness.Deliver(packet);
  harness.client()->OnClose(0);
  FUZZ_CHECK(harness.client()->GetState() == STATE_CLOSED, "a closed client left closed");
  FUZZ_CHECK(harness.sink().Empty(), "a closed client delivered a payload");
  harness.ExpectTable(kReplyMembers);  // left for Logout to clear
  harness.LogoutAndCheck();
  harness.ExpectNoFurtherNotice();
  harness.ExpectSentOnlyRequestAnd({});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const Stage stage = input.ConsumeEnum<Stage>();
  const std::vector<Bytes> packets = CutPackets(&input);
  switch (stage) {
    case Stage::kIdle:
      RunIdle(packets);
      break;
    case Stage::kLoggingIn:
      RunLoggingIn(packets);
      break;
    case Stage::kOnline:
      RunOnline(packets);
      break;
    case Stage::kLogoutPending:
      RunLogoutPending(packets);
      break;
    case Stage::kClosed:
      RunClosed(packets);
      break;
  }
  return 0;
}
