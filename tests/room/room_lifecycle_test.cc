// Tests of a room client's life as a host sees it: the factory and
// destruction, Initialize, refused logins, instances that share nothing, and
// the member table's lock (re-entry, foreign unlocks, a holder that ends).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DIDiroVu.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/ScriptedRoom.h"
#include "wire/Protocol.h"

namespace {

const int kNoticeWaitMs = 10000;
// How long a host call may take before it counts as blocked for good.
const int kCallWaitMs = 10000;
// How long a thread that must stay blocked is watched.
const int kBlockedWatchMs = 300;
// How long to listen for notices that must not come.
const int kQuietMs = 200;

using RoomPtr = std::shared_ptr<IUI_RoomCs>;

RoomPtr NewRoom() {
  return RoomPtr(CZQ_ManagerCs::IO_CreateInstance(), CZQ_ManagerCs::IO_DestroyInstance);
}

// A host thread that runs one call at a time on request, so that a call
// which blocks for good fails the test instead of hanging it. A thread still
// inside a call when its owner goes is left behind; the call keeps what it
// captured (the room) alive.
class HostThread {
 public:
  HostThread() : shared_(std::make_shared<Shared>()), thread_(&HostThread::Loop, shared_) {}

  // Ends the thread; a thread that holds the table's lock ends holding it.
  ~HostThread() {
    bool busy;
    {
      std::lock_guard<std::mutex> hold(shared_->mutex);
      shared_->quit = true;
      busy = shared_->busy;
    }
    shared_->changed.notify_all();
    if (busy) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // Starts `call` and returns at once. REQUIRES: no call under way.
  void Start(std::function<int64_t()> call) {
    {
      std::lock_guard<std::mutex> hold(shared_->mutex);
      shared_->call = std::move(call);
      shared_->busy = true;
    }
    shared_->changed.notify_all();
  }

  // True when the started call returned within `timeoutMs`; its result then
  // goes to `*result`.
  bool Wait(int timeoutMs, int64_t* result = nullptr) {
    std::unique_lock<std::mutex> hold(shared_->mutex);
    if (!shared_->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                   [this] { return !shared_->busy; })) {
      return false;
    }
    if (result != nullptr) *result = shared_->result;
    return true;
  }

  // Runs `call` and returns its result; a call that does not return in time
  // fails the test.
  int64_t Run(std::function<int64_t()> call) {
    Start(std::move(call));
    int64_t result = 0;
    if (!Wait(kCallWaitMs, &result)) {
      ADD_FAILURE() << "a host call did not return within " << kCallWaitMs << " ms";
      return 0;
    }
    return result;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<int64_t()> call;
    bool busy = false;
    bool quit = false;
    int64_t result = 0;
  };

