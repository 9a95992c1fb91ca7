// Lock and Hold: a std::mutex that clang's thread-safety analysis knows as
// a lock, and its scoped hold; roomd's locks (the core's, each outbox's).
#ifndef DIDIROVU_TOOLS_ROOMD_LOCK_H_
#define DIDIROVU_TOOLS_ROOMD_LOCK_H_

#include <mutex>

#include "port/thread_annotations.h"

namespace roomd {

// A std::mutex the thread-safety analysis knows as a lock.
class CAPABILITY("mutex") Lock {
 public:
  void Acquire() ACQUIRE() { mutex_.lock(); }
  void Release() RELEASE() { mutex_.unlock(); }
  bool TryAcquire() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY Hold {
 public:
  explicit Hold(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.Acquire(); }
  ~Hold() RELEASE() { lock_.Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Lock& lock_;
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_LOCK_H_
