// The room client on its two workers: Run, the control worker's login
// handshake, and the one lane loop that serves both lanes, each lane's
// differences (queue, event, what a block means) given as data in kLanes.
//
// A run holds itself against Stop (WorkerContext::BeginTouch,
// support/WorkerThread.h) from its start to its end, and lets go only around
// calls that can block: Connect, Send and Close of the transport, OnPayload,
// a lane's wait without a limit and the sleeps of a wait for the table lock
// (Unheld below). Stop gives a run up only while it lets go, so a run that
// gets its hold back may touch the room client; one that does not was given
// up (the room client may be gone) and returns touching nothing but the
// context, the stack and what it read before it let go.
#include <new>

#include "DIDiroVu/RoomCodes.h"
#include "port/thread_annotations.h"
#include "room/CallerFrames.h"
#include "room/Documents.h"
#include "room/Framing.h"
#include "room/RoomCs.h"
#include "wire/Protocol.h"

namespace {

const uint8_t* PayloadOf(const uint8_t* block) { return block + block[wire::kOffsetHeaderSize]; }

int32_t PayloadLength(const uint8_t* block, int32_t length) {
  return length - block[wire::kOffsetHeaderSize];
}

int32_t SenderOf(const uint8_t* block) { return wire::GetLe32Signed(block + wire::kOffsetUserId); }

int64_t NowMs() { return port::MonotonicMs(); }

// Makes `call`, which can block, with the run free to be given up. True when
// the run holds itself again afterwards; false when it was given up
// meanwhile. `call` touches nothing of the room client: read what it needs
// before.
template <typename Call>
bool Unheld(WorkerContext* context, Call call) {
  context->EndTouch();
  call();
  return context->BeginTouch();
}

// The blocks a lane has delivered, given back to their queue's pools
// together: one take of the queue's lock for a run of them instead of one
// each. The lane gives them back at the end of every batch and when it
// ends; a run that was given up frees them without the queue.
class DeliveredBlocks {
 public:
  explicit DeliveredBlocks(CPacketQueue* queue) : queue_(queue), count_(0) {}
  ~DeliveredBlocks() { DIDIROVU_ASSERT(count_ == 0); }
  DeliveredBlocks(const DeliveredBlocks&) = delete;
  DeliveredBlocks& operator=(const DeliveredBlocks&) = delete;

  void Add(uint8_t* block) {
    blocks_[count_++] = block;
    if (count_ == kMost) GiveBack();
  }
  // REQUIRES: the queue still exists.
  void GiveBack() {
    queue_->ReleaseAll(blocks_, count_);
    count_ = 0;
  }
  // For a run that was given up: the queue may be gone.
  void Abandon() {
    for (int32_t i = 0; i < count_; ++i) CPacketQueue::FreeBlock(blocks_[i]);
    count_ = 0;
  }

 private:
  // About a pool's worth: more would only go back to the heap.
  static const int32_t kMost = 16;
  CPacketQueue* queue_;
  int32_t count_;
  uint8_t* blocks_[kMost];
};

// Releases the table lock that LockTableForRun took, at the end of a scope.
// (It takes over a lock already held; the analysis cannot follow the held
// lock through mutex_.)
class SCOPED_CAPABILITY TableHold {
 public:
  explicit TableHold(port::OwnedMutex* mutex) REQUIRES(mutex) : mutex_(mutex) {}
  ~TableHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_->Unlock(); }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;

 private:
  port::OwnedMutex* mutex_;
};

}  // namespace

const CRoomCs::Lane CRoomCs::kLanes[2] = {
    {&CRoomCs::controlQueue_, &CRoomCs::controlEvent_, &CRoomCs::HandleControlPacket},
    {&CRoomCs::dataQueue_, &CRoomCs::dataEvent_, &CRoomCs::HandleDataPacket},
};

void CRoomCs::Run(WorkerContext* context) {
  if (!context->BeginTouch()) return;
  const CCallerFrame frame(this, context->mode == LANE_CONTROL ? ROLE_CONTROL_RUN : ROLE_DATA_RUN);
  switch (context->mode) {
    case LANE_CONTROL:
      RunControlWorker(context);
      break;
    case LANE_DATA:
      RunDataLoop(context);
      break;
    default:
      break;
  }
  // Given up on the way: the ticket is the run's own, and letting go of a
  // hold it no longer has changes nothing.
  context->EndTouch();
}

// ---- The control worker's run ------------------------------------------------

