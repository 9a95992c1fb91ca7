// Tests of a login's edges: what arrives right behind the login reply, what
// the lanes still hold when a logout begins, a link lost while logging in,
// destruction without Logout, collaborators replaced during a login, calls
// back into the room client from its own callbacks, and the lanes' memory
// bound.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DIDiroVu/RoomCodes.h"
#include "port/port.h"
#include "room/RoomCs.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/Packets.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/RoomClientFixture.h"
#include "tests/testing/ScriptedRoom.h"
#include "tests/testing/Timing.h"
#include "wire/Protocol.h"

namespace {

std::vector<uint8_t> Control(const std::string& bytes, int32_t sender = 2) {
  return MakePacket(wire::MSG_CTRL_PAYLOAD, sender, bytes);
}

std::vector<uint8_t> Data(const std::string& bytes, int32_t sender = 2) {
  return MakePacket(wire::MSG_DATA_PAYLOAD, sender, bytes);
}

class BoundaryTest : public RoomClientTest {
 protected:
  std::vector<std::string> PayloadsWithCode(int32_t code) {
    std::vector<std::string> bytes;
    for (const ReceivedPayload& payload : sink_.ReceivedWithCode(code)) {
      bytes.push_back(payload.bytes);
    }
    return bytes;
  }
};

// ---- Traffic right behind the login reply ----------------------------------------

struct BehindReplyCase {
  const char* label;
  // Hold the table lock while the packets arrive: the handshake, which fills
  // the table under it, is then surely still logging in.
  bool holdTable;
};

void PrintTo(const BehindReplyCase& param, std::ostream* os) { *os << param.label; }

class BehindReplyTest : public BoundaryTest,
                        public ::testing::WithParamInterface<BehindReplyCase> {};

TEST_P(BehindReplyTest, IsKeptInOrderAndHandledAfterTheReply) {
  ASSERT_EQ(1, StartLogin());
  ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));  // the request is out
  // Before the reply nothing but the reply is taken in.
  Receive(MakeJoin(7, "early"));
  Receive(Control("early control"));
  Receive(Data("early data"));

  if (GetParam().holdTable) room_->LockUserTable();
  Receive(MakeReply({{1, "one"}, {3, "three"}}));
  Receive(MakeJoin(9, "nine"));
  Receive(Control("control behind"));
  Receive(Data("data behind"));
  Receive(MakePacket(wire::MSG_LEAVE, 1, ""));
  if (GetParam().holdTable) {
    EXPECT_EQ(STATE_LOGGING_IN, room_->GetState());
    EXPECT_EQ(1, room_->UnlockUserTable());
  }

  // The join and the leave change the table the reply built, their notices
  // after the login's; each payload on its lane.
  EXPECT_EQ(NoticeList({{NOTIFY_LOGGED_IN, 0}, {NOTIFY_USER_JOINED, 9}, {NOTIFY_USER_LEFT, 1}}),
            NextNotices(3));
  ASSERT_TRUE(sink_.WaitForCount(2, kPromptMs));
  EXPECT_EQ(std::vector<std::string>{"control behind"}, PayloadsWithCode(EVT_CTRL_PAYLOAD));
  EXPECT_EQ(std::vector<std::string>{"data behind"}, PayloadsWithCode(EVT_DATA_PAYLOAD));
  EXPECT_EQ((Members{{3, "three"}, {9, "nine"}}), TableContents());
  EXPECT_TRUE(LaterNotices().empty());
  EXPECT_EQ(2u, sink_.Received().size());
  EXPECT_EQ(STATE_ONLINE, room_->GetState());
}

