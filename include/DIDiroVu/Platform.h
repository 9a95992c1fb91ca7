/// \file
/// Target-dependent pieces of the public interface: the export marker and the
/// type of the window that receives notices.
///
/// This header pulls in no platform header. On Windows the window is a real
/// HWND; the forward declaration below is the one `<windows.h>` makes under
/// STRICT, so the two agree. POSIX has no window system: there the host
/// passes a pointer to an IRoomNoticeReceiver of its own.
#ifndef DIDIROVU_PLATFORM_H_
#define DIDIROVU_PLATFORM_H_

#include <stdint.h>

/// \def DIDIROVU_API
/// Marks what the module exports: on Windows dllexport while the module is
/// built and dllimport for its hosts, elsewhere default visibility.
#if defined(_WIN32)
#if defined(DIDIROVU_BUILDING_MODULE)
#define DIDIROVU_API __declspec(dllexport)
#else
#define DIDIROVU_API __declspec(dllimport)
#endif
#else
#define DIDIROVU_API __attribute__((visibility("default")))
#endif

#if defined(_WIN32)

struct HWND__;
// A window of the host's. Notices reach it through PostMessageA.
typedef HWND__* RoomWindowHandle;

#else

/// The POSIX stand-in for a window: something that accepts posted notices.
///
/// Thread: PostNotice is called from the room client's worker threads and from
/// the transport's threads (the notice for a lost link), possibly at the same
/// time. It must not block for long: like PostMessageA, posting hands the
/// notice over and returns. Of the room client that posts it may call Logout
/// and Login only (say, logging in again on NOTIFY_DISCONNECTED), within the
/// limits IUI_RoomCs::Login states.
class IRoomNoticeReceiver {
 public:
  /// Receives one notice. `message` is the number given to Initialize, `code`
  /// a NOTIFY_* value (#RoomNotice) and `value` the member's user id or 0.
  virtual void PostNotice(uint32_t message, uintptr_t code, intptr_t value) = 0;

 protected:
  ~IRoomNoticeReceiver() {}
};

/// What receives a room client's notices: on POSIX an IRoomNoticeReceiver of
/// the host's; on Windows a window (`HWND`), reached through PostMessageA.
typedef IRoomNoticeReceiver* RoomWindowHandle;

#endif

#endif  // DIDIROVU_PLATFORM_H_