  static void Loop(std::shared_ptr<Shared> shared) {
    std::unique_lock<std::mutex> hold(shared->mutex);
    for (;;) {
      shared->changed.wait(hold, [&] { return shared->quit || shared->call != nullptr; });
      if (shared->call == nullptr) return;
      std::function<int64_t()> call = std::move(shared->call);
      shared->call = nullptr;
      hold.unlock();
      const int64_t result = call();
      call = nullptr;
      hold.lock();
      shared->result = result;
      shared->busy = false;
      shared->changed.notify_all();
    }
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

std::function<int64_t()> LockCall(const RoomPtr& room) {
  return [room] { return static_cast<int64_t>(reinterpret_cast<intptr_t>(room->LockUserTable())); };
}

std::function<int64_t()> UnlockCall(const RoomPtr& room) {
  return [room] { return static_cast<int64_t>(room->UnlockUserTable()); };
}

// The member ids, read under the table's lock on the calling thread.
std::vector<int32_t> MemberIds(IUI_RoomCs* room) {
  std::vector<int32_t> ids;
  const CUserTable* table = room->LockUserTable();
  for (int32_t i = 0; i < table->GetCount(); ++i) ids.push_back(table->GetAt(i)->userId);
  EXPECT_NE(room->UnlockUserTable(), 0);
  return ids;
}

// One host's collaborators for one room client.
struct Host {
  ScriptedRoom transport;
  RecordingSink sink;
  NoticeProbe probe;
  RoomPtr room = NewRoom();

  void Initialize() { room->Initialize(&transport, &sink, probe.Window(), NoticeProbe::kMessage); }

  // Logs in against a room that answers with `members` and acknowledges the
  // logout; true once the login has been announced.
  bool LogIn(int32_t roomId, int32_t linkId, int32_t userId,
             const std::vector<std::pair<int32_t, std::string>>& members) {
    transport.SetAutoReply(MakeReply(members));
    transport.SetAckLeave(true);
    const UserInfo identity(userId, "me");
    if (room->Login(roomId, linkId, &identity) != 1) return false;
    return probe.WaitFor(NOTIFY_LOGGED_IN, kNoticeWaitMs);
  }

  // Sends one data payload and returns the packet the transport got.
  SentPacket SendOne(int32_t param) {
    const size_t before = transport.Sent().size();
    EXPECT_EQ(room->SendDataPayload("p", 1, param), 1);
    const std::vector<SentPacket> sent = transport.Sent();
    EXPECT_EQ(sent.size(), before + 1);
    return sent.empty() ? SentPacket{} : sent.back();
  }
};

// ---- The table's lock ------------------------------------------------------------

class TableLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(room_, nullptr); }
  RoomPtr room_ = NewRoom();
};

TEST_F(TableLockTest, ReentryNeedsAsManyUnlocksBeforeAnotherThreadGetsIn) {
  HostThread owner;
  HostThread other;
  const int64_t table = owner.Run(LockCall(room_));
  ASSERT_NE(table, 0);
  EXPECT_EQ(reinterpret_cast<const CUserTable*>(static_cast<intptr_t>(table))->GetCount(), 0);
  EXPECT_EQ(owner.Run(LockCall(room_)), table);  // again, without blocking

  other.Start(LockCall(room_));
  EXPECT_FALSE(other.Wait(kBlockedWatchMs));
  EXPECT_NE(owner.Run(UnlockCall(room_)), 0);
  EXPECT_FALSE(other.Wait(kBlockedWatchMs)) << "got in while one take was still held";
  EXPECT_NE(owner.Run(UnlockCall(room_)), 0);

  int64_t otherTable = 0;
  EXPECT_TRUE(other.Wait(kCallWaitMs, &otherTable));
  EXPECT_EQ(otherTable, table);
  EXPECT_NE(other.Run(UnlockCall(room_)), 0);
}

TEST_F(TableLockTest, UnlockFromAThreadThatDoesNotHoldItFailsAndKeepsItHeld) {
  HostThread owner;
  HostThread other;
  const int64_t table = owner.Run(LockCall(room_));
  ASSERT_NE(table, 0);

  EXPECT_EQ(other.Run(UnlockCall(room_)), 0);
  other.Start(LockCall(room_));
  EXPECT_FALSE(other.Wait(kBlockedWatchMs)) << "a foreign unlock released the lock";

  EXPECT_NE(owner.Run(UnlockCall(room_)), 0);  // the owner's take is still there
  int64_t otherTable = 0;
  EXPECT_TRUE(other.Wait(kCallWaitMs, &otherTable));
  EXPECT_EQ(otherTable, table);
  EXPECT_NE(other.Run(UnlockCall(room_)), 0);
}

TEST_F(TableLockTest, UnlockWithoutLockReturnsZeroAndBreaksNothing) {
  HostThread host;
  EXPECT_EQ(host.Run(UnlockCall(room_)), 0);  // never locked
  const int64_t table = host.Run(LockCall(room_));
  ASSERT_NE(table, 0);
  EXPECT_NE(host.Run(UnlockCall(room_)), 0);
  EXPECT_EQ(host.Run(UnlockCall(room_)), 0);  // one unlock too many

  HostThread other;
  EXPECT_EQ(other.Run(LockCall(room_)), table);
  EXPECT_NE(other.Run(UnlockCall(room_)), 0);
}

TEST_F(TableLockTest, AHolderWhoseThreadEndsLeavesTheLockToTheNextTaker) {
  int64_t table = 0;
  {
    HostThread leaver;
    table = leaver.Run(LockCall(room_));
  }  // the thread ends holding the lock
  ASSERT_NE(table, 0);

  HostThread next;
  EXPECT_EQ(next.Run(LockCall(room_)), table);
  EXPECT_NE(next.Run(UnlockCall(room_)), 0);

  // Held once, released once: free again for anyone.
  HostThread later;
  EXPECT_EQ(later.Run(LockCall(room_)), table);
  EXPECT_NE(later.Run(UnlockCall(room_)), 0);
}

// ---- Destruction -----------------------------------------------------------------

TEST(RoomLifecycleTest, DestroyingNullLeavesOtherInstancesAlone) {
  Host host;
  ASSERT_NE(host.room, nullptr);
  host.Initialize();
  CZQ_ManagerCs::IO_DestroyInstance(nullptr);
  const SentPacket packet = host.SendOne(3);
  EXPECT_EQ(packet.Param(), 3);
  EXPECT_TRUE(MemberIds(host.room.get()).empty());
}

enum class BeforeDestruction { kNothing, kLogoutWhileIdle, kLoginAndLogout };

struct DestructionCase {
  const char* name;
  BeforeDestruction before;
};

void PrintTo(const DestructionCase& c, std::ostream* out) { *out << c.name; }

class DestructionTest : public ::testing::TestWithParam<DestructionCase> {};

TEST_P(DestructionTest, CallsNothingOnTheTransportAndPostsNothing) {
  const DestructionCase& c = GetParam();
  Host host;
  ASSERT_NE(host.room, nullptr);
  host.Initialize();
  switch (c.before) {
    case BeforeDestruction::kNothing:
      break;
    case BeforeDestruction::kLogoutWhileIdle:
      host.room->Logout();
      break;
    case BeforeDestruction::kLoginAndLogout:
      ASSERT_TRUE(host.LogIn(3, 4, 5, {{5, "me"}, {6, "you"}}));
      host.room->Logout();
      break;
  }
  host.probe.Collect(kQuietMs);  // what the login posted
  const size_t sends = host.transport.Sent().size();
  const int connects = host.transport.ConnectCount();
  const int closes = host.transport.CloseCount();
  if (c.before != BeforeDestruction::kLoginAndLogout) {
    EXPECT_EQ(sends, 0u);
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(closes, 0);
  }

  host.room.reset();

  EXPECT_EQ(host.transport.Sent().size(), sends);
  EXPECT_EQ(host.transport.ConnectCount(), connects);
  EXPECT_EQ(host.transport.CloseCount(), closes);
  EXPECT_TRUE(host.probe.Collect(kQuietMs).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Histories, DestructionTest,
    ::testing::Values(DestructionCase{"NeverLoggedIn", BeforeDestruction::kNothing},
                      DestructionCase{"IdleLogout", BeforeDestruction::kLogoutWhileIdle},
                      DestructionCase{"AfterLogout", BeforeDestruction::kLoginAndLogout}),
    [](const ::testing::TestParamInfo<DestructionCase>& info) {
      return std::string(info.param.name);
    });

TEST(RoomLifecycleTest, DestroyingAfterALostLinkReleasesTheMembersWithoutCallingTheTransport) {
  Host host;
  ASSERT_NE(host.room, nullptr);
  host.Initialize();
  ASSERT_TRUE(host.LogIn(1, 2, 3, {{3, "me"}, {4, "a"}, {5, "b"}}));
  host.transport.DeliverClose();
  ASSERT_TRUE(host.probe.WaitFor(NOTIFY_DISCONNECTED, kNoticeWaitMs));
  // The table keeps its members until a Logout; destruction releases them
  // (the leak checker sees any it forgets).
  EXPECT_EQ(MemberIds(host.room.get()), (std::vector<int32_t>{3, 4, 5}));
  const size_t sends = host.transport.Sent().size();

  host.room.reset();

  EXPECT_EQ(host.transport.Sent().size(), sends);
  EXPECT_EQ(host.transport.CloseCount(), 0);
  EXPECT_TRUE(host.probe.Collect(kQuietMs).empty());
}

// ---- The exported copy assignment --------------------------------------------------

TEST(RoomLifecycleTest, CopyAssignmentReturnsTheObjectAssignedTo) {
  CZQ_ManagerCs first;
  CZQ_ManagerCs second;
  EXPECT_EQ(&(first = second), &first);
  EXPECT_EQ(&(second = first), &second);
  EXPECT_EQ(&(first = first), &first);
}

// ---- Initialize and refused logins --------------------------------------------------

enum class Lending { kNothing, kNullTransport, kTransportReplacedByNull };

struct RefusedLoginCase {
  const char* name;
  Lending lending;
};

void PrintTo(const RefusedLoginCase& c, std::ostream* out) { *out << c.name; }

class RefusedLoginTest : public ::testing::TestWithParam<RefusedLoginCase> {};

TEST_P(RefusedLoginTest, ReturnsZeroAndLeavesTheInstanceIdle) {
  const RefusedLoginCase& c = GetParam();
  Host host;
  ASSERT_NE(host.room, nullptr);
  ScriptedRoom unused;
  switch (c.lending) {
    case Lending::kNothing:
      break;
    case Lending::kNullTransport:
      host.room->Initialize(nullptr, &host.sink, host.probe.Window(), NoticeProbe::kMessage);
      break;
    case Lending::kTransportReplacedByNull:
      host.room->Initialize(&unused, &host.sink, host.probe.Window(), NoticeProbe::kMessage);
      host.room->Initialize(nullptr, &host.sink, host.probe.Window(), NoticeProbe::kMessage);
      break;
  }
  const UserInfo identity(5, "me");
  EXPECT_EQ(host.room->Login(1, 2, &identity), 0);
  EXPECT_EQ(host.room->Login(1, 2, &identity), 0);
  EXPECT_TRUE(host.probe.Collect(kQuietMs).empty());  // a refusal posts nothing
  EXPECT_EQ(unused.ConnectCount(), 0);
  EXPECT_TRUE(unused.Sent().empty());

  // Still idle: with a transport the next login starts and succeeds.
  host.Initialize();
  EXPECT_TRUE(host.LogIn(1, 2, 5, {{5, "me"}}));
  EXPECT_EQ(host.transport.ConnectCount(), 1);
  host.room->Logout();
}

INSTANTIATE_TEST_SUITE_P(Lendings, RefusedLoginTest,
                         ::testing::Values(RefusedLoginCase{"BeforeInitialize", Lending::kNothing},
                                           RefusedLoginCase{"NullTransport",
                                                            Lending::kNullTransport},
                                           RefusedLoginCase{"TransportReplacedByNull",
                                                            Lending::kTransportReplacedByNull}),
                         [](const ::testing::TestParamInfo<RefusedLoginCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RoomLifecycleTest, InitializeReplacesAllFourCollaborators) {
  Host first;
  Host second;
  ASSERT_NE(second.room, nullptr);
  IUI_RoomCs* room = second.room.get();
  // `first` lends its collaborators to `second`'s room, then `second` its own.
  room->Initialize(&first.transport, &first.sink, first.probe.Window(), NoticeProbe::kMessage + 1);
  room->Initialize(&second.transport, &second.sink, second.probe.Window(), NoticeProbe::kMessage);

  second.transport.SetAutoReply(MakeReply({{5, "me"}}));
  second.transport.SetAckLeave(true);
  const UserInfo identity(5, "me");
  ASSERT_EQ(room->Login(1, 2, &identity), 1);
  Notice notice{};
  ASSERT_TRUE(second.probe.WaitFor(NOTIFY_LOGGED_IN, kNoticeWaitMs, &notice));
  EXPECT_EQ(notice.message, NoticeProbe::kMessage);

  second.transport.Deliver(MakePacket(wire::MSG_CTRL_PAYLOAD, 9, "ping"));
  ASSERT_TRUE(second.sink.WaitForCount(1, kNoticeWaitMs));
  EXPECT_EQ(second.sink.Received()[0].bytes, "ping");
  EXPECT_EQ(room->SendCtrlPayload("pong", 4, 0), 1);
  room->Logout();

  EXPECT_EQ(second.transport.ConnectCount(), 1);
  EXPECT_EQ(second.transport.CloseCount(), 1);
  EXPECT_EQ(second.transport.SentOfType(wire::MSG_CTRL_PAYLOAD).size(), 1u);
  EXPECT_EQ(first.transport.ConnectCount(), 0);
  EXPECT_EQ(first.transport.CloseCount(), 0);
  EXPECT_TRUE(first.transport.Sent().empty());
  EXPECT_TRUE(first.sink.Received().empty());
  EXPECT_TRUE(first.probe.Collect(kQuietMs).empty());
}

// ---- Two instances ---------------------------------------------------------------

TEST(RoomLifecycleTest, TwoInstancesShareNothing) {
  Host a;
  Host b;
  ASSERT_NE(a.room, nullptr);
  ASSERT_NE(b.room, nullptr);
  a.Initialize();
  b.Initialize();

  // Separate tables under separate locks: with a's held elsewhere, b's
  // lock is free.
  {
    HostThread holder;
    HostThread other;
    const int64_t tableA = holder.Run(LockCall(a.room));
    const int64_t tableB = other.Run(LockCall(b.room));
    EXPECT_NE(tableA, 0);
    EXPECT_NE(tableB, 0);
    EXPECT_NE(tableA, tableB);
    EXPECT_NE(other.Run(UnlockCall(b.room)), 0);
    EXPECT_NE(holder.Run(UnlockCall(a.room)), 0);
  }

  ASSERT_TRUE(a.LogIn(5, 6, 7, {{7, "me"}, {8, "x"}, {9, "y"}}));
  EXPECT_EQ(MemberIds(a.room.get()), (std::vector<int32_t>{7, 8, 9}));
  EXPECT_TRUE(MemberIds(b.room.get()).empty());
  const SentPacket fromIdleB = b.SendOne(1);
  EXPECT_EQ(fromIdleB.RoomId(), 0);
  EXPECT_EQ(fromIdleB.UserId(), 0);
  EXPECT_EQ(fromIdleB.linkId, 0);

  ASSERT_TRUE(b.LogIn(50, 60, 70, {{70, "me"}, {71, "z"}}));
  EXPECT_EQ(MemberIds(a.room.get()), (std::vector<int32_t>{7, 8, 9}));
  EXPECT_EQ(MemberIds(b.room.get()), (std::vector<int32_t>{70, 71}));
  const SentPacket fromA = a.SendOne(2);
  EXPECT_EQ(fromA.RoomId(), 5);
  EXPECT_EQ(fromA.UserId(), 7);
  EXPECT_EQ(fromA.linkId, 6);

  // A payload for a reaches a's sink only.
  a.transport.Deliver(MakePacket(wire::MSG_CTRL_PAYLOAD, 8, "for a"));
  ASSERT_TRUE(a.sink.WaitForCount(1, kNoticeWaitMs));

  a.room->Logout();
  EXPECT_TRUE(MemberIds(a.room.get()).empty());
  EXPECT_EQ(MemberIds(b.room.get()), (std::vector<int32_t>{70, 71}));
  EXPECT_EQ(a.transport.CloseCount(), 1);
  EXPECT_EQ(b.transport.CloseCount(), 0);

  a.room.reset();
  EXPECT_EQ(MemberIds(b.room.get()), (std::vector<int32_t>{70, 71}));
  const SentPacket fromB = b.SendOne(3);
  EXPECT_EQ(fromB.RoomId(), 50);
  EXPECT_EQ(fromB.UserId(), 70);
  EXPECT_EQ(fromB.linkId, 60);
  EXPECT_TRUE(b.sink.Received().empty());
  // b heard nothing but its own login.
  EXPECT_TRUE(b.probe.Collect(kQuietMs).empty());
  EXPECT_EQ(b.transport.SentOfType(wire::MSG_LEAVE).size(), 0u);

  b.room->Logout();
  EXPECT_EQ(b.transport.CloseCount(), 1);
}

}  // namespace