void CRoomCs::RunControlWorker(WorkerContext* context) {
  port::EventHandle dataEvent = port::CreateAutoResetEvent();
  DIDIROVU_ASSERT(dataEvent_.load() == nullptr);  // one run per login, after Logout's clean-up
  dataEvent_.store(dataEvent);
  int32_t online = 0;
  if (dataEvent != nullptr) {
    online = RunLoginHandshake(context);
    if (context->Abandoned()) return;
  } else {
    // Without a data event the data lane could never be woken: fail the login.
    EndLoginFrom(STATE_LOGGING_IN, END_HANDSHAKE_FAILED);
  }
  if (!online) {
    ReportFailedLogin();
    return;
  }
  // Online just as destruction began: it ends the login and closes the link;
  // nothing is started and nothing announced.
  if (destroying_.load() != 0) return;

  // Held: Start waits, within the stop bound, only for a data thread left
  // from a Logout inside its OnPayload.
  dataWorker_.SetMode(LANE_DATA);  // Start before SetJob, as in Login
  if (!dataWorker_.Start()) {
    // No data lane: the login cannot stand. Exactly one outcome notice.
    if (EndLoginFrom(STATE_ONLINE, END_DATA_LANE_FAILED)) {
      IRoomTransport* transport = openLink_.exchange(nullptr);
      if (transport != nullptr) Unheld(context, [transport] { transport->Close(); });
    } else {
      SettleUnannouncedLogin();
    }
    return;
  }
  dataWorker_.SetJob(this);
  dataWorker_.Wake();
  // Online means both lanes run: a Logout right after the notice must find
  // the data lane's run under way, or its stop would keep that run from
  // ever delivering what the lane holds. The data run signals the control
  // event as it begins; whatever ends the login signals it too.
  const uint32_t generation = loginGeneration_.load();
  port::EventHandle controlEvent = controlEvent_.load();
  while (dataRunBegun_.load() != generation && state_.load() == STATE_ONLINE) {
    if (!Unheld(context, [controlEvent] { port::WaitEvent(controlEvent, kReplyWaitMs); })) return;
  }
  // Destruction may have begun during that wait: Post then posts nothing.
  AnnounceLogin();
  RunControlLoop(context);
  if (context->Abandoned()) return;
  // A full lane ended the login; its link is still open.
  if (closeAfterLoop_.load() != 0) CloseLinkOnceReceivesReturn(context);
}

void CRoomCs::CloseLinkOnceReceivesReturn(WorkerContext* context) {
  // The receive that found the lane full posted the loss's notice on the
  // transport's thread, and a host may log out from there. A Close now could
  // wait for that receive to return while the receive waits in Logout for
  // this run: close only once no receive is in flight. A Logout inside the
  // receive takes the link first, and then there is nothing to close.
  while (openLink_.load() != nullptr && receivesInFlight_.Load() != 0) {
    if (!Unheld(context, [] { port::SleepMs(kTablePollMs); })) return;
  }
  if (IRoomTransport* link = openLink_.exchange(nullptr)) {
    Unheld(context, [link] { link->Close(); });
  }
}

