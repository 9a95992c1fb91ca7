// Runs that a stop gives up (POSIX: abandoned; Windows: ended from outside):
// once given up, a run touches nothing of its room client, whatever it was
// blocked in (the table lock, the transport's Close or Connect), and a link
// it opened too late is closed. Each case waits out one stop bound.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DIDiroVu/RoomCodes.h"
#include "port/port.h"
#include "room/RoomCs.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/Packets.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/ScriptedRoom.h"
#include "tests/testing/Timing.h"
#include "wire/Protocol.h"

namespace {

const int32_t kRoomId = 31;
const int32_t kLinkId = 7;
const int kPromptMs = 5000;
const int kQuietMs = 300;
// The stop bound, 81 waits of 100 ms, with room for a loaded machine.
const int64_t kBoundMs = 8100;
const int64_t kBoundSlackMs = 5000;

const UserInfo kMe(5, "ann");

// One call into the test's code that blocks until released. It holds no lock
// while it blocks: on Windows its thread is ended right there.
class Gate {
 public:
  void Block() {
    entered_.store(true);
    while (!released_.load()) port::SleepMs(2);
    returned_.store(true);
  }
  void Release() { released_.store(true); }
  bool WaitEntered() const {
    return WaitUntil([this] { return entered_.load(); }, kPromptMs);
  }
  bool Returned() const { return returned_.load(); }
  // After Release: the blocked call has come back (POSIX), or, ended from
  // outside, never will (Windows).
  void WaitReturned() const {
#if defined(_WIN32)
    port::SleepMs(500);
#else
    WaitUntil([this] { return returned_.load(); }, kPromptMs);
#endif
  }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> returned_{false};
};

int CountNotices(const std::vector<Notice>& notices, uintptr_t code) {
  int count = 0;
  for (const Notice& notice : notices) count += notice.code == code ? 1 : 0;
  return count;
}

// ---- (a) Waiting for the table lock ------------------------------------------------

struct TableCase {
  const char* label;
  // The test thread holds the table itself, logs out, unlocks and destroys;
  // otherwise another thread holds it until well after the stop gave up.
  bool sameThread;
};

void PrintTo(const TableCase& param, std::ostream* os) { *os << param.label; }

class TableLockAbandonTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableLockAbandonTest, AGivenUpJoinTouchesNeitherTableNorMutex) {
  NoticeProbe probe;
  RecordingSink sink;
  ScriptedRoom transport;
  transport.SetAckLeave(true);
  transport.SetAutoReply(MakeReply({{2, "two"}}));
  std::unique_ptr<CRoomCs> room(new CRoomCs);
  room->Initialize(&transport, &sink, probe.Window(), NoticeProbe::kMessage);
  ASSERT_EQ(1, room->Login(kRoomId, kLinkId, &kMe));
  ASSERT_TRUE(probe.WaitFor(NOTIFY_LOGGED_IN, kPromptMs));

  std::atomic<bool> held{false};
  std::atomic<bool> letGo{false};
  std::thread holder;
  if (GetParam().sameThread) {
    room->LockUserTable();
  } else {
    holder = std::thread([&] {
      room->LockUserTable();
      held = true;
      while (!letGo.load()) port::SleepMs(5);
      room->UnlockUserTable();
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }, kPromptMs));
  }
  // The join waits for the lock; the acknowledgement behind it never comes.
  transport.Deliver(MakeJoin(9, "nine"));
  transport.Deliver(MakePacket(wire::MSG_CTRL_PAYLOAD, 2, "behind the join"));
  transport.Flush();

  std::thread release;
  if (!GetParam().sameThread) {
    // Long after the stop gave up: Logout's clean-up waits for it.
    release = std::thread([&] {
      port::SleepMs(static_cast<uint32_t>(3100 + kBoundMs + 1500));
      letGo = true;
    });
  }
  const Clock::time_point start = Clock::now();
  room->Logout();
  const int64_t logoutMs = MsSince(start);
  EXPECT_GE(logoutMs, 3000 + kBoundMs);  // the acknowledgement's wait, then the bound
  EXPECT_LE(logoutMs, 3100 + kBoundMs + 1500 + kBoundSlackMs);
  EXPECT_EQ(STATE_IDLE, room->GetState());
  if (GetParam().sameThread) {
    EXPECT_EQ(0, room->LockUserTable()->GetCount());
    EXPECT_EQ(1, room->UnlockUserTable());
    EXPECT_EQ(1, room->UnlockUserTable());  // the take from before Logout
  } else {
    release.join();
    holder.join();
  }
  // Destroyed at once: a given-up run still inside the mutex would touch
  // freed memory (ASan).
  room.reset();
  const std::vector<Notice> notices = probe.Collect(kQuietMs);
  EXPECT_EQ(0, CountNotices(notices, NOTIFY_USER_JOINED));
  EXPECT_TRUE(sink.Received().empty());
}

