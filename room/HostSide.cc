// The room client on the host's threads: the factory, construction and
// destruction, Initialize, Login, Logout, the payload sends and the table
// lock.
#include <new>

#include "room/CallerFrames.h"
#include "room/Framing.h"
#include "room/RoomCs.h"
#include "wire/Protocol.h"

// ---- Factory ---------------------------------------------------------------

IUI_RoomCs* CZQ_ManagerCs::IO_CreateInstance() {
  CRoomCs* room = new (std::nothrow) CRoomCs;
  return room;  // converts to its IUI_RoomCs base; null stays null
}

void CZQ_ManagerCs::IO_DestroyInstance(IUI_RoomCs* room) { delete room; }

CZQ_ManagerCs& CZQ_ManagerCs::operator=(const CZQ_ManagerCs&) { return *this; }

// ---- Lifecycle -------------------------------------------------------------

CRoomCs::CRoomCs()
    : state_(STATE_IDLE),
      controlQueue_(CPacketQueue::kThreadSafe),
      dataQueue_(CPacketQueue::kThreadSafe),
      dataEvent_(nullptr),
      controlEvent_(nullptr),
      roomId_(0),
      linkId_(0),
      userId_(0),
      transport_(nullptr),
      eventSink_(nullptr),
      window_(nullptr),
      message_(0),
      logoutPending_(0),
      leaveEvent_(nullptr),
      destroying_(0),
      postsInFlight_(0),
      noticesEnded_(0),
      replyTaken_(0),
      loginGeneration_(0),
      logoutDrain_(0),
      dataRunBegun_(0),
      openLink_(nullptr),
      closeAfterLoop_(0),
      linkLost_(0) {}

CRoomCs::~CRoomCs() {
  // A host that destroys without Logout: end the login or the loops here so
  // that both workers end by themselves at once, not by the stop's bound.
  destroying_.store(1);
  // No notice from here on. A post that found destroying_ still clear is
  // finished first, so that each notice is posted before destruction goes
  // on or never. Posting never waits for the room client, so this is short.
  while (postsInFlight_.load() != 0) port::SleepMs(0);
  noticesEnded_.store(1);
  // Ends the login or the loops, so that both workers end by themselves.
  const bool wasOnline = EndLogin(END_DESTRUCTION) == STATE_ONLINE;
  // The control worker first: until it has stopped it may still be starting
  // the data worker for a login that has just succeeded.
  controlWorker_.Stop();
  dataWorker_.Stop();
  // The link stays open while online (or after a login given up halfway):
  // close it, after which the transport calls nothing more, before anything
  // it could call into is released.
  IRoomTransport* link = openLink_.exchange(nullptr);
  if (link == nullptr && wasOnline) link = transport_.load();
  if (link != nullptr) link->Close();
  WaitForReceivesToDrain();
  port::CloseEvent(dataEvent_.exchange(nullptr));
  port::CloseEvent(controlEvent_.exchange(nullptr));
  // The members release the rest: queues, mutex, table.
}

void CRoomCs::Initialize(IRoomTransport* transport, IRoomEventSink* sink, RoomWindowHandle window,
                         uint32_t message) {
  transport_.store(transport);
  eventSink_.store(sink);
  window_.store(window);
  message_.store(message);
}

void CRoomCs::WaitForReceivesToDrain() {
  // Receive calls never block, so this wait is short; yield rather than spin.
  // The caller's own (a Logout reached from a notice posted inside OnClose)
  // returns only after this wait: it does not count.
  const int32_t own = CCallerFrame::Count(this, ROLE_RECEIVE);
  while (receivesInFlight_.Load() > own) port::SleepMs(0);
}

// ---- Login -----------------------------------------------------------------

int32_t CRoomCs::Login(int32_t roomId, int32_t linkId, const UserInfo* identity) {
  if (transport_.load() == nullptr || identity == nullptr) return 0;
  // On the control worker (a control-lane OnPayload, or a notice receiver it
  // calls) the next login would need this very thread, which is still
  // finishing its run: refused, changing nothing.
  if (CCallerFrame::Count(this, ROLE_CONTROL_RUN) != 0) return 0;
  if (state_.load() == STATE_CLOSED) Logout();
  if (state_.load() != STATE_IDLE) return 0;

  logoutPending_.store(0);
  roomId_.store(roomId);
  linkId_.store(linkId);
  userId_.store(identity->userId);
  userName_ = identity->name;

  port::EventHandle controlEvent = port::CreateAutoResetEvent();
  if (controlEvent == nullptr) return 0;
  // Every login ends in Logout, which closes both events and sets them to
  // none: one left here would leak.
  DIDIROVU_ASSERT(controlEvent_.load() == nullptr && dataEvent_.load() == nullptr);
  controlEvent_.store(controlEvent);
  announceGate_.Reset();
  replyTaken_.store(0);
  logoutDrain_.store(0);
  closeAfterLoop_.store(0);
  linkLost_.store(0);
  loginGeneration_.fetch_add(1);
  if (!BeginLogin()) {  // only Login leaves idle, one call at a time
    port::CloseEvent(controlEvent_.exchange(nullptr));
    return 0;
  }

  // Start before SetJob: a thread left from a Logout inside OnPayload is
  // reaped by Start, and it clears the job it held as it ends; a job handed
  // over before that would be lost.
  controlWorker_.SetMode(LANE_CONTROL);
  if (!controlWorker_.Start()) {
    // Nothing will ever run the login: back to idle and refuse.
    controlWorker_.Stop();
    UndoBeginLogin();
    port::CloseEvent(controlEvent_.exchange(nullptr));
    return 0;
  }
  controlWorker_.SetJob(this);
  controlWorker_.Wake();
  return 1;
}

