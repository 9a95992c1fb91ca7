// Where a login stands, and every move of it: the only writes of the state
// word, and the outcome notices the moves owe.
//
//   from        to          move            who
//   idle        logging in  BeginLogin      Login
//   logging in  idle        UndoBeginLogin  Login, when no worker could start
//   logging in  online      GoOnline        the handshake, the reply read
//   logging in  closed      EndLogin        the handshake failing; a lost link
//                                           or a full lane; Logout; destruction
//   online      closed      EndLogin        Logout; a lost link or a full lane;
//                                           the data lane failing to start;
//                                           destruction
//   closed      idle        ReturnToIdle    Logout, once both workers stopped
//
// Who wins: every move but the last is a compare-and-set from the state its
// mover read. Of moves that race out of one state, the first wins; a loser
// reads again and acts on what it finds (a Logout that loses to the
// handshake's GoOnline logs out as from online), and nobody moves a login
// out of closed but Logout. So a login leaves logging in or online once, by
// one cause, and what that cause owes happens once.
//
// The outcome notices, exactly one per login, and NOTIFY_LOGGED_IN ahead of
// a loss:
//  - a login that never got online: NOTIFY_DISCONNECTED, posted by the
//    control worker's run once the handshake has failed (ReportFailedLogin);
//  - a login that got online: NOTIFY_LOGGED_IN once its data lane runs
//    (AnnounceLogin), then NOTIFY_DISCONNECTED if a lost link or a full lane
//    ends it, posted by whichever of the loss and the announcement comes
//    second (CAnnounceGate);
//  - online when the data lane cannot start: NOTIFY_DISCONNECTED alone;
//  - ended by Logout or destruction while online: no notice.
// Post posts nothing once destruction has begun.
#include "DIDiroVu/RoomCodes.h"
#include "room/RoomCs.h"

bool CRoomCs::BeginLogin() {
  int32_t expected = STATE_IDLE;
  return state_.compare_exchange_strong(expected, STATE_LOGGING_IN);
}

void CRoomCs::UndoBeginLogin() {
  int32_t expected = STATE_LOGGING_IN;
  state_.compare_exchange_strong(expected, STATE_IDLE);
}

bool CRoomCs::GoOnline() {
  int32_t expected = STATE_LOGGING_IN;
  return state_.compare_exchange_strong(expected, STATE_ONLINE);
}

bool CRoomCs::EndLoginFrom(int32_t from, LoginEnd cause) {
  DIDIROVU_ASSERT(from == STATE_LOGGING_IN || from == STATE_ONLINE);
  const bool lost = cause == END_LINK_LOST || cause == END_LANE_FULL;
  // Before the state: a lane that finds it closed must know at once whether
  // to deliver what it holds (a Logout's drain) or not (a loss).
  if (lost) linkLost_.store(1);
  const bool drains = cause == END_HOST_LOGOUT && from == STATE_ONLINE;
  if (drains) logoutDrain_.store(1);
  int32_t expected = from;
  if (!state_.compare_exchange_strong(expected, STATE_CLOSED)) {
    if (drains) logoutDrain_.store(0);
    return false;
  }

  if (from == STATE_LOGGING_IN) {
    // A lost link and destruction wake the handshake, which fails at once;
    // a Logout lets its wait run out; a handshake that fails is the waker.
    if (lost || cause == END_DESTRUCTION) port::SignalEvent(controlEvent_.load());
    return true;
  }

  if (cause == END_LINK_LOST) openLink_.store(nullptr);  // lost: nothing left to close
  // A full lane's link is not lost: the control worker closes it once its
  // loop has ended, never a transport thread inside its own callback.
  if (cause == END_LANE_FULL) closeAfterLoop_.store(1);
  // After the state, so that each loop that wakes finds it changed.
  SignalLanes();
  if (lost) {
    // Posted here unless the login has yet to be announced; AnnounceLogin
    // then posts it right after NOTIFY_LOGGED_IN.
    if (announceGate_.ReportLoss()) Post(NOTIFY_DISCONNECTED, 0);
  } else if (cause == END_DATA_LANE_FAILED) {
    Post(NOTIFY_DISCONNECTED, 0);  // never announced: this is its one notice
  }
  return true;
}

RoomState CRoomCs::EndLogin(LoginEnd cause) {
  // A loss stops a Logout's drain under way too, after the login has ended.
  if (cause == END_LINK_LOST || cause == END_LANE_FULL) linkLost_.store(1);
  for (;;) {
    const int32_t state = state_.load();
    if (state != STATE_LOGGING_IN && state != STATE_ONLINE) return STATE_IDLE;  // nothing to end
    if (EndLoginFrom(state, cause)) return static_cast<RoomState>(state);
  }
}

void CRoomCs::ReturnToIdle() {
  // Both workers have stopped and the link is closed or lost: nothing else
  // moves the state any more, whatever it was.
  state_.store(STATE_IDLE);
}

void CRoomCs::AnnounceLogin() {
  Post(NOTIFY_LOGGED_IN, 0);
  if (announceGate_.Announce()) Post(NOTIFY_DISCONNECTED, 0);  // lost meanwhile
}

void CRoomCs::SettleUnannouncedLogin() {
  // Ended by another cause before it was announced: a loss left for the
  // announcement is posted now, with no NOTIFY_LOGGED_IN ahead of it.
  if (announceGate_.Announce()) Post(NOTIFY_DISCONNECTED, 0);
}

void CRoomCs::ReportFailedLogin() { Post(NOTIFY_DISCONNECTED, 0); }
