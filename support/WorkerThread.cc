#include "support/WorkerThread.h"

#include <new>

#include "port/debug_assert.h"

// The record one thread of a worker shares with its worker: the context its
// runs see and the phase that tells a finished run from an abandoned one. It
// is freed by whichever of the two lets go last, so an abandoned thread
// never reaches into a worker that may be gone.
struct RunTicket {
  // kHeld: in a run that holds itself against Stop (BeginTouch).
  enum Phase { kBetweenRuns = 0, kInRun = 1, kAbandoned = 2, kHeld = 3 };

  explicit RunTicket(CWorkerThread* owner) : worker(owner) {}

  CWorkerThread* worker;
  WorkerContext context;
  std::atomic<int> phase{kBetweenRuns};
  std::atomic<int> stopRequested{0};
  // Set by Stop once its waits are spent: the run is given up at its next
  // BeginTouch if Stop cannot do it first.
  std::atomic<int> givenUp{0};
  std::atomic<int> references{2};  // the worker's and the thread's

  static void Drop(RunTicket* ticket) {
    if (ticket != nullptr && ticket->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete ticket;
    }
  }
};

bool WorkerContext::Abandoned() const {
  return ticket != nullptr &&
         ticket->phase.load(std::memory_order_acquire) == RunTicket::kAbandoned;
}

bool WorkerContext::BeginTouch() {
  if (ticket == nullptr) return true;
  int inRun = RunTicket::kInRun;
  if (ticket->givenUp.load(std::memory_order_acquire) != 0) {
    // Stop has given up on this run: it is abandoned from here on, whichever
    // of the two gets there first.
    ticket->phase.compare_exchange_strong(inRun, RunTicket::kAbandoned, std::memory_order_acq_rel);
    return false;
  }
  return ticket->phase.compare_exchange_strong(inRun, RunTicket::kHeld, std::memory_order_acq_rel);
}

void WorkerContext::EndTouch() {
  if (ticket == nullptr) return;
  // Only the run enters kHeld and only the run leaves it: Stop changes the
  // phase only from kInRun, and waits while the run holds. So no other
  // thread writes the phase between this load and this store, and a plain
  // release store does what a compare-and-swap would, without a locked
  // instruction twice per delivered packet. The release publishes what the
  // run touched while it held to a Stop that then gives it up.
  if (ticket->phase.load(std::memory_order_relaxed) == RunTicket::kHeld) {
    ticket->phase.store(RunTicket::kInRun, std::memory_order_release);
  }
}

bool WorkerContext::StopRequested() const {
  return ticket != nullptr && ticket->stopRequested.load(std::memory_order_acquire) != 0;
}

CWorkerThread::CWorkerThread()
    : thread_(nullptr),
      wakeEvent_(nullptr),
      job_(nullptr),
      threadId_(0),
      stoppedFromInside_(0),
      running_(0),
      exited_(true),
      ticket_(nullptr) {}

CWorkerThread::~CWorkerThread() {
  // Never on the worker's own thread (a room client destroyed from inside
  // OnPayload): the thread could not wait for itself to end.
  DIDIROVU_ASSERT(thread_ == nullptr || port::ThreadHasEnded(thread_) ||
                  threadId_.load(std::memory_order_relaxed) != port::CurrentThreadId());
  Stop();
  // A thread stopped from inside, or left without a handle by a failed
  // creation, may still hold its handle and ticket here.
  if (thread_ != nullptr) ReapThread();
  if (ticket_ != nullptr) RunTicket::Drop(ticket_);
  port::CloseEvent(wakeEvent_.exchange(nullptr));
}

void CWorkerThread::SetMode(int32_t mode) { context_.mode = mode; }

int32_t CWorkerThread::SetJob(IWorkerJob* job) {
  IWorkerJob* none = nullptr;
  return job_.compare_exchange_strong(none, job, std::memory_order_acq_rel) ? 1 : 0;
}

int32_t CWorkerThread::Start() {
  if (thread_ != nullptr) {
    // Left by a stop from the worker's own thread: that thread is finishing
    // its last run. It cannot wait for itself. (Only a live thread counts:
    // Windows hands an ended thread's id to new threads.)
    if (!port::ThreadHasEnded(thread_) &&
        threadId_.load(std::memory_order_relaxed) == port::CurrentThreadId()) {
      return 0;
    }
    ReapThread();
  }
  if (ticket_ != nullptr) {
    RunTicket::Drop(ticket_);
    ticket_ = nullptr;
  }

  running_.store(1, std::memory_order_release);
  stoppedFromInside_.store(0, std::memory_order_relaxed);
  exited_.store(false, std::memory_order_release);

  if (wakeEvent_.load(std::memory_order_acquire) == nullptr) {
    wakeEvent_.store(port::CreateAutoResetEvent(), std::memory_order_release);
  }
  ticket_ = new (std::nothrow) RunTicket(this);
  if (wakeEvent_.load(std::memory_order_acquire) == nullptr || ticket_ == nullptr) {
    // Without a wake event the thread would have nothing to sleep on: start
    // none and stay stopped.
    delete ticket_;
    ticket_ = nullptr;
    running_.store(0, std::memory_order_release);
    exited_.store(true, std::memory_order_release);
    return 0;
  }

  port::ThreadId id = 0;
  thread_ = port::StartThread(&CWorkerThread::ThreadMain, ticket_, &id);
  if (thread_ == nullptr) {
    RunTicket::Drop(ticket_);  // the thread's reference: there is no thread
    return 0;
  }
  threadId_.store(id, std::memory_order_release);
  return 1;
}

