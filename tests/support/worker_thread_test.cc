// CWorkerThread: one run per wake-up with a job, on the worker's own thread,
// and every way of stopping it, the bounded one included.
#include "support/WorkerThread.h"
#include "tests/testing/Threads.h"
#include "tests/testing/Timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "port/port.h"

namespace {

// How long the tests allow for something that normally takes milliseconds.
const int kPromptMs = 5000;
// How long a test watches for something that must not happen.
const int kQuietMs = 200;

// A job that records each run and signals when a run starts and ends. What
// a run does in between is up to the test (`body`, given the run's number
// from 1). The job outlives every worker that runs it, so its events do too.
class ProbeJob : public IWorkerJob {
 public:
  ProbeJob()
      : entered_(port::CreateAutoResetEvent()),
        finished_(port::CreateAutoResetEvent()),
        release_(port::CreateAutoResetEvent()) {}
  ~ProbeJob() override {
    port::CloseEvent(entered_);
    port::CloseEvent(finished_);
    port::CloseEvent(release_);
  }

  void Run(WorkerContext* context) override {
    const int run = ++runs_;
    threadId_ = port::CurrentThreadId();
    mode_ = context->mode;
    abandonedAtStart_ = context->Abandoned();
    port::SignalEvent(entered_);
    if (body) body(context, run);
    ++finishedRuns_;
    port::SignalEvent(finished_);
    // Last touch of the job: once a test sees it, no run still uses the
    // job's events, even when no thread can be waited for.
    ++returnedRuns_;
  }

  // Set before the run that uses it starts.
  std::function<void(WorkerContext*, int)> body;

  // A body that blocks its first run until Release, then, like the host code
  // it stands for, looks at once whether the run was abandoned meanwhile.
  void BlockFirstRun() {
    body = [this](WorkerContext* context, int run) {
      if (run != 1) return;
      port::WaitEvent(release_, port::kInfinite);
      abandonedAfterRelease_ = context->Abandoned();
    };
  }
  void Release() { port::SignalEvent(release_); }

  bool WaitEntered(int limitMs = kPromptMs) {
    return port::WaitEvent(entered_, limitMs) == port::kWaitSignalled;
  }
  bool WaitFinished(int limitMs = kPromptMs) {
    return port::WaitEvent(finished_, limitMs) == port::kWaitSignalled;
  }

  int Runs() const { return runs_; }
  int FinishedRuns() const { return finishedRuns_; }
  int ReturnedRuns() const { return returnedRuns_; }
  port::ThreadId ThreadId() const { return threadId_; }
  int32_t Mode() const { return mode_; }
  bool AbandonedAtStart() const { return abandonedAtStart_; }
  bool AbandonedAfterRelease() const { return abandonedAfterRelease_; }

 private:
  port::EventHandle entered_;
  port::EventHandle finished_;
  port::EventHandle release_;
  std::atomic<int> runs_{0};
  std::atomic<int> finishedRuns_{0};
  std::atomic<int> returnedRuns_{0};
  std::atomic<port::ThreadId> threadId_{0};
  std::atomic<int32_t> mode_{-1};
  std::atomic<bool> abandonedAtStart_{true};
  std::atomic<bool> abandonedAfterRelease_{false};
};

class WorkerThreadTest : public ::testing::Test {
 protected:
  // Starts the worker and runs the job once.
  void StartAndRunOnce() {
    ASSERT_EQ(worker_->SetJob(&job_), 1);
    ASSERT_EQ(worker_->Start(), 1);
    worker_->Wake();
    ASSERT_TRUE(job_.WaitEntered());
    ASSERT_TRUE(job_.WaitFinished());
  }

