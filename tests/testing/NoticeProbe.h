// NoticeProbe: a window for notices that a test can read with a time limit.
// On Windows it is a real message-only window with its own message loop; on
// POSIX a CRoomNoticeQueue. Either way the room client posts to it exactly
// as it would to a host's window.
#ifndef DIDIROVU_TESTS_TESTING_NOTICEPROBE_H_
#define DIDIROVU_TESTS_TESTING_NOTICEPROBE_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "DIDiroVu.h"

struct Notice {
  uint32_t message;
  uintptr_t code;
  intptr_t value;
};

class NoticeProbe {
 public:
  // The message number tests initialize room clients with (WM_APP + 1).
  static constexpr uint32_t kMessage = 0x8001;

  NoticeProbe();
  ~NoticeProbe();
  NoticeProbe(const NoticeProbe&) = delete;
  NoticeProbe& operator=(const NoticeProbe&) = delete;

  RoomWindowHandle Window() const;

  // Runs `receiver` for every notice, before the notice is kept for Next, on
  // the thread a host's receiver runs on: on POSIX the posting thread,
  // inside PostNotice (a worker, or the transport's thread for a lost link);
  // on Windows the window's own thread. Null: none. Set it before the room
  // client posts.
  void SetReceiver(std::function<void(const Notice&)> receiver);

  // The oldest notice not yet taken, waiting at most `timeoutMs`.
  bool Next(Notice* notice, int timeoutMs);

  // Every notice that arrives until none has come for `quietMs`.
  std::vector<Notice> Collect(int quietMs);

  // Waits for a notice with `code` (skipping and keeping none of the others
  // before it). False when none came within `timeoutMs`.
  bool WaitFor(uintptr_t code, int timeoutMs, Notice* found = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // DIDIROVU_TESTS_TESTING_NOTICEPROBE_H_