int32_t CRoomCs::RunLoginHandshake(WorkerContext* context) {
  if (state_.load() != STATE_LOGGING_IN) return 0;
  // Read once: Initialize may take the transport away meanwhile, which fails
  // this login as cleanly as a refused Connect.
  IRoomTransport* transport = transport_.load();
  if (transport == nullptr) {
    EndLoginFrom(STATE_LOGGING_IN, END_HANDSHAKE_FAILED);
    return 0;
  }
  // A link that a Logout on the transport's own thread had to leave open
  // (see Logout): closed here, from a thread that may wait for the transport.
  if (IRoomTransport* left = openLink_.exchange(nullptr)) {
    if (!Unheld(context, [left] { left->Close(); })) return 0;
  }
  const int32_t linkId = linkId_.load();
  IRoomTransportSink* sink = this;
  int32_t connected = 0;
  if (!Unheld(context, [&] { connected = transport->Connect(sink, linkId, 0); })) {
    // Given up while connecting: a link opened this late would lead to a
    // sink that may be gone. The transport is the host's, not ours.
    if (connected) transport->Close();
    return 0;
  }
  if (!connected) {
    EndLoginFrom(STATE_LOGGING_IN, END_HANDSHAKE_FAILED);
    return 0;
  }
  // Should this run be given up before the login ends, destruction closes it.
  openLink_.store(transport);

  // Closes the link, then leaves the state closed: every failure after a
  // successful Connect, destruction's included. Given up during Close, the
  // state is no longer this login's to set.
  auto fail = [this, context, transport]() -> int32_t {
    openLink_.store(nullptr);
    if (!Unheld(context, [transport] { transport->Close(); })) return 0;
    EndLoginFrom(STATE_LOGGING_IN, END_HANDSHAKE_FAILED);
    return 0;
  };

  // The request's text and its NUL, sent on the transport this login
  // connected through.
  const CString request = room::BuildLoginRequest(userName_);
  const size_t characters = request.GetLength();
  uint32_t total = 0;
  uint8_t* packet = characters < UINT32_MAX
                        ? FramePacket(wire::MSG_JOIN, 0, request.GetString(),
                                      static_cast<uint32_t>(characters + 1), &total)
                        : nullptr;
  if (packet == nullptr) return fail();
  int32_t sent = 0;
  if (!Unheld(context, [&] { sent = HandOver(transport, packet, total); })) return 0;
  if (!sent) return fail();

  port::EventHandle event = controlEvent_.load();
  while (state_.load() == STATE_LOGGING_IN) {
    // Held: the wait has its limit, and it is on an event of this room
    // client, which must not be closed under a given-up run.
    port::WaitEvent(event, kReplyWaitMs);
    if (state_.load() != STATE_LOGGING_IN) break;
    int32_t length = 0;
    uint8_t* block = controlQueue_.Pop(&length);
    if (block == nullptr) break;  // no reply in time
    if (block[wire::kOffsetMsgType] != wire::MSG_JOIN_REPLY) {
      controlQueue_.Release(block);
      break;
    }

    // Parse and build the members' table outside the table lock (the host
    // may hold it), into a table of this run's own: under the lock it is
    // only swapped in. A Logout or destruction meanwhile stops the build.
    CMarkup reply;
    LoadReplyDocument(PayloadOf(block), PayloadLength(block, length), &reply);
    CUserTable members;
    const bool built = room::ReadListedMembers(&reply, &members, [this, context] {
      return state_.load() == STATE_LOGGING_IN && !context->StopRequested();
    });
    if (!built) {
      controlQueue_.Release(block);
      break;
    }
    if (!LockTableForRun(context)) {
      CPacketQueue::FreeBlock(block);  // given up: the queue may be gone
      return 0;
    }
    {
      TableHold hold(&userTableMutex_);
      // Empty, as at every login's start; what it held leaves with `members`.
      TableEditor().SwapWith(&members);
      controlQueue_.Release(block);
      // Only from logging in: a lost link or a Logout that came first wins.
      if (GoOnline()) return 1;
    }
  }
  if (state_.load() == STATE_ONLINE) return 1;
  return fail();
}

// ---- The lanes -----------------------------------------------------------------

bool CRoomCs::LaneGoesOn(uint32_t generation, int64_t* drainEnd) const {
  // A run stopped from inside (a Logout in OnPayload) may come back from the
  // host's code after the next login is already online: it must not go on.
  if (loginGeneration_.load() != generation) return false;
  const int32_t state = state_.load();
  if (state == STATE_ONLINE) return true;
  // Closed by the Logout: drain. By a lost link, even one lost during the
  // drain: no further packet.
  if (state != STATE_CLOSED || logoutDrain_.load() == 0 || linkLost_.load() != 0) return false;
  const int64_t now = NowMs();
  if (*drainEnd == 0) *drainEnd = now + kLogoutDrainMs;
  return now < *drainEnd;
}

void CRoomCs::RunControlLoop(WorkerContext* context) { RunLaneLoop(kLanes[LANE_CONTROL], context); }

void CRoomCs::RunDataLoop(WorkerContext* context) {
  // The control worker waits for this before it announces the login.
  dataRunBegun_.store(loginGeneration_.load());
  port::SignalEvent(controlEvent_.load());
  RunLaneLoop(kLanes[LANE_DATA], context);
}

void CRoomCs::RunLaneLoop(const Lane& lane, WorkerContext* context) {
  CPacketQueue& queue = this->*lane.queue;
  port::EventHandle event = (this->*lane.event).load();
  // This run serves the login under way when it starts: Logout, which alone
  // ends a login, waits for the run or runs inside it.
  const uint32_t generation = loginGeneration_.load();
  int64_t drainEnd = 0;
  // Everything queued is taken at once (one exchange on the queue's tail)
  // and then delivered one by one, the state looked at after each, as if
  // each had been taken alone. What a run leaves undelivered is freed as the
  // clean-up frees queued blocks.
  CPacketBatch batch;
  DeliveredBlocks delivered(&queue);
  // Drain before the first wait: packets that came in behind the login reply
  // are queued already, and the handshake's wait may have taken their signal.
  while (LaneGoesOn(generation, &drainEnd)) {
    if (!queue.TakeAll(&batch)) {
      // A logging-out lane has delivered all it held: nothing more comes in.
      if (state_.load() != STATE_ONLINE) return;
      // Whoever ends the online state signals the lanes after it, and a
      // packet queued into the queue this take found empty signals too, so
      // this wait never outlasts the login or a packet. A lane never waits
      // on an event that does not exist: both exist while online.
      DIDIROVU_ASSERT(event != nullptr);
      if (!Unheld(context, [event] { port::WaitEvent(event, port::kInfinite); })) return;
      continue;
    }
    int32_t length = 0;
    while (uint8_t* block = batch.Next(&length)) {
      if (!(this->*lane.handle)(block, length, context)) {
        // Given up: the queue may be gone.
        CPacketQueue::FreeBlock(block);
        delivered.Abandon();
        batch.Abandon();
        return;
      }
      delivered.Add(block);
      if (!LaneGoesOn(generation, &drainEnd)) {
        delivered.GiveBack();
        batch.DisposeRemaining();
        return;
      }
    }
    // Back to the pools before the lane may sleep: the producer reuses them.
    delivered.GiveBack();
  }
}

