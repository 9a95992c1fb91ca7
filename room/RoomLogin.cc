// Login, the login handshake, the workers' job and logout.
#include <new>

#include "DIDiroVu/RoomCodes.h"
#include "room/Protocol.h"
#include "room/RoomCs.h"

int32_t CRoomCs::Login(int32_t roomId, int32_t linkId, const UserInfo* identity) {
  if (transport_ == nullptr || identity == nullptr) return 0;
  if (state_.load() == STATE_CLOSED) Logout();
  if (state_.load() != STATE_IDLE) return 0;

  logoutPending_.store(0);
  roomId_.store(roomId);
  linkId_.store(linkId);
  userId_.store(identity->userId);
  userName_ = identity->name;

  port::EventHandle controlEvent = port::CreateAutoResetEvent();
  if (controlEvent == nullptr) return 0;
  controlEvent_.store(controlEvent);
  announceGate_.store(0);
  state_.store(STATE_LOGGING_IN);

  // Start before SetJob: a thread left from a Logout inside OnPayload is
  // reaped by Start, and it clears the job it held as it ends; a job handed
  // over before that would be lost.
  controlWorker_.SetMode(0);
  if (!controlWorker_.Start()) {
    // Nothing will ever run the login: back to idle and refuse.
    controlWorker_.Stop();
    state_.store(STATE_IDLE);
    port::CloseEvent(controlEvent_.exchange(nullptr));
    return 0;
  }
  controlWorker_.SetJob(this);
  controlWorker_.Wake();
  return 1;
}

void CRoomCs::Run(WorkerContext* context) {
  // Nothing after either call touches this object: an abandoned run must be
  // able to return through here after the room client is gone.
  switch (context->mode) {
    case 0:
      RunControlWorker(context);
      return;
    case 1:
      RunDataLoop(context);
      return;
    default:
      return;
  }
}

void CRoomCs::RunControlWorker(WorkerContext* context) {
  port::EventHandle dataEvent = port::CreateAutoResetEvent();
  dataEvent_.store(dataEvent);
  int32_t online = 0;
  if (dataEvent != nullptr) {
    online = RunLoginHandshake(context);
    if (context->Abandoned()) return;
  } else {
    // Without a data event the data lane could never be woken: fail the login.
    CompareAndSetState(STATE_LOGGING_IN, STATE_CLOSED);
  }
  if (!online) {
    if (destroying_.load() == 0) Post(NOTIFY_DISCONNECTED, 0);
    return;
  }

  dataWorker_.SetMode(1);  // Start before SetJob, as in Login
  if (!dataWorker_.Start()) {
    // No data lane: the login cannot stand. Exactly one outcome notice.
    if (CompareAndSetState(STATE_ONLINE, STATE_CLOSED)) {
      if (transport_ != nullptr) transport_->Close();
      SignalLanes();
      Post(NOTIFY_DISCONNECTED, 0);
    } else if (announceGate_.exchange(1) == 2) {
      Post(NOTIFY_DISCONNECTED, 0);
    }
    return;
  }
  dataWorker_.SetJob(this);
  dataWorker_.Wake();
  Post(NOTIFY_LOGGED_IN, 0);
  if (announceGate_.exchange(1) == 2) Post(NOTIFY_DISCONNECTED, 0);  // lost meanwhile
  RunControlLoop(context);
}