INSTANTIATE_TEST_SUITE_P(Timings, BehindReplyTest,
                         ::testing::Values(BehindReplyCase{"WhileTheHandshakeIsHeld", true},
                                           BehindReplyCase{"AsTheyCome", false}),
                         [](const ::testing::TestParamInfo<BehindReplyCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- What the lanes hold when a logout begins ------------------------------------

struct DrainCase {
  const char* label;
  uint8_t msgType;
  int count;
  int callMs;  // how long the host takes in each OnPayload
  bool ack;    // whether the room acknowledges the logout
  bool all;    // every payload is delivered before Logout returns
  double logoutLow;
  double logoutHigh;
};

void PrintTo(const DrainCase& param, std::ostream* os) { *os << param.label; }

class LogoutDrainTest : public BoundaryTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(LogoutDrainTest, DeliversWhatWasQueuedBeforeItWithinTheBound) {
  const DrainCase& param = GetParam();
  transport_.SetAckLeave(param.ack);
  LogIn({{2, "two"}});
  const int callMs = param.callMs;
  SetPayloadHook([callMs](const ReceivedPayload&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(callMs));
  });
  std::vector<std::string> queued;
  for (int i = 0; i < param.count; ++i) {
    queued.push_back("payload " + std::to_string(i));
    Receive(MakePacket(param.msgType, 2, queued.back()));
  }

  const Clock::time_point start = Clock::now();
  room_->Logout();
  const double waited = static_cast<double>(MsSince(start)) / 1000;
  EXPECT_GE(waited, param.logoutLow);
  EXPECT_LE(waited, param.logoutHigh);
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_EQ(1, transport_.CloseCount());

  // In arrival order, each once; what Logout returned before stays undelivered.
  const int32_t code =
      param.msgType == wire::MSG_DATA_PAYLOAD ? EVT_DATA_PAYLOAD : EVT_CTRL_PAYLOAD;
  const std::vector<std::string> delivered = PayloadsWithCode(code);
  if (param.all) {
    EXPECT_EQ(queued, delivered);
  } else {
    EXPECT_LT(delivered.size(), queued.size());
    EXPECT_GT(delivered.size(), queued.size() / 10);
    ASSERT_LE(delivered.size(), queued.size());
    EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), queued.begin()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
  EXPECT_EQ(delivered.size(), sink_.ReceivedWithCode(code).size()) << "delivered after Logout";
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, LogoutDrainTest,
    ::testing::Values(
        // Acknowledged at once: the data lane delivers its 1 s of backlog.
        DrainCase{"DataAcknowledged", wire::MSG_DATA_PAYLOAD, 200, 5, true, true, 0.5, 4.0},
        // Unacknowledged: the 3.1 s wait, then the control lane's rest.
        DrainCase{"ControlUnacknowledged", wire::MSG_CTRL_PAYLOAD, 100, 40, false, true, 3.5, 7.0},
        // More than the drain's 5 s: the lane stops delivering at its end.
        DrainCase{"DataPastTheDrainBound", wire::MSG_DATA_PAYLOAD, 2000, 5, true, false, 4.8, 7.5}),
    [](const ::testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.label); });

// ---- Destruction without Logout --------------------------------------------------

// The room goes on relaying from two transport threads while the host
// destroys its room client: the link is closed before anything is released,
// so no callback reaches freed memory (ASan sees one that does).
TEST(DestructionWithoutLogoutTest, ClosesTheLinkBeforeReleasingAnything) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    NoticeProbe probe;
    RecordingSink sink;
    ScriptedRoom transport(ScriptedRoom::StrictLink(2));
    std::unique_ptr<CRoomCs> room(new CRoomCs);
    room->Initialize(&transport, &sink, probe.Window(), NoticeProbe::kMessage);
    FaultPlan plan;
    plan.echoPayloads = false;
    transport.SetPlan(plan);
    const UserInfo identity(kOwnId, "ann");
    ASSERT_EQ(1, room->Login(kRoomId, kLinkId, &identity));
    ASSERT_TRUE(probe.WaitFor(NOTIFY_LOGGED_IN, kPromptMs));

    for (int i = 0; i < 300; ++i) {
      transport.Deliver(Data("data " + std::to_string(i)));
      transport.Deliver(Control("control " + std::to_string(i)));
      transport.Deliver(MakeJoin(100 + i, "j"));
    }
    room.reset();
    EXPECT_EQ(1, transport.CloseCount());
    EXPECT_FALSE(transport.LinkOpen());
    for (int i = 0; i < 50; ++i) transport.Deliver(Data("after"));
    EXPECT_TRUE(transport.WaitIdle(kPromptMs));
    for (const Notice& notice : probe.Collect(kQuietMs)) {
      EXPECT_EQ(static_cast<uintptr_t>(NOTIFY_USER_JOINED), notice.code);
    }
  }
}

