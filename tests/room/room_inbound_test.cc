// Tests of the room client's inbound side: routing by state and type, the
// control lane's membership changes and notices, payload delivery on the two
// lanes, the loss of the link, and the data lane during a pending logout.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DIDiroVu/RoomCodes.h"
#include "room/RoomCs.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/RoomClientFixture.h"
#include "tests/testing/ScriptedRoom.h"
#include "tests/testing/Timing.h"
#include "wire/Protocol.h"

namespace {

// Payloads that only mark how far a lane has got; never part of a result.
const char kControlMark[] = "#control-mark";
const char kDataMark[] = "#data-mark";

// A packet whose payload starts at `headerSize` (at least 16); the bytes
// between the 16-byte header and the payload are filler.
std::vector<uint8_t> PacketWithHeaderSize(uint8_t msgType, int32_t sender, uint8_t headerSize,
                                          const std::string& payload) {
  // An empty body leaves just the 16-byte header, which is then stretched to `headerSize`. With a
  // header size of 20 and "hello" the packet is 16 + 4 filler + 5 = 25 bytes and the payload
  // starts at byte 20. A size of 16 adds no filler; a smaller one would cut into the header.
  std::vector<uint8_t> packet = MakePacket(msgType, sender, "", false, kRoomId, 0);
  packet.resize(headerSize, 0xEE);
  packet[0] = headerSize;
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

std::vector<uint8_t> Control(const std::string& bytes, int32_t sender = 0) {
  return MakePacket(wire::MSG_CTRL_PAYLOAD, sender, bytes);
}

std::vector<uint8_t> Data(const std::string& bytes, int32_t sender = 0) {
  return MakePacket(wire::MSG_DATA_PAYLOAD, sender, bytes);
}

// The leaving member is named by the header's sender field, so the body stays empty. The same
// shape serves MSG_LEAVE, MSG_MEMBER_GONE and MSG_LEAVE_ACK.
std::vector<uint8_t> Leave(uint8_t msgType, int32_t userId) {
  return MakePacket(msgType, userId, "");
}

// Holds a worker inside OnPayload while the payload is one of the chosen
// ones, until the test lets it go.
class PayloadGate {
 public:
  // Close a payload before handing it to the room. A worker that has already gone through Pass is
  // not called back.
  void Close(const std::string& payload) {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_.insert(payload);
  }

  void Open(const std::string& payload) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closed_.erase(payload);
    }
    // notify_all, because held workers and a test in WaitUntilHeld share this one condition
    // variable, and a single wake-up could go to a waiter whose condition has not changed.
    // Notifying after the lock is released spares the woken thread from blocking on the mutex at
    // once.
    changed_.notify_all();
  }

  void OpenAll() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closed_.clear();
    }
    changed_.notify_all();
  }

  // Called from the sink's hook.
  void Pass(const std::string& payload) {
    // Runs on the lane's worker thread. A payload that is not closed goes straight through, so a
    // test that closes nothing is not slowed by more than a lock.
    std::unique_lock<std::mutex> hold(mutex_);
    if (closed_.count(payload) == 0) return;
    // Recorded before the notification, so that WaitUntilHeld finds the entry when it wakes.
    waiting_.insert(payload);
    changed_.notify_all();
    // The wait gives up the mutex, which lets Open and WaitUntilHeld in. The condition is checked
    // again on each wake-up, since opening some other payload wakes this worker too.
    changed_.wait(hold, [&] { return closed_.count(payload) == 0; });
    // The set has one entry per payload text, not per worker. Workers held at the same time
    // therefore need different texts, such as "control held" and "data held".
    waiting_.erase(payload);
  }

  // True once a worker stands inside Pass with this payload, also when it got there before this
  // call; false when the time runs out. After true, anything else sent down that lane queues up
  // behind the held packet.
  bool WaitUntilHeld(const std::string& payload, int timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return waiting_.count(payload) != 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Texts at which a worker has to stop. Guarded by mutex_, like waiting_.
  std::set<std::string> closed_;
  // Texts at which a worker is standing right now.
  std::set<std::string> waiting_;
};

