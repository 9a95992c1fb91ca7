// POSIX backend of the platform layer: pthreads and a small auto-reset event.
//
// <pthread.h> appears only here. Monotonic time is used for every time limit
// so that a change of the wall clock neither lengthens nor shortens a wait.
#include <errno.h>
#include <pthread.h>
#include <time.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <new>

#include "port/port.h"

// ThreadSanitizer sees the critical section's atomics but not that they form
// a lock; telling it so keeps its reports about lock order and about data
// guarded by the section as precise as for a pthread mutex.
#if defined(__SANITIZE_THREAD__)
#define DIDIROVU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DIDIROVU_TSAN 1
#endif
#endif

#if defined(DIDIROVU_TSAN)
#include <sanitizer/tsan_interface.h>
#define DIDIROVU_TSAN_MUTEX_CREATE(m) __tsan_mutex_create(m, 0)
#define DIDIROVU_TSAN_MUTEX_DESTROY(m) __tsan_mutex_destroy(m, 0)
#define DIDIROVU_TSAN_MUTEX_PRE_LOCK(m) __tsan_mutex_pre_lock(m, 0)
#define DIDIROVU_TSAN_MUTEX_POST_LOCK(m) __tsan_mutex_post_lock(m, 0, 0)
#define DIDIROVU_TSAN_MUTEX_PRE_UNLOCK(m) __tsan_mutex_pre_unlock(m, 0)
#define DIDIROVU_TSAN_MUTEX_POST_UNLOCK(m) __tsan_mutex_post_unlock(m, 0)
#else
#define DIDIROVU_TSAN_MUTEX_CREATE(m) ((void)(m))
#define DIDIROVU_TSAN_MUTEX_DESTROY(m) ((void)(m))
#define DIDIROVU_TSAN_MUTEX_PRE_LOCK(m) ((void)(m))
#define DIDIROVU_TSAN_MUTEX_POST_LOCK(m) ((void)(m))
#define DIDIROVU_TSAN_MUTEX_PRE_UNLOCK(m) ((void)(m))
#define DIDIROVU_TSAN_MUTEX_POST_UNLOCK(m) ((void)(m))
#endif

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

#if defined(__linux__)
// Sleeps while `*word` holds `expected`, for at most `timeout` (null: no
// limit; CLOCK_MONOTONIC, relative). Returns at once when the word no longer
// holds `expected`; spurious returns are fine, every caller looks again.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout = nullptr) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout,
          nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
#endif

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
// asleep. A signaller sets `signalled` and then reads `sleepers`; a waiter
// raises `sleepers` and then reads `signalled`. Both in sequentially
// consistent order, so at least one of them sees the other: the signaller
// wakes a sleeper only when there may be one, and a signal on an already
// signalled event returns at once.
//
// Linux: `signalled` is itself the futex word a waiter sleeps on, so a wake
// is one system call on each side; a lane's wake-up is on its receive path.
// Elsewhere: a mutex and a condition variable on the monotonic clock.

#if defined(__linux__)

struct EventObject {
  std::atomic<uint32_t> signalled{0};
  std::atomic<int32_t> sleepers{0};
};

EventHandle CreateAutoResetEvent() { return new (std::nothrow) EventObject; }

void CloseEvent(EventHandle event) { delete event; }

namespace {

// Wakes one waiter that may be asleep. A waiter between raising `sleepers`
// and sleeping finds the word set and does not sleep.
void WakeOneSleeper(EventObject* event) { FutexWakeOne(&event->signalled); }

// Sleeps until the waiter takes the signal or `timeoutMs` (not 0) has passed.
// REQUIRES: `sleepers` counts the caller.
WaitResult SleepForSignal(EventObject* event, uint32_t timeoutMs) {
  const bool limited = timeoutMs != kInfinite;
  const int64_t deadline = MonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  while (event->signalled.exchange(0, std::memory_order_seq_cst) == 0) {
    if (!limited) {
      FutexWait(&event->signalled, 0);
      continue;
    }
    const int64_t left = deadline - MonotonicNs();
    if (left <= 0) {
      // A signal that raced the time-out still counts.
      return event->signalled.exchange(0, std::memory_order_seq_cst) != 0 ? kWaitSignalled
                                                                          : kWaitTimedOut;
    }
    timespec rest;
    rest.tv_sec = static_cast<time_t>(left / 1000000000);
    rest.tv_nsec = static_cast<long>(left % 1000000000);
    FutexWait(&event->signalled, 0, &rest);
  }
  return kWaitSignalled;
}

}  // namespace

