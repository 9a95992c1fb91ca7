/// \file
/// CRoomNoticeQueue: a ready-made notice receiver for POSIX hosts and tests.
///
/// Header-only and not part of the module; not available on Windows, where
/// notices go to a real window.
#ifndef DIDIROVU_NOTICEQUEUE_H_
#define DIDIROVU_NOTICEQUEUE_H_

#if !defined(_WIN32)

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "DIDiroVu/Platform.h"

/// One notice as CRoomNoticeQueue keeps it: the arguments of its PostNotice.
struct RoomNotice_ {
  uint32_t message;  ///< the number given to IUI_RoomCs::Initialize
  uintptr_t code;    ///< a #RoomNotice value
  intptr_t value;    ///< the member's user id, or 0
};
/// The name hosts use for RoomNotice_.
typedef RoomNotice_ RoomNoticeRecord;

/// A ready-made notice receiver for POSIX hosts and tests.
///
/// Pass its address as the window to IUI_RoomCs::Initialize. Notices are kept
/// in arrival order until the host takes them with Next. Posting never waits
/// for the reader.
///
/// Thread-safety: PostNotice and Next may be called from any threads at once.
class CRoomNoticeQueue : public IRoomNoticeReceiver {
 public:
  /// An empty queue.
  CRoomNoticeQueue() {}
  /// Drops the notices still waiting.
  ~CRoomNoticeQueue() {}
  CRoomNoticeQueue(const CRoomNoticeQueue&) = delete;
  CRoomNoticeQueue& operator=(const CRoomNoticeQueue&) = delete;

  /// Keeps the notice for Next. Notices that cannot be stored when memory runs
  /// out are dropped, as a full message queue drops a posted message.
  void PostNotice(uint32_t message, uintptr_t code, intptr_t value) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      try {
        notices_.push_back(RoomNoticeRecord{message, code, value});
      } catch (...) {
        return;
      }
    }
    arrived_.notify_one();
  }

  /// Takes the oldest notice into `*notice`, waiting at most `timeoutMs` for
  /// one to arrive. Returns false when none came in time.
  bool Next(RoomNoticeRecord* notice, int64_t timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [this] { return !notices_.empty(); })) {
      return false;
    }
    *notice = notices_.front();
    notices_.pop_front();
    return true;
  }

  /// Number of notices waiting.
  size_t Pending() {
    std::lock_guard<std::mutex> hold(mutex_);
    return notices_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<RoomNoticeRecord> notices_;
};

#endif  // !_WIN32

#endif  // DIDIROVU_NOTICEQUEUE_H_
