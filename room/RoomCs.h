// CRoomCs: the room client. One user in one room, driven by a host through
// IUI_RoomCs, fed by the host's transport through IRoomTransportSink, and
// running its login and its two lanes on two CWorkerThreads.
//
// The class is split over files by the thread that runs the code:
//  - HostSide.cc       host threads: the factory, construction and
//                      destruction, Initialize, Login, Logout and the table
//                      lock.
//  - TransportSide.cc  transport threads: OnReceive (routing into a lane)
//                      and OnClose.
//  - WorkerSide.cc     the two workers: Run, the login handshake and the one
//                      lane loop that serves both lanes.
//  - Framing.h/.cc     any thread that sends: FramePacket and HandOver, which
//                      every packet passes, SendPacket and the payload sends.
//  - LoginState.cc     any thread: where a login stands, every move of the
//                      state word and the outcome notices the moves owe.
//  - Documents.cc      the documents: the login request, the login reply,
//                      the join notice, LoadReplyDocument.
// Each file calls only into files below it in that list (and into the
// building blocks), never back up.
//
// Threads and what each may touch:
//  - host threads: every IUI_RoomCs operation. Initialize, Login, Logout and
//    destruction one at a time; sends and the table lock from any thread.
//  - transport threads: OnReceive and OnClose. They read the state, copy
//    into a lane's queue and signal its event; never the table, never a wait.
//  - control worker: the login handshake, then the control lane's loop
//    (table changes under the table lock, notices, control payloads).
//  - data worker: the data lane's loop (data payloads only).
// The state, logoutPending and the identity words are atomics. The only lock
// nesting is the table lock, then a queue's lock.
#ifndef DIDIROVU_ROOM_ROOMCS_H_
#define DIDIROVU_ROOM_ROOMCS_H_

#include <stdint.h>

#include <atomic>

#include "DIDiroVu/RoomInterfaces.h"
#include "port/debug_assert.h"
#include "port/port.h"
#include "port/thread_annotations.h"
#include "room/AnnounceGate.h"
#include "room/InFlightCount.h"
#include "room/MutexGuard.h"
#include "room/UserTableEditor.h"
#include "support/PacketQueue.h"
#include "support/WorkerThread.h"
#include "xml/Markup.h"

enum RoomState : int32_t {
  STATE_IDLE = 0,
  STATE_LOGGING_IN = 1,
  STATE_ONLINE = 2,
  STATE_CLOSED = 50,
};

// The two lanes. A lane's value is also the mode its worker is given, which
// Run reads to know which lane it serves.
enum LaneMode : int32_t {
  LANE_NONE = -1,    // routing: the packet is dropped
  LANE_CONTROL = 0,  // control worker: the handshake, then the control loop
  LANE_DATA = 1,     // data worker: the data loop
};

// What ends a login (CRoomCs::EndLogin, LoginState.cc).
enum LoginEnd : int32_t {
  END_HOST_LOGOUT,       // Logout
  END_LINK_LOST,         // OnClose: the link is gone
  END_LANE_FULL,         // a lane past its byte bound: the link is still open
  END_HANDSHAKE_FAILED,  // no link, no request sent, no reply, no lanes to wait on
  END_DATA_LANE_FAILED,  // online, but the data lane could not start
  END_DESTRUCTION,       // destroyed without Logout
};

class CRoomCs : public IRoomTransportSink, public IUI_RoomCs, public IWorkerJob {
 public:
  // The login's fixed time limits.
  static const uint32_t kReplyWaitMs = 8000;
  static const int32_t kLeaveBudgetMs = 3000;
  static const uint32_t kLeaveSleepMs = 100;
  // How long each lane goes on delivering what it still holds once a
  // Logout has ended the online state: well inside the workers' stop bound
  // (81 waits of 100 ms), so that a lane ends by itself.
  static const uint32_t kLogoutDrainMs = 5000;
  // A worker waiting for the table lock looks again after this long.
  static const uint32_t kTablePollMs = 1;
  // The most memory a lane's queue may hold (CPacketQueue::QueuedBytes):
  // a packet that would take it past this ends the login as a lost link.
  static const int64_t kLaneByteLimit = int64_t{32} << 20;

