// CWorkerThread: a run that holds itself against Stop (BeginTouch) is never
// given up in the middle of its hold, and learns at its next BeginTouch that
// Stop has given up on it meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "port/port.h"
#include "support/WorkerThread.h"
#include "tests/testing/Timing.h"

namespace {

// The stop bound: 81 waits of 100 ms.
const int64_t kBoundMs = CWorkerThread::kStopWaits * CWorkerThread::kStopWaitMs;

// What the run saw; shared, so that it outlives whichever side ends last.
struct HoldRecord {
  std::atomic<bool> heldAtStart{false};
  std::atomic<bool> entered{false};
  std::atomic<int> afterHold{-1};  // BeginTouch once the hold ended: 0 false, 1 true
  std::atomic<bool> returned{false};
};

// Holds its run for `holdMs` (past the stop bound), lets go, and at once
// tries to take the hold back.
class HoldingJob : public IWorkerJob {
 public:
  HoldingJob(std::shared_ptr<HoldRecord> record, int64_t holdMs)
      : record_(std::move(record)), holdMs_(holdMs) {}

  void Run(WorkerContext* context) override {
    std::shared_ptr<HoldRecord> record = record_;  // the job may be gone later
    record->heldAtStart = context->BeginTouch();
    record->entered = true;
    const Clock::time_point start = Clock::now();
    while (MsSince(start) < holdMs_) port::SleepMs(10);
    context->EndTouch();
    const bool again = context->BeginTouch();
    record->afterHold = again ? 1 : 0;
    if (again) context->EndTouch();
    record->returned = true;
  }

 private:
  std::shared_ptr<HoldRecord> record_;
  int64_t holdMs_;
};

TEST(WorkerHoldTest, StopWaitsForAHeldRunAndGivesItUpAtItsNextHold) {
  auto record = std::make_shared<HoldRecord>();
  const int64_t holdMs = kBoundMs + 1500;
  HoldingJob job(record, holdMs);
  CWorkerThread worker;
  worker.SetMode(0);
  ASSERT_EQ(1, worker.Start());
  ASSERT_EQ(1, worker.SetJob(&job));
  worker.Wake();
  ASSERT_TRUE(WaitUntil([&] { return record->entered.load(); }, 5000));
  EXPECT_TRUE(record->heldAtStart);

  const Clock::time_point start = Clock::now();
  worker.Stop();
  const int64_t stopMs = MsSince(start);
  // Not given up at the bound while held: only once the hold has ended.
  EXPECT_GE(stopMs, holdMs - 500);
  EXPECT_LE(stopMs, holdMs + 3000);

  // POSIX: abandoned, the run is told so when it tries to hold again.
  // Windows: ended from outside, or told so first; never held again.
  EXPECT_TRUE(WaitUntil([&] { return record->afterHold.load() != -1; }, 3000) ||
              !record->returned.load());
  EXPECT_NE(1, record->afterHold.load()) << "a given-up run took its hold back";
#if !defined(_WIN32)
  EXPECT_TRUE(WaitUntil([&] { return record->returned.load(); }, 3000));
  EXPECT_EQ(0, record->afterHold.load());
#endif
}

TEST(WorkerHoldTest, HoldOutsideARunAlwaysSucceeds) {
  WorkerContext context;
  EXPECT_TRUE(context.BeginTouch());
  context.EndTouch();
  EXPECT_TRUE(context.BeginTouch());
  EXPECT_FALSE(context.Abandoned());
}

}  // namespace
