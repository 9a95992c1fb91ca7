// The stop bound: a host callback (or a Connect) that blocks longer than a
// worker's 81 waits of 100 ms cannot hold Logout past that bound. Afterwards
// the table lock and a fresh login work; the blocked run, once released,
// touches nothing (POSIX: it was abandoned; Windows: it was terminated and
// never comes back), even when the room client is gone by then.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "DIDiroVu.h"
#include "gtest/gtest.h"
#include "port/port.h"
#include "room/RoomCs.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/ScriptedRoom.h"
#include "tests/testing/Timing.h"
#include "wire/Protocol.h"

namespace {

// One call into host code that blocks until the test releases it. It holds
// no lock while it blocks: on Windows its thread is terminated right there,
// and whatever it held would stay held.
class BlockedCall {
 public:
  void Block() {
    thread_ = std::this_thread::get_id();
#if defined(__linux__)
    kernelThread_ = static_cast<long>(syscall(SYS_gettid));
#endif
    entered_.store(true, std::memory_order_release);
    while (!released_.load(std::memory_order_acquire)) port::SleepMs(2);
    returned_.store(true, std::memory_order_release);
  }

  void Release() { released_.store(true, std::memory_order_release); }
  bool Entered() const { return entered_.load(std::memory_order_acquire); }
  bool Returned() const { return returned_.load(std::memory_order_acquire); }
  // REQUIRES: Entered().
  std::thread::id Thread() const { return thread_; }

  bool WaitEntered(int timeoutMs) const {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Entered()) {
      if (Clock::now() > deadline) return false;
      port::SleepMs(2);
    }
    return true;
  }

  // After Release: waits until the blocked thread has run to its end.
  // Returns false when it is still there after `timeoutMs`.
  bool WaitThreadGone(int timeoutMs) const {
#if defined(__linux__)
    const std::string path = "/proc/self/task/" + std::to_string(kernelThread_);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    struct stat info;
    while (stat(path.c_str(), &info) == 0) {
      if (Clock::now() > deadline) return false;
      port::SleepMs(5);
    }
    return true;
#else
    // Windows: terminated long ago; give a thread that wrongly survived the
    // chance to come back, so that Returned() shows it.
    port::SleepMs(static_cast<uint32_t>(timeoutMs < 500 ? timeoutMs : 500));
    return true;
#endif
  }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> returned_{false};
  std::thread::id thread_;
#if defined(__linux__)
  long kernelThread_ = 0;
#endif
};

const char kBlockingPayload[] = "block";

// Blocks on the payload "block"; records every other one with its thread.
class GateSink : public IRoomEventSink {
 public:
  struct Arrival {
    int32_t code;
    std::string bytes;
    std::thread::id thread;
  };

  explicit GateSink(BlockedCall* gate) : gate_(gate) {}

  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t,
                    int32_t) override {
    const std::string bytes(reinterpret_cast<const char*>(payload), length);
    if (bytes == kBlockingPayload) {
      gate_->Block();
      return 1;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    arrivals_.push_back(Arrival{code, bytes, std::this_thread::get_id()});
    return 1;
  }

  std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> hold(mutex_);
    return arrivals_;
  }

  int CountWithPrefix(const std::string& prefix) {
    int count = 0;
    for (const Arrival& arrival : Arrivals()) {
      if (arrival.bytes.compare(0, prefix.size(), prefix) == 0) ++count;
    }
    return count;
  }

  bool WaitForPrefix(const std::string& prefix, int count, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (CountWithPrefix(prefix) < count) {
      if (Clock::now() > deadline) return false;
      port::SleepMs(2);
    }
    return true;
  }

 private:
  BlockedCall* gate_;
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
};

enum class BlockIn { kDataPayload, kControlPayload, kConnect };

