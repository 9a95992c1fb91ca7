// Login's refusals (no transport, a login already running) and logging in
// again after a failed login, a lost link or a logout.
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

// ---- Login's refusals --------------------------------------------------------------

TEST_F(RoomLoginTest, LoginWithoutTransportIsRefused) {
  // One client is never initialized and the other is initialized with a null transport, so Login
  // has to refuse in both situations and leave the state idle.
  std::unique_ptr<CRoomCs> uninitialized(new CRoomCs);
  std::unique_ptr<CRoomCs> noTransport(new CRoomCs);
  noTransport->Initialize(nullptr, &sink_, probe_.Window(), NoticeProbe::kMessage);
  const UserInfo identity(kOwnId, "ann");
  for (CRoomCs* room : {uninitialized.get(), noTransport.get()}) {
    EXPECT_EQ(0, room->Login(kRoomId, kLinkId, &identity));
    EXPECT_EQ(STATE_IDLE, room->GetState());
  }
  // The second client was given the probe's window, so a notice posted by its refused login would
  // turn up here.
  EXPECT_TRUE(LaterNotices().empty());
  EXPECT_EQ(0, transport_.ConnectCount());
}

class LoginWhileRunningTest : public RoomLoginTest,
                              public ::testing::WithParamInterface<RunningCase> {};

TEST_P(LoginWhileRunningTest, IsRefusedAndKeepsTheRunningIdentity) {
  // Only the online case is answered automatically. In the other, the request stays unanswered,
  // which holds the login in its reply wait until the reply is delivered by hand below.
  if (GetParam().online) transport_.SetAutoReply(MakeReply({{1, "one"}}));
  ASSERT_EQ(1, StartLogin());
  if (GetParam().online) {
    ExpectLoggedIn();
  } else {
    ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));
  }
  // Room, link, user id and name all differ from the running login's, so anything taken over from
  // this call shows up in the checks below.
  EXPECT_EQ(0, StartLogin(8, 9, 10, "bob"));
  if (!GetParam().online) {
    EXPECT_EQ(STATE_LOGGING_IN, room_->GetState());
    Receive(MakeReply({{1, "one"}}));
    ExpectLoggedIn();
  }
  EXPECT_EQ(STATE_ONLINE, room_->GetState());
  EXPECT_EQ(1, transport_.ConnectCount());
  EXPECT_EQ(kLinkId, transport_.LastLinkId());
  EXPECT_EQ((Members{{1, "one"}}), TableContents());

  // The login request went out before the refused call, so it cannot show whether the identity
  // survived. This payload is sent afterwards, and its header can.
  ASSERT_NE(0, room_->SendCtrlPayload("p", 1, 3));
  const std::vector<SentPacket> sent = transport_.Sent();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(std::string("<root><user name=\"ann\"/></root>") + '\0', sent[0].Payload());
  for (const SentPacket& packet : sent) {
    EXPECT_EQ(kRoomId, packet.RoomId());
    EXPECT_EQ(kOwnId, packet.UserId());
    EXPECT_EQ(kLinkId, packet.linkId);
  }
  EXPECT_TRUE(LaterNotices().empty());
}

