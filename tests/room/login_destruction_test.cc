// Destroying a room client without Logout, during a login and online.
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
#include "tests/testing/Timing.h"
#include "wire/Protocol.h"

namespace {

// ---- Destruction without Logout ------------------------------------------------------

class DestructionTest : public RoomLoginTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(DestructionTest, EndsPromptlyAndClosesTheLink) {
#if defined(__linux__)
  const int threadsBefore = SettledThreads();
#endif
  if (GetParam().online) {
    LogIn({{1, "one"}});
  } else {
    ASSERT_EQ(1, StartLogin());
    ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));  // waiting for the reply now
  }
  transport_.Flush();
  const size_t sends = transport_.Sent().size();
  const Clock::time_point start = Clock::now();
  room_.reset();
  EXPECT_LT(SecondsSince(start), 4.0);  // far less than the 8 s reply wait
  EXPECT_EQ(sends, transport_.Sent().size());
  // Online, destruction closes the link; logging in, the failing handshake.
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_EQ(1, transport_.ConnectCount());
  EXPECT_TRUE(LaterNotices().empty());
#if defined(__linux__)
  EXPECT_TRUE(ThreadsComeDownTo(threadsBefore));
#endif
}

INSTANTIATE_TEST_SUITE_P(States, DestructionTest,
                         ::testing::Values(RunningCase{"LoggingIn", false},
                                           RunningCase{"Online", true}),
                         [](const ::testing::TestParamInfo<RunningCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- Destruction racing a notice --------------------------------------------------

// What the room does just before the room client is destroyed; each makes
// the room client post one kind of notice.
enum class Trigger {
  kReply,   // the login reply: NOTIFY_LOGGED_IN
  kLoss,    // the link lost while online: NOTIFY_DISCONNECTED
  kJoins,   // members join: NOTIFY_USER_JOINED
  kLeaves,  // members leave: NOTIFY_USER_LEFT
};

struct NoticeRace {
  const char* label;
  Trigger trigger;
  uintptr_t code;
};

void PrintTo(const NoticeRace& param, std::ostream* os) { *os << param.label; }

class NoticeRaceTest : public ::testing::TestWithParam<NoticeRace> {
 protected:
  // Rounds with the notice posted / with it posted after destruction began.
  struct Tally {
    int posted = 0;
    int late = 0;
  };

  // One round: a fresh room client online (or logging in, for the reply),
  // the trigger, then destruction `delayUs` later. Returns how long the
  // notice took after the trigger when `delayUs` is negative (no
  // destruction until it came), else -1.
  int64_t Round(int64_t delayUs, Tally* tally) {
    const NoticeRace& race = GetParam();
    ScriptedRoom transport(ScriptedRoom::StrictLink());
    RecordingSink sink;
    transport.SetAckLeave(true);
    const Members members = {{2, "bo"}, {3, "cy"}, {4, "di"}, {5, "ed"}};
    transport.SetAutoReply(race.trigger == Trigger::kReply ? MakeReply(members)
                                                           : std::vector<uint8_t>());
    std::unique_ptr<CRoomCs> room(new CRoomCs);
    room->Initialize(&transport, &sink, probe_.Window(), NoticeProbe::kMessage);
    std::atomic<bool> posted{false};
    std::atomic<bool> late{false};
    std::atomic<int64_t> postedAtUs{-1};
    Clock::time_point triggered;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      current_ = room.get();
      onNotice_ = [&](const Notice& notice, CRoomCs* poster) {
        if (notice.code != race.code) return;
        // Runs inside the post (POSIX): the room client is still there.
        if (poster != nullptr && poster->NoticesEnded()) late.store(true);
        if (postedAtUs.load() < 0) {
          postedAtUs.store(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - triggered)
                  .count());
        }
        posted.store(true);
      };
    }
    const UserInfo identity(kOwnId, "ann");
    if (race.trigger == Trigger::kReply) {
      triggered = Clock::now();
      EXPECT_EQ(1, room->Login(kRoomId, kLinkId, &identity));
    } else {
      transport.SetAutoReply(MakeReply(members));
      EXPECT_EQ(1, room->Login(kRoomId, kLinkId, &identity));
      EXPECT_TRUE(WaitUntil([&] { return room->GetState() == STATE_ONLINE; }, kPromptMs));
      triggered = Clock::now();
      if (race.trigger == Trigger::kLoss) {
        transport.LoseLink();
      } else {
        for (int32_t id = 6; id <= 9; ++id) {
          transport.Deliver(race.trigger == Trigger::kJoins
                                ? MakeJoin(id, "new")
                                : MakePacket(wire::MSG_LEAVE, id - 4, ""));
        }
      }
    }
    int64_t took = -1;
    if (delayUs < 0) {
      EXPECT_TRUE(WaitUntil([&] { return posted.load(); }, kPromptMs, 0));
      took = postedAtUs.load();
    } else {
      const Clock::time_point due = triggered + std::chrono::microseconds(delayUs);
      while (Clock::now() < due) {
      }
    }
    room.reset();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      current_ = nullptr;
      onNotice_ = nullptr;  // it refers to this round's locals
    }
    if (delayUs >= 0) {
      if (posted.load()) ++tally->posted;
      if (late.load()) ++tally->late;
    }
    return took;
  }

  void SetUp() override {
    probe_.SetReceiver([this](const Notice& notice) {
      std::lock_guard<std::mutex> hold(mutex_);
#if defined(_WIN32)
      // The window's own thread: the notice was posted some time ago, and
      // the room client may be gone. Only POSIX shows when it was posted.
      CRoomCs* poster = nullptr;
#else
      CRoomCs* poster = current_;
#endif
      if (onNotice_) onNotice_(notice, poster);
    });
  }

  NoticeProbe probe_;
  std::mutex mutex_;
  CRoomCs* current_ = nullptr;
  std::function<void(const Notice&, CRoomCs*)> onNotice_;
};

// Destruction posts nothing once it has begun: each notice comes before it
// or never, whatever the moment. The moments swept cover the time the
// notice takes after its trigger, measured first, twice over.
TEST_P(NoticeRaceTest, DestructionPostsNothingOnceBegun) {
#if defined(_WIN32)
  const int kRounds = 100;  // threads start slowly under Wine
#else
  const int kRounds = 300;
#endif
  Tally unused;
  int64_t span = 0;
  for (int i = 0; i < 3; ++i) span = std::max(span, Round(-1, &unused));
  ASSERT_GT(span, 0);
  Tally tally;
  for (int round = 0; round < kRounds; ++round) {
    Round(2 * span * (round % 50) / 50, &tally);
    if (HasFailure()) return;
  }
  RecordProperty("rounds_posted", tally.posted);
  RecordProperty("rounds_late", tally.late);
  EXPECT_EQ(0, tally.late) << "of " << kRounds << " rounds, " << tally.posted << " posted";
  EXPECT_GT(tally.posted, 0) << "no round came before destruction: the race was not run";
}

INSTANTIATE_TEST_SUITE_P(
    Notices, NoticeRaceTest,
    ::testing::Values(NoticeRace{"LoggedIn", Trigger::kReply, NOTIFY_LOGGED_IN},
                      NoticeRace{"Disconnected", Trigger::kLoss, NOTIFY_DISCONNECTED},
                      NoticeRace{"MemberJoined", Trigger::kJoins, NOTIFY_USER_JOINED},
                      NoticeRace{"MemberLeft", Trigger::kLeaves, NOTIFY_USER_LEFT}),
    [](const ::testing::TestParamInfo<NoticeRace>& info) { return std::string(info.param.label); });

}  // namespace
