// Logout from every state: online with and without the acknowledgement,
// idle, during the reply wait, and from inside a payload callback.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DIDiroVu/RoomCodes.h"
#include "port/port.h"
#include "room/RoomCs.h"
#include "tests/room/RoomLoginTest.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/ScriptedRoom.h"
#include "wire/Protocol.h"

namespace {

// ---- Logout ------------------------------------------------------------------------

TEST_F(RoomLoginTest, LogoutWithAcknowledgementIsPrompt) {
#if defined(__linux__)
  const int threadsBefore = SettledThreads();
#endif
  LogIn({{1, "one"}, {2, "two"}});
  const Clock::time_point start = Clock::now();
  room_->Logout();
  EXPECT_LT(SecondsSince(start), 2.5);  // at most one sleep, far from the 3.1 s budget

  EXPECT_EQ(STATE_IDLE, room_->GetState());
  const std::vector<SentPacket> leaves = transport_.SentOfType(wire::MSG_LEAVE);
  ASSERT_EQ(1u, leaves.size());
  EXPECT_EQ(16u, leaves[0].bytes.size());
  EXPECT_EQ(16, leaves[0].bytes[0]);
  EXPECT_EQ(0, leaves[0].Param());
  EXPECT_EQ(kRoomId, leaves[0].RoomId());
  EXPECT_EQ(kOwnId, leaves[0].UserId());
  EXPECT_EQ(kLinkId, leaves[0].linkId);
  EXPECT_EQ(2u, transport_.Sent().size());
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_TRUE(TableContents().empty());
  EXPECT_TRUE(LaterNotices().empty());  // Logout posts nothing
#if defined(__linux__)
  EXPECT_TRUE(ThreadsComeDownTo(threadsBefore));
#endif
}

// The wait ends as soon as the acknowledgement is handled, not when the step
// of its budget that the acknowledgement falls into is over.
TEST_F(RoomLoginTest, LogoutEndsItsWaitWhenALateAcknowledgementArrives) {
  transport_.SetAckLeave(false);
  LogIn({{1, "one"}});
  std::atomic<bool> returned(false);
  std::thread logout([this, &returned] {
    room_->Logout();
    returned.store(true);
  });
  ASSERT_TRUE(transport_.WaitForSends(2, kPromptMs));  // the login request, then MSG_LEAVE
  // Just past the first 100 ms step: a wait that looked only between steps
  // would look next about 90 ms after the acknowledgement.
  std::this_thread::sleep_for(std::chrono::milliseconds(110));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(STATE_ONLINE, room_->GetState());

  const Clock::time_point acknowledged = Clock::now();
  Receive(MakePacket(wire::MSG_LEAVE_ACK, 0, ""));
  // Logout leaves the online state the moment its wait ends.
  while (room_->GetState() == STATE_ONLINE && SecondsSince(acknowledged) < 2.0) {
    std::this_thread::yield();
  }
  const double waitEnded = SecondsSince(acknowledged);
  logout.join();
  EXPECT_LT(waitEnded, 0.05);
  EXPECT_LT(SecondsSince(acknowledged), 1.0);  // and it returns, the workers stopped
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_EQ(1u, transport_.SentOfType(wire::MSG_LEAVE).size());
  EXPECT_EQ(1, transport_.CloseCount());
}

TEST_F(RoomLoginTest, LogoutClosesTheLinkOnlyAfterTheWorkersStopped) {
  LogIn({});
  auto inside = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  SetOnExit releaseAnyway(release);
  SetPayloadHook([inside, release](const ReceivedPayload&) {
    inside->Set();
    release->WaitFor(kPromptMs * 4);
  });
  Receive(MakePacket(wire::MSG_DATA_PAYLOAD, 1, "busy"));
  ASSERT_TRUE(inside->WaitFor(kPromptMs));

  std::thread logout([this] { room_->Logout(); });
  EXPECT_TRUE(transport_.WaitForSends(2, kPromptMs));
  // The acknowledgement comes at once; the data worker is still busy.
  EXPECT_FALSE(transport_.WaitForCloses(1, 500));
  release->Set();
  EXPECT_TRUE(transport_.WaitForCloses(1, kPromptMs));
  logout.join();
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_EQ(STATE_IDLE, room_->GetState());
}

// Slow: the whole acknowledgement budget.
TEST_F(RoomLoginTest, LogoutWithoutAcknowledgementWaitsItsBudget) {
  transport_.SetAckLeave(false);
  LogIn({{1, "one"}});
  const Clock::time_point start = Clock::now();
  room_->Logout();
  const double waited = SecondsSince(start);
  EXPECT_GE(waited, 3.0);  // 31 sleeps of 100 ms
  EXPECT_LE(waited, 6.0);
  EXPECT_EQ(1u, transport_.SentOfType(wire::MSG_LEAVE).size());
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_TRUE(TableContents().empty());
}

struct IdleCase {
  const char* label;
  bool loggedOutBefore;
};

void PrintTo(const IdleCase& param, std::ostream* os) { *os << param.label; }

class LogoutWhileIdleTest : public RoomLoginTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(LogoutWhileIdleTest, DoesNothing) {
  if (GetParam().loggedOutBefore) {
    LogIn({{1, "one"}});
    room_->Logout();
  }
  const size_t sends = transport_.Sent().size();
  const int closes = transport_.CloseCount();
  const int connects = transport_.ConnectCount();
  const Clock::time_point start = Clock::now();
  room_->Logout();
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(sends, transport_.Sent().size());
  EXPECT_EQ(closes, transport_.CloseCount());
  EXPECT_EQ(connects, transport_.ConnectCount());
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_TRUE(LaterNotices().empty());
}

INSTANTIATE_TEST_SUITE_P(Histories, LogoutWhileIdleTest,
                         ::testing::Values(IdleCase{"NeverLoggedIn", false},
                                           IdleCase{"LoggedOutAlready", true}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                           return std::string(info.param.label);
                         });

// Slow: Logout returns only when the handshake's reply wait has ended.
TEST_F(RoomLoginTest, LogoutDuringTheReplyWaitReturnsWhenTheWaitEnds) {
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(1, StartLogin());
  ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));
  LetTheReplyWaitBegin();
  room_->Logout();
  const double waited = SecondsSince(start);
  EXPECT_GE(waited, kReplyWaitLow);
  EXPECT_LE(waited, kReplyWaitHigh);
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_EQ(2, transport_.CloseCount());  // Logout's, then the failing handshake's
  EXPECT_EQ(1u, transport_.Sent().size());
  EXPECT_EQ(NoticeList({{NOTIFY_DISCONNECTED, 0}}), NextNotices(1));
  EXPECT_TRUE(LaterNotices().empty());
  EXPECT_TRUE(TableContents().empty());
}