INSTANTIATE_TEST_SUITE_P(States, LoginWhileRunningTest,
                         ::testing::Values(RunningCase{"LoggingIn", false},
                                           RunningCase{"Online", true}),
                         [](const ::testing::TestParamInfo<RunningCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- Logging in again --------------------------------------------------------------

struct ClosedCase {
  const char* label;
  int failure;  // 0: link lost online; 1: Connect refused; 2: request refused
  size_t sendsBefore;
  int closesBefore;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the struct's
// raw bytes.
void PrintTo(const ClosedCase& param, std::ostream* os) { *os << param.label; }

class LoginAfterClosedTest : public RoomLoginTest,
                             public ::testing::WithParamInterface<ClosedCase> {};

// Drives a login into the closed state in one of three ways, then calls Login again with no Logout
// between, so Login itself has to clear away what the failed one left.
TEST_P(LoginAfterClosedTest, CleansUpSilentlyAndStartsAfresh) {
  const ClosedCase& param = GetParam();
  // Ids 1 and 3 are missing from the second reply, so a member left over from the first login
  // would show in the final table.
  transport_.SetAutoReply(MakeReply({{1, "one"}, {3, "three"}}));
  if (param.failure == 1) transport_.SetConnectResult(0);
  if (param.failure == 2) transport_.RefuseSend(1);
  ASSERT_EQ(1, StartLogin());
  if (param.failure == 0) {
    ExpectLoggedIn();
    transport_.DeliverClose();
  }
  // After a link loss the logged-in notice has already been taken by ExpectLoggedIn, so all three
  // cases have just this one to come.
  EXPECT_EQ(NoticeList({{NOTIFY_DISCONNECTED, 0}}), NextNotices(1));
  transport_.Flush();
  ASSERT_EQ(STATE_CLOSED, room_->GetState());
  EXPECT_EQ(param.sendsBefore, transport_.Sent().size());
  EXPECT_EQ(param.closesBefore, transport_.CloseCount());

  // Undoes the refusal of the ConnectRefused case; the other two cases never changed the result.
  transport_.SetConnectResult(1);
  transport_.SetAutoReply(MakeReply({{2, "two"}}));
  ASSERT_EQ(1, StartLogin());
  EXPECT_EQ(NoticeList({{NOTIFY_LOGGED_IN, 0}}), NextNotices(1));  // nothing from the clean-up
  EXPECT_EQ(STATE_ONLINE, room_->GetState());
  // The clean-up sent nothing and closed nothing; only the new request went out.
  const std::vector<SentPacket> sent = transport_.Sent();
  // For a lost link this is 1 + 1 = 2 packets, for a refused Connect 0 + 1 = 1. The assertion also
  // guards the back() call below.
  ASSERT_EQ(param.sendsBefore + 1, sent.size());
  EXPECT_EQ(wire::MSG_JOIN, sent.back().MsgType());
  EXPECT_TRUE(transport_.SentOfType(wire::MSG_LEAVE).empty());
  EXPECT_EQ(param.closesBefore, transport_.CloseCount());
  // A refused Connect is counted too, hence two in every case.
  EXPECT_EQ(2, transport_.ConnectCount());
  EXPECT_EQ((Members{{2, "two"}}), TableContents());
  // Comes after the packet counts, so traffic it causes cannot upset them.
  ExpectLanesWork("fresh");
}

// A refused request is still recorded as sent, and the link opened for it is closed once. A
// refused Connect leaves nothing to close, and a link lost online is not closed again.
INSTANTIATE_TEST_SUITE_P(Failures, LoginAfterClosedTest,
                         ::testing::Values(ClosedCase{"LinkLost", 0, 1, 0},
                                           ClosedCase{"ConnectRefused", 1, 0, 0},
                                           ClosedCase{"RequestRefused", 2, 1, 1}),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(RoomLoginTest, EachLoginAfterLogoutStartsFromAnEmptyTable) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Round 2 gives first = 201, so its ids are 201, 202 and, after the join, 251. No id recurs
    // between rounds, and a stale member cannot pass for a new one.
    const int32_t first = 100 * round + 1;
    // The higher id is listed first, so the table check below also covers sorting.
    transport_.SetAutoReply(MakeReply({{first + 1, "b"}, {first, "a"}}));
    ASSERT_EQ(1, StartLogin(kRoomId + round, kLinkId + round, kOwnId - round, "ann"));
    ExpectLoggedIn();
    EXPECT_EQ((Members{{first, "a"}, {first + 1, "b"}}), TableContents());
    ExpectLanesWork(std::to_string(round), kRoomId + round);
    Receive(MakeJoin(first + 50, "joined"));
    EXPECT_EQ(NoticeList({{NOTIFY_USER_JOINED, first + 50}}), NextNotices(1));
    room_->Logout();
    EXPECT_EQ(STATE_IDLE, room_->GetState());
    EXPECT_TRUE(TableContents().empty());
    // The transport's records span all rounds: after round 2 there are three leaves, and the last
    // one must carry this round's room, user and link.
    const std::vector<SentPacket> leaves = transport_.SentOfType(wire::MSG_LEAVE);
    ASSERT_EQ(static_cast<size_t>(round + 1), leaves.size());
    EXPECT_EQ(kRoomId + round, leaves.back().RoomId());
    EXPECT_EQ(kOwnId - round, leaves.back().UserId());
    EXPECT_EQ(kLinkId + round, leaves.back().linkId);
    EXPECT_EQ(kLinkId + round, transport_.LastLinkId());
    EXPECT_EQ(round + 1, transport_.CloseCount());
  }
  EXPECT_TRUE(LaterNotices().empty());
}

}  // namespace