class RoomInboundTest : public RoomClientTest {
 protected:
  void SetUp() override {
    RoomClientTest::SetUp();
    // Each delivery now runs through the gate on the worker's own thread, so a closed payload
    // blocks its whole lane while the other lane goes on.
    SetPayloadHook([this](const ReceivedPayload& payload) { gate_.Pass(payload.bytes); });
  }

  void TearDown() override {
    // A failed ASSERT leaves the test body early, perhaps with a worker still held. It must be let
    // go before the rest is torn down, because it is waiting on members of this fixture.
    gate_.OpenAll();
    RoomClientTest::TearDown();
  }

  // Sends a mark down each lane and waits until both have delivered it, so
  // that everything taken in before has been handled.
  void DrainLanes() {
    // The wait counts deliveries of any kind, so call this while online and with no other payload
    // still on its way; a late one would be counted in place of a mark. ASSERT_TRUE returns from
    // this helper alone, and the calling test goes on with the failure recorded.
    const size_t before = sink_.Received().size();
    // Joins and leaves travel on the control lane as well, and a lane works in order, so once this
    // mark arrives the membership changes sent before it are done.
    Receive(Control(kControlMark));
    Receive(Data(kDataMark));
    ASSERT_TRUE(sink_.WaitForCount(before + 2, kPromptMs));
  }

  // The payloads of one lane in order of delivery, marks left out.
  std::vector<std::string> Payloads(int32_t code) {
    std::vector<std::string> bytes;
    for (const ReceivedPayload& payload : sink_.ReceivedWithCode(code)) {
      if (payload.bytes != kControlMark && payload.bytes != kDataMark) {
        bytes.push_back(payload.bytes);
      }
    }
    return bytes;
  }

  PayloadGate gate_;
};

// ---- Routing by state ---------------------------------------------------------

TEST_F(RoomInboundTest, WhileLoggingInOnlyTheReplyIsTakenIn) {
  ASSERT_EQ(1, StartLogin());
  // Without this wait the packets below could arrive before the handshake is waiting for its
  // reply, and the test would exercise a different state.
  ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));  // the request is out
  // Each packet would leave a trace if it were taken in: the join adds 77, the leaves name 10 and
  // 20, who are in the reply below, and the payloads would reach the sink.
  Receive(MakeJoin(77, "early"));
  Receive(Leave(wire::MSG_LEAVE, 10));
  Receive(Leave(wire::MSG_MEMBER_GONE, 20));
  Receive(Leave(wire::MSG_LEAVE_ACK, 0));
  Receive(Control("early control"));
  Receive(Data("early data"));
  Receive(MakePacket(0, 1, ""));
  Receive(MakePacket(200, 1, ""));
  // Had any of them been queued, the handshake would have taken it for the
  // reply and failed.
  Receive(MakeReply({{10, "ten"}, {20, "twenty"}}));

  EXPECT_EQ(NoticeList({{NOTIFY_LOGGED_IN, 0}}), NextNotices(1));
  // Draining has to follow the login notice, since the marks are payloads themselves and would be
  // dropped while the login is still going on.
  DrainLanes();
  EXPECT_EQ((Members{{10, "ten"}, {20, "twenty"}}), TableContents());
  EXPECT_TRUE(Payloads(EVT_CTRL_PAYLOAD).empty());
  EXPECT_TRUE(Payloads(EVT_DATA_PAYLOAD).empty());
  EXPECT_TRUE(LaterNotices().empty());
}

