// A message-only window on a thread of its own, pumping the notices posted
// to it into a queue the test reads.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "tests/testing/NoticeProbe.h"

namespace {

const char kWindowClass[] = "DIDiroVuNoticeProbe";

// Registers the probes' window class once per process, before any probe
// makes its window. Probes are made on several threads at once, and a
// registration that fails as "already exists" does not mean the class can
// be used yet: under Wine the other thread's registration may still be
// under way, and a window made meanwhile fails for want of its class.
void RegisterWindowClassOnce() {
  static const bool registered = [] {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kWindowClass;
    return RegisterClassA(&windowClass) != 0;
  }();
  (void)registered;  // a failure shows as the window that cannot be made
}

}  // namespace

struct NoticeProbe::Impl {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Notice> notices;
  HWND window = nullptr;
  DWORD windowError = 0;  // why there is no window, when there is none
  DWORD threadId = 0;
  bool ready = false;
  // Set before the first notice; runs on the pump's thread.
  std::function<void(const Notice&)> receiver;
  std::thread pump;

  void Pump() {
    RegisterWindowClassOnce();
    HWND created = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleA(nullptr), nullptr);
    const DWORD error = created == nullptr ? GetLastError() : 0;
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // make sure the queue exists
    {
      std::lock_guard<std::mutex> hold(mutex);
      window = created;
      windowError = error;
      threadId = GetCurrentThreadId();
      ready = true;
    }
    changed.notify_all();
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
      if (message.hwnd == created && message.message == kMessage) {
        const Notice notice{message.message, static_cast<uintptr_t>(message.wParam),
                            static_cast<intptr_t>(message.lParam)};
        if (receiver) receiver(notice);
        std::lock_guard<std::mutex> hold(mutex);
        notices.push_back(notice);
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
  // Notices posted to no window vanish: stop here, naming the cause, rather
  // than let the test wait for them and report a hang. (Not a test
  // assertion: the probe also serves programs without a test framework.)
  if (impl_->window == nullptr) {
    fprintf(stderr, "NoticeProbe: no window (CreateWindowExA error %lu)\n",
            static_cast<unsigned long>(impl_->windowError));
    abort();
  }
}

NoticeProbe::~NoticeProbe() {
  PostThreadMessageA(impl_->threadId, WM_QUIT, 0, 0);
  impl_->pump.join();
}

RoomWindowHandle NoticeProbe::Window() const { return impl_->window; }

void NoticeProbe::SetReceiver(std::function<void(const Notice&)> receiver) {
  impl_->receiver = std::move(receiver);
}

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
