// CMutexGuard: holds the table lock (a port::OwnedMutex) for the length of a
// scope, so that no path out of a table change can leave the lock held. The
// room client's own changes outside a worker's run take the lock through it;
// a worker's run takes it with LockTableForRun and a scoped hold. The host's
// LockUserTable and UnlockUserTable take and give it back directly, when the
// host says.
#ifndef DIDIROVU_ROOM_MUTEXGUARD_H_
#define DIDIROVU_ROOM_MUTEXGUARD_H_

#include "port/port.h"
#include "port/thread_annotations.h"

class SCOPED_CAPABILITY CMutexGuard {
 public:
  // Takes `mutex` without a time limit.
  // (The analysis takes the annotations at their word: it cannot follow
  // the held lock through mutex_.)
  explicit CMutexGuard(port::OwnedMutex* mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS
      : mutex_(mutex) {
    mutex_->Lock();
  }
  virtual ~CMutexGuard() RELEASE() NO_THREAD_SAFETY_ANALYSIS { Release(); }
  CMutexGuard(const CMutexGuard&) = delete;
  CMutexGuard& operator=(const CMutexGuard&) = delete;

  // Releases the lock once; a second call does nothing.
  void Release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_ != nullptr) {
      mutex_->Unlock();
      mutex_ = nullptr;
    }
  }

 private:
  port::OwnedMutex* mutex_;
};

#endif  // DIDIROVU_ROOM_MUTEXGUARD_H_