TEST_F(RoomInboundTest, WhileIdleNothingIsTakenIn) {
  // Before the first login and again after a logout.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Receive(MakeReply({{666, "stale"}}));
    Receive(MakeJoin(667, "stale"));
    Receive(Control("stale control"));
    Receive(Data("stale data"));
    // Called on the room directly, as there is no link to lose. It must neither move the state
    // away from idle nor post a disconnect notice.
    room_->OnClose(0);
    EXPECT_EQ(STATE_IDLE, room_->GetState());
    EXPECT_TRUE(LaterNotices().empty());

    // A stale packet that had been kept would show up here: the old reply would put 666 in the
    // table, the join would add 667, and the payloads would come out with the marks.
    LogIn({{1, "one"}});
    DrainLanes();
    EXPECT_EQ((Members{{1, "one"}}), TableContents());
    EXPECT_TRUE(Payloads(EVT_CTRL_PAYLOAD).empty());
    EXPECT_TRUE(Payloads(EVT_DATA_PAYLOAD).empty());
    EXPECT_TRUE(LaterNotices().empty());
    // Takes the room back to idle, so that the second round starts from a logged-out client
    // instead of a fresh one.
    room_->Logout();
    ASSERT_EQ(STATE_IDLE, room_->GetState());
  }
}

TEST_F(RoomInboundTest, ReplyOnceOnlineIsReleasedUnhandled) {
  LogIn({{1, "one"}, {2, "two"}});
  // The reply differs from the table in every way that handling it could show: it adds 3, renames
  // 1 and leaves out 2.
  Receive(MakeReply({{3, "three"}, {1, "renamed"}}));
  DrainLanes();
  EXPECT_EQ((Members{{1, "one"}, {2, "two"}}), TableContents());
  EXPECT_TRUE(LaterNotices().empty());
}

TEST_F(RoomInboundTest, UnknownTypesAreIgnored) {
  LogIn({{10, "ten"}});
  // Includes both ends of the byte's range, and the leave acknowledgement, which has no meaning
  // here because no logout is pending. The body is a well-formed member document like a join's, so
  // the type is the one reason to ignore the packet.
  const uint8_t ignored[] = {0, wire::MSG_LEAVE_ACK, 5, 6, 7, 8, 9, 13, 100, 255};
  for (uint8_t msgType : ignored) {
    // A member id that a leave would remove and one that a join would add.
    Receive(MakePacket(msgType, 10, "<root><user name=\"x\"/></root>", true));
    Receive(MakePacket(msgType, 77, "<root><user name=\"x\"/></root>", true));
  }
  DrainLanes();
  EXPECT_EQ((Members{{10, "ten"}}), TableContents());
  EXPECT_TRUE(Payloads(EVT_CTRL_PAYLOAD).empty());
  EXPECT_TRUE(Payloads(EVT_DATA_PAYLOAD).empty());
  EXPECT_TRUE(LaterNotices().empty());
}

// ---- Malformed packets ---------------------------------------------------------

struct MalformedCase {
  const char* name;
  // Each packet is cut or padded with zeros to this length.
  uint32_t length;     // bytes handed over
  // Taken by the room as the offset of the payload, so it has to lie within the packet.
  uint8_t headerSize;  // byte 0
};

// Found by googletest through the argument's namespace; failures then show the row's name instead
// of its raw bytes.
void PrintTo(const MalformedCase& shape, std::ostream* os) { *os << shape.name; }