struct StopCase {
  const char* name;
  BlockIn where;
  // Destroy the room client before the blocked call is released.
  bool destroyBeforeRelease;
  // Logout's duration, ms: the stop's 81 waits of 100 ms, plus the 31 sleeps
  // of 100 ms for an acknowledgement when the control lane is the one held.
  int64_t logoutMinMs;
  int64_t logoutMaxMs;
};

void PrintTo(const StopCase& row, std::ostream* out) { *out << row.name; }

const StopCase kStopCases[] = {
    {"DataLaneReleasedWhileLoggedInAgain", BlockIn::kDataPayload, false, 8000, 14000},
    {"DataLaneReleasedAfterDestruction", BlockIn::kDataPayload, true, 8000, 14000},
    {"ControlLaneReleasedWhileLoggedInAgain", BlockIn::kControlPayload, false, 11000, 18000},
    {"ControlLaneReleasedAfterDestruction", BlockIn::kControlPayload, true, 11000, 18000},
    {"ConnectReleasedWhileLoggedInAgain", BlockIn::kConnect, false, 8000, 14000},
    {"ConnectReleasedAfterDestruction", BlockIn::kConnect, true, 8000, 14000},
};

const UserInfo kMe(5, "ann");

bool WaitForNotice(NoticeProbe* probe, uintptr_t code, int timeoutMs) {
  return probe->WaitFor(code, timeoutMs);
}

int CountOutcomes(NoticeProbe* probe) {
  int outcomes = 0;
  for (const Notice& notice : probe->Collect(150)) {
    if (notice.code == NOTIFY_LOGGED_IN || notice.code == NOTIFY_DISCONNECTED) ++outcomes;
  }
  return outcomes;
}

// Payloads from member 9 on one lane, each named `prefix` + its number.
void InjectPayloads(ScriptedRoom* transport, uint8_t type, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    transport->Deliver(MakePacket(type, 9, prefix + std::to_string(i)));
  }
}

class StopBoundTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopBoundTest, LogoutEndsWithinTheBoundAndTheBlockedRunTouchesNothing) {
  const StopCase& row = GetParam();
  BlockedCall gate;
  // The host's objects outlive the room client and the blocked call alike.
  NoticeProbe probe;
  GateSink sink(&gate);
  ScriptedRoom transport{ScriptedRoom::StrictLink()};
  // On every way out, a failed assertion included: once the room client is
  // gone, the blocked call is released and its thread has ended before the
  // objects it returns into go.
  struct ReleaseOnExit {
    BlockedCall* gate;
    ~ReleaseOnExit() {
      gate->Release();
      gate->WaitThreadGone(10000);
    }
  } releaseOnExit{&gate};
  std::unique_ptr<CRoomCs> room(new CRoomCs);
  room->Initialize(&transport, &sink, probe.Window(), NoticeProbe::kMessage);

  FaultPlan blocking;
  blocking.echoPayloads = false;
  if (row.where == BlockIn::kConnect) blocking.onConnect = [&gate] { gate.Block(); };
  transport.SetPlan(blocking);
  ASSERT_EQ(room->Login(31, 7, &kMe), 1);

  if (row.where == BlockIn::kConnect) {
    ASSERT_TRUE(gate.WaitEntered(10000));
  } else {
    ASSERT_TRUE(WaitForNotice(&probe, NOTIFY_LOGGED_IN, 10000));
    const bool data = row.where == BlockIn::kDataPayload;
    const uint8_t heldLane = data ? wire::MSG_DATA_PAYLOAD : wire::MSG_CTRL_PAYLOAD;
    transport.Deliver(MakePacket(heldLane, 9, kBlockingPayload));
    ASSERT_TRUE(gate.WaitEntered(10000));
    // Queued behind the blocked one: never delivered by anyone.
    InjectPayloads(&transport, heldLane, "behind-", 5);
    // The other lane goes on meanwhile.
    const uint8_t freeLane = data ? wire::MSG_CTRL_PAYLOAD : wire::MSG_DATA_PAYLOAD;
    InjectPayloads(&transport, freeLane, "other-lane-", 3);
    EXPECT_TRUE(sink.WaitForPrefix("other-lane-", 3, 5000));
    ASSERT_TRUE(transport.WaitIdle(5000));
  }

