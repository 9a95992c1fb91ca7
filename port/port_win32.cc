// Win32 backend of the platform layer: the real kernel objects.
//
// <windows.h> appears only here. Handles are the system's own, cast to the
// layer's opaque pointer types.
#include <windows.h>
// <process.h> after <windows.h>: it declares _beginthreadex.
#include <process.h>

#include <atomic>
#include <new>

#include "port/port.h"

namespace port {

// ---- Auto-reset events ---------------------------------------------------

EventHandle CreateAutoResetEvent() {
  return reinterpret_cast<EventHandle>(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

void SignalEvent(EventHandle event) {
  if (event != nullptr) SetEvent(reinterpret_cast<HANDLE>(event));
}

WaitResult WaitEvent(EventHandle event, uint32_t timeoutMs) {
  if (event == nullptr) return kWaitFailed;
  const DWORD limit = timeoutMs == kInfinite ? INFINITE : static_cast<DWORD>(timeoutMs);
  switch (WaitForSingleObject(reinterpret_cast<HANDLE>(event), limit)) {
    case WAIT_OBJECT_0:
      return kWaitSignalled;
    case WAIT_TIMEOUT:
      return kWaitTimedOut;
    default:
      return kWaitFailed;
  }
}

void CloseEvent(EventHandle event) {
  if (event != nullptr) CloseHandle(reinterpret_cast<HANDLE>(event));
}

// ---- Threads -------------------------------------------------------------

namespace {

// _beginthreadex wants its own calling convention; the start record carries
// the layer's procedure across and is freed by the new thread.
struct StartRecord {
  ThreadProc proc;
  void* arg;
};

unsigned __stdcall ThreadTrampoline(void* raw) {
  StartRecord record = *static_cast<StartRecord*>(raw);
  delete static_cast<StartRecord*>(raw);
  return record.proc(record.arg);
}

}  // namespace

ThreadHandle StartThread(ThreadProc proc, void* arg, ThreadId* id) {
  StartRecord* record = new (std::nothrow) StartRecord{proc, arg};
  if (record == nullptr) return nullptr;
  unsigned threadId = 0;
  const uintptr_t handle = _beginthreadex(nullptr, 0, ThreadTrampoline, record, 0, &threadId);
  if (handle == 0) {
    delete record;
    return nullptr;
  }
  if (id != nullptr) *id = static_cast<ThreadId>(threadId);
  return reinterpret_cast<ThreadHandle>(handle);
}

ThreadId CurrentThreadId() { return static_cast<ThreadId>(GetCurrentThreadId()); }

bool ThreadHasEnded(ThreadHandle thread) {
  if (thread == nullptr) return true;
  DWORD code = 0;
  if (!GetExitCodeThread(reinterpret_cast<HANDLE>(thread), &code)) code = 0;
  return code != STILL_ACTIVE;
}

bool WaitThread(ThreadHandle thread, uint32_t timeoutMs) {
  if (thread == nullptr) return true;
  const DWORD limit = timeoutMs == kInfinite ? INFINITE : static_cast<DWORD>(timeoutMs);
  return WaitForSingleObject(reinterpret_cast<HANDLE>(thread), limit) == WAIT_OBJECT_0;
}

bool TerminateThread(ThreadHandle thread) {
  return thread != nullptr && ::TerminateThread(reinterpret_cast<HANDLE>(thread), 0) != 0;
}

void CloseThread(ThreadHandle thread) {
  if (thread != nullptr) CloseHandle(reinterpret_cast<HANDLE>(thread));
}

// ---- Re-entrant mutex ----------------------------------------------------
// A Win32 mutex object: owned by a thread, re-entrant, and ReleaseMutex fails
// for any other thread, exactly the contract. Beside it, the owner and the
// depth of its takes, so that HeldByCurrentThread can answer: only the owner
// writes its own id there, and clears it before the last release.

namespace {

struct OwnedMutexState {
  HANDLE mutex;
  std::atomic<ThreadId> owner;
  int depth;  // takes by the owner; touched only by the owner
};

OwnedMutexState* StateOf(unsigned char* storage) {
  return reinterpret_cast<OwnedMutexState*>(storage);
}

}  // namespace

OwnedMutex::OwnedMutex() {
  static_assert(sizeof(OwnedMutexState) <= sizeof(storage_), "must fit OwnedMutex's storage");
  static_assert(alignof(OwnedMutexState) <= kLockStorageAlignment, "and its alignment");
  OwnedMutexState* state = new (storage_) OwnedMutexState;
  state->mutex = CreateMutexA(nullptr, FALSE, nullptr);
  state->owner.store(0, std::memory_order_relaxed);
  state->depth = 0;
}

OwnedMutex::~OwnedMutex() {
  OwnedMutexState* state = StateOf(storage_);
  if (state->mutex != nullptr) CloseHandle(state->mutex);
  state->~OwnedMutexState();
}

// The analysis sees only the system calls; the contract is port.h's.
void OwnedMutex::Lock() NO_THREAD_SAFETY_ANALYSIS {
  OwnedMutexState* state = StateOf(storage_);
  // WAIT_ABANDONED also leaves the caller holding the mutex, as intended;
  // the takes of the thread that ended died with it.
  const DWORD result = WaitForSingleObject(state->mutex, INFINITE);
  const ThreadId self = CurrentThreadId();
  // A re-entry, unless the mutex was abandoned: then the id there is the
  // ended thread's, which Windows may have handed on to this one.
  if (result == WAIT_OBJECT_0 && state->owner.load(std::memory_order_relaxed) == self) {
    ++state->depth;
    return;
  }
  state->owner.store(self, std::memory_order_relaxed);
  state->depth = 1;
}

bool OwnedMutex::TryLock() NO_THREAD_SAFETY_ANALYSIS {
  OwnedMutexState* state = StateOf(storage_);
  const DWORD result = WaitForSingleObject(state->mutex, 0);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return false;
  const ThreadId self = CurrentThreadId();
  // As in Lock: a re-entry, unless the mutex was abandoned.
  if (result == WAIT_OBJECT_0 && state->owner.load(std::memory_order_relaxed) == self) {
    ++state->depth;
    return true;
  }
  state->owner.store(self, std::memory_order_relaxed);
  state->depth = 1;
  return true;
}

bool OwnedMutex::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  OwnedMutexState* state = StateOf(storage_);
  if (state->owner.load(std::memory_order_relaxed) == CurrentThreadId() && --state->depth == 0) {
    state->owner.store(0, std::memory_order_relaxed);
  }
  return ReleaseMutex(state->mutex) != 0;
}

bool OwnedMutex::HeldByCurrentThread() const {
  const OwnedMutexState* state = reinterpret_cast<const OwnedMutexState*>(storage_);
  return state->owner.load(std::memory_order_relaxed) == CurrentThreadId();
}

// ---- Critical section ----------------------------------------------------

static_assert(sizeof(CRITICAL_SECTION) <= 64, "CRITICAL_SECTION must fit the storage");
static_assert(alignof(CRITICAL_SECTION) <= kLockStorageAlignment, "and its alignment");

CriticalSection::CriticalSection() {
  InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}

CriticalSection::~CriticalSection() {
  DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}

void CriticalSection::Enter() NO_THREAD_SAFETY_ANALYSIS {
  EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}

void CriticalSection::Leave() NO_THREAD_SAFETY_ANALYSIS {
  LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}

// ---- Thread slots ----------------------------------------------------------

bool CreateThreadKey(ThreadKey* key) {
  const DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return false;
  *key = static_cast<ThreadKey>(index);
  return true;
}

void DeleteThreadKey(ThreadKey key) { TlsFree(static_cast<DWORD>(key)); }

void* GetThreadValue(ThreadKey key) { return TlsGetValue(static_cast<DWORD>(key)); }

void SetThreadValue(ThreadKey key, void* value) { TlsSetValue(static_cast<DWORD>(key), value); }

// ---- Odds and ends -------------------------------------------------------

int64_t MonotonicMs() { return static_cast<int64_t>(GetTickCount64()); }

void SleepMs(uint32_t ms) { Sleep(static_cast<DWORD>(ms)); }

void PostNotice(RoomWindowHandle window, uint32_t message, uintptr_t code, intptr_t value) {
  if (window != nullptr) {
    PostMessageA(reinterpret_cast<HWND>(window), static_cast<UINT>(message),
                 static_cast<WPARAM>(code), static_cast<LPARAM>(value));
  }
}

}  // namespace port