class MalformedPacketTest : public RoomInboundTest,
                            public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedPacketTest, IsDroppedOnEveryLane) {
  const MalformedCase& shape = GetParam();
  LogIn({{10, "ten"}});
  const std::vector<uint8_t> packets[] = {
      MakeJoin(77, "x"), Leave(wire::MSG_LEAVE, 10), Leave(wire::MSG_MEMBER_GONE, 10),
      Control(std::string(40, 'c')), Data(std::string(40, 'd'))};
  // Iterates over copies, because each packet is reshaped before it is sent.
  for (std::vector<uint8_t> packet : packets) {
    // The shapes break one of two rules: at least 16 bytes, and an offset no greater than the
    // length. Eight bytes with offset 4 fail on length alone, although the offset fits; 16 bytes
    // with offset 17 have a whole header but point one byte past the end.
    packet.resize(shape.length, 0);
    // The "Empty" shape has no byte 0 to write to.
    if (!packet.empty()) packet[0] = shape.headerSize;
    Receive(packet);
  }
  DrainLanes();
  // Member 10 still being there shows that both leaves were dropped, and the absence of 77 shows
  // the same for the join.
  EXPECT_EQ((Members{{10, "ten"}}), TableContents());
  EXPECT_TRUE(Payloads(EVT_CTRL_PAYLOAD).empty());
  EXPECT_TRUE(Payloads(EVT_DATA_PAYLOAD).empty());
  EXPECT_TRUE(LaterNotices().empty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, MalformedPacketTest,
                         ::testing::Values(MalformedCase{"Empty", 0, 0},
                                           MalformedCase{"OneByte", 1, 1},
                                           MalformedCase{"ShortWithFittingOffset", 8, 4},
                                           MalformedCase{"OneShortOfHeader", 15, 15},
                                           MalformedCase{"OffsetPastEnd", 16, 17},
                                           MalformedCase{"FarOffsetPastEnd", 40, 255}),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) {
                           // googletest builds the test's name from this, so row names must be
                           // unique and made of letters and digits.
                           return std::string(info.param.name);
                         });

// ---- Membership ------------------------------------------------------------------

TEST_F(RoomInboundTest, JoinsAndLeavesChangeTheTableAndNotify) {
  struct Step {
    std::vector<uint8_t> packet;
    NoticeList notices;  // what this packet must post
  };
  // The steps share one login and build on each other, so their order matters: 10 leaves once and
  // its second leave is silent, and 15 joins, keeps its first name "c", then goes. A join whose
  // document is missing, unreadable or has no name still adds the member, with an empty name.
  const std::vector<Step> steps = {
      {MakeJoin(15, "c"), {{NOTIFY_USER_JOINED, 15}}},
      {MakeJoin(15, "renamed"), {}},  // already a member: nothing changes
      {MakeJoin(-3, "neg"), {{NOTIFY_USER_JOINED, -3}}},
      {Leave(wire::MSG_LEAVE, 99), {}},  // not a member
      {Leave(wire::MSG_MEMBER_GONE, 10), {{NOTIFY_USER_LEFT, 10}}},
      {Leave(wire::MSG_LEAVE, 10), {}},  // gone already
      {MakePacket(wire::MSG_JOIN, 30, "<root><user/></root>", true), {{NOTIFY_USER_JOINED, 30}}},
      {MakePacket(wire::MSG_JOIN, 31, "not a document", true), {{NOTIFY_USER_JOINED, 31}}},
      {MakePacket(wire::MSG_JOIN, 32, ""), {{NOTIFY_USER_JOINED, 32}}},
      {MakePacket(wire::MSG_JOIN, 33, "<root><x name=\"no\"/><user name=\"real\"/></root>", true),
       {{NOTIFY_USER_JOINED, 33}}},
      // No "root": the lookup starts at the document level and finds "user".
      {MakePacket(wire::MSG_JOIN, 34, "<user name=\"top\"/>", true), {{NOTIFY_USER_JOINED, 34}}},
      {MakeJoin(35, "a&b <c>"), {{NOTIFY_USER_JOINED, 35}}},
      {MakePacket(wire::MSG_JOIN, 36, "<root><user name=\"no nul\"/></root>", false),
       {{NOTIFY_USER_JOINED, 36}}},
      {MakePacket(wire::MSG_JOIN, 37,
                  std::string("<root><user name=\"cut\"/></root>") + '\0' + "<x>", true),
       {{NOTIFY_USER_JOINED, 37}}},
      {MakeJoin(INT32_MIN, "min"), {{NOTIFY_USER_JOINED, INT32_MIN}}},
      {MakePacket(wire::MSG_LEAVE, 20, "<root/>", true), {{NOTIFY_USER_LEFT, 20}}},
      {Leave(wire::MSG_MEMBER_GONE, 15), {{NOTIFY_USER_LEFT, 15}}},
      {MakeJoin(INT32_MAX, "max"), {{NOTIFY_USER_JOINED, INT32_MAX}}},
  };
  LogIn({{10, "a"}, {20, "b"}});
  NoticeList expected;
  for (const Step& step : steps) {
    // No wait between steps: the control lane handles packets in order, so the notices of all
    // steps together must come out in this same sequence.
    Receive(step.packet);
    expected.insert(expected.end(), step.notices.begin(), step.notices.end());
  }
  DrainLanes();
  EXPECT_EQ(expected, NextNotices(expected.size()));
  EXPECT_TRUE(LaterNotices().empty());
  // Two members at login, plus 12 joins, minus the leaves of 10, 20 and 15, makes 11. The expected
  // order is by signed id, not by arrival: INT32_MIN joins near the end yet stands first.
  EXPECT_EQ((Members{{INT32_MIN, "min"},
                     {-3, "neg"},
                     {30, ""},
                     {31, ""},
                     {32, ""},
                     {33, "real"},
                     {34, "top"},
                     {35, "a&b <c>"},
                     {36, "no nul"},
                     {37, "cut"},
                     {INT32_MAX, "max"}}),
            TableContents());
}

