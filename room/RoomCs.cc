// The room client's lifecycle, the factory, sending and the table lock.
#include "room/RoomCs.h"

#include <string.h>

#include <new>

#include "room/Protocol.h"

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
      controlQueue_(1),
      dataQueue_(1),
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
      receivesInFlight_(0),
      announceGate_(0),
      destroying_(0) {}

CRoomCs::~CRoomCs() {
  // A host that destroys without Logout: end the login or the loops here so
  // that both workers end by themselves at once, not by the stop's bound.
  destroying_.store(1);
  const int32_t state = state_.load();
  if (state == STATE_LOGGING_IN || state == STATE_ONLINE) {
    state_.store(STATE_CLOSED);
    SignalLanes();
  }
  // The control worker first: until it has stopped it may still be starting
  // the data worker for a login that has just succeeded.
  controlWorker_.Stop();
  dataWorker_.Stop();
  WaitForReceivesToDrain();
  port::CloseEvent(dataEvent_.exchange(nullptr));
  port::CloseEvent(controlEvent_.exchange(nullptr));
  // The members release the rest: queues, mutex, table.
}

void CRoomCs::Initialize(IRoomTransport* transport, IRoomEventSink* sink, RoomWindowHandle window,
                         uint32_t message) {
  transport_ = transport;
  eventSink_ = sink;
  window_ = window;
  message_ = message;
}

bool CRoomCs::CompareAndSetState(int32_t expected, int32_t desired) {
  return state_.compare_exchange_strong(expected, desired);
}

void CRoomCs::SignalLanes() {
  port::SignalEvent(controlEvent_.load());
  port::SignalEvent(dataEvent_.load());
}

void CRoomCs::Post(uintptr_t code, intptr_t value) {
  port::PostNotice(window_, message_, code, value);
}

void CRoomCs::WaitForReceivesToDrain() {
  // Receive calls never block, so this wait is short; yield rather than spin.
  while (receivesInFlight_.load() != 0) port::SleepMs(0);
}

// ---- Sending ---------------------------------------------------------------

int32_t CRoomCs::SendPacket(uint8_t msgType, int32_t param, const void* payload, uint32_t length,
                            int32_t flags) {
  IRoomTransport* transport = transport_;
  if (transport == nullptr) return 0;
  // The buffer holds header + payload + 1 bytes; the total must fit 32 bits.
  if (length > UINT32_MAX - room::kHeaderSize - 1) return 0;
  const size_t bufferSize = static_cast<size_t>(length) + room::kHeaderSize + 1;
  uint8_t* packet = static_cast<uint8_t*>(::operator new(bufferSize, std::nothrow));
  if (packet == nullptr) return 0;
  room::PutHeader(packet, msgType, roomId_.load(std::memory_order_relaxed),
                  userId_.load(std::memory_order_relaxed), param);
  if (payload != nullptr && length != 0) memcpy(packet + room::kHeaderSize, payload, length);
  // From here on the buffer is the transport's, whatever Send returns.
  return transport->Send(packet, room::kHeaderSize + length,
                         linkId_.load(std::memory_order_relaxed), 0, flags);
}

int32_t CRoomCs::SendDocument(uint8_t msgType, int32_t param, const CString* document,
                              int32_t flags) {
  if (document == nullptr) return SendPacket(msgType, param, nullptr, 0, flags);
  const size_t characters = document->GetLength();
  if (characters >= UINT32_MAX) return 0;
  return SendPacket(msgType, param, document->GetString(), static_cast<uint32_t>(characters + 1),
                    flags);
}

int32_t CRoomCs::SendCtrlPayload(const void* data, uint32_t length, int32_t param) {
  // No data but a length would send bytes that nobody wrote.
  if (data == nullptr && length != 0) return 0;
  return SendPacket(room::MSG_CTRL_PAYLOAD, param, data, length, 0);
}

int32_t CRoomCs::SendDataPayload(const void* data, uint32_t length, int32_t param) {
  if (data == nullptr && length != 0) return 0;
  return SendPacket(room::MSG_DATA_PAYLOAD, param, data, length, 0);
}

// ---- The table lock ----------------------------------------------------------

CUserTable* CRoomCs::LockUserTable() {
  userTableMutex_.Lock();
  return &table_;
}

int32_t CRoomCs::UnlockUserTable() { return userTableMutex_.Unlock() ? 1 : 0; }