  CRoomCs();
  // Ends a login or the loops that are still running (sending nothing and
  // posting nothing), stops both workers, closes a link left open and then
  // releases everything.
  ~CRoomCs() override;

  // IRoomTransportSink (TransportSide.cc)
  void OnReceive(const uint8_t* packet, uint32_t length, int32_t reserved1,
                 int32_t reserved2) override;
  void OnClose(int32_t reserved) override;

  // IUI_RoomCs (HostSide.cc)
  void Initialize(IRoomTransport* transport, IRoomEventSink* sink, RoomWindowHandle window,
                  uint32_t message) override;
  int32_t Login(int32_t roomId, int32_t linkId, const UserInfo* identity) override;
  void Logout() override;
  int32_t SendCtrlPayload(const void* data, uint32_t length, int32_t param) override;
  int32_t SendDataPayload(const void* data, uint32_t length, int32_t param) override;
  // The lock is handed to the host from one call to the next, which the
  // analysis cannot follow; the contract is IUI_RoomCs's.
  CUserTable* LockUserTable() override NO_THREAD_SAFETY_ANALYSIS;
  int32_t UnlockUserTable() override NO_THREAD_SAFETY_ANALYSIS;

  // IWorkerJob (WorkerSide.cc): mode LANE_CONTROL on the control worker,
  // LANE_DATA on the data worker.
  void Run(WorkerContext* context) override;

  // ---- Sending (Framing.h, inline; the payload sends in Framing.cc) ----
  // The one framing: a buffer of its own (::operator new) holding the header
  // and `length` bytes of `payload` (none: nothing copied), plus one byte
  // that is neither written nor counted; its length in `*total`. Null when
  // 16 + length + 1 does not fit 32 bits or memory runs out.
  uint8_t* FramePacket(uint8_t msgType, int32_t param, const void* payload, uint32_t length,
                       uint32_t* total);
  // The one hand-off: FramePacket's `packet` to `transport`, on this login's
  // link with flags 0; the buffer is the transport's from the call on.
  // Returns the transport's result.
  int32_t HandOver(IRoomTransport* transport, uint8_t* packet, uint32_t total);
  // Frames and hands over through the transport as it stands now: the
  // payload sends and the logout request. 0 without a transport or when
  // FramePacket fails; otherwise the transport's result.
  int32_t SendPacket(uint8_t msgType, int32_t param, const void* payload, uint32_t length);

  // Loads a document payload (text up to its first NUL, never beyond
  // `length`) into the empty `document` and positions it on its "root"
  // element. Nonzero when the text is well formed with a "root" document
  // element; otherwise 0 with the position at the document level. A text
  // made ill formed only by bytes XML cannot carry (a peer's raw name) is
  // read with each such byte as the character a name's byte is written as
  // (room/Documents.h), so the name reads back whole. (Documents.cc)
  static int32_t LoadReplyDocument(const uint8_t* payload, int32_t length, CMarkup* document);

  RoomState GetState() const { return static_cast<RoomState>(state_.load()); }
  // True once destruction has begun and no notice is under way: from then
  // on none is posted. For tests and diagnostics.
  bool NoticesEnded() const { return noticesEnded_.load() != 0; }

 private:
  // One lane: its queue, its event and what its loop does with each block.
  // Routing picks a lane's queue and event; RunLaneLoop serves either lane.
  struct Lane {
    CPacketQueue CRoomCs::*queue;
    std::atomic<port::EventHandle> CRoomCs::*event;
    // Handles one block; false when the run was abandoned meanwhile.
    bool (CRoomCs::*handle)(const uint8_t* block, int32_t length, WorkerContext* context);
  };
  // Indexed by LaneMode (WorkerSide.cc).
  static const Lane kLanes[2];