#else  // !defined(__linux__)

struct EventObject {
  std::atomic<uint32_t> signalled{0};
  std::atomic<int32_t> sleepers{0};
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

void CloseEvent(EventHandle event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

namespace {

// Wakes one waiter that may be asleep. A waiter may be between raising
// `sleepers` and sleeping; taking the mutex orders this wake-up after its
// pthread_cond_wait has released it.
void WakeOneSleeper(EventObject* event) {
  pthread_mutex_lock(&event->mutex);
  pthread_mutex_unlock(&event->mutex);
  pthread_cond_signal(&event->cond);
}

// Sleeps until the waiter takes the signal or `timeoutMs` (not 0) has passed.
// REQUIRES: `sleepers` counts the caller.
WaitResult SleepForSignal(EventObject* event, uint32_t timeoutMs) {
  const timespec deadline = DeadlineAfter(timeoutMs == kInfinite ? 0 : timeoutMs);
  WaitResult result = kWaitSignalled;
  pthread_mutex_lock(&event->mutex);
  while (event->signalled.exchange(0, std::memory_order_seq_cst) == 0) {
    if (timeoutMs == kInfinite) {
      pthread_cond_wait(&event->cond, &event->mutex);
    } else if (pthread_cond_timedwait(&event->cond, &event->mutex, &deadline) == ETIMEDOUT) {
      // A signal that raced the time-out still counts.
      if (event->signalled.exchange(0, std::memory_order_seq_cst) == 0) result = kWaitTimedOut;
      break;
    }
  }
  pthread_mutex_unlock(&event->mutex);
  return result;
}

}  // namespace

#endif  // defined(__linux__)

void SignalEvent(EventHandle event) {
  if (event == nullptr) return;
  // Sequentially consistent, as is the waiter's take below: a signaller
  // that stored what the waiter will look for, sequentially consistent
  // too, and then finds a signal pending, has its store seen by a waiter
  // that takes that signal (the lanes' queues rely on it). A plain load on
  // x86 either way.
  if (event->signalled.load(std::memory_order_seq_cst) != 0) return;  // already pending
  if (event->signalled.exchange(1, std::memory_order_seq_cst) != 0) return;
  if (event->sleepers.load(std::memory_order_seq_cst) == 0) return;  // nobody asleep
  WakeOneSleeper(event);
}

WaitResult WaitEvent(EventHandle event, uint32_t timeoutMs) {
  if (event == nullptr) return kWaitFailed;
  if (event->signalled.load(std::memory_order_relaxed) != 0 &&
      event->signalled.exchange(0, std::memory_order_seq_cst) != 0) {
    return kWaitSignalled;
  }
  if (timeoutMs == 0) return kWaitTimedOut;
  event->sleepers.fetch_add(1, std::memory_order_seq_cst);
  const WaitResult result = SleepForSignal(event, timeoutMs);
  event->sleepers.fetch_sub(1, std::memory_order_seq_cst);
  // Several sleepers and one signal: at least one is woken, and only the one
  // that took the signal returns signalled; the others find it clear and
  // sleep again.
  return result;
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
  static_assert(alignof(OwnedMutexState) <= kLockStorageAlignment, "and its alignment");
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

// The analysis sees only the system calls; the contract is port.h's.
void OwnedMutex::Lock() NO_THREAD_SAFETY_ANALYSIS {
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

bool OwnedMutex::HeldByCurrentThread() const {
  const OwnedMutexState* state = reinterpret_cast<const OwnedMutexState*>(storage_);
  return state->owner.load(std::memory_order_relaxed) == CurrentThreadId();
}

bool OwnedMutex::TryLock() NO_THREAD_SAFETY_ANALYSIS {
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

bool OwnedMutex::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  OwnedMutexState* state = StateOf(storage_);
  if (state->owner.load(std::memory_order_relaxed) != CurrentThreadId()) return false;
  if (--state->depth > 0) return true;
  state->owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&state->mutex);
  return true;
}

// ---- Critical section ----------------------------------------------------
//
// Held only around a few list steps, from a transport thread and a worker on
// different cores. On Linux the lock is one word: 0 free, 1 held, 2 held with
// a sleeper that Leave must wake. A contended Enter first spins reading the
// word (a read keeps the holder's cache line shared instead of stealing it,
// as a compare-and-swap on every turn would), tries to take it only when it
// reads free, and after a bounded spin sleeps in the kernel on the word.
// Elsewhere a pthread mutex behind a trylock spin does the same job.

#if defined(__linux__)

namespace {

// Long enough to cover a holder's few list steps and a copy of a packet;
// short enough that a holder that was preempted costs the waiter little.
const int kSpinTurns = 128;

struct SectionWord {
  std::atomic<uint32_t> state{0};
};

SectionWord* WordOf(unsigned char* storage) { return reinterpret_cast<SectionWord*>(storage); }

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

static_assert(sizeof(SectionWord) == sizeof(uint32_t), "the lock is one word");
static_assert(alignof(SectionWord) <= kLockStorageAlignment, "aligned as the storage is");

CriticalSection::CriticalSection() {
  SectionWord* word = new (storage_) SectionWord;
  DIDIROVU_TSAN_MUTEX_CREATE(word);
}

CriticalSection::~CriticalSection() {
  SectionWord* word = WordOf(storage_);
  DIDIROVU_TSAN_MUTEX_DESTROY(word);
  word->~SectionWord();
}

void CriticalSection::Enter() NO_THREAD_SAFETY_ANALYSIS {
  SectionWord* word = WordOf(storage_);
  std::atomic<uint32_t>& state = word->state;
  DIDIROVU_TSAN_MUTEX_PRE_LOCK(word);
  uint32_t seen = 0;
  if (!state.compare_exchange_strong(seen, 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    bool taken = false;
    for (int turn = 0; turn < kSpinTurns && !taken; ++turn) {
      SpinPause();
      seen = state.load(std::memory_order_relaxed);
      // A sleeper is already queued: spinning would only delay joining it.
      if (seen == 2) break;
      if (seen == 0) {
        taken = state.compare_exchange_weak(seen, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed);
      }
    }
    if (!taken) {
      // Mark the word "held with a sleeper" whenever this thread may sleep,
      // so that the holder's Leave wakes one; taking it this way (the
      // exchange found 0) costs at most one needless wake later.
      while (state.exchange(2, std::memory_order_acquire) != 0) FutexWait(&state, 2);
    }
  }
  DIDIROVU_TSAN_MUTEX_POST_LOCK(word);
}

void CriticalSection::Leave() NO_THREAD_SAFETY_ANALYSIS {
  SectionWord* word = WordOf(storage_);
  DIDIROVU_TSAN_MUTEX_PRE_UNLOCK(word);
  if (word->state.exchange(0, std::memory_order_release) == 2) FutexWakeOne(&word->state);
  DIDIROVU_TSAN_MUTEX_POST_UNLOCK(word);
}

#else  // !__linux__

static_assert(sizeof(pthread_mutex_t) <= 64, "pthread_mutex_t must fit the storage");
static_assert(alignof(pthread_mutex_t) <= kLockStorageAlignment, "and its alignment");

CriticalSection::CriticalSection() {
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), nullptr);
}

CriticalSection::~CriticalSection() {
  pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_));
}

void CriticalSection::Enter() NO_THREAD_SAFETY_ANALYSIS {
  // Spin briefly before sleeping: sleeping on every contended take made the
  // receive path spend most of its time in the kernel.
  pthread_mutex_t* mutex = reinterpret_cast<pthread_mutex_t*>(storage_);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (pthread_mutex_trylock(mutex) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  pthread_mutex_lock(mutex);
}

void CriticalSection::Leave() NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_));
}

#endif  // __linux__

// ---- Thread slots ----------------------------------------------------------

static_assert(sizeof(pthread_key_t) <= sizeof(ThreadKey), "a key must fit ThreadKey");

bool CreateThreadKey(ThreadKey* key) {
  pthread_key_t created;
  if (pthread_key_create(&created, nullptr) != 0) return false;
  *key = static_cast<ThreadKey>(created);
  return true;
}

void DeleteThreadKey(ThreadKey key) { pthread_key_delete(static_cast<pthread_key_t>(key)); }

void* GetThreadValue(ThreadKey key) { return pthread_getspecific(static_cast<pthread_key_t>(key)); }

void SetThreadValue(ThreadKey key, void* value) {
  pthread_setspecific(static_cast<pthread_key_t>(key), value);
}

// ---- Odds and ends -------------------------------------------------------

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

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
