// A message-only window on a thread of its own, pumping the notices posted
// to it into a queue the test reads.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/testing/NoticeProbe.h"

struct NoticeProbe::Impl {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Notice> notices;
  HWND window = nullptr;
  DWORD threadId = 0;
  bool ready = false;
  std::thread pump;

  void Pump() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "DIDiroVuNoticeProbe";
    RegisterClassA(&windowClass);  // fails harmlessly when already registered
    HWND created = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                   nullptr, windowClass.hInstance, nullptr);
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // make sure the queue exists
    {
      std::lock_guard<std::mutex> hold(mutex);
      window = created;
      threadId = GetCurrentThreadId();
      ready = true;
    }
    changed.notify_all();
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
      if (message.hwnd == created && message.message == kMessage) {
        std::lock_guard<std::mutex> hold(mutex);
        notices.push_back(Notice{message.message, static_cast<uintptr_t>(message.wParam),
                                 static_cast<intptr_t>(message.lParam)});
        changed.notify_all();
        continue;
      }
      DispatchMessageA(&message);
    }
    DestroyWindow(created);
  }
};

NoticeProbe::NoticeProbe() : impl_(new Impl) {
  impl_->pump = std::thread([this] { impl_->Pump(); });
  std::unique_lock<std::mutex> hold(impl_->mutex);
  impl_->changed.wait(hold, [this] { return impl_->ready; });
}

NoticeProbe::~NoticeProbe() {
  PostThreadMessageA(impl_->threadId, WM_QUIT, 0, 0);
  impl_->pump.join();
}

RoomWindowHandle NoticeProbe::Window() const { return impl_->window; }

bool NoticeProbe::Next(Notice* notice, int timeoutMs) {
  std::unique_lock<std::mutex> hold(impl_->mutex);
  if (!impl_->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                               [this] { return !impl_->notices.empty(); })) {
    return false;
  }
  *notice = impl_->notices.front();
  impl_->notices.pop_front();
  return true;
}

#include "tests/testing/NoticeProbe_common.inc"