  // ---- Worker side (WorkerSide.cc) ----
  // The control worker's run: the data event, the handshake, the data
  // worker's start, the login's notice, then the control loop.
  void RunControlWorker(WorkerContext* context);
  // Closes the link a full lane left open, once no receive is in flight.
  void CloseLinkOnceReceivesReturn(WorkerContext* context);
  // The login handshake, on the control worker: connect, request, reply.
  int32_t RunLoginHandshake(WorkerContext* context);
  void RunControlLoop(WorkerContext* context);
  void RunDataLoop(WorkerContext* context);
  // Waits on the lane's event and drains its queue until the lane ends.
  void RunLaneLoop(const Lane& lane, WorkerContext* context);
  bool HandleControlPacket(const uint8_t* block, int32_t length, WorkerContext* context);
  bool HandleDataPacket(const uint8_t* block, int32_t length, WorkerContext* context);
  // Hands a block's payload to the event sink; false when the run was
  // abandoned during the call. No sink: nothing is delivered.
  bool DeliverPayload(int32_t code, const uint8_t* block, int32_t length, WorkerContext* context);
  // False when the run was given up while waiting for the table lock.
  bool HandleMemberJoined(const uint8_t* block, int32_t length, WorkerContext* context);
  bool HandleMemberLeft(const uint8_t* block, WorkerContext* context);
  // Takes userTableMutex_ for a worker's run. False, not holding it, when
  // the run was given up meanwhile (support/WorkerThread.h).
  bool LockTableForRun(WorkerContext* context) TRY_ACQUIRE(true, userTableMutex_);
  // True while a lane's loop is to go on: its login (`generation`) online,
  // or logging out with the lane delivering what it holds until the drain's
  // end (set on the first call that finds the logout; `*drainEnd`, 0 before).
  bool LaneGoesOn(uint32_t generation, int64_t* drainEnd) const;

  // ---- Transport side (TransportSide.cc) ----
  // The lane that takes a packet of `msgType` in the current state.
  LaneMode RouteOf(int32_t state, uint8_t msgType) const;
  // Ends the login as a lost link: online, both loops end and the host gets
  // one NOTIFY_DISCONNECTED; logging in, the handshake wakes and fails.
  // `linkStaysOpen`: the link itself is not lost (a lane's queue is full),
  // so the control worker closes it.
  void EndLoginAsLost(bool linkStaysOpen);

  // ---- Where a login stands (LoginState.cc): the only writers of state_ ----
  // Idle to logging in; false when not idle.
  bool BeginLogin();
  // Logging in back to idle, for a login no worker could start.
  void UndoBeginLogin();
  // Logging in to online; false when the login has ended first.
  bool GoOnline();
  // Ends the login from `from` (logging in or online) to closed, with what
  // `cause` owes; false, doing nothing, when the state is no longer `from`.
  bool EndLoginFrom(int32_t from, LoginEnd cause);
  // Ends the login from whichever of logging in and online it is in; the
  // state it left, or STATE_IDLE when it had ended already (or not begun).
  RoomState EndLogin(LoginEnd cause);
  // Back to idle, once both workers have stopped (Logout).
  void ReturnToIdle();
  // The outcome notices: the login's once its data lane runs (and a loss
  // left to it); a loss left to an announcement that will not come; the
  // one notice of a login that never got online.
  void AnnounceLogin();
  void SettleUnannouncedLogin();
  void ReportFailedLogin();