// ---- Collaborators replaced during a login -----------------------------------------

// Initialize takes the transport away right after Login: the handshake either
// got it before (and logs in through it) or finds none and fails the login
// cleanly, as a refused Connect would; never a call through a null pointer.
TEST_F(BoundaryTest, TransportTakenAwayDuringTheLoginFailsItCleanly) {
  transport_.SetAutoReply(MakeReply({{2, "two"}}));
  int failed = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int connects = transport_.ConnectCount();
    const int closes = transport_.CloseCount();
    ASSERT_EQ(1, StartLogin());
    room_->Initialize(nullptr, &sink_, probe_.Window(), NoticeProbe::kMessage);
    Notice outcome;
    ASSERT_TRUE(probe_.Next(&outcome, kPromptMs));
    if (outcome.code == NOTIFY_DISCONNECTED) {
      ++failed;
      EXPECT_EQ(STATE_CLOSED, room_->GetState());
      EXPECT_EQ(connects, transport_.ConnectCount());
      EXPECT_EQ(closes, transport_.CloseCount());
    } else {
      EXPECT_EQ(static_cast<uintptr_t>(NOTIFY_LOGGED_IN), outcome.code);
      EXPECT_EQ(connects + 1, transport_.ConnectCount());
    }
    room_->Initialize(&transport_, &sink_, probe_.Window(), NoticeProbe::kMessage);
    room_->Logout();
    EXPECT_EQ(STATE_IDLE, room_->GetState());
    transport_.Flush();
  }
  EXPECT_TRUE(LaterNotices().empty());
  // The worker wakes long after Initialize returns: most rounds meet no transport.
  EXPECT_GT(failed, 0);
}

// ---- Calls back into the room client from its own callbacks ------------------------

struct AgainCase {
  const char* label;
  uint8_t msgType;
  int32_t loginResult;  // of the Login made inside OnPayload, after Logout
};

void PrintTo(const AgainCase& param, std::ostream* os) { *os << param.label; }

class LoginInsidePayloadTest : public BoundaryTest,
                               public ::testing::WithParamInterface<AgainCase> {};

TEST_P(LoginInsidePayloadTest, WorksOrIsRefusedAtOnce) {
  LogIn({{2, "two"}});
  const int connects = transport_.ConnectCount();
  auto result = std::make_shared<std::atomic<int32_t>>(-1);
  CRoomCs* room = room_.get();
  SetPayloadHook([room, result](const ReceivedPayload& payload) {
    if (payload.bytes != "again") return;
    room->Logout();
    const UserInfo identity(kOwnId + 1, "bo");
    result->store(room->Login(kRoomId + 1, kLinkId + 1, &identity));
  });
  transport_.SetAutoReply(MakeReply({{3, "three"}}));
  Receive(MakePacket(GetParam().msgType, 2, "again"));
  ASSERT_TRUE(WaitUntil([&] { return result->load() != -1; }, 2 * kPromptMs));
  EXPECT_EQ(GetParam().loginResult, result->load());

  if (result->load() == 1) {
    ASSERT_TRUE(probe_.WaitFor(NOTIFY_LOGGED_IN, kPromptMs));
    EXPECT_EQ(connects + 1, transport_.ConnectCount());
    EXPECT_EQ(kLinkId + 1, transport_.LastLinkId());
  } else {
    // Refused, changing nothing: idle; a Login from a host thread works.
    EXPECT_EQ(STATE_IDLE, room_->GetState());
    EXPECT_EQ(connects, transport_.ConnectCount());
    SetPayloadHook(nullptr);
    ASSERT_EQ(1, StartLogin());
    ASSERT_TRUE(probe_.WaitFor(NOTIFY_LOGGED_IN, kPromptMs));
  }
  EXPECT_EQ(STATE_ONLINE, room_->GetState());
  EXPECT_EQ((Members{{3, "three"}}), TableContents());
  SetPayloadHook(nullptr);
  room_->Logout();
  EXPECT_EQ(STATE_IDLE, room_->GetState());
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, LoginInsidePayloadTest,
    ::testing::Values(
        // The control worker cannot start the next login while it finishes this one.
        AgainCase{"ControlLaneIsRefused", wire::MSG_CTRL_PAYLOAD, 0},
        AgainCase{"DataLaneWorks", wire::MSG_DATA_PAYLOAD, 1}),
    [](const ::testing::TestParamInfo<AgainCase>& info) { return std::string(info.param.label); });