TEST_F(RoomInboundTest, HeldTableLockStopsOnlyTheControlLane) {
  LogIn({{1, "one"}});
  // From here the control worker cannot apply the join, and the payload queued behind it has to
  // wait as well. The data lane does not need the table.
  CUserTable* table = room_->LockUserTable();
  Receive(MakeJoin(50, "fifty"));
  Receive(Control("after the join"));
  Receive(Data("data goes on"));
  // The one delivery that can happen now is the data payload.
  ASSERT_TRUE(sink_.WaitForCount(1, kPromptMs));
  EXPECT_EQ(std::vector<std::string>{"data goes on"}, Payloads(EVT_DATA_PAYLOAD));
  EXPECT_TRUE(Payloads(EVT_CTRL_PAYLOAD).empty());
  // Reading the table directly is allowed because this thread holds its lock; 0 means that 50 was
  // not found.
  EXPECT_EQ(0, table->Find(50, nullptr));
  EXPECT_TRUE(LaterNotices().empty());
  // Has to come before the waits below, since the join's notice and the control payload both
  // depend on the lock being free.
  ASSERT_EQ(1, room_->UnlockUserTable());

  EXPECT_EQ(NoticeList({{NOTIFY_USER_JOINED, 50}}), NextNotices(1));
  ASSERT_TRUE(sink_.WaitForCount(2, kPromptMs));
  EXPECT_EQ(std::vector<std::string>{"after the join"}, Payloads(EVT_CTRL_PAYLOAD));
}

// ---- Payloads --------------------------------------------------------------------

struct OffsetCase {
  const char* name;
  uint8_t msgType;
  // At least 16, as PacketWithHeaderSize requires; 255 is the most a byte can hold.
  uint8_t headerSize;
  // A std::string built with an explicit length, so that zero bytes count: "wo\0rld" is 6 bytes
  // here, where a plain C string would end after 2.
  std::string payload;
};

void PrintTo(const OffsetCase& shape, std::ostream* os) { *os << shape.name; }

