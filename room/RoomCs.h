// CRoomCs: the room client. One user in one room, driven by a host through
// IUI_RoomCs, fed by the host's transport through IRoomTransportSink, and
// running its login and its two lanes on two CWorkerThreads.
//
// Threads and what each may touch:
//  - host threads: every IUI_RoomCs operation. Initialize, Login, Logout and
//    destruction one at a time; sends and the table lock from any thread.
//  - transport threads: OnReceive and OnClose. They read the state, copy
//    into a lane's queue and signal its event; never the table, never a wait.
//  - control worker: the login handshake, then the control loop (table
//    changes under the table lock, notices, control payloads).
//  - data worker: the data loop (data payloads only).
// The state, logoutPending and the identity words are atomics. The only lock
// nesting is the table lock, then a queue's lock.
#ifndef DIDIROVU_ROOM_ROOMCS_H_
#define DIDIROVU_ROOM_ROOMCS_H_

#include <stdint.h>

#include <atomic>

#include "DIDiroVu/RoomInterfaces.h"
#include "port/port.h"
#include "room/Markup.h"
#include "support/PacketQueue.h"
#include "support/WorkerThread.h"

enum RoomState : int32_t {
  STATE_IDLE = 0,
  STATE_LOGGING_IN = 1,
  STATE_ONLINE = 2,
  STATE_CLOSED = 50,
};

// Holds a table lock for the length of a scope.
class CMutexGuard {
 public:
  explicit CMutexGuard(port::OwnedMutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
  virtual ~CMutexGuard() { Release(); }
  CMutexGuard(const CMutexGuard&) = delete;
  CMutexGuard& operator=(const CMutexGuard&) = delete;

  // Releases the lock once; a second call does nothing.
  void Release() {
    if (mutex_ != nullptr) {
      mutex_->Unlock();
      mutex_ = nullptr;
    }
  }

 private:
  port::OwnedMutex* mutex_;
};

class CRoomCs : public IRoomTransportSink, public IUI_RoomCs, public IWorkerJob {
 public:
  // The login's fixed time limits.
  static const uint32_t kReplyWaitMs = 8000;
  static const int32_t kLeaveBudgetMs = 3000;
  static const uint32_t kLeaveSleepMs = 100;

  CRoomCs();
  // Ends a login or the loops that are still running (sending nothing and
  // calling no transport), stops both workers and releases everything.
  ~CRoomCs() override;

  // IRoomTransportSink
  void OnReceive(const uint8_t* packet, uint32_t length, int32_t reserved1,
                 int32_t reserved2) override;
  void OnClose(int32_t reserved) override;

  // IUI_RoomCs
  void Initialize(IRoomTransport* transport, IRoomEventSink* sink, RoomWindowHandle window,
                  uint32_t message) override;
  int32_t Login(int32_t roomId, int32_t linkId, const UserInfo* identity) override;
  void Logout() override;
  int32_t SendCtrlPayload(const void* data, uint32_t length, int32_t param) override;
  int32_t SendDataPayload(const void* data, uint32_t length, int32_t param) override;
  CUserTable* LockUserTable() override;
  int32_t UnlockUserTable() override;

  // IWorkerJob: mode 0 on the control worker, 1 on the data worker.
  void Run(WorkerContext* context) override;

  // Frames and sends one packet. Returns 0 without a transport, or when
  // 16 + length + 1 does not fit 32 bits, or when memory runs out; otherwise
  // the transport's result. The buffer is the transport's from the call on.
  int32_t SendPacket(uint8_t msgType, int32_t param, const void* payload, uint32_t length,
                     int32_t flags);
  // Sends the document's text and its NUL, or (null) an empty payload.
  int32_t SendDocument(uint8_t msgType, int32_t param, const CString* document, int32_t flags);

  // Loads a document payload (text up to its first NUL, never beyond
  // `length`) into the empty `document` and positions it on its "root"
  // element. Nonzero when the text is well formed with a "root" document
  // element; otherwise 0 with the position at the document level.
  static int32_t LoadReplyDocument(const uint8_t* payload, int32_t length, CMarkup* document);

  RoomState GetState() const { return static_cast<RoomState>(state_.load()); }

 private:
  // The login handshake, on the control worker: connect, request, reply.
  int32_t RunLoginHandshake(WorkerContext* context);
  void RunControlWorker(WorkerContext* context);
  void RunControlLoop(WorkerContext* context);
  void RunDataLoop(WorkerContext* context);
  // One control-lane packet; false when the run was abandoned meanwhile.
  bool HandleControlPacket(const uint8_t* block, int32_t length, WorkerContext* context);
  void HandleMemberJoined(const uint8_t* block, int32_t length);
  void HandleMemberLeft(const uint8_t* block);
  bool CompareAndSetState(int32_t expected, int32_t desired);
  // True while a lane's loop is to go on: online, and its run not stopped.
  bool LaneGoesOn(const WorkerContext* context) const;
  // Waits until no OnReceive or OnClose is in flight.
  void WaitForReceivesToDrain();
  void SignalLanes();
  void Post(uintptr_t code, intptr_t value);

  // Members in their order of construction.
  std::atomic<int32_t> state_;
  CUserTable table_;
  port::OwnedMutex userTableMutex_;
  CPacketQueue controlQueue_;
  CPacketQueue dataQueue_;
  std::atomic<port::EventHandle> dataEvent_;
  std::atomic<port::EventHandle> controlEvent_;
  std::atomic<int32_t> roomId_;
  std::atomic<int32_t> linkId_;
  std::atomic<int32_t> userId_;
  CString userName_;
  IRoomTransport* transport_;
  IRoomEventSink* eventSink_;
  RoomWindowHandle window_;
  uint32_t message_;
  CWorkerThread controlWorker_;
  CWorkerThread dataWorker_;
  std::atomic<int32_t> logoutPending_;

  // Receive calls under way; the clean-up waits for them to finish.
  std::atomic<int32_t> receivesInFlight_;
  // Orders the login's outcome notice against a lost link's: 0 until the
  // control worker has posted NOTIFY_LOGGED_IN (then 1); 2 once OnClose has
  // left its NOTIFY_DISCONNECTED to be posted after it.
  std::atomic<int32_t> announceGate_;
  // Set by destruction: a login still running ends without calling the
  // transport or posting.
  std::atomic<int32_t> destroying_;
};

#endif  // DIDIROVU_ROOM_ROOMCS_H_