void CWorkerThread::Wake() {
  port::EventHandle event = wakeEvent_.load(std::memory_order_acquire);
  if (event != nullptr && job_.load(std::memory_order_acquire) != nullptr) {
    port::SignalEvent(event);
  }
}

unsigned CWorkerThread::ThreadMain(void* raw) {
  RunTicket* ticket = static_cast<RunTicket*>(raw);
  CWorkerThread* worker = ticket->worker;
  while (worker->running_.load(std::memory_order_acquire) != 0) {
    port::WaitEvent(worker->wakeEvent_.load(std::memory_order_acquire), port::kInfinite);
    if (worker->running_.load(std::memory_order_acquire) == 0) break;
    IWorkerJob* job = worker->job_.load(std::memory_order_acquire);
    if (job == nullptr) continue;
    ticket->context.mode = worker->context_.mode;
    ticket->context.ticket = ticket;
    ticket->phase.store(RunTicket::kInRun, std::memory_order_release);
    job->Run(&ticket->context);
    ticket->context.EndTouch();  // a run that forgot to let go
    int inRun = RunTicket::kInRun;
    if (!ticket->phase.compare_exchange_strong(inRun, RunTicket::kBetweenRuns,
                                               std::memory_order_acq_rel)) {
      // Abandoned by Stop: the worker may be gone or restarted. Touch nothing.
      RunTicket::Drop(ticket);
      return 0;
    }
    worker->job_.store(nullptr, std::memory_order_release);
  }
  if (worker->stoppedFromInside_.load(std::memory_order_acquire) != 0) {
    port::CloseEvent(worker->wakeEvent_.exchange(nullptr, std::memory_order_acq_rel));
  }
  // Last touch of the worker: from here on Stop may return and the worker
  // may be destroyed.
  RunTicket::Drop(ticket);
  worker->exited_.store(true, std::memory_order_release);
  return 0;
}

void CWorkerThread::Stop() {
  if (running_.load(std::memory_order_acquire) == 0 || exited_.load(std::memory_order_acquire)) {
    return;
  }
  if (ticket_ != nullptr) ticket_->stopRequested.store(1, std::memory_order_release);
  if (threadId_.load(std::memory_order_acquire) == port::CurrentThreadId()) {
    running_.store(0, std::memory_order_release);
    stoppedFromInside_.store(1, std::memory_order_release);
    return;
  }
  port::EventHandle event = wakeEvent_.load(std::memory_order_acquire);
  if (event != nullptr) {
    running_.store(0, std::memory_order_release);
    port::SignalEvent(event);
  }
  ReapThread();
  port::CloseEvent(wakeEvent_.exchange(nullptr, std::memory_order_acq_rel));
}

void CWorkerThread::ReapThread() {
  if (thread_ == nullptr) return;  // creation failed: nothing ran
  int waits = 0;
  bool givenUp = false;
  bool terminated = false;
  while (!exited_.load(std::memory_order_acquire)) {
    if (port::ThreadHasEnded(thread_)) break;
    if (waits < kStopWaits) {
      port::WaitThread(thread_, kStopWaitMs);
      ++waits;
      continue;
    }
    if (!givenUp) {
      // The waits are spent: give the run up, but never while it holds
      // itself (WorkerContext::BeginTouch); it lets go within its hold, and
      // its next BeginTouch fails. A run that has just finished is on its way
      // out, and one more wait sees it.
      if (ticket_ != nullptr) {
        ticket_->givenUp.store(1, std::memory_order_release);
        int inRun = RunTicket::kInRun;
        if (!ticket_->phase.compare_exchange_strong(inRun, RunTicket::kAbandoned,
                                                    std::memory_order_acq_rel) &&
            inRun != RunTicket::kAbandoned) {
          port::WaitThread(thread_, kStopWaitMs);
          continue;
        }
      }
      givenUp = true;
    }
    if (port::TerminateThread(thread_)) {
      port::SleepMs(5);
      terminated = true;
      continue;
    }
    break;  // No way to end it here: the abandoned run finishes on its own.
  }
  if (terminated && ticket_ != nullptr) {
    // A terminated thread never lets go of its reference.
    RunTicket::Drop(ticket_);
  }
  port::CloseThread(thread_);
  thread_ = nullptr;
  RunTicket::Drop(ticket_);
  ticket_ = nullptr;
  // A terminated or abandoned thread never set the flag; the running flag
  // stays clear, so later Stop calls return at once and Start may run again.
  running_.store(0, std::memory_order_release);
}