int32_t CRoomCs::RunLoginHandshake(WorkerContext* context) {
  if (state_.load() != STATE_LOGGING_IN) return 0;
  IRoomTransport* transport = transport_;
  if (!transport->Connect(this, linkId_.load(), 0)) {
    if (context->Abandoned()) return 0;
    state_.store(STATE_CLOSED);
    return 0;
  }
  if (context->Abandoned()) return 0;

  // Closes the link unless the room client is being destroyed, then leaves
  // the state closed: every failure after a successful Connect.
  auto fail = [this, transport]() -> int32_t {
    if (destroying_.load() == 0) transport->Close();
    state_.store(STATE_CLOSED);
    return 0;
  };

  CString request;
  {
    CMarkup document;
    document.AddElem(room::kElemRoot);
    document.IntoElem();
    document.AddElem(room::kElemUser);
    document.SetAttrib(room::kAttrName, userName_.GetString());
    request = document.GetDoc();
  }
  const int32_t sent = SendDocument(room::MSG_JOIN, 0, &request, 0);
  if (context->Abandoned()) return 0;
  if (!sent) return fail();

  port::EventHandle event = controlEvent_.load();
  while (state_.load() == STATE_LOGGING_IN) {
    port::WaitEvent(event, kReplyWaitMs);
    if (context->Abandoned()) return 0;
    if (state_.load() != STATE_LOGGING_IN) break;
    int32_t length = 0;
    uint8_t* block = controlQueue_.Pop(&length);
    if (block == nullptr) break;  // no reply in time
    if (block[room::kOffsetMsgType] != room::MSG_JOIN_REPLY) {
      controlQueue_.Release(block);
      break;
    }

    // Parse outside the table lock; the host may hold it.
    CMarkup reply;
    const uint8_t headerSize = block[room::kOffsetHeaderSize];
    LoadReplyDocument(block + headerSize, length - headerSize, &reply);
    {
      CMutexGuard guard(&userTableMutex_);
      reply.IntoElem();
      while (reply.FindElem(room::kElemServer)) {
        reply.IntoElem();
        while (reply.FindElem(room::kElemUser)) {
          UserInfo* info = new (std::nothrow) UserInfo;
          if (info == nullptr) continue;
          info->name = reply.GetAttrib(room::kAttrName);
          info->userId = room::ParseDecimalId(reply.GetAttrib(room::kAttrUserId).GetString());
          table_.SetUser(info);
        }
        reply.OutOfElem();
      }
      controlQueue_.Release(block);
      // Only from logging in: a lost link or a Logout that came first wins.
      if (CompareAndSetState(STATE_LOGGING_IN, STATE_ONLINE)) return 1;
    }
  }
  if (state_.load() == STATE_ONLINE) return 1;
  return fail();
}

void CRoomCs::Logout() {
  for (;;) {
    const int32_t state = state_.load();
    if (state == STATE_IDLE) return;

    if (state == STATE_ONLINE) {
      logoutPending_.store(1);
      SendDocument(room::MSG_LEAVE, 0, nullptr, 0);
      int32_t budget = kLeaveBudgetMs;
      while (logoutPending_.load() != 0) {
        port::SleepMs(kLeaveSleepMs);
        budget -= static_cast<int32_t>(kLeaveSleepMs);
        if (budget < 0) break;
      }
      logoutPending_.store(0);
      state_.store(STATE_CLOSED);
      SignalLanes();
      controlWorker_.Stop();
      dataWorker_.Stop();
      if (transport_ != nullptr) transport_->Close();
      break;
    }

    if (state == STATE_LOGGING_IN) {
      // Only from logging in: if the handshake got online first, leave as
      // from online; if the login failed or the link was lost, as from closed.
      if (!CompareAndSetState(STATE_LOGGING_IN, STATE_CLOSED)) continue;
      if (transport_ != nullptr) transport_->Close();
      controlWorker_.Stop();
      break;
    }

    // STATE_CLOSED: the link was lost, or the failed login closed it.
    controlWorker_.Stop();
    dataWorker_.Stop();
    break;
  }

  state_.store(STATE_IDLE);
  // No receive may still be copying into a queue or signalling an event that
  // is about to be emptied or closed; any that starts from now on sees idle.
  WaitForReceivesToDrain();
  {
    CMutexGuard guard(&userTableMutex_);
    table_.RemoveAll();
  }
  port::CloseEvent(dataEvent_.exchange(nullptr));
  port::CloseEvent(controlEvent_.exchange(nullptr));
  controlQueue_.Clear();
  dataQueue_.Clear();
}