INSTANTIATE_TEST_SUITE_P(Holders, TableLockAbandonTest,
                         ::testing::Values(TableCase{"LockLogoutUnlockDestroy", true},
                                           TableCase{"HeldByAnotherThread", false}),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- (b) A Close that blocks during a logout while logging in ------------------------

// A scripted room whose Close calls can be held, one by number.
class HeldCloseTransport : public IRoomTransport {
 public:
  explicit HeldCloseTransport(ScriptedRoom* inner) : inner_(inner) {}
  void HoldClose(int number, Gate* gate) {
    heldNumber_ = number;
    gate_ = gate;
  }

  int32_t Connect(IRoomTransportSink* sink, int32_t linkId, int32_t reserved) override {
    return inner_->Connect(sink, linkId, reserved);
  }
  int32_t Send(uint8_t* packet, uint32_t length, int32_t linkId, int32_t reserved,
               int32_t flags) override {
    return inner_->Send(packet, length, linkId, reserved, flags);
  }
  void Close() override {
    const int number = ++closes_;
    inner_->Close();
    if (number == heldNumber_) gate_->Block();
  }

 private:
  ScriptedRoom* inner_;
  std::atomic<int> closes_{0};
  std::atomic<int> heldNumber_{0};
  Gate* gate_ = nullptr;
};

TEST(HandshakeAbandonTest, AGivenUpHandshakeLeavesTheNextLoginAlone) {
  NoticeProbe probe;
  RecordingSink sink;
  ScriptedRoom inner;
  inner.SetAckLeave(true);
  HeldCloseTransport transport(&inner);
  Gate gate;
  std::unique_ptr<CRoomCs> room(new CRoomCs);
  room->Initialize(&transport, &sink, probe.Window(), NoticeProbe::kMessage);

  // No reply: the handshake waits its 8 s. Logout closes the link (Close 1),
  // then the failing handshake does (Close 2), which blocks past the bound.
  transport.HoldClose(2, &gate);
  ASSERT_EQ(1, room->Login(kRoomId, kLinkId, &kMe));
  ASSERT_TRUE(inner.WaitForSends(1, kPromptMs));
  port::SleepMs(300);  // into the reply wait
  const Clock::time_point start = Clock::now();
  room->Logout();
  EXPECT_LE(MsSince(start), 8000 + kBoundMs + kBoundSlackMs);
  EXPECT_TRUE(gate.WaitEntered());
  EXPECT_FALSE(gate.Returned());
  EXPECT_EQ(STATE_IDLE, room->GetState());

  // The next login is online when the given-up handshake comes back.
  inner.SetAutoReply(MakeReply({{2, "two"}}));
  probe.Collect(50);
  ASSERT_EQ(1, room->Login(kRoomId, kLinkId, &kMe));
  ASSERT_TRUE(probe.WaitFor(NOTIFY_LOGGED_IN, kPromptMs));
  gate.Release();
  gate.WaitReturned();
  port::SleepMs(kQuietMs);
  EXPECT_EQ(STATE_ONLINE, room->GetState()) << "the given-up handshake set the state";

  // Both lanes deliver, and the next Logout is prompt and complete.
  inner.Deliver(MakePacket(wire::MSG_CTRL_PAYLOAD, 2, "control"));
  inner.Deliver(MakePacket(wire::MSG_DATA_PAYLOAD, 2, "data"));
  EXPECT_TRUE(sink.WaitForCount(2, kPromptMs));
  const Clock::time_point again = Clock::now();
  room->Logout();
  EXPECT_LT(MsSince(again), 2900);
  EXPECT_EQ(STATE_IDLE, room->GetState());
  inner.Flush();
  room.reset();
  EXPECT_EQ(0, CountNotices(probe.Collect(kQuietMs), NOTIFY_DISCONNECTED));
}

// ---- (d) A Connect that succeeds after the stop gave up -----------------------------

TEST(ConnectAbandonTest, ALinkOpenedAfterDestructionIsClosed) {
  NoticeProbe probe;
  RecordingSink sink;
  ScriptedRoom transport(ScriptedRoom::StrictLink());
  Gate gate;
  FaultPlan plan;
  plan.onConnect = [&gate] { gate.Block(); };
  transport.SetPlan(plan);
  std::unique_ptr<CRoomCs> room(new CRoomCs);
  room->Initialize(&transport, &sink, probe.Window(), NoticeProbe::kMessage);
  ASSERT_EQ(1, room->Login(kRoomId, kLinkId, &kMe));
  ASSERT_TRUE(gate.WaitEntered());

  // Destroyed while Connect blocks: the stop gives the handshake up.
  const Clock::time_point start = Clock::now();
  room.reset();
  const int64_t destroyMs = MsSince(start);
  EXPECT_GE(destroyMs, kBoundMs - 200);
  EXPECT_LE(destroyMs, kBoundMs + kBoundSlackMs);
  EXPECT_EQ(0, transport.CloseCount());

  // Connect now succeeds, into a room client that is gone.
  gate.Release();
  gate.WaitReturned();
#if !defined(_WIN32)
  ASSERT_TRUE(gate.Returned());
  EXPECT_TRUE(WaitUntil([&] { return transport.CloseCount() == 1; }, kPromptMs));
  EXPECT_FALSE(transport.LinkOpen()) << "a link to a destroyed room client stays open";
#else
  EXPECT_FALSE(gate.Returned()) << "an ended thread came back";
#endif
  EXPECT_TRUE(transport.WaitIdle(kPromptMs));
  EXPECT_TRUE(transport.SentTypes().empty());  // no request from the given-up run
  EXPECT_TRUE(probe.Collect(kQuietMs).empty());
}

}  // namespace
