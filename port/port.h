// The platform layer: the few operating-system services the room client
// and its building blocks use, each specified once here and implemented once
// per system (port_win32.cc on Windows, port_posix.cc elsewhere; the build
// compiles exactly one of them).
//
// Handles are opaque pointers; a null handle is "none". Every function
// accepts whatever its contract says and reports failure by its result; none
// throws.
#ifndef DIDIROVU_PORT_PORT_H_
#define DIDIROVU_PORT_PORT_H_

#include <stddef.h>
#include <stdint.h>

#include "DIDiroVu/Platform.h"
#include "port/thread_annotations.h"

namespace port {

// ---- Auto-reset events ---------------------------------------------------

struct EventObject;
typedef EventObject* EventHandle;

enum WaitResult { kWaitSignalled = 0, kWaitTimedOut = 1, kWaitFailed = 2 };

// Wait without a limit.
const uint32_t kInfinite = 0xFFFFFFFFu;

// Creates an unnamed auto-reset event, not signalled. Null on failure.
EventHandle CreateAutoResetEvent();

// Signals `event`. A signal given while nobody waits stays pending and
// releases exactly one later wait; signalling a signalled event changes
// nothing. On POSIX a signal that finds the event already signalled or no
// sleeping waiter costs a few atomic operations and never enters the kernel.
// Null does nothing.
void SignalEvent(EventHandle event);

// Waits until `event` is signalled (consuming the signal) or `timeoutMs`
// milliseconds have passed (kInfinite: no limit).
// REQUIRES: `event` is a live handle.
WaitResult WaitEvent(EventHandle event, uint32_t timeoutMs);

// Closes `event`. REQUIRES: nobody waits on it, no signal is in progress
// and none will come (on POSIX a signaller still inside SignalEvent touches
// the event after the waiter it released has returned). Null does nothing.
void CloseEvent(EventHandle event);

// ---- Threads -------------------------------------------------------------

struct ThreadObject;
typedef ThreadObject* ThreadHandle;
typedef uint32_t ThreadId;

typedef unsigned (*ThreadProc)(void* arg);

// Starts `proc(arg)` on a new thread with the default stack, running at
// once. Stores its id in `*id`. Null when the thread cannot be created.
ThreadHandle StartThread(ThreadProc proc, void* arg, ThreadId* id);

// The calling thread's id; never 0.
ThreadId CurrentThreadId();

// True when the thread's procedure has returned (or it was terminated);
// false while it runs. A handle whose state cannot be read counts as ended.
bool ThreadHasEnded(ThreadHandle thread);

// Waits at most `timeoutMs` for the thread to end. True when it has ended.
bool WaitThread(ThreadHandle thread, uint32_t timeoutMs);

// Ends the thread from outside where the platform can. Returns false, doing
// nothing, where it cannot (POSIX).
bool TerminateThread(ThreadHandle thread);

// Releases the handle. A thread still running goes on and cleans up after
// itself when it ends. Null does nothing.
void CloseThread(ThreadHandle thread);

// ---- Re-entrant mutex owned by a thread -----------------------------------

// The alignment of the locks' inline storage: what each system's lock needs,
// and no more than any heap gives (32-bit Windows heaps give 8), so that an
// object holding a lock is never placed below its own alignment by plain
// operator new.
const size_t kLockStorageAlignment = 8;

// A mutex that its holding thread may take again; it is released once per
// take. Unlock from a thread that does not hold it fails and changes nothing.
// A taker whose wait ends because the holder's thread ended while holding it
// holds the mutex and goes on.
class CAPABILITY("mutex") OwnedMutex {
 public:
  OwnedMutex();  // unnamed, not owned
  ~OwnedMutex();
  OwnedMutex(const OwnedMutex&) = delete;
  OwnedMutex& operator=(const OwnedMutex&) = delete;

  // Takes the mutex without a time limit.
  void Lock() ACQUIRE();
  // Takes the mutex if that needs no wait (it is free, or the caller holds
  // it already). True when the caller now holds it once more.
  bool TryLock() TRY_ACQUIRE(true);
  // Releases one take. Returns false, changing nothing, when the calling
  // thread does not hold it.
  bool Unlock() RELEASE();

  // True when the calling thread holds the mutex. For assertions: another
  // thread's hold may end at any moment, so a false answer is only a fact
  // about the caller.
  bool HeldByCurrentThread() const;

 private:
  // The system's mutex lives inline so that construction cannot fail for
  // want of memory; each backend checks at compile time that it fits.
  alignas(kLockStorageAlignment) unsigned char storage_[64];
};

// ---- Critical section ----------------------------------------------------

// A plain lock for short list work. Not re-entrant by contract (callers never
// re-enter); only the holder unlocks.
class CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() ACQUIRE();
  void Leave() RELEASE();

 private:
  alignas(kLockStorageAlignment) unsigned char storage_[64];
};

// ---- Thread slots ----------------------------------------------------------

// A key under which each thread keeps one pointer of its own (null until the
// thread sets it). Keys live until DeleteThreadKey; a thread's value is
// never freed by the slot. Any thread may use a key once it is created.
typedef uintptr_t ThreadKey;

// Creates a key. False when the system has none left.
bool CreateThreadKey(ThreadKey* key);
void DeleteThreadKey(ThreadKey key);
// The calling thread's value under `key`.
void* GetThreadValue(ThreadKey key);
void SetThreadValue(ThreadKey key, void* value);

// ---- Odds and ends -------------------------------------------------------

// Milliseconds on a clock that never goes back and does not follow the wall
// clock; only differences between two readings mean anything.
int64_t MonotonicMs();

// Sleeps at least `ms` milliseconds.
void SleepMs(uint32_t ms);

// Hands a notice to the host's window without waiting for it (PostMessageA
// on Windows; IRoomNoticeReceiver::PostNotice on POSIX). A null window does
// nothing. The outcome is not reported.
void PostNotice(RoomWindowHandle window, uint32_t message, uintptr_t code, intptr_t value);

}  // namespace port

#endif  // DIDIROVU_PORT_PORT_H_
