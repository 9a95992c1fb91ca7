// POSIX backend of the platform layer: pthreads and a small auto-reset event.
//
// <pthread.h> appears only here. Monotonic time is used for every time limit
// so that a change of the wall clock neither lengthens nor shortens a wait.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <new>

#include "port/port.h"

namespace port {
namespace {

timespec DeadlineAfter(uint32_t ms) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t nsec = now.tv_nsec + static_cast<int64_t>(ms % 1000) * 1000000;
  timespec deadline;
  deadline.tv_sec =
      now.tv_sec + static_cast<time_t>(ms / 1000) + static_cast<time_t>(nsec / 1000000000);
  deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
  return deadline;
}

bool InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const bool ok = pthread_cond_init(cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

}  // namespace

// ---- Auto-reset events ---------------------------------------------------
//
// `signalled` holds the pending signal; `sleepers` counts waiters that may be
// inside pthread_cond_wait. A signaller sets `signalled` and then reads
// `sleepers`; a waiter raises `sleepers` and then reads `signalled`. Both in
// sequentially consistent order, so at least one of them sees the other: the
// signaller takes the mutex and wakes a sleeper only when there may be one,
// and a signal on an already signalled event returns at once.

struct EventObject {
  std::atomic<int> signalled{0};
  std::atomic<int> sleepers{0};
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

EventHandle CreateAutoResetEvent() {
  EventObject* event = new (std::nothrow) EventObject;
  if (event == nullptr) return nullptr;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    delete event;
    return nullptr;
  }
  if (!InitMonotonicCond(&event->cond)) {
    pthread_mutex_destroy(&event->mutex);
    delete event;
    return nullptr;
  }
  return event;
}

void SignalEvent(EventHandle event) {
  if (event == nullptr) return;
  if (event->signalled.load(std::memory_order_relaxed) != 0) return;  // already pending
  if (event->signalled.exchange(1, std::memory_order_seq_cst) != 0) return;
  if (event->sleepers.load(std::memory_order_seq_cst) == 0) return;  // nobody asleep
  // A waiter may be between raising `sleepers` and sleeping; taking the mutex
  // orders this wake-up after its pthread_cond_wait has released it.
  pthread_mutex_lock(&event->mutex);
  pthread_mutex_unlock(&event->mutex);
  pthread_cond_signal(&event->cond);
}

WaitResult WaitEvent(EventHandle event, uint32_t timeoutMs) {
  if (event == nullptr) return kWaitFailed;
  if (event->signalled.load(std::memory_order_relaxed) != 0 &&
      event->signalled.exchange(0, std::memory_order_acquire) != 0) {
    return kWaitSignalled;
  }
  if (timeoutMs == 0) return kWaitTimedOut;
  const timespec deadline = DeadlineAfter(timeoutMs == kInfinite ? 0 : timeoutMs);
  WaitResult result = kWaitSignalled;
  pthread_mutex_lock(&event->mutex);
  event->sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (event->signalled.exchange(0, std::memory_order_seq_cst) == 0) {
    if (timeoutMs == kInfinite) {
      pthread_cond_wait(&event->cond, &event->mutex);
    } else if (pthread_cond_timedwait(&event->cond, &event->mutex, &deadline) == ETIMEDOUT) {
      // A signal that raced the time-out still counts.
      if (event->signalled.exchange(0, std::memory_order_seq_cst) == 0) result = kWaitTimedOut;
      break;
    }
  }
  event->sleepers.fetch_sub(1, std::memory_order_seq_cst);
  pthread_mutex_unlock(&event->mutex);
  // Several sleepers and one signal: pthread_cond_signal wakes at least one,
  // and only the one that consumed the signal returns signalled; the others
  // see `signalled` clear and sleep again.
  return result;
}

void CloseEvent(EventHandle event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

// ---- Threads -------------------------------------------------------------
//
// A ThreadObject is shared by the handle and the running thread and freed by
// whichever lets go last, so a handle may be closed while its thread still
// runs (it is then detached) without either side touching freed memory.

namespace {
std::atomic<ThreadId> nextThreadId{1};
thread_local ThreadId currentThreadId = 0;
}  // namespace

struct ThreadObject {
  pthread_t thread;
  ThreadProc proc;
  void* arg;
  ThreadId id;
  pthread_mutex_t mutex;
  pthread_cond_t endedCond;
  bool ended = false;
  bool joinable = true;
  std::atomic<int> references{2};
};

namespace {

void DropReference(ThreadObject* object) {
  if (object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  pthread_cond_destroy(&object->endedCond);
  pthread_mutex_destroy(&object->mutex);
  delete object;
}

void* ThreadTrampoline(void* raw) {
  ThreadObject* object = static_cast<ThreadObject*>(raw);
  currentThreadId = object->id;
  object->proc(object->arg);
  pthread_mutex_lock(&object->mutex);
  object->ended = true;
  pthread_cond_broadcast(&object->endedCond);
  pthread_mutex_unlock(&object->mutex);
  DropReference(object);
  return nullptr;
}

}  // namespace

ThreadHandle StartThread(ThreadProc proc, void* arg, ThreadId* id) {
  ThreadObject* object = new (std::nothrow) ThreadObject;
  if (object == nullptr) return nullptr;
  object->proc = proc;
  object->arg = arg;
  object->id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
  if (pthread_mutex_init(&object->mutex, nullptr) != 0) {
    delete object;
    return nullptr;
  }
  if (!InitMonotonicCond(&object->endedCond)) {
    pthread_mutex_destroy(&object->mutex);
    delete object;
    return nullptr;
  }
  if (pthread_create(&object->thread, nullptr, ThreadTrampoline, object) != 0) {
    pthread_cond_destroy(&object->endedCond);
    pthread_mutex_destroy(&object->mutex);
    delete object;
    return nullptr;
  }
  if (id != nullptr) *id = object->id;
  return object;
}

ThreadId CurrentThreadId() {
  if (currentThreadId == 0) currentThreadId = nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return currentThreadId;
}

bool ThreadHasEnded(ThreadHandle thread) {
  if (thread == nullptr) return true;
  pthread_mutex_lock(&thread->mutex);
  const bool ended = thread->ended;
  pthread_mutex_unlock(&thread->mutex);
  return ended;
}

bool WaitThread(ThreadHandle thread, uint32_t timeoutMs) {
  if (thread == nullptr) return true;
  const timespec deadline = DeadlineAfter(timeoutMs == kInfinite ? 0 : timeoutMs);
  pthread_mutex_lock(&thread->mutex);
  while (!thread->ended) {
    if (timeoutMs == kInfinite) {
      pthread_cond_wait(&thread->endedCond, &thread->mutex);
    } else if (pthread_cond_timedwait(&thread->endedCond, &thread->mutex, &deadline) == ETIMEDOUT) {
      break;
    }
  }
  const bool ended = thread->ended;
  pthread_mutex_unlock(&thread->mutex);
  return ended;
}

bool TerminateThread(ThreadHandle) {
  // POSIX has no safe way to end another thread; the caller decides what to
  // do instead.
  return false;
}

void CloseThread(ThreadHandle thread) {
  if (thread == nullptr) return;
  if (ThreadHasEnded(thread)) {
    pthread_join(thread->thread, nullptr);
  } else {
    pthread_detach(thread->thread);
  }
  DropReference(thread);
}

// ---- Re-entrant mutex ----------------------------------------------------
//
// The owner and the depth are kept here rather than left to a recursive
// pthread mutex: an unlock by a thread that does not hold the lock must fail
// without touching the system mutex at all (pthread reports EPERM, but tools
// such as ThreadSanitizer treat the attempt itself as an error). Only the
// owner ever writes `owner` with its own id, so a thread reading its own id
// there knows it holds the lock.

namespace {

struct OwnedMutexState {
  pthread_mutex_t mutex;
  std::atomic<ThreadId> owner{0};
  int depth = 0;  // takes by the owner; touched only by the owner
};

OwnedMutexState* StateOf(unsigned char* storage) {
  return reinterpret_cast<OwnedMutexState*>(storage);
}

}  // namespace

OwnedMutex::OwnedMutex() {
  static_assert(sizeof(OwnedMutexState) <= sizeof(storage_), "must fit OwnedMutex's storage");
  OwnedMutexState* state = new (storage_) OwnedMutexState;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Robust: a holder whose thread ends leaves the mutex to the next taker.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&state->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

OwnedMutex::~OwnedMutex() {
  OwnedMutexState* state = StateOf(storage_);
  pthread_mutex_destroy(&state->mutex);
  state->~OwnedMutexState();
}

void OwnedMutex::Lock() {
  OwnedMutexState* state = StateOf(storage_);
  const ThreadId self = CurrentThreadId();
  if (state->owner.load(std::memory_order_relaxed) == self) {
    ++state->depth;
    return;
  }
  if (pthread_mutex_lock(&state->mutex) == EOWNERDEAD) pthread_mutex_consistent(&state->mutex);
  state->owner.store(self, std::memory_order_relaxed);
  state->depth = 1;  // also after an abandoned holder: its takes died with it
}

bool OwnedMutex::TryLock() {
  OwnedMutexState* state = StateOf(storage_);
  const ThreadId self = CurrentThreadId();
  if (state->owner.load(std::memory_order_relaxed) == self) {
    ++state->depth;
    return true;
  }
  const int result = pthread_mutex_trylock(&state->mutex);
  if (result == EOWNERDEAD) {
    pthread_mutex_consistent(&state->mutex);
  } else if (result != 0) {
    return false;
  }
  state->owner.store(self, std::memory_order_relaxed);
  state->depth = 1;
  return true;
}

bool OwnedMutex::Unlock() {
  OwnedMutexState* state = StateOf(storage_);
  if (state->owner.load(std::memory_order_relaxed) != CurrentThreadId()) return false;
  if (--state->depth > 0) return true;
  state->owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&state->mutex);
  return true;
}

// ---- Critical section ----------------------------------------------------

CriticalSection::CriticalSection() {
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), nullptr);
}

CriticalSection::~CriticalSection() {
  pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_));
}

void CriticalSection::Enter() {
  // Held only around a few list steps: spin briefly before sleeping, as a
  // Win32 critical section with a spin count does. Sleeping on every
  // contended take made the receive path spend most of its time in the
  // kernel.
  pthread_mutex_t* mutex = reinterpret_cast<pthread_mutex_t*>(storage_);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (pthread_mutex_trylock(mutex) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  pthread_mutex_lock(mutex);
}

void CriticalSection::Leave() {
  pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_));
}

// ---- Odds and ends -------------------------------------------------------

void SleepMs(uint32_t ms) {
  timespec remaining;
  remaining.tv_sec = static_cast<time_t>(ms / 1000);
  remaining.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void PostNotice(RoomWindowHandle window, uint32_t message, uintptr_t code, intptr_t value) {
  if (window != nullptr) window->PostNotice(message, code, value);
}

}  // namespace port