struct InsideCase {
  const char* label;
  uint8_t msgType;
  double low;   // seconds Logout may take at least
  double high;  // and at most
};

void PrintTo(const InsideCase& param, std::ostream* os) { *os << param.label; }

class LogoutInsidePayloadTest : public RoomLoginTest,
                                public ::testing::WithParamInterface<InsideCase> {};

TEST_P(LogoutInsidePayloadTest, EndsTheLogin) {
  const InsideCase& param = GetParam();
  LogIn({{1, "one"}});
  auto done = std::make_shared<Signal>();
  auto waited = std::make_shared<std::atomic<double>>(-1);
  CRoomCs* room = room_.get();
  SetPayloadHook([room, done, waited](const ReceivedPayload& payload) {
    if (payload.bytes != "leave now") return;
    const Clock::time_point start = Clock::now();
    room->Logout();
    waited->store(SecondsSince(start));
    done->Set();
  });
  Receive(MakePacket(param.msgType, 1, "leave now"));
  ASSERT_TRUE(done->WaitFor(kPromptMs * 2));
  EXPECT_GE(waited->load(), param.low);
  EXPECT_LE(waited->load(), param.high);
  EXPECT_EQ(STATE_IDLE, room_->GetState());
  EXPECT_EQ(1u, transport_.SentOfType(wire::MSG_LEAVE).size());
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_TRUE(TableContents().empty());
  EXPECT_TRUE(LaterNotices().empty());
}

// DISABLED until the module is fixed: the next Login, made once Logout has
// returned but while the callback that called it is still running, never
// starts (control worker: the worker's thread clears the job that Login has
// just handed it, so Wake finds none), or finds the old data loop running on
// into the new login and waiting on the data event that Logout closed (data
// worker: heap-use-after-free under ASan and TSan).
TEST_P(LogoutInsidePayloadTest, NextLoginWhileTheCallbackFinishes) {
  LogIn({{1, "one"}});
  auto done = std::make_shared<Signal>();
  CRoomCs* room = room_.get();
  SetPayloadHook([room, done](const ReceivedPayload& payload) {
    if (payload.bytes != "leave now") return;
    room->Logout();
    done->Set();
    // The host goes on with its callback a little longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  Receive(MakePacket(GetParam().msgType, 1, "leave now"));
  ASSERT_TRUE(done->WaitFor(kPromptMs * 2));
  ASSERT_EQ(STATE_IDLE, room_->GetState());

  // Logout has returned: the host may log in again at once. The first
  // notice must be the new login's.
  SetPayloadHook(nullptr);
  transport_.SetAutoReply(MakeReply({{2, "two"}}));
  ASSERT_EQ(1, StartLogin());
  ExpectLoggedIn();
  EXPECT_EQ((Members{{2, "two"}}), TableContents());
  ExpectLanesWork("again");
}

INSTANTIATE_TEST_SUITE_P(Lanes, LogoutInsidePayloadTest,
                         ::testing::Values(
                             // No acknowledgement can be handled while its own worker is inside
                             // Logout: the full 3.1 s.
                             InsideCase{"ControlWorker", wire::MSG_CTRL_PAYLOAD, 3.0, 6.0},
                             InsideCase{"DataWorker", wire::MSG_DATA_PAYLOAD, 0.0, 2.5}),
                         [](const ::testing::TestParamInfo<InsideCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