bool CRoomCs::DeliverPayload(int32_t code, const uint8_t* block, int32_t length,
                             WorkerContext* context) {
  IRoomEventSink* sink = eventSink_.load();
  if (sink == nullptr) return true;  // nobody to hand it to: released undelivered
  const int32_t roomId = roomId_.load();
  // The block is this run's until it gives it back. The hold is let go
  // around each OnPayload, not once around a batch: the host's code may
  // block, and Stop must be free to give the run up meanwhile; between two
  // payloads the loop reads the state, the sink and the queue, all the room
  // client's, which only a held run may touch. Letting go is a plain store
  // (WorkerContext::EndTouch); taking the hold again is the one
  // compare-and-swap per packet that remains.
  return Unheld(context, [=] {
    sink->OnPayload(code, PayloadOf(block), PayloadLength(block, length), roomId, SenderOf(block));
  });
}

bool CRoomCs::HandleDataPacket(const uint8_t* block, int32_t length, WorkerContext* context) {
  return DeliverPayload(EVT_DATA_PAYLOAD, block, length, context);
}

bool CRoomCs::HandleControlPacket(const uint8_t* block, int32_t length, WorkerContext* context) {
  switch (block[wire::kOffsetMsgType]) {
    case wire::MSG_JOIN:
      return HandleMemberJoined(block, length, context);
    case wire::MSG_LEAVE:
    case wire::MSG_MEMBER_GONE:
      return HandleMemberLeft(block, context);
    case wire::MSG_LEAVE_ACK:
      logoutPending_.store(0);
      port::SignalEvent(leaveEvent_.load());  // Logout's wait ends now, not at its next look
      return true;
    case wire::MSG_CTRL_PAYLOAD:
      return DeliverPayload(EVT_CTRL_PAYLOAD, block, length, context);
    default:
      return true;  // MSG_JOIN_REPLY once online, and unknown types
  }
}

bool CRoomCs::LockTableForRun(WorkerContext* context) {
  // Never wait on the lock itself: a run given up in that wait would still
  // be inside the mutex when its room client is destroyed. Look again after
  // short sleeps instead, free to be given up while asleep.
  for (;;) {
    if (userTableMutex_.TryLock()) return true;
    if (!Unheld(context, [] { port::SleepMs(kTablePollMs); })) return false;
  }
}

bool CRoomCs::HandleMemberJoined(const uint8_t* block, int32_t length, WorkerContext* context) {
  // Read the document before taking the lock: the host may be holding it.
  const CString name = room::ReadJoinedName(PayloadOf(block), PayloadLength(block, length));
  const int32_t userId = SenderOf(block);
  if (!LockTableForRun(context)) return false;
  TableHold hold(&userTableMutex_);
  int32_t position = 0;
  if (table_.Find(userId, &position)) return true;  // already a member: nothing changes
  UserInfo* info = new (std::nothrow) UserInfo(userId, name);
  UserEntry* entry = new (std::nothrow) UserEntry;
  if (info == nullptr || entry == nullptr) {
    delete info;
    delete entry;
    return true;
  }
  entry->userId = userId;
  entry->info = info;
  if (!TableEditor().InsertAt(position, entry)) {
    delete info;
    delete entry;
    return true;
  }
  // Under the lock, so a host that locks on the notice finds the change made.
  Post(NOTIFY_USER_JOINED, userId);
  return true;
}

bool CRoomCs::HandleMemberLeft(const uint8_t* block, WorkerContext* context) {
  const int32_t userId = SenderOf(block);
  if (!LockTableForRun(context)) return false;
  TableHold hold(&userTableMutex_);
  int32_t position = 0;
  if (!table_.Find(userId, &position)) return true;
  UserInfo* info = table_.GetAt(position)->info;
  TableEditor().RemoveAt(position);
  delete info;
  Post(NOTIFY_USER_LEFT, userId);
  return true;
}
