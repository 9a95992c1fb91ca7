// Tests of sending: the exact bytes of outgoing packets, the identity in
// their headers, refusals, the transport's result, documents and sending from
// several threads at once.
//
// This executable replaces the global operator new to notice any large
// request: a send that must be refused may not allocate its buffer, and a
// request of 2 GiB or more is refused here rather than served.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DIDiroVu.h"
#include "room/Documents.h"
#include "room/Framing.h"
#include "room/RoomCs.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/ScriptedRoom.h"
#include "tests/testing/Timing.h"
#include "wire/Protocol.h"

namespace {
// Requests from 64 KiB (65536 bytes) upwards are counted. The counter covers the whole process, so
// test data such as Pattern(70000) counts too, and a test has to compare the count before and
// after a call rather than expect zero.
const size_t kLargeRequest = size_t{1} << 16;
const size_t kRefusedRequest = size_t{1} << 31;
// Atomic because operator new runs on whichever thread allocates. It is initialised at compile
// time, so allocations made while other globals are still being constructed already find it ready.
std::atomic<long> g_large_requests{0};

// Shared by all the replaced forms of operator new. It takes memory from malloc, since using new
// here would call itself, and it reports failure as null so that the nothrow forms can return the
// result directly.
void* Allocate(size_t size) noexcept {
  // Counted before the refusal below, so a request of 2 GiB or more leaves its mark even though it
  // gets no memory.
  if (size >= kLargeRequest) g_large_requests.fetch_add(1);
  if (size >= kRefusedRequest) return nullptr;
  // malloc(0) may return null, which the callers would take for failure, while operator new must
  // give a non-null pointer even for zero bytes.
  return malloc(size != 0 ? size : 1);
}

// The plain forms of new may not return null, so both a refused size and an exhausted heap become
// std::bad_alloc here.
void* AllocateOrThrow(size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
}  // namespace

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
// Each delete form must end in free because the matching new took its block from malloc. The sized
// and nothrow forms are replaced along with the plain ones, so the pairing holds whichever form a
// caller uses.
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }

namespace {

// Upper limit for a wait, ten seconds. The tests assert the result of each wait, so running out of
// time fails the test.
const int kNoticeWaitMs = 10000;

using Bytes = std::vector<uint8_t>;

// `length` bytes of a pattern that holds every byte value, NUL included.
Bytes Pattern(size_t length) {
  Bytes bytes(length);
  // 7 is odd, so 256 consecutive indexes give 256 different bytes. The values start 3, 10, 17,
  // wrap from 255 at index 36 to 6 at index 37, and reach NUL at index 219. A pattern shorter than
  // 256 bytes therefore lacks some values.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

Bytes Concat(const Bytes& header, const Bytes& payload) {
  Bytes all = header;
  all.insert(all.end(), payload.begin(), payload.end());
  return all;
}

// A room client created through the factory, lent a recording transport, a
// recording sink and a notice window. Logs out before it is destroyed when
// a test logged it in.
class RoomHostTest : public ::testing::Test {
 protected:
  // If the factory returns null, the assertion ends SetUp and the test body is skipped, but
  // TearDown still runs. That is why TearDown checks room_ before using it.
  void SetUp() override {
    room_ = CZQ_ManagerCs::IO_CreateInstance();
    ASSERT_NE(room_, nullptr);
    room_->Initialize(&transport_, &sink_, probe_.Window(), NoticeProbe::kMessage);
  }

  void TearDown() override {
    // Logout comes before destruction, and only when a login is outstanding. A test that logs out
    // by itself clears loggedIn_ first.
    if (room_ != nullptr && loggedIn_) room_->Logout();
    CZQ_ManagerCs::IO_DestroyInstance(room_);
  }

  // Logs in against a room that answers the request at once and acknowledges
  // the logout; returns when the login has been announced.
  void LogIn(int32_t roomId, int32_t linkId, int32_t userId) {
    // The reply has to be in place before Login, because the transport answers the request at
    // once. Flipping the lowest bit gives the second member an id that differs from userId for
    // every value: INT32_MAX gives INT32_MAX - 1, and -1 gives -2.
    transport_.SetAutoReply(MakeReply({{userId, "me"}, {userId ^ 1, "other"}}));
    transport_.SetAckLeave(true);
    const UserInfo identity(userId, "me");
    ASSERT_EQ(room_->Login(roomId, linkId, &identity), 1);
    // Set before the wait, so that TearDown also logs out when the announcement does not come.
    loggedIn_ = true;
    ASSERT_TRUE(probe_.WaitFor(NOTIFY_LOGGED_IN, kNoticeWaitMs));
  }

  int32_t Send(bool control, const void* data, uint32_t length, int32_t param) {
    return control ? room_->SendCtrlPayload(data, length, param)
                   : room_->SendDataPayload(data, length, param);
  }

  // The room client is given pointers to these three objects. TearDown destroys it before the
  // fixture's members are destroyed, so they outlive it.
  ScriptedRoom transport_;
  RecordingSink sink_;
  NoticeProbe probe_;
  // Created in SetUp and given back to the factory in TearDown, not deleted directly.
  IUI_RoomCs* room_ = nullptr;
  bool loggedIn_ = false;
};

// ---- The bytes of a packet -------------------------------------------------------

struct PacketCase {
  const char* name;
  bool logIn;  // else sent before any Login
  // The three ids are used only when logIn is set. Otherwise the header must hold zeros for room
  // and user, and the link id handed to the transport must be 0.
  int32_t roomId;
  int32_t linkId;
  int32_t userId;
  bool control;  // SendCtrlPayload, else SendDataPayload
  int32_t param;
  // Passes a null pointer explicitly, since data() of an empty vector need not be null. The
  // payload must be empty in such a case.
  bool nullData;
  Bytes payload;
  // Byte 0 is 16, byte 1 the message type (10 for data, 11 for control) and bytes 2 and 3 are
  // zero. Room, user and param follow as four bytes each, lowest byte first: room 0x11223344
  // appears as 0x44, 0x33, 0x22, 0x11. The link id is not among them; it goes to the transport
  // separately.
  Bytes header;  // the 16 bytes expected in front of the payload
};

// GoogleTest finds this overload by argument type and prints the case's name on failure instead of
// a dump of the struct's bytes.
void PrintTo(const PacketCase& c, std::ostream* out) { *out << c.name; }

class PacketBytesTest : public RoomHostTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PacketBytesTest, HeaderAndPayloadAreExact) {
  const PacketCase& c = GetParam();
  if (c.logIn) LogIn(c.roomId, c.linkId, c.userId);
  // A login has already sent its own request, so the packet under test is counted from here.
  const size_t before = transport_.Sent().size();