  const Clock::time_point logoutStart = Clock::now();
  room->Logout();
  const int64_t logoutMs = MsSince(logoutStart);
  EXPECT_GE(logoutMs, row.logoutMinMs);
  EXPECT_LE(logoutMs, row.logoutMaxMs);
  EXPECT_EQ(room->GetState(), STATE_IDLE);
  EXPECT_FALSE(gate.Returned());
  // Logout posts nothing, and a stopped login that could not end by itself
  // posts nothing either.
  EXPECT_EQ(CountOutcomes(&probe), 0);

  // The table lock is free and the table empty.
  CUserTable* table = room->LockUserTable();
  EXPECT_EQ(table->GetCount(), 0);
  EXPECT_EQ(room->UnlockUserTable(), 1);

  // A fresh login works on both lanes, through the same queues and pools.
  FaultPlan healthy;
  healthy.members = {{7, "fresh"}};
  healthy.echoPayloads = false;
  transport.SetPlan(healthy);
  ASSERT_EQ(room->Login(31, 7, &kMe), 1);
  ASSERT_TRUE(WaitForNotice(&probe, NOTIFY_LOGGED_IN, 10000));
  InjectPayloads(&transport, wire::MSG_DATA_PAYLOAD, "fresh-data-", 20);
  InjectPayloads(&transport, wire::MSG_CTRL_PAYLOAD, "fresh-ctrl-", 20);
  EXPECT_TRUE(sink.WaitForPrefix("fresh-data-", 20, 5000));
  EXPECT_TRUE(sink.WaitForPrefix("fresh-ctrl-", 20, 5000));

  if (row.destroyBeforeRelease) {
    room->Logout();
    room.reset();
  }
  gate.Release();
  EXPECT_TRUE(gate.WaitThreadGone(10000));
#if defined(_WIN32)
  EXPECT_FALSE(gate.Returned()) << "a terminated thread came back";
#else
  EXPECT_TRUE(gate.Returned());
#endif

  if (room) {
    // Still logged in: the lanes go on, and nothing arrives on the thread
    // that was blocked.
    InjectPayloads(&transport, wire::MSG_DATA_PAYLOAD, "late-data-", 10);
    InjectPayloads(&transport, wire::MSG_CTRL_PAYLOAD, "late-ctrl-", 10);
    EXPECT_TRUE(sink.WaitForPrefix("late-data-", 10, 5000));
    EXPECT_TRUE(sink.WaitForPrefix("late-ctrl-", 10, 5000));
    const Clock::time_point secondLogout = Clock::now();
    room->Logout();
    EXPECT_LT(MsSince(secondLogout), 2900);
    EXPECT_EQ(room->GetState(), STATE_IDLE);
    room.reset();
  }

  // Each payload exactly once; none of those queued behind the blocked one;
  // none on the blocked thread.
  EXPECT_EQ(sink.CountWithPrefix("behind-"), 0);
  EXPECT_EQ(sink.CountWithPrefix("fresh-data-"), 20);
  EXPECT_EQ(sink.CountWithPrefix("fresh-ctrl-"), 20);
  if (!row.destroyBeforeRelease) {
    EXPECT_EQ(sink.CountWithPrefix("late-data-"), 10);
    EXPECT_EQ(sink.CountWithPrefix("late-ctrl-"), 10);
  }
  for (const GateSink::Arrival& arrival : sink.Arrivals()) {
    EXPECT_NE(arrival.thread, gate.Thread()) << arrival.bytes << " arrived on the blocked thread";
  }
  EXPECT_EQ(CountOutcomes(&probe), 0) << "the released run posted a notice";
}

INSTANTIATE_TEST_SUITE_P(Bound, StopBoundTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