// ---- Logout ----------------------------------------------------------------

void CRoomCs::Logout() {
  for (;;) {
    const int32_t state = state_.load();
    if (state == STATE_IDLE) return;

    if (state == STATE_ONLINE) {
      logoutPending_.store(1);
      // Each step of the budget ends early when the acknowledgement is
      // handled. The flag goes up before the event is published, so the only
      // signal the event can get is the one that follows clearing the flag.
      // Without an event each step is a plain sleep.
      port::EventHandle acknowledged = port::CreateAutoResetEvent();
      leaveEvent_.store(acknowledged);
      SendPacket(wire::MSG_LEAVE, 0, nullptr, 0);
      int32_t budget = kLeaveBudgetMs;
      while (logoutPending_.load() != 0) {
        if (acknowledged == nullptr ||
            port::WaitEvent(acknowledged, kLeaveSleepMs) == port::kWaitFailed) {
          port::SleepMs(kLeaveSleepMs);
        }
        budget -= static_cast<int32_t>(kLeaveSleepMs);
        if (budget < 0) break;
      }
      logoutPending_.store(0);
      // The lanes deliver what they took in before the flag, then end; the
      // workers' stops below wait for that. Not after a link lost meanwhile,
      // which has ended the online state and the loops already.
      EndLoginFrom(STATE_ONLINE, END_HOST_LOGOUT);
      controlWorker_.Stop();
      dataWorker_.Stop();
      // The control worker has stopped: no signal is under way or to come.
      port::CloseEvent(leaveEvent_.exchange(nullptr));
      // The link's own transport, should Initialize have replaced it since.
      IRoomTransport* link = openLink_.exchange(nullptr);
      if (link == nullptr) link = transport_.load();
      if (link != nullptr) link->Close();
      break;
    }

    if (state == STATE_LOGGING_IN) {
      // Only from logging in: if the handshake got online first, leave as
      // from online; if the login failed or the link was lost, as from closed.
      if (!EndLoginFrom(STATE_LOGGING_IN, END_HOST_LOGOUT)) continue;
      CloseLink();
      controlWorker_.Stop();
      openLink_.store(nullptr);  // closed above, and by a handshake that failed
      break;
    }

    // STATE_CLOSED: the link was lost, or the failed login closed it. The
    // lanes are signalled once more, so that no loop waits on an event that
    // is closed below.
    // A link still open here was left by a full lane or by a login given up
    // halfway. Inside a receive (a receiver of the notice a full lane posted
    // on the transport's thread) it is neither closed, which could wait for
    // this very callback, nor left to the control worker, which would wait
    // for this receive to return before it closed it: taken first, and left
    // for the next login or destruction to close.
    const bool insideReceive = CCallerFrame::Count(this, ROLE_RECEIVE) != 0;
    IRoomTransport* leftOpen = insideReceive ? openLink_.exchange(nullptr) : nullptr;
    SignalLanes();
    controlWorker_.Stop();
    dataWorker_.Stop();
    if (insideReceive) {
      if (leftOpen != nullptr) openLink_.store(leftOpen);
    } else if (IRoomTransport* link = openLink_.exchange(nullptr)) {
      link->Close();
    }
    break;
  }

  ReturnToIdle();
  logoutDrain_.store(0);
  // No receive may still be copying into a queue or signalling an event that
  // is about to be emptied or closed; any that starts from now on sees idle.
  WaitForReceivesToDrain();
  {
    CMutexGuard guard(&userTableMutex_);
    TableEditor().RemoveAll();
  }
  port::CloseEvent(dataEvent_.exchange(nullptr));
  port::CloseEvent(controlEvent_.exchange(nullptr));
  controlQueue_.Clear();
  dataQueue_.Clear();
}

// ---- The table lock ----------------------------------------------------------

CUserTable* CRoomCs::LockUserTable() {
  userTableMutex_.Lock();
  return &table_;
}

int32_t CRoomCs::UnlockUserTable() { return userTableMutex_.Unlock() ? 1 : 0; }