class PayloadOffsetTest : public RoomInboundTest,
                          public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(PayloadOffsetTest, PayloadStartsAtHeaderSize) {
  const OffsetCase& shape = GetParam();
  const int32_t code =
      shape.msgType == wire::MSG_CTRL_PAYLOAD ? EVT_CTRL_PAYLOAD : EVT_DATA_PAYLOAD;
  LogIn({});
  // With a header size of 24 and 6 payload bytes, delivery must start at byte 24 of 30, leaving
  // out the 8 filler bytes. When the header size equals the packet's length, an empty payload is
  // still delivered.
  Receive(PacketWithHeaderSize(shape.msgType, 321, shape.headerSize, shape.payload));
  ASSERT_TRUE(sink_.WaitForCount(1, kPromptMs));
  const std::vector<ReceivedPayload> received = sink_.Received();
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ(code, received[0].code);
  EXPECT_EQ(shape.payload, received[0].bytes);
  // The sender in the header comes out as the payload's user id.
  EXPECT_EQ(321, received[0].userId);
  EXPECT_EQ(kRoomId, received[0].roomId);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, PayloadOffsetTest,
    ::testing::Values(
        OffsetCase{"ControlHeaderOnly", wire::MSG_CTRL_PAYLOAD, 16, ""},
        OffsetCase{"DataHeaderOnly", wire::MSG_DATA_PAYLOAD, 16, ""},
        OffsetCase{"ControlLongHeaderOnly", wire::MSG_CTRL_PAYLOAD, 40, ""},
        OffsetCase{"DataLongHeaderOnly", wire::MSG_DATA_PAYLOAD, 255, ""},
        OffsetCase{"ControlLongHeader", wire::MSG_CTRL_PAYLOAD, 20, "hello"},
        OffsetCase{"DataLongHeader", wire::MSG_DATA_PAYLOAD, 24, std::string("wo\0rld", 6)},
        OffsetCase{"ControlBinary", wire::MSG_CTRL_PAYLOAD, 16, std::string("\0\xff\x01", 3)}),
    [](const ::testing::TestParamInfo<OffsetCase>& info) { return std::string(info.param.name); });

TEST_F(RoomInboundTest, LanesDeliverOnTwoWorkersInArrivalOrder) {
  LogIn({});
  // Through the transport's own thread, interleaved.
  for (int i = 0; i < 5; ++i) {
    // The ids run parallel to the texts, "c3" from 103 and "d3" from 203, so a payload paired with
    // another packet's header would be noticed.
    transport_.Deliver(Control("c" + std::to_string(i), 100 + i));
    transport_.Deliver(Data("d" + std::to_string(i), 200 + i));
  }
  ASSERT_TRUE(sink_.WaitForCount(10, kPromptMs));

  std::set<std::thread::id> controlThreads;
  std::set<std::thread::id> dataThreads;
  for (int32_t code : {EVT_CTRL_PAYLOAD, EVT_DATA_PAYLOAD}) {
    const std::vector<ReceivedPayload> lane = sink_.ReceivedWithCode(code);
    // Checked before the loop indexes the lane.
    ASSERT_EQ(5u, lane.size());
    const bool control = code == EVT_CTRL_PAYLOAD;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ((control ? "c" : "d") + std::to_string(i), lane[i].bytes);
      EXPECT_EQ((control ? 100 : 200) + i, lane[i].userId);
      EXPECT_EQ(kRoomId, lane[i].roomId);
      (control ? controlThreads : dataThreads).insert(lane[i].thread);
    }
  }
  // One thread id across five payloads means that a single worker serves the lane. The checks
  // below add that the lanes have different workers and that neither is the test's own thread.
  ASSERT_EQ(1u, controlThreads.size());
  ASSERT_EQ(1u, dataThreads.size());
  EXPECT_NE(*controlThreads.begin(), *dataThreads.begin());
  EXPECT_EQ(0u, controlThreads.count(std::this_thread::get_id()));
  EXPECT_EQ(0u, dataThreads.count(std::this_thread::get_id()));
}

