// CWorkerThread: one thread that sleeps on an auto-reset wake event and, each
// time it is woken, runs the job it holds once. Stopping is bounded: the
// owner asks the thread to end, waits for it in steps of 100 ms and, after
// 81 such waits, ends it from outside.
//
// Ending a thread from outside exists on Windows only. On POSIX the 81st
// wait is followed by abandonment instead: Stop marks the run abandoned,
// leaves the thread to finish on its own and returns. An abandoned run must
// not touch its job's object again once control comes back from the host
// code it was blocked in. The thread itself then touches nothing of the
// worker either, so the worker and the job may both be gone by then. The
// context stays valid for the whole run, because the run's thread holds its
// own reference to it.
//
// A job that must never be given up halfway through touching its object
// holds its run (WorkerContext::BeginTouch) while it touches it, and lets go
// (EndTouch) only around calls that can block. Stop gives up a run, by
// abandoning or by ending it, only while it is not held: checking that the
// run goes on and touching the object are then one step with respect to
// Stop's decision.
//
// Thread-safety: SetMode, SetJob, Start and Wake come from one owner thread.
// Stop may come from any thread, the worker's own included (from inside
// Run), but not from two threads at once.
#ifndef DIDIROVU_SUPPORT_WORKERTHREAD_H_
#define DIDIROVU_SUPPORT_WORKERTHREAD_H_

#include <stdint.h>

#include <atomic>

#include "port/port.h"

struct RunTicket;

// The record a worker hands, by pointer, to every run of its job.
struct WorkerContext {
  // Set by SetMode; never interpreted by the worker.
  int32_t mode = 0;

  // True once Stop has given up waiting for this run and left its thread
  // behind (POSIX only; on Windows such a thread is terminated instead).
  bool Abandoned() const;

  // Holds the run against Stop: until EndTouch, Stop neither abandons nor
  // ends it, but waits. Returns false, holding nothing, once Stop has given
  // the run up (or is about to): the run must then touch nothing of its job
  // again and return. Between BeginTouch and EndTouch no wait without a
  // bound: Stop waits for the hold to end. Outside a worker's run (no
  // ticket) always true.
  bool BeginTouch();
  // Lets go of the hold, if the run holds it. A run never returns holding.
  void EndTouch();

  // True once Stop was called for this run's thread, from any thread. A
  // long run ends when it sees it: the worker may already have been handed
  // a new thread and new work by the time a run stopped from inside
  // returns from the host's code.
  bool StopRequested() const;

  RunTicket* ticket = nullptr;  // the run's shared record; null outside a run
};

// The work a worker runs.
class IWorkerJob {
 public:
  // Runs on the worker's thread, once per wake-up. `context` is valid until
  // Run returns.
  virtual void Run(WorkerContext* context) = 0;
  // The worker never deletes its job.
  virtual ~IWorkerJob() {}
};

class CWorkerThread {
 public:
  // Stop bound: waits of kStopWaitMs each before the thread is ended.
  static const int kStopWaits = 81;
  static const uint32_t kStopWaitMs = 100;

  CWorkerThread();
  // Performs Stop. REQUIRES: not called on the worker's own thread.
  ~CWorkerThread();
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  // Stores the mode handed to the job's runs.
  void SetMode(int32_t mode);

  // Returns 1 when the worker had no job and now holds `job`; 0 when it held
  // one already, which stays.
  int32_t SetJob(IWorkerJob* job);

  // Starts the thread (and its wake event when there is none). Returns 1 when
  // the thread was created. Returns 0 when it was not; when only the thread
  // could not be created the worker counts as started and the next Stop
  // tidies up. A worker whose wake event cannot be created starts no thread
  // and stays stopped. A thread left from a stop on its own thread is waited
  // for first, with the stop's bound; Start on that very thread returns 0.
  int32_t Start();

  // Signals the wake event when the worker has one and holds a job.
  void Wake();

  // Ends the thread within the stop bound. On the worker's own thread it
  // only asks the thread to end after the current run and returns at once.
  void Stop();

  // Observers, for tests and diagnostics.
  bool HasExited() const { return exited_.load(std::memory_order_acquire); }
  bool HasThread() const { return thread_ != nullptr; }
  bool HasWakeEvent() const { return wakeEvent_.load(std::memory_order_acquire) != nullptr; }

 private:
  static unsigned ThreadMain(void* ticket);
  // Waits for the thread to end, within the stop bound, and ends or abandons
  // it after the 81st wait; then closes the thread handle.
  void ReapThread();

  port::ThreadHandle thread_;
  std::atomic<port::EventHandle> wakeEvent_;
  std::atomic<IWorkerJob*> job_;
  std::atomic<port::ThreadId> threadId_;
  std::atomic<int32_t> stoppedFromInside_;
  WorkerContext context_;
  std::atomic<int32_t> running_;
  std::atomic<bool> exited_;
  RunTicket* ticket_;  // shared with the current thread; see WorkerThread.cc
};

#endif  // DIDIROVU_SUPPORT_WORKERTHREAD_H_