#if !defined(_WIN32)
// A POSIX host's notice receiver is called on the posting thread: for a lost
// link, inside OnClose. Logging in again from there must not wait for that
// very OnClose to return.
class ReloginReceiver : public IRoomNoticeReceiver {
 public:
  void PostNotice(uint32_t message, uintptr_t code, intptr_t value) override {
    probe_->PostNotice(message, code, value);
    if (code == NOTIFY_DISCONNECTED && room_ != nullptr && result_.load() == -1) {
      const UserInfo identity(kOwnId, "ann");
      result_.store(room_->Login(kRoomId, kLinkId, &identity));
    }
  }

  CRoomCs* room_ = nullptr;
  IRoomNoticeReceiver* probe_ = nullptr;
  std::atomic<int32_t> result_{-1};
};

TEST_F(BoundaryTest, LoginFromTheNoticeOfALostLinkWorks) {
  ReloginReceiver receiver;
  receiver.probe_ = probe_.Window();
  room_->Initialize(&transport_, &sink_, &receiver, NoticeProbe::kMessage);
  LogIn({{2, "two"}});
  // The control lane delivers only once the handshake has settled its
  // announcement: from then on a loss's notice is posted by OnClose itself,
  // on the transport's thread. (A loss before that is announced by the
  // control worker, where Login is refused by contract.)
  Receive(MakePacket(wire::MSG_CTRL_PAYLOAD, 2, "settled"));
  ASSERT_TRUE(sink_.WaitForCount(1, kPromptMs));
  receiver.room_ = room_.get();
  transport_.SetAutoReply(MakeReply({{4, "four"}}));
  transport_.DeliverClose();
  ASSERT_TRUE(WaitUntil([&] { return receiver.result_.load() != -1; }, kPromptMs))
      << "Login inside OnClose's notice does not return";
  EXPECT_EQ(1, receiver.result_.load());
  EXPECT_EQ(NoticeList({{NOTIFY_DISCONNECTED, 0}, {NOTIFY_LOGGED_IN, 0}}), NextNotices(2));
  EXPECT_EQ(STATE_ONLINE, room_->GetState());
  EXPECT_EQ((Members{{4, "four"}}), TableContents());
  EXPECT_EQ(2, transport_.ConnectCount());
  receiver.room_ = nullptr;
  room_->Logout();
  EXPECT_EQ(STATE_IDLE, room_->GetState());
}
#endif

// ---- The lanes' memory bound --------------------------------------------------------

struct FloodCase {
  const char* label;
  uint8_t msgType;
  size_t payloadBytes;
};

void PrintTo(const FloodCase& param, std::ostream* os) { *os << param.label; }

class LaneBoundTest : public BoundaryTest, public ::testing::WithParamInterface<FloodCase> {};