TEST_F(RoomInboundTest, ControlPacketsQueuedMeanwhileAreAllHandledInOrder) {
  LogIn({{20, "twenty"}});
  // What each control payload saw in the table when it arrived; shared with
  // the hook, which may outlive a failing test body.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    // One snapshot per control payload, "hold" included, in order of delivery.
    std::vector<Members> tables;
  };
  auto seen = std::make_shared<Seen>();
  CRoomCs* room = room_.get();
  PayloadGate* gate = &gate_;
  sink_.SetHook([seen, room, gate](const ReceivedPayload& payload) {
    // This hook goes through the gate itself, so that "hold" can still be held, and looks at the
    // table only afterwards. The first snapshot is nonetheless free of the later joins, as this
    // same worker has to return before it can handle them.
    gate->Pass(payload.bytes);
    Members members;
    // The members are copied out before the unlock, since the entries belong to the table and may
    // change once its lock is free.
    CUserTable* table = room->LockUserTable();  // allowed from inside OnPayload
    for (int32_t i = 0; i < table->GetCount(); ++i) {
      members.emplace_back(table->GetAt(i)->userId, table->GetAt(i)->info->name.GetString());
    }
    room->UnlockUserTable();
    {
      std::lock_guard<std::mutex> hold(seen->mutex);
      seen->tables.push_back(members);
    }
    seen->changed.notify_all();
  });
  // Closed before the packet is sent; otherwise the worker could run through before the gate
  // shuts.
  gate_.Close("hold");
  Receive(Control("hold"));
  // Makes sure that the worker has left the queue and is busy, so the seven packets below really
  // pile up behind it.
  ASSERT_TRUE(gate_.WaitUntilHeld("hold", kPromptMs));
  // All of these wait behind the held packet; the lane's event is signalled
  // once for them.
  Receive(MakeJoin(30, "thirty"));
  Receive(Control("a"));
  Receive(Leave(wire::MSG_MEMBER_GONE, 20));
  Receive(MakeJoin(10, "ten"));
  Receive(Control("b"));
  Receive(Leave(wire::MSG_LEAVE, 30));
  Receive(Control("c"));
  gate_.Open("hold");

  std::unique_lock<std::mutex> hold(seen->mutex);
  // Four snapshots: "hold", "a", "b" and "c". The lock stays held while the tables are compared.
  ASSERT_TRUE(seen->changed.wait_for(hold, std::chrono::milliseconds(kPromptMs),
                                     [&] { return seen->tables.size() >= 4; }));
  // Starting from 20: "a" comes after 30 joined, "b" after 20 left and 10 joined, "c" after 30
  // left. A lane that handled its joins and leaves ahead of its payloads would show {10} in the
  // later snapshots too early.
  EXPECT_EQ((std::vector<Members>{{{20, "twenty"}},
                                  {{20, "twenty"}, {30, "thirty"}},
                                  {{10, "ten"}, {30, "thirty"}},
                                  {{10, "ten"}}}),
            seen->tables);
  hold.unlock();
  EXPECT_EQ((std::vector<std::string>{"hold", "a", "b", "c"}), Payloads(EVT_CTRL_PAYLOAD));
  EXPECT_EQ(NoticeList({{NOTIFY_USER_JOINED, 30},
                        {NOTIFY_USER_LEFT, 20},
                        {NOTIFY_USER_JOINED, 10},
                        {NOTIFY_USER_LEFT, 30}}),
            NextNotices(4));
}

TEST_F(RoomInboundTest, DataPacketsQueuedMeanwhileAreAllHandledInOrder) {
  LogIn({});
  gate_.Close("hold");
  Receive(Data("hold"));
  ASSERT_TRUE(gate_.WaitUntilHeld("hold", kPromptMs));
  for (int i = 1; i <= 5; ++i) Receive(Data("d" + std::to_string(i), i));
  gate_.Open("hold");

  // The held payload and the five queued ones. "hold" is at index 0, which is why index i below
  // lines up with "d" plus i.
  ASSERT_TRUE(sink_.WaitForCount(6, kPromptMs));
  const std::vector<ReceivedPayload> lane = sink_.ReceivedWithCode(EVT_DATA_PAYLOAD);
  ASSERT_EQ(6u, lane.size());
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ("d" + std::to_string(i), lane[i].bytes);
    EXPECT_EQ(i, lane[i].userId);
  }
}

// ---- The end of the link -----------------------------------------------------------

