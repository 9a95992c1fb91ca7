// Inbound routing (transport threads) and the two dispatch loops (workers).
#include <string.h>

#include <new>

#include "DIDiroVu/RoomCodes.h"
#include "room/Protocol.h"
#include "room/RoomCs.h"

namespace {

// Counts a receive call as in flight for as long as it runs.
class InFlight {
 public:
  explicit InFlight(std::atomic<int32_t>* counter) : counter_(counter) { counter_->fetch_add(1); }
  ~InFlight() { counter_->fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int32_t>* counter_;
};

const uint8_t* PayloadOf(const uint8_t* block) { return block + block[room::kOffsetHeaderSize]; }

int32_t PayloadLength(const uint8_t* block, int32_t length) {
  return length - block[room::kOffsetHeaderSize];
}

int32_t SenderOf(const uint8_t* block) { return room::GetLe32Signed(block + room::kOffsetUserId); }

}  // namespace

void CRoomCs::OnReceive(const uint8_t* packet, uint32_t length, int32_t, int32_t) {
  // Announce the call before reading the state: a clean-up that changed the
  // state either sees this call in flight and waits, or this call sees the
  // new state and takes nothing in.
  InFlight inFlight(&receivesInFlight_);
  if (!room::IsWellFormed(packet, length) || length > static_cast<uint32_t>(INT32_MAX)) return;

  const int32_t state = state_.load();
  const uint8_t msgType = packet[room::kOffsetMsgType];
  CPacketQueue* queue = nullptr;
  std::atomic<port::EventHandle>* event = nullptr;
  if (state == STATE_LOGGING_IN) {
    if (msgType != room::MSG_JOIN_REPLY) return;
    queue = &controlQueue_;
    event = &controlEvent_;
  } else if (state == STATE_ONLINE) {
    if (msgType == room::MSG_DATA_PAYLOAD) {
      if (logoutPending_.load() != 0) return;
      queue = &dataQueue_;
      event = &dataEvent_;
    } else {
      queue = &controlQueue_;
      event = &controlEvent_;
    }
  } else {
    return;
  }

  const int32_t size = static_cast<int32_t>(length);
  uint8_t* block = queue->Alloc(size);
  if (block == nullptr) return;  // no memory: the packet is dropped
  memcpy(block, packet, length);
  if (!queue->Push(block, size, 1)) return;  // Push freed it
  port::SignalEvent(event->load());
}

void CRoomCs::OnClose(int32_t) {
  InFlight inFlight(&receivesInFlight_);
  if (CompareAndSetState(STATE_ONLINE, STATE_CLOSED)) {
    SignalLanes();
    // Posted here unless the control worker has yet to announce the login;
    // it then posts this notice right after NOTIFY_LOGGED_IN.
    if (announceGate_.exchange(2) == 1) Post(NOTIFY_DISCONNECTED, 0);
    return;
  }
  // While logging in the handshake notices the change and reports it.
  CompareAndSetState(STATE_LOGGING_IN, STATE_CLOSED);
}

bool CRoomCs::LaneGoesOn(const WorkerContext* context) const {
  // A run stopped from inside (a Logout in OnPayload) may come back from the
  // host's code after the next login is already online: it must not go on.
  return state_.load() == STATE_ONLINE && !context->StopRequested();
}

void CRoomCs::RunControlLoop(WorkerContext* context) {
  port::EventHandle event = controlEvent_.load();
  while (LaneGoesOn(context)) {
    port::WaitEvent(event, port::kInfinite);
    if (!LaneGoesOn(context)) return;
    int32_t length = 0;
    while (uint8_t* block = controlQueue_.Pop(&length)) {
      if (!HandleControlPacket(block, length, context)) {
        CPacketQueue::FreeBlock(block);  // abandoned: the queue may be gone
        return;
      }
      controlQueue_.Release(block);
      if (!LaneGoesOn(context)) return;
    }
  }
}

bool CRoomCs::HandleControlPacket(const uint8_t* block, int32_t length, WorkerContext* context) {
  switch (block[room::kOffsetMsgType]) {
    case room::MSG_JOIN:
      HandleMemberJoined(block, length);
      return true;
    case room::MSG_LEAVE:
    case room::MSG_MEMBER_GONE:
      HandleMemberLeft(block);
      return true;
    case room::MSG_LEAVE_ACK:
      logoutPending_.store(0);
      return true;
    case room::MSG_CTRL_PAYLOAD: {
      IRoomEventSink* sink = eventSink_;
      if (sink == nullptr) return true;  // nobody to hand it to: released undelivered
      sink->OnPayload(EVT_CTRL_PAYLOAD, PayloadOf(block), PayloadLength(block, length),
                      roomId_.load(), SenderOf(block));
      return !context->Abandoned();
    }
    default:
      return true;  // MSG_JOIN_REPLY once online, and unknown types
  }
}

void CRoomCs::HandleMemberJoined(const uint8_t* block, int32_t length) {
  // Parse before taking the lock: the host may be holding it.
  CMarkup document;
  LoadReplyDocument(PayloadOf(block), PayloadLength(block, length), &document);
  document.IntoElem();
  document.FindElem(room::kElemUser);

  const int32_t userId = SenderOf(block);
  CMutexGuard guard(&userTableMutex_);
  int32_t position = 0;
  if (table_.Find(userId, &position)) return;  // already a member: nothing changes
  UserInfo* info = new (std::nothrow) UserInfo(userId, document.GetAttrib(room::kAttrName));
  UserEntry* entry = new (std::nothrow) UserEntry;
  if (info == nullptr || entry == nullptr) {
    delete info;
    delete entry;
    return;
  }
  entry->userId = userId;
  entry->info = info;
  if (!table_.InsertAt(position, entry)) {
    delete info;
    delete entry;
    return;
  }
  // Under the lock, so a host that locks on the notice finds the change made.
  Post(NOTIFY_USER_JOINED, userId);
}

void CRoomCs::HandleMemberLeft(const uint8_t* block) {
  const int32_t userId = SenderOf(block);
  CMutexGuard guard(&userTableMutex_);
  int32_t position = 0;
  if (!table_.Find(userId, &position)) return;
  UserInfo* info = table_.GetAt(position)->info;
  table_.RemoveAt(position);
  delete info;
  Post(NOTIFY_USER_LEFT, userId);
}

void CRoomCs::RunDataLoop(WorkerContext* context) {
  port::EventHandle event = dataEvent_.load();
  while (LaneGoesOn(context)) {
    port::WaitEvent(event, port::kInfinite);
    if (!LaneGoesOn(context)) return;
    int32_t length = 0;
    while (uint8_t* block = dataQueue_.Pop(&length)) {
      IRoomEventSink* sink = eventSink_;
      if (sink != nullptr) {
        sink->OnPayload(EVT_DATA_PAYLOAD, PayloadOf(block), PayloadLength(block, length),
                        roomId_.load(), SenderOf(block));
        if (context->Abandoned()) {
          CPacketQueue::FreeBlock(block);
          return;
        }
      }
      dataQueue_.Release(block);
      if (!LaneGoesOn(context)) return;
    }
  }
}