  ProbeJob job_;
  // Declared after the job so that it goes first and no run outlives the job.
  std::unique_ptr<CWorkerThread> worker_ = std::make_unique<CWorkerThread>();
};

// ---- Jobs and wake-ups -----------------------------------------------------

TEST_F(WorkerThreadTest, NewWorkerCountsAsExited) {
  EXPECT_TRUE(worker_->HasExited());
  EXPECT_FALSE(worker_->HasThread());
  EXPECT_FALSE(worker_->HasWakeEvent());
}

TEST_F(WorkerThreadTest, SecondSetJobKeepsTheFirst) {
  ProbeJob other;
  EXPECT_EQ(worker_->SetJob(&job_), 1);
  EXPECT_EQ(worker_->SetJob(&other), 0);
  ASSERT_EQ(worker_->Start(), 1);
  worker_->Wake();
  ASSERT_TRUE(job_.WaitFinished());
  EXPECT_EQ(job_.Runs(), 1);
  EXPECT_EQ(other.Runs(), 0);
}

TEST_F(WorkerThreadTest, StartAndWakeRunsTheJobOnceOnTheWorkerThread) {
  worker_->SetMode(7);
  ASSERT_EQ(worker_->SetJob(&job_), 1);
  ASSERT_EQ(worker_->Start(), 1);
  EXPECT_TRUE(worker_->HasThread());
  EXPECT_TRUE(worker_->HasWakeEvent());
  EXPECT_FALSE(worker_->HasExited());

  worker_->Wake();
  ASSERT_TRUE(job_.WaitFinished());
  EXPECT_EQ(job_.Runs(), 1);
  EXPECT_NE(job_.ThreadId(), 0u);
  EXPECT_NE(job_.ThreadId(), port::CurrentThreadId());
  EXPECT_EQ(job_.Mode(), 7);
  EXPECT_FALSE(job_.AbandonedAtStart());

  // The job is cleared after the run, so it can be set again.
  EXPECT_TRUE(WaitUntil([&] { return worker_->SetJob(&job_) == 1; }, kPromptMs));
  const port::ThreadId firstThread = job_.ThreadId();
  worker_->Wake();
  ASSERT_TRUE(job_.WaitFinished());
  EXPECT_EQ(job_.Runs(), 2);
  EXPECT_EQ(job_.ThreadId(), firstThread);
}

// The mode reaches the run as set, and is 0 when never set; the worker
// never interprets it.
struct ModeCase {
  const char* name;
  bool set;
  int32_t mode;
};

class WorkerModeTest : public WorkerThreadTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(WorkerModeTest, RunSeesTheMode) {
  if (GetParam().set) worker_->SetMode(GetParam().mode);
  StartAndRunOnce();
  EXPECT_EQ(job_.Mode(), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WorkerModeTest,
    ::testing::Values(ModeCase{"Unset", false, 0}, ModeCase{"Control", true, 0},
                      ModeCase{"Data", true, 1}, ModeCase{"Negative", true, -3},
                      ModeCase{"Lowest", true, std::numeric_limits<int32_t>::min()}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(WorkerThreadTest, WakeBeforeStartDoesNothing) {
  ASSERT_EQ(worker_->SetJob(&job_), 1);
  worker_->Wake();  // no wake event yet: nothing stays pending
  ASSERT_EQ(worker_->Start(), 1);
  EXPECT_FALSE(job_.WaitEntered(kQuietMs));
  EXPECT_EQ(job_.Runs(), 0);

  worker_->Wake();
  EXPECT_TRUE(job_.WaitFinished());
  EXPECT_EQ(job_.Runs(), 1);
}

TEST_F(WorkerThreadTest, WakeWithoutANewJobRunsNothing) {
  StartAndRunOnce();
  worker_->Wake();
  EXPECT_FALSE(job_.WaitEntered(kQuietMs));
  EXPECT_EQ(job_.Runs(), 1);

  // The thread is still there and idle. The job is cleared just after the
  // run's last step, so it may take a moment to be free.
  ASSERT_TRUE(WaitUntil([&] { return worker_->SetJob(&job_) == 1; }, kPromptMs));
  worker_->Wake();
  EXPECT_TRUE(job_.WaitFinished());
  EXPECT_EQ(job_.Runs(), 2);
}

TEST_F(WorkerThreadTest, WakeDuringARunRunsNothingAfterIt) {
  job_.BlockFirstRun();
  ASSERT_EQ(worker_->SetJob(&job_), 1);
  ASSERT_EQ(worker_->Start(), 1);
  worker_->Wake();
  ASSERT_TRUE(job_.WaitEntered());

  // The job is held for the whole run; this signal stays pending.
  EXPECT_EQ(worker_->SetJob(&job_), 0);
  worker_->Wake();
  job_.Release();
  ASSERT_TRUE(job_.WaitFinished());
  // The pending signal wakes the thread once more, but the job was cleared.
  EXPECT_FALSE(job_.WaitEntered(kQuietMs));
  EXPECT_EQ(job_.Runs(), 1);
}

TEST_F(WorkerThreadTest, TwoWorkersRunOneJobConcurrently) {
  CWorkerThread second;
  std::atomic<int> inside{0};
  std::atomic<bool> bothInside{false};
  job_.body = [&](WorkerContext*, int) {
    if (++inside == 2) bothInside = true;
    // Hold the run until both are inside or it is clear they never will be.
    WaitUntil([&] { return bothInside.load(); }, kPromptMs);
  };
  ASSERT_EQ(worker_->SetJob(&job_), 1);
  ASSERT_EQ(second.SetJob(&job_), 1);
  ASSERT_EQ(worker_->Start(), 1);
  ASSERT_EQ(second.Start(), 1);
  worker_->Wake();
  second.Wake();
  EXPECT_TRUE(WaitUntil([&] { return job_.FinishedRuns() == 2; }, 2 * kPromptMs));
  EXPECT_TRUE(bothInside.load()) << "the runs did not overlap";
  second.Stop();
  worker_->Stop();
}

// ---- Stopping --------------------------------------------------------------

TEST_F(WorkerThreadTest, StopOnANeverStartedWorkerReturnsAtOnce) {
  ASSERT_EQ(worker_->SetJob(&job_), 1);
  const Clock::time_point start = Clock::now();
  worker_->Stop();
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_TRUE(worker_->HasExited());
  EXPECT_FALSE(worker_->HasThread());
  EXPECT_FALSE(worker_->HasWakeEvent());

  // Nothing was spoiled for a later start.
  ASSERT_EQ(worker_->Start(), 1);
  worker_->Wake();
  EXPECT_TRUE(job_.WaitFinished());
}

TEST_F(WorkerThreadTest, StopOnAnIdleWorkerEndsItsThreadWithoutARun) {
  // One run first, so that the thread is surely in its loop; then a job is
  // held, but the wake-up that Stop gives must not run it.
  StartAndRunOnce();
  ASSERT_TRUE(WaitUntil([&] { return worker_->SetJob(&job_) == 1; }, kPromptMs));
  // Let the thread settle into its wait on the wake event.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Clock::time_point start = Clock::now();
  worker_->Stop();
  // At most about one wait of 100 ms; a lost wake-up would take the whole
  // bound of 8.1 s.
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_TRUE(worker_->HasExited());
  EXPECT_FALSE(worker_->HasThread());
  EXPECT_FALSE(worker_->HasWakeEvent());
  EXPECT_EQ(job_.Runs(), 1);

  // A second Stop finds nothing to do and closes nothing twice.
  const Clock::time_point again = Clock::now();
  worker_->Stop();
  EXPECT_LT(MsSince(again), 1000);
  EXPECT_TRUE(worker_->HasExited());
  EXPECT_FALSE(worker_->HasWakeEvent());
}

TEST_F(WorkerThreadTest, StopDuringARunWaitsForTheRunToReturn) {
  job_.BlockFirstRun();
  ASSERT_EQ(worker_->SetJob(&job_), 1);
  ASSERT_EQ(worker_->Start(), 1);
  worker_->Wake();
  ASSERT_TRUE(job_.WaitEntered());

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    job_.Release();
  });
  const Clock::time_point start = Clock::now();
  worker_->Stop();
  const int64_t elapsed = MsSince(start);
  releaser.join();
  EXPECT_GE(elapsed, 400);
  EXPECT_LT(elapsed, 5000);
  EXPECT_EQ(job_.FinishedRuns(), 1) << "Stop returned before the run did";
  EXPECT_FALSE(job_.AbandonedAfterRelease());
  EXPECT_TRUE(worker_->HasExited());
  EXPECT_FALSE(worker_->HasThread());
  EXPECT_FALSE(worker_->HasWakeEvent());
}

TEST_F(WorkerThreadTest, StopFromInsideTheRunReturnsAtOnce) {
  std::atomic<int64_t> stopMs{-1};
  std::atomic<int32_t> startInside{-1};
  std::atomic<bool> eventDuringRun{false};
  job_.body = [&](WorkerContext*, int run) {
    if (run != 1) return;
    const Clock::time_point start = Clock::now();
    worker_->Stop();
    stopMs = MsSince(start);
    // The thread cannot wait for itself to end.
    startInside = worker_->Start();
    // The run goes on to its end; the thread closes the event after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    eventDuringRun = worker_->HasWakeEvent();
  };
  ASSERT_EQ(worker_->SetJob(&job_), 1);
  ASSERT_EQ(worker_->Start(), 1);
  worker_->Wake();
  ASSERT_TRUE(job_.WaitFinished());
  EXPECT_GE(stopMs.load(), 0);
  EXPECT_LT(stopMs.load(), 1000);
  EXPECT_EQ(startInside.load(), 0);
  EXPECT_TRUE(eventDuringRun.load());

  ASSERT_TRUE(WaitUntil([&] { return worker_->HasExited(); }, kPromptMs));
  EXPECT_FALSE(worker_->HasWakeEvent()) << "the thread did not close its wake event";
  EXPECT_EQ(job_.Runs(), 1);

  // The owner starts it again; the old thread's handle is tidied up first.
  ASSERT_EQ(worker_->SetJob(&job_), 1);
  ASSERT_EQ(worker_->Start(), 1);
  EXPECT_TRUE(worker_->HasWakeEvent());
  worker_->Wake();
  ASSERT_TRUE(job_.WaitFinished());
  EXPECT_EQ(job_.Runs(), 2);
}

TEST_F(WorkerThreadTest, StartAfterStopRunsJobsOnANewThread) {
  StartAndRunOnce();
  const port::ThreadId firstThread = job_.ThreadId();
  worker_->Stop();
  ASSERT_FALSE(worker_->HasWakeEvent());
  ASSERT_TRUE(worker_->HasExited());

  ASSERT_EQ(worker_->SetJob(&job_), 1);
  ASSERT_EQ(worker_->Start(), 1);
  EXPECT_TRUE(worker_->HasThread());
  EXPECT_TRUE(worker_->HasWakeEvent());
  EXPECT_FALSE(worker_->HasExited());
  worker_->Wake();
  ASSERT_TRUE(job_.WaitFinished());
  EXPECT_EQ(job_.Runs(), 2);
  EXPECT_NE(job_.ThreadId(), port::CurrentThreadId());
#ifndef _WIN32
  // Windows may hand a finished thread's id to a new one.
  EXPECT_NE(job_.ThreadId(), firstThread);
#else
  (void)firstThread;
#endif
}

// A run that does not return within the 81 waits of 100 ms: Stop gives up
// after about 8.1 s. On Windows the thread is terminated; elsewhere the run
// is abandoned and must touch nothing of the worker once it comes back.
TEST_F(WorkerThreadTest, StopEndsARunThatOutlivesTheBound) {
  job_.BlockFirstRun();
  ASSERT_EQ(worker_->SetJob(&job_), 1);
  ASSERT_EQ(worker_->Start(), 1);
  worker_->Wake();
  ASSERT_TRUE(job_.WaitEntered());
  const port::ThreadId blockedThread = job_.ThreadId();

  const Clock::time_point start = Clock::now();
  worker_->Stop();
  const int64_t elapsed = MsSince(start);
  EXPECT_GE(elapsed, 8000);
  EXPECT_LT(elapsed, 14000);
  EXPECT_EQ(job_.FinishedRuns(), 0);
  EXPECT_FALSE(worker_->HasThread());
  EXPECT_FALSE(worker_->HasWakeEvent());
  // The thread that was given up on never marked the worker exited.
  EXPECT_FALSE(worker_->HasExited());

  const Clock::time_point again = Clock::now();
  worker_->Stop();
  EXPECT_LT(MsSince(again), 1000);

  // The worker can be started again and runs the job on a fresh thread. The
  // job may still be held from the run that never finished.
  worker_->SetJob(&job_);
  ASSERT_EQ(worker_->Start(), 1);
  worker_->Wake();
  ASSERT_TRUE(job_.WaitFinished());
  EXPECT_EQ(job_.Runs(), 2);
  EXPECT_FALSE(job_.AbandonedAtStart());

#ifdef _WIN32
  (void)blockedThread;
  // Terminated: releasing the first run finds nobody.
  job_.Release();
  EXPECT_FALSE(job_.WaitFinished(kQuietMs));
  EXPECT_EQ(job_.FinishedRuns(), 1);
#else
  EXPECT_NE(job_.ThreadId(), blockedThread);
  // Abandoned: the first run is still blocked. Destroy the worker under it,
  // then let it come back; it must see the abandonment and the thread must
  // leave without touching the freed worker.
  worker_.reset();
#ifdef __linux__
  const int threadsWithAbandoned = LiveThreads();
#endif
  job_.Release();
  ASSERT_TRUE(WaitUntil([&] { return job_.ReturnedRuns() == 2; }, kPromptMs));
  EXPECT_TRUE(job_.AbandonedAfterRelease());
#ifdef __linux__
  EXPECT_TRUE(WaitUntil([&] { return LiveThreads() < threadsWithAbandoned; }, kPromptMs))
      << "the abandoned thread did not end";
#else
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
#endif
#endif
}

TEST(WorkerContextTest, NotAbandonedOutsideARun) {
  WorkerContext context;
  EXPECT_EQ(context.mode, 0);
  EXPECT_FALSE(context.Abandoned());
}

}  // namespace