// The host stalls in its first OnPayload of a lane while the room goes on
// sending on it: once the lane holds its 32 MiB the login ends as a lost
// link, with one notice and the link closed, instead of growing.
TEST_P(LaneBoundTest, AFullLaneEndsTheLoginAsALostLink) {
  const FloodCase& param = GetParam();
  LogIn({{2, "two"}});
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  SetPayloadHook([stalled, release](const ReceivedPayload&) {
    stalled->store(true);
    while (!release->load()) port::SleepMs(2);
  });
  const std::vector<uint8_t> packet =
      MakePacket(param.msgType, 2, std::string(param.payloadBytes, 'x'));
  Receive(packet);
  ASSERT_TRUE(WaitUntil([&] { return stalled->load(); }, kPromptMs));

  const int64_t limit = CRoomCs::kLaneByteLimit;
  int64_t taken = 0;  // packet bytes handed over while online
  while (room_->GetState() == STATE_ONLINE && taken < 3 * limit) {
    Receive(packet);
    taken += static_cast<int64_t>(packet.size());
  }
  EXPECT_EQ(STATE_CLOSED, room_->GetState());
  // The queue's own bookkeeping per block is a few dozen bytes at most.
  EXPECT_LE(taken, limit + static_cast<int64_t>(packet.size()));
  EXPECT_GE(taken, limit * 9 / 10);
  for (int i = 0; i < 100; ++i) Receive(packet);  // dropped: no more growth

  EXPECT_EQ(NoticeList({{NOTIFY_DISCONNECTED, 0}}), NextNotices(1));
  release->store(true);
  // The link is not lost: the control worker closes it once its loop ends.
  EXPECT_TRUE(transport_.WaitForCloses(1, kPromptMs));
  EXPECT_EQ(1u, sink_.Received().size());
  room_->Logout();
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_TRUE(LaterNotices().empty());

  // The next login starts with empty lanes.
  SetPayloadHook(nullptr);
  LogIn({{2, "two"}});
  Receive(MakePacket(param.msgType, 2, "after"));
  EXPECT_TRUE(sink_.WaitForCount(2, kPromptMs));
}

// A lane takes every queued packet at once and delivers them one by one:
// while the host stalls in the first of them, the rest still count towards
// the bound, so the login ends once what is queued and what the lane holds
// reach it together, not when the queue alone does.
TEST_F(BoundaryTest, PacketsALaneHoldsForDeliveryCountTowardsItsBound) {
  LogIn({{2, "two"}});
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto released = std::make_shared<std::atomic<int>>(0);
  // The first two deliveries stall until released; the rest go through.
  SetPayloadHook([calls, released](const ReceivedPayload&) {
    const int call = ++*calls;
    while (call <= 2 && released->load() < call) port::SleepMs(2);
  });
  const std::vector<uint8_t> packet =
      MakePacket(wire::MSG_DATA_PAYLOAD, 2, std::string(64 * 1024, 'x'));
  const int64_t size = static_cast<int64_t>(packet.size());
  const int64_t limit = CRoomCs::kLaneByteLimit;
  Receive(packet);
  ASSERT_TRUE(WaitUntil([&] { return calls->load() == 1; }, kPromptMs));
  // Half the bound queued behind the stalled delivery, then taken by the
  // lane all at once: it stalls again in the first of them.
  const int64_t held = limit / 2 / size;
  for (int64_t i = 0; i < held; ++i) Receive(packet);
  released->store(1);
  ASSERT_TRUE(WaitUntil([&] { return calls->load() == 2; }, kPromptMs));

  int64_t taken = 0;  // bytes handed over after the lane took its batch
  while (room_->GetState() == STATE_ONLINE && taken < 2 * limit) {
    Receive(packet);
    taken += size;
  }
  EXPECT_EQ(STATE_CLOSED, room_->GetState());
  const int64_t room = limit - (held - 1) * size;  // what the held packets leave
  EXPECT_LE(taken, room + size);
  EXPECT_GE(taken, room * 9 / 10);
  EXPECT_EQ(NoticeList({{NOTIFY_DISCONNECTED, 0}}), NextNotices(1));
  released->store(2);
  EXPECT_TRUE(transport_.WaitForCloses(1, kPromptMs));
  room_->Logout();
  EXPECT_EQ(STATE_IDLE, room_->GetState());
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, LaneBoundTest,
    ::testing::Values(FloodCase{"DataLargePayloads", wire::MSG_DATA_PAYLOAD, 64 * 1024},
                      FloodCase{"ControlSmallPayloads", wire::MSG_CTRL_PAYLOAD, 1000}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.label); });

}  // namespace