TEST_F(RoomInboundTest, LinkLostOnlineEndsBothLoopsAndKeepsTheTable) {
  LogIn({{1, "one"}, {2, "two"}});
  gate_.Close("control held");
  gate_.Close("data held");
  Receive(Control("control held"));
  Receive(Data("data held"));
  ASSERT_TRUE(gate_.WaitUntilHeld("control held", kPromptMs));
  ASSERT_TRUE(gate_.WaitUntilHeld("data held", kPromptMs));
  // One packet waits behind each held worker when the link goes. These must be discarded, whereas
  // the two already being delivered count as delivered.
  Receive(Control("control queued"));
  Receive(Data("data queued"));

  transport_.DeliverClose();
  transport_.Flush();
  // Both workers are still held, so the state must change on the loss itself, without waiting for
  // the lanes.
  EXPECT_EQ(STATE_CLOSED, room_->GetState());
  room_->OnClose(0);  // a second loss changes nothing
  Receive(Control("control late"));
  Receive(MakeJoin(3, "three"));
  // Opened only after the loss, so that both loops come back from OnPayload to a closed room with
  // a packet still queued, and have to end without handling it.
  gate_.OpenAll();

  EXPECT_EQ(NoticeList({{NOTIFY_DISCONNECTED, 0}}), NextNotices(1));
  // Losing the link leaves the members readable; it is the Logout below that empties the table.
  EXPECT_EQ((Members{{1, "one"}, {2, "two"}}), TableContents());

  // Logout from the closed state stops the workers: whatever they were to
  // deliver has been delivered once it returns.
  room_->Logout();
  EXPECT_EQ((std::vector<std::string>{"control held"}), Payloads(EVT_CTRL_PAYLOAD));
  EXPECT_EQ((std::vector<std::string>{"data held"}), Payloads(EVT_DATA_PAYLOAD));
  EXPECT_TRUE(LaterNotices().empty());
  EXPECT_TRUE(TableContents().empty());
  // The link was already gone, so Logout has nothing to close and nobody to send a leave request
  // to.
  EXPECT_EQ(0, transport_.CloseCount());
  EXPECT_TRUE(transport_.SentOfType(wire::MSG_LEAVE).empty());
}

// Slow: the logout waits out its whole budget, holding the room online.
TEST_F(RoomInboundTest, PendingLogoutDropsDataButNotTheControlLane) {
  // With no acknowledgement the logout goes through its 31 sleeps of 100 ms, about 3.1 s, which
  // gives the steps below time to run while it is pending.
  transport_.SetAckLeave(false);
  LogIn({{1, "one"}});
  gate_.Close("held");
  Receive(Data("held"));
  ASSERT_TRUE(gate_.WaitUntilHeld("held", kPromptMs));
  Receive(Data("queued before"));  // taken in before the logout began

  // Logout blocks until it is finished, so it needs its own thread while this one goes on feeding
  // packets.
  std::thread logout([this] { room_->Logout(); });
  // The login request was the first send, the leave is the second. EXPECT instead of ASSERT,
  // because returning early would destroy a thread that is still joinable, and that terminates the
  // program.
  EXPECT_TRUE(transport_.WaitForSends(2, kPromptMs));  // the MSG_LEAVE: pending now
  // Must be dropped as it arrives. "queued before" is also delivered during the pending logout, so
  // the difference lies in when a packet was taken in, not in when its turn comes.
  Receive(Data("during"));
  Receive(Control("control during"));
  Receive(MakeJoin(50, "fifty"));
  gate_.Open("held");  // the data loop goes on while the room is still online

  EXPECT_EQ(NoticeList({{NOTIFY_USER_JOINED, 50}}), NextNotices(1));
  // Has to be read before the logout ends, because Logout empties the table.
  EXPECT_EQ((Members{{1, "one"}, {50, "fifty"}}), TableContents());
  // Once Logout has returned the workers have stopped, so the lists below are final and a late
  // "during" would have shown.
  logout.join();

  EXPECT_EQ((std::vector<std::string>{"held", "queued before"}), Payloads(EVT_DATA_PAYLOAD));
  EXPECT_EQ((std::vector<std::string>{"control during"}), Payloads(EVT_CTRL_PAYLOAD));
  EXPECT_TRUE(TableContents().empty());
}

}  // namespace
