// CCallerFrame: which of a room client's own calls the calling thread is
// inside right now, so that no wait of the room client counts its caller
// (a Logout reached from a notice posted inside OnClose must not wait for
// that OnClose to return) and a Login can tell that it runs on the worker it
// would have to restart.
//
// A frame lives on the stack of the call it marks and links into a list of
// the calling thread's own, kept in a thread slot of the platform layer; it
// is touched by that thread alone.
#ifndef DIDIROVU_ROOM_CALLERFRAMES_H_
#define DIDIROVU_ROOM_CALLERFRAMES_H_

#include <stdint.h>

#include "port/port.h"

enum CallerRole : int32_t {
  ROLE_RECEIVE = 0,      // a receive ending the login (OnReceive, OnClose), on a transport thread
  ROLE_CONTROL_RUN = 1,  // the control worker's run
  ROLE_DATA_RUN = 2,     // the data worker's run
};

class CCallerFrame {
 public:
  CCallerFrame(const void* room, CallerRole role);
  ~CCallerFrame();
  CCallerFrame(const CCallerFrame&) = delete;
  CCallerFrame& operator=(const CCallerFrame&) = delete;

  // How many frames of `room` in `role` the calling thread is inside.
  static int32_t Count(const void* room, CallerRole role);

 private:
  const void* room_;
  CallerRole role_;
  CCallerFrame* outer_;
  bool linked_;  // recorded in the slot (false only when no slot could be had)
  // The slot that holds each thread's innermost frame; false when the
  // system had none to give (then no frame is recorded).
  static bool Key(port::ThreadKey* key);
};

#endif  // DIDIROVU_ROOM_CALLERFRAMES_H_