  const void* data = c.nullData ? nullptr : c.payload.data();
  EXPECT_EQ(Send(c.control, data, static_cast<uint32_t>(c.payload.size()), c.param), 1);

  const std::vector<SentPacket> sent = transport_.Sent();
  ASSERT_EQ(sent.size(), before + 1);
  const SentPacket& packet = sent.back();
  // Fatal, because the comparisons below step 16 bytes into the packet and then over the whole
  // payload.
  ASSERT_EQ(packet.bytes.size(), 16 + c.payload.size());
  EXPECT_EQ(Bytes(packet.bytes.begin(), packet.bytes.begin() + 16), c.header);
  EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), packet.bytes.begin() + 16));
  // The link id is checked beside the bytes: it is an argument of the transport's send, and stays
  // 0 until a login sets it.
  EXPECT_EQ(packet.linkId, c.logIn ? c.linkId : 0);
  EXPECT_EQ(packet.reserved, 0);
  EXPECT_EQ(packet.flags, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, PacketBytesTest,
    ::testing::Values(PacketCase{"DataBeforeLogin",
                                 false,
                                 0,
                                 0,
                                 0,
                                 false,
                                 7,
                                 false,
                                 {1, 2, 3, 4, 5},
                                 {16, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}},
                      PacketCase{"ControlBeforeLoginParamMinusOne",
                                 false,
                                 0,
                                 0,
                                 0,
                                 true,
                                 -1,
                                 false,
                                 {0, 0xFF, 0x80, 0x7F},
                                 {16, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
                      PacketCase{"EmptyPayloadBeforeLogin",
                                 false,
                                 0,
                                 0,
                                 0,
                                 false,
                                 INT32_MAX,
                                 false,
                                 {},
                                 {16, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}},
                      PacketCase{"NullDataZeroLength",
                                 false,
                                 0,
                                 0,
                                 0,
                                 true,
                                 INT32_MIN,
                                 true,
                                 {},
                                 {16, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
                      PacketCase{"LongPayloadBeforeLogin",
                                 false,
                                 0,
                                 0,
                                 0,
                                 false,
                                 0x100,
                                 false,
                                 Pattern(70000),
                                 {16, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
                      PacketCase{"LoggedInEveryByteDistinct",
                                 true,
                                 0x11223344,
                                 0x55667788,
                                 0x01020304,
                                 true,
                                 0x0A0B0C0D,
                                 false,
                                 {'h', 'i'},
                                 {16, 11, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x04, 0x03, 0x02, 0x01,
                                  0x0D, 0x0C, 0x0B, 0x0A}},
                      PacketCase{"LoggedInSmallest",
                                 true,
                                 INT32_MIN,
                                 INT32_MIN,
                                 INT32_MIN,
                                 false,
                                 INT32_MIN,
                                 false,
                                 {9},
                                 {16, 10, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0x80, 0, 0, 0, 0x80}},
                      PacketCase{"LoggedInLargest",
                                 true,
                                 INT32_MAX,
                                 INT32_MAX,
                                 INT32_MAX,
                                 true,
                                 INT32_MAX,
                                 false,
                                 Pattern(300),
                                 {16, 11, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F,
                                  0xFF, 0xFF, 0xFF, 0x7F}},
                      PacketCase{"LoggedInMinusOneEmpty",
                                 true,
                                 -1,
                                 -1,
                                 -1,
                                 false,
                                 -1,
                                 false,
                                 {},
                                 {16, 10, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF}},
                      PacketCase{"LoggedInNegativeUserNullData",
                                 true,
                                 9,
                                 -2,
                                 -2,
                                 true,
                                 0,
                                 true,
                                 {},
                                 {16, 11, 0, 0, 9, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<PacketCase>& info) { return std::string(info.param.name); });

// ---- Refusals ----------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  bool control;
  bool nullData;
  // The length claimed in the call, not the size of the test's buffer. With the largest value, 16
  // + length + 1 is 2^32 + 16, which in 32 bits would wrap to a mere 16 bytes.
  uint32_t length;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public RoomHostTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ReturnsZeroAllocatingAndSendingNothing) {
  const RefusalCase& c = GetParam();
  // A few real bytes: a send that wrongly went ahead would read past them.
  const uint8_t few[16] = {1, 2, 3};
  // Taken right before the call, so that only what the send allocates can change the result.
  const long largeBefore = g_large_requests.load();
  EXPECT_EQ(Send(c.control, c.nullData ? nullptr : few, c.length, 5), 0);
  // An unchanged count shows that the length was refused before a buffer of that size was
  // requested. Checking the return value alone would also accept a send that tried to allocate and
  // failed.
  EXPECT_EQ(g_large_requests.load(), largeBefore);
  EXPECT_TRUE(transport_.Sent().empty());

  // The refusal leaves sending as it was.
  EXPECT_EQ(Send(c.control, few, 3, 5), 1);
  // Exactly one packet: the short send arrived and the refused one left nothing behind.
  EXPECT_EQ(transport_.Sent().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(RefusalCase{"NullControlDataOfOneByte", true, true, 1},
                      RefusalCase{"NullDataOfFiveBytes", false, true, 5},
                      RefusalCase{"NullDataOfLargestLength", false, true, UINT32_MAX},
                      RefusalCase{"ControlLargestLength", true, false, UINT32_MAX},
                      RefusalCase{"DataLargestLength", false, false, UINT32_MAX},
                      // 16 + length + 1 is exactly 2^32.
                      RefusalCase{"ControlFirstLengthTooLong", true, false, UINT32_MAX - 16},
                      RefusalCase{"DataFirstLengthTooLong", false, false, UINT32_MAX - 16}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(RoomHostTest, WithoutTransportEverySendReturnsZeroAndCallsNothing) {
  // The transport lent first is replaced by none: it must not be used.
  room_->Initialize(nullptr, &sink_, probe_.Window(), NoticeProbe::kMessage);
  const uint8_t bytes[3] = {1, 2, 3};
  for (bool control : {true, false}) {
    SCOPED_TRACE(control ? "control" : "data");
    EXPECT_EQ(Send(control, bytes, 3, 1), 0);
    // With a transport, an empty payload and a null pointer of zero length are both valid and
    // return 1, as the packet cases show. The 0 here thus comes from the missing transport, not
    // from the arguments.
    EXPECT_EQ(Send(control, bytes, 0, 1), 0);
    EXPECT_EQ(Send(control, nullptr, 0, 1), 0);
  }
  EXPECT_TRUE(transport_.Sent().empty());
  EXPECT_EQ(transport_.ConnectCount(), 0);
  EXPECT_EQ(transport_.CloseCount(), 0);
}

// ---- The transport's result ------------------------------------------------------------

class SendResultTest : public RoomHostTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(SendResultTest, IsReturnedUnchangedAndTheBufferIsTheTransports) {
  const int32_t result = GetParam();
  transport_.SetSendResult(result);
  const uint8_t bytes[4] = {4, 3, 2, 1};
  EXPECT_EQ(room_->SendCtrlPayload(bytes, 4, 1), result);
  EXPECT_EQ(room_->SendDataPayload(bytes, 4, 2), result);
  // The transport had both packets (and released both buffers; a buffer
  // released again by the room client would be a double free).
  const std::vector<SentPacket> sent = transport_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].MsgType(), wire::MSG_CTRL_PAYLOAD);
  EXPECT_EQ(sent[1].MsgType(), wire::MSG_DATA_PAYLOAD);
}

INSTANTIATE_TEST_SUITE_P(Results, SendResultTest,
                         ::testing::Values(0, 1, -7, 2, INT32_MAX, INT32_MIN),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           const int32_t value = info.param;
                           // Test names may hold only letters, digits and underscores, so the sign
                           // becomes a word. The value is widened before it is negated because
                           // -INT32_MIN does not fit in 32 bits; it yields "Minus2147483648".
                           return value < 0 ? "Minus" + std::to_string(-(int64_t{value}))
                                            : std::to_string(value);
                         });

TEST_F(RoomHostTest, ARefusedSendChangesNothingForTheNext) {
  // Makes the transport refuse one send. The refused packet is still recorded, which is why two
  // packets are expected below although the first call returned 0.
  transport_.RefuseSend(1);
  const uint8_t bytes[2] = {7, 8};
  EXPECT_EQ(room_->SendDataPayload(bytes, 2, 1), 0);
  EXPECT_EQ(room_->SendDataPayload(bytes, 2, 2), 1);
  const std::vector<SentPacket> sent = transport_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Param(), 1);
  EXPECT_EQ(sent[1].Param(), 2);
  EXPECT_EQ(sent[1].Payload(), std::string("\x07\x08", 2));
}

// ---- The identity in the header through a login's life --------------------------------

TEST_F(RoomHostTest, SendsCarryTheLoginsIdentityInEveryState) {
  // No automatic reply: the login waits until the test delivers one.
  transport_.SetAckLeave(true);
  const UserInfo identity(-77, "me");
  ASSERT_EQ(room_->Login(1234, -5, &identity), 1);
  loggedIn_ = true;
  ASSERT_TRUE(transport_.WaitForSends(1, kNoticeWaitMs));  // the login request

  const uint8_t payload[1] = {0x5A};
  EXPECT_EQ(room_->SendDataPayload(payload, 1, 1), 1);  // logging in
  transport_.Deliver(MakeReply({{-77, "me"}}));
  ASSERT_TRUE(probe_.WaitFor(NOTIFY_LOGGED_IN, kNoticeWaitMs));
  EXPECT_EQ(room_->SendCtrlPayload(payload, 1, 2), 1);  // online
  transport_.DeliverClose();
  ASSERT_TRUE(probe_.WaitFor(NOTIFY_DISCONNECTED, kNoticeWaitMs));
  EXPECT_EQ(room_->SendDataPayload(payload, 1, 3), 1);  // link lost
  room_->Logout();
  loggedIn_ = false;
  EXPECT_EQ(room_->SendCtrlPayload(payload, 1, 4), 1);  // idle again: the identity stays

  std::vector<SentPacket> payloads;
  for (const SentPacket& packet : transport_.Sent()) {
    if (packet.MsgType() == wire::MSG_DATA_PAYLOAD || packet.MsgType() == wire::MSG_CTRL_PAYLOAD) {
      payloads.push_back(packet);
    }
  }
  ASSERT_EQ(payloads.size(), 4u);
  for (size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE("payload " + std::to_string(i + 1));
    EXPECT_EQ(payloads[i].Param(), static_cast<int32_t>(i + 1));
    EXPECT_EQ(payloads[i].RoomId(), 1234);
    EXPECT_EQ(payloads[i].UserId(), -77);
    EXPECT_EQ(payloads[i].linkId, -5);
    EXPECT_EQ(payloads[i].Payload(), "\x5A");
  }
}

// ---- Sending from several threads --------------------------------------------------------

TEST_F(RoomHostTest, ConcurrentSendsEachArriveWhole) {
  const int kThreads = 4;
  const int kPerThread = 250;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        const int32_t param = t * 1000 + i;
        // The payload repeats the param, so a mixed-up packet shows.
        int32_t words[8];
        for (int32_t& word : words) word = param;
        const bool control = (i % 2) == 0;
        if (Send(control, words, sizeof(words), param) != 1) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<int32_t> params;
  for (const SentPacket& packet : transport_.Sent()) {
    ASSERT_EQ(packet.bytes.size(), 16u + 32u);
    const int32_t param = packet.Param();
    EXPECT_EQ(packet.MsgType(),
              (param % 1000) % 2 == 0 ? wire::MSG_CTRL_PAYLOAD : wire::MSG_DATA_PAYLOAD);
    for (int w = 0; w < 8; ++w) {
      int32_t word;
      memcpy(&word, packet.bytes.data() + 16 + 4 * w, 4);
      EXPECT_EQ(word, param);
    }
    params.insert(param);
  }
  EXPECT_EQ(params.size(), static_cast<size_t>(kThreads * kPerThread));
}

// ---- Documents and the framing operation, on the room client itself --------------------

class RoomClientSendTest : public ::testing::Test {
 protected:
  // No sink and no window are needed because these tests do not log in. For the same reason, room
  // and user are zero in the expected headers.
  void SetUp() override { room_.Initialize(&transport_, nullptr, nullptr, 0); }

  ScriptedRoom transport_;
  // Declared after the transport and therefore destroyed before it, so the pointer given to
  // Initialize stays valid for the room client's whole life.
  CRoomCs room_;
};

struct RequestCase {
  const char* name;
  std::string userName;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class LoginRequestTest : public RoomClientSendTest,
                         public ::testing::WithParamInterface<RequestCase> {};

// The login request, as the handshake sends it: the request document's text
// and its NUL behind the header, with param 0 and flags 0.
TEST_P(LoginRequestTest, SendsTheTextAndItsNul) {
  const RequestCase& c = GetParam();
  transport_.SetAutoReply(MakeReply({{2, "bo"}}));
  transport_.SetAckLeave(true);
  const UserInfo identity(-7, CString(c.userName.data(), c.userName.size()));
  ASSERT_EQ(1, room_.Login(0x01020304, 5, &identity));
  ASSERT_TRUE(transport_.WaitForSends(1, kNoticeWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return room_.GetState() == STATE_ONLINE; }, kNoticeWaitMs));

  const std::vector<SentPacket> sent = transport_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes header = {16, wire::MSG_JOIN, 0, 0, 4, 3, 2, 1, 0xF9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  const CString request = room::BuildLoginRequest(identity.name);
  Bytes payload(request.GetString(), request.GetString() + request.GetLength());
  payload.push_back(0);
  EXPECT_EQ(sent[0].bytes, Concat(header, payload));
  EXPECT_EQ(sent[0].linkId, 5);
  EXPECT_EQ(sent[0].flags, 0);
  room_.Logout();
}

INSTANTIATE_TEST_SUITE_P(Requests, LoginRequestTest,
                         ::testing::Values(RequestCase{"EmptyName", ""},
                                           RequestCase{"ThreeCharacters", "abc"},
                                           RequestCase{"Markup", "<root/> & \"x\""},
                                           RequestCase{"ByteNames", "\xE9t\xE9"}),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                           return std::string(info.param.name);
                         });

// The logout request, as Logout sends it online: the header alone.
TEST_F(RoomClientSendTest, TheLogoutRequestIsTheHeaderAlone) {
  transport_.SetAutoReply(MakeReply({{2, "bo"}}));
  transport_.SetAckLeave(true);
  const UserInfo identity(9, "ann");
  ASSERT_EQ(1, room_.Login(3, 4, &identity));
  ASSERT_TRUE(WaitUntil([&] { return room_.GetState() == STATE_ONLINE; }, kNoticeWaitMs));
  room_.Logout();
  const std::vector<SentPacket> leaves = transport_.SentOfType(wire::MSG_LEAVE);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].bytes,
            Bytes({16, wire::MSG_LEAVE, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(leaves[0].linkId, 4);
  EXPECT_EQ(leaves[0].flags, 0);
}

TEST_F(RoomClientSendTest, WithoutTransportPacketsReturnZero) {
  room_.Initialize(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(room_.SendPacket(wire::MSG_LEAVE, 0, nullptr, 0), 0);
  EXPECT_EQ(room_.SendPacket(wire::MSG_DATA_PAYLOAD, 0, "x", 1), 0);
  EXPECT_TRUE(transport_.Sent().empty());
}

TEST_F(RoomClientSendTest, SendPacketHandsTypeThroughWithFlagsZero) {
  EXPECT_EQ(room_.SendPacket(0xFF, 3, "xy", 2), 1);
  EXPECT_EQ(room_.SendPacket(0, -1, nullptr, 0), 1);
  const std::vector<SentPacket> sent = transport_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes,
            Concat({16, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}, {'x', 'y'}));
  EXPECT_EQ(sent[0].flags, 0);
  EXPECT_EQ(sent[0].reserved, 0);
  EXPECT_EQ(sent[1].bytes, Bytes({16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(sent[1].flags, 0);
}

}  // namespace