  // ---- Shared by every side ----
  // The control event, then the data event; each only if it exists. Whoever
  // ends the online state stores the new state first, then calls this.
  void SignalLanes() {
    port::SignalEvent(controlEvent_.load());
    port::SignalEvent(dataEvent_.load());
  }
  // Closes the link through the transport as it stands now; none: nothing.
  void CloseLink() {
    IRoomTransport* transport = transport_.load();
    if (transport != nullptr) transport->Close();
  }
  // Posts a notice unless destruction has begun. Destruction waits for a
  // post under way, so that a notice is posted before destruction goes on or
  // never (HostSide.cc).
  void Post(uintptr_t code, intptr_t value) {
    postsInFlight_.fetch_add(1);
    if (destroying_.load() == 0) port::PostNotice(window_.load(), message_.load(), code, value);
    postsInFlight_.fetch_sub(1);
  }
  // The table's editor. REQUIRES: the caller holds userTableMutex_.
  CUserTableEditor TableEditor() REQUIRES(userTableMutex_) {
    DIDIROVU_ASSERT(userTableMutex_.HeldByCurrentThread());
    return CUserTableEditor(&table_);
  }
  // Waits until no OnReceive or OnClose is in flight (HostSide.cc).
  void WaitForReceivesToDrain();

  // Members in their order of construction.
  std::atomic<int32_t> state_;
  // Read and changed only under userTableMutex_: by the host between
  // LockUserTable and UnlockUserTable, by the control worker and by Logout.
  CUserTable table_ GUARDED_BY(userTableMutex_);
  port::OwnedMutex userTableMutex_;
  CPacketQueue controlQueue_;
  CPacketQueue dataQueue_;
  std::atomic<port::EventHandle> dataEvent_;
  std::atomic<port::EventHandle> controlEvent_;
  std::atomic<int32_t> roomId_;
  std::atomic<int32_t> linkId_;
  std::atomic<int32_t> userId_;
  CString userName_;
  // The host's collaborators: Initialize may replace them while a login
  // runs, so each use reads each of them once.
  std::atomic<IRoomTransport*> transport_;
  std::atomic<IRoomEventSink*> eventSink_;
  std::atomic<RoomWindowHandle> window_;
  std::atomic<uint32_t> message_;
  CWorkerThread controlWorker_;
  CWorkerThread dataWorker_;
  std::atomic<int32_t> logoutPending_;
  // Logout's wait for the acknowledgement: the control lane signals it when
  // it clears logoutPending_. Null but during Logout from online.
  std::atomic<port::EventHandle> leaveEvent_;

  // Receive calls under way; the clean-up waits for them to finish.
  CInFlightCount receivesInFlight_;
  // Orders the login's outcome notice against a lost link's.
  CAnnounceGate announceGate_;
  // Set by destruction: a login still running ends without posting.
  std::atomic<int32_t> destroying_;
  // Posts under way (Post); destruction waits for them after destroying_.
  std::atomic<int32_t> postsInFlight_;
  // Set by destruction once no post is under way (NoticesEnded).
  std::atomic<int32_t> noticesEnded_;
  // Set once OnReceive has queued this login's reply: from then on every
  // packet is taken in as if online, to be handled after the reply.
  std::atomic<int32_t> replyTaken_;
  // Counts logins, so that a lane's run of an earlier login (one that Logout
  // stopped from inside its OnPayload) never goes on into the next.
  std::atomic<uint32_t> loginGeneration_;
  // Set by an online Logout while the lanes deliver what they hold.
  std::atomic<int32_t> logoutDrain_;
  // The login whose data lane's run has begun (loginGeneration_'s value).
  std::atomic<uint32_t> dataRunBegun_;
  // The transport of the link the handshake opened, until that link is
  // closed or lost: what destruction and Logout close when nobody else will.
  std::atomic<IRoomTransport*> openLink_;
  // Set when a full lane ended the login with its link still open.
  std::atomic<int32_t> closeAfterLoop_;
  // Set as a lost link (or a full lane) ends the login, before the state
  // changes: a loop that finds the state closed then knows not to drain.
  std::atomic<int32_t> linkLost_;
};

#endif  // DIDIROVU_ROOM_ROOMCS_H_
