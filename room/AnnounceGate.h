// CAnnounceGate: orders a login's outcome notice against a lost link's, so
// that a host gets NOTIFY_LOGGED_IN ahead of the NOTIFY_DISCONNECTED of a
// link lost just after the handshake, and each exactly once.
//
// Two threads meet here: the control worker, which announces the login, and
// a transport thread in OnClose, which reports the loss. Whichever comes
// second posts the loss's notice.
#ifndef DIDIROVU_ROOM_ANNOUNCEGATE_H_
#define DIDIROVU_ROOM_ANNOUNCEGATE_H_

#include <stdint.h>

#include <atomic>

#include "port/debug_assert.h"

enum AnnounceGateState : int32_t {
  GATE_UNANNOUNCED = 0,    // the login has not been announced yet
  GATE_ANNOUNCED = 1,      // the control worker has posted NOTIFY_LOGGED_IN
  GATE_LOSS_DEFERRED = 2,  // OnClose left its NOTIFY_DISCONNECTED to the worker
};

class CAnnounceGate {
 public:
  CAnnounceGate() : state_(GATE_UNANNOUNCED) {}
  CAnnounceGate(const CAnnounceGate&) = delete;
  CAnnounceGate& operator=(const CAnnounceGate&) = delete;

  // A new login: nothing announced, no loss waiting. Login's thread, before
  // the control worker is woken.
  void Reset() { state_.store(GATE_UNANNOUNCED); }

  // Control worker, once it has posted NOTIFY_LOGGED_IN (or has settled a
  // login that could not stand). True when a lost link left its
  // NOTIFY_DISCONNECTED for the caller to post now.
  bool Announce() {
    const int32_t before = state_.exchange(GATE_ANNOUNCED);
    DIDIROVU_ASSERT(before != GATE_ANNOUNCED);  // one outcome notice per login
    return before == GATE_LOSS_DEFERRED;
  }

  // OnClose, after moving online to closed. True when the login has been
  // announced, so the caller posts NOTIFY_DISCONNECTED itself; false when the
  // notice is left to Announce.
  bool ReportLoss() {
    const int32_t before = state_.exchange(GATE_LOSS_DEFERRED);
    DIDIROVU_ASSERT(before != GATE_LOSS_DEFERRED);  // a login goes offline once
    return before == GATE_ANNOUNCED;
  }

 private:
  std::atomic<int32_t> state_;
};

#endif  // DIDIROVU_ROOM_ANNOUNCEGATE_H_
