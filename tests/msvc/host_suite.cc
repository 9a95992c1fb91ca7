// A host built with the MSVC ABI, driving the real DIDiroVu.dll through its
// import library and the public headers only, as an MSVC-built program
// would. Each case logs room clients in and out through a scripted room
// behind a fake transport and a real message-only window.
//
// Its own small harness (GoogleTest and libc++'s threads need a compiled C++
// library, which this build does not have): Win32 threads, critical sections
// and condition variables. Prints one line per case and a closing line
// "N passed, N failed"; exits nonzero when a case failed.
//
// The heap rule: every packet the module hands to Send was allocated by the
// module's ::operator new and is freed here with this program's
// ::operator delete. That is sound only because both sit on the one shared
// UCRT heap (/MD); the transport checks each packet against that heap before
// freeing it.
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "DIDiroVu.h"

namespace {

// ---- Harness -------------------------------------------------------------------

int g_caseFailures = 0;

void Check(bool ok, const char* what, int line) {
  if (ok) return;
  ++g_caseFailures;
  printf("    check failed (line %d): %s\n", line, what);
}
#define CHECK(condition) Check((condition), #condition, __LINE__)

uint64_t NowMs() { return GetTickCount64(); }

// A critical section with a condition variable: Wait re-tests `ready` after
// every wake-up until it holds or `timeoutMs` has passed.
class Monitor {
 public:
  Monitor() {
    InitializeCriticalSection(&section_);
    InitializeConditionVariable(&changed_);
  }
  ~Monitor() { DeleteCriticalSection(&section_); }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Enter() { EnterCriticalSection(&section_); }
  void Leave() { LeaveCriticalSection(&section_); }
  void NotifyAll() { WakeAllConditionVariable(&changed_); }

  // REQUIRES: entered.
  template <typename Ready>
  bool Wait(Ready ready, uint32_t timeoutMs) {
    const uint64_t deadline = NowMs() + timeoutMs;
    while (!ready()) {
      const uint64_t now = NowMs();
      if (now >= deadline) return false;
      SleepConditionVariableCS(&changed_, &section_, static_cast<DWORD>(deadline - now));
    }
    return true;
  }

 private:
  CRITICAL_SECTION section_;
  CONDITION_VARIABLE changed_;
};

class Hold {
 public:
  explicit Hold(Monitor* monitor) : monitor_(monitor) { monitor_->Enter(); }
  ~Hold() { monitor_->Leave(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Monitor* monitor_;
};

// ---- Packets --------------------------------------------------------------------

const uint8_t kJoin = 1;
const uint8_t kJoinReply = 2;
const uint8_t kLeave = 3;
const uint8_t kLeaveAck = 4;
const uint8_t kDataPayload = 10;
const uint8_t kCtrlPayload = 11;
const uint8_t kMemberGone = 12;

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) {
    value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  }
  return value;
}

std::vector<uint8_t> Packet(uint8_t type, int32_t userId, const std::string& payload,
                            bool withNul = false) {
  std::vector<uint8_t> bytes(16 + payload.size() + (withNul ? 1 : 0), 0);
  bytes[0] = 16;
  bytes[1] = type;
  for (int i = 0; i < 4; ++i) {
    bytes[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(userId) >> (8 * i));
  }
  if (!payload.empty()) memcpy(bytes.data() + 16, payload.data(), payload.size());
  return bytes;
}

// libc++'s std::to_string lives in its binary, which this build lacks.
std::string Decimal(int32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%d", static_cast<int>(value));
  return text;
}

struct Member {
  int32_t id;
  const char* name;
};

std::vector<uint8_t> Reply(const std::vector<Member>& members) {
  std::string document = "<root><server>";
  for (const Member& member : members) {
    document +=
        "<user name=\"" + std::string(member.name) + "\" userid=\"" + Decimal(member.id) + "\"/>";
  }
  document += "</server></root>";
  return Packet(kJoinReply, 0, document, true);
}

std::vector<uint8_t> JoinNotice(int32_t id, const char* name) {
  return Packet(kJoin, id, std::string("<root><user name=\"") + name + "\"/></root>", true);
}

struct Sent {
  std::vector<uint8_t> bytes;
  int32_t linkId;
  uint8_t Type() const { return bytes.size() > 1 ? bytes[1] : 0; }
  int32_t RoomId() const { return static_cast<int32_t>(Le32(bytes, 4)); }
  int32_t UserId() const { return static_cast<int32_t>(Le32(bytes, 8)); }
  int32_t Param() const { return static_cast<int32_t>(Le32(bytes, 12)); }
  std::string Payload() const {
    return bytes.size() > 16 ? std::string(bytes.begin() + 16, bytes.end()) : std::string();
  }
};

// Packets handed to Send over the whole run that were not live blocks of the
// UCRT heap when they arrived.
LONG g_foreignPackets = 0;
LONG g_packetsChecked = 0;

// ---- The scripted room behind a fake transport ----------------------------------

// Answers the login request with `reply` and, when told to, the logout
// request with an acknowledgement; delivers everything from a thread of its
// own, in order, as a network would.
class FakeRoom : public IRoomTransport {
 public:
  explicit FakeRoom(std::vector<uint8_t> reply) : reply_(reply) {
    thread_ = CreateThread(nullptr, 0, &FakeRoom::DeliveryMain, this, 0, nullptr);
  }
  ~FakeRoom() {
    {
      Hold hold(&monitor_);
      stopping_ = true;
    }
    monitor_.NotifyAll();
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  FakeRoom(const FakeRoom&) = delete;
  FakeRoom& operator=(const FakeRoom&) = delete;

  void SetConnectResult(int32_t result) {
    Hold hold(&monitor_);
    connectResult_ = result;
  }
  void SetSendResult(int32_t result) {
    Hold hold(&monitor_);
    sendResult_ = result;
  }
  void SetAckLeave(bool ack) {
    Hold hold(&monitor_);
    ackLeave_ = ack;
  }

  void Deliver(std::vector<uint8_t> packet) { Queue(Delivery{false, packet}); }
  void DeliverClose() { Queue(Delivery{true, {}}); }

  int Connects() {
    Hold hold(&monitor_);
    return connects_;
  }
  int Closes() {
    Hold hold(&monitor_);
    return closes_;
  }
  int32_t LastLinkId() {
    Hold hold(&monitor_);
    return lastLinkId_;
  }
  std::vector<Sent> SentOfType(uint8_t type) {
    Hold hold(&monitor_);
    std::vector<Sent> matching;
    for (const Sent& sent : sent_) {
      if (sent.Type() == type) matching.push_back(sent);
    }
    return matching;
  }
  size_t SentCount() {
    Hold hold(&monitor_);
    return sent_.size();
  }
  bool WaitForSentOfType(uint8_t type, size_t count, uint32_t timeoutMs) {
    Hold hold(&monitor_);
    return monitor_.Wait(
        [&] {
          size_t seen = 0;
          for (const Sent& sent : sent_) seen += sent.Type() == type ? 1 : 0;
          return seen >= count;
        },
        timeoutMs);
  }

  // IRoomTransport
  int32_t Connect(IRoomTransportSink* sink, int32_t linkId, int32_t) override {
    Hold hold(&monitor_);
    ++connects_;
    lastLinkId_ = linkId;
    if (connectResult_) sink_ = sink;
    monitor_.NotifyAll();
    return connectResult_;
  }

  int32_t Send(uint8_t* packet, uint32_t length, int32_t linkId, int32_t, int32_t) override {
    // The heap rule, checked where it matters: this block must be a live
    // block of the very heap this program's ::operator delete frees into.
    InterlockedIncrement(&g_packetsChecked);
    HANDLE crtHeap = reinterpret_cast<HANDLE>(_get_heap_handle());
    if (!HeapValidate(crtHeap, 0, packet) || _msize(packet) < length) {
      InterlockedIncrement(&g_foreignPackets);
    }
    Sent sent{std::vector<uint8_t>(packet, packet + length), linkId};
    ::operator delete(packet);
    Hold hold(&monitor_);
    sent_.push_back(sent);
    if (sendResult_ != 0) {
      if (sent.Type() == kJoin) {
        deliveries_.push_back(Delivery{false, reply_});
      } else if (sent.Type() == kLeave && ackLeave_) {
        deliveries_.push_back(Delivery{false, Packet(kLeaveAck, 0, "")});
      }
    }
    monitor_.NotifyAll();
    return sendResult_;
  }

  // As a network link's: nothing more arrives once Close has returned.
  void Close() override {
    Hold hold(&monitor_);
    ++closes_;
    sink_ = nullptr;
    deliveries_.clear();
    monitor_.NotifyAll();
    if (GetCurrentThreadId() != deliveryThread_) {
      monitor_.Wait([this] { return !delivering_; }, INFINITE);
    }
  }

 private:
  struct Delivery {
    bool close;
    std::vector<uint8_t> packet;
  };

  void Queue(Delivery delivery) {
    Hold hold(&monitor_);
    deliveries_.push_back(delivery);
    monitor_.NotifyAll();
  }

  static DWORD WINAPI DeliveryMain(void* self) {
    static_cast<FakeRoom*>(self)->DeliveryLoop();
    return 0;
  }

  void DeliveryLoop() {
    Hold hold(&monitor_);
    deliveryThread_ = GetCurrentThreadId();
    for (;;) {
      monitor_.Wait([this] { return stopping_ || !deliveries_.empty(); }, INFINITE);
      if (deliveries_.empty()) return;
      Delivery delivery = deliveries_.front();
      deliveries_.erase(deliveries_.begin());
      IRoomTransportSink* sink = sink_;
      delivering_ = true;
      monitor_.Leave();
      if (sink != nullptr) {
        if (delivery.close) {
          sink->OnClose(0);
        } else {
          sink->OnReceive(delivery.packet.data(), static_cast<uint32_t>(delivery.packet.size()), 0,
                          0);
        }
      }
      monitor_.Enter();
      delivering_ = false;
      monitor_.NotifyAll();
    }
  }

  Monitor monitor_;
  std::vector<uint8_t> reply_;
  int32_t connectResult_ = 1;
  int32_t sendResult_ = 1;
  bool ackLeave_ = true;
  IRoomTransportSink* sink_ = nullptr;
  int connects_ = 0;
  int closes_ = 0;
  int32_t lastLinkId_ = 0;
  std::vector<Sent> sent_;
  std::vector<Delivery> deliveries_;
  bool stopping_ = false;
  bool delivering_ = false;
  DWORD deliveryThread_ = 0;
  HANDLE thread_ = nullptr;
};

// ---- Payloads to the host ----------------------------------------------------------

struct Payload {
  int32_t code;
  std::string bytes;
  int32_t roomId;
  int32_t userId;
  DWORD thread;
};

class RecordingSink : public IRoomEventSink {
 public:
  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t roomId,
                    int32_t userId) override {
    Payload received{code, std::string(reinterpret_cast<const char*>(payload), length), roomId,
                     userId, GetCurrentThreadId()};
    Hold hold(&monitor_);
    received_.push_back(received);
    monitor_.NotifyAll();
    return 1;
  }

  // The first payload with `code`, waiting at most `timeoutMs` for it.
  bool WaitFor(int32_t code, Payload* found, uint32_t timeoutMs) {
    Hold hold(&monitor_);
    return monitor_.Wait(
        [&] {
          for (const Payload& payload : received_) {
            if (payload.code == code) {
              *found = payload;
              return true;
            }
          }
          return false;
        },
        timeoutMs);
  }

 private:
  Monitor monitor_;
  std::vector<Payload> received_;
};

// ---- Notices: a real message-only window with its own message loop ----------------

const UINT kNoticeMessage = WM_APP + 1;

class NoticeWindow {
 public:
  NoticeWindow() {
    thread_ = CreateThread(nullptr, 0, &NoticeWindow::PumpMain, this, 0, &threadId_);
    Hold hold(&monitor_);
    monitor_.Wait([this] { return ready_; }, INFINITE);
  }
  ~NoticeWindow() {
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  NoticeWindow(const NoticeWindow&) = delete;
  NoticeWindow& operator=(const NoticeWindow&) = delete;

  RoomWindowHandle Handle() const { return window_; }

  // Takes notices in order until one with `code` comes (the others before it
  // are dropped). False when none came within `timeoutMs`.
  bool WaitFor(uintptr_t code, intptr_t* value, uint32_t timeoutMs) {
    Hold hold(&monitor_);
    bool found = false;
    monitor_.Wait(
        [&] {
          while (!notices_.empty() && !found) {
            const MSG notice = notices_.front();
            notices_.erase(notices_.begin());
            if (notice.wParam == code) {
              if (value != nullptr) *value = static_cast<intptr_t>(notice.lParam);
              found = true;
            }
          }
          return found;
        },
        timeoutMs);
    return found;
  }

  // Every notice that arrives until none has come for `quietMs`.
  std::vector<uintptr_t> Collect(uint32_t quietMs) {
    std::vector<uintptr_t> codes;
    Hold hold(&monitor_);
    while (monitor_.Wait([this] { return !notices_.empty(); }, quietMs)) {
      codes.push_back(notices_.front().wParam);
      notices_.erase(notices_.begin());
    }
    return codes;
  }

 private:
  static DWORD WINAPI PumpMain(void* self) {
    static_cast<NoticeWindow*>(self)->Pump();
    return 0;
  }

  void Pump() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "DIDiroVuMsvcHostNotices";
    RegisterClassA(&windowClass);  // fails harmlessly when already registered
    HWND created = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                   nullptr, windowClass.hInstance, nullptr);
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists from here on
    {
      Hold hold(&monitor_);
      window_ = created;
      ready_ = true;
      monitor_.NotifyAll();
    }
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
      if (message.hwnd == created && message.message == kNoticeMessage) {
        Hold hold(&monitor_);
        notices_.push_back(message);
        monitor_.NotifyAll();
        continue;
      }
      DispatchMessageA(&message);
    }
    DestroyWindow(created);
  }

  Monitor monitor_;
  std::vector<MSG> notices_;
  HWND window_ = nullptr;
  bool ready_ = false;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
};

// ---- A logged-in room client ---------------------------------------------------------

const int32_t kRoom = 7;
const int32_t kLink = 3;
const int32_t kSelf = 4;
const uint32_t kPatienceMs = 5000;  // for events that come at once when all is well

std::vector<Member> DefaultMembers() { return {{9, "zed"}, {kSelf, "me"}, {7, "amy"}}; }

struct Session {
  explicit Session(std::vector<Member> members = DefaultMembers()) : room(Reply(members)) {
    client = CZQ_ManagerCs::IO_CreateInstance();
    client->Initialize(&room, &sink, window.Handle(), kNoticeMessage);
  }
  ~Session() { CZQ_ManagerCs::IO_DestroyInstance(client); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool LogIn() {
    UserInfo self(kSelf, "me");
    return client->Login(kRoom, kLink, &self) == 1 &&
           window.WaitFor(NOTIFY_LOGGED_IN, nullptr, kPatienceMs);
  }

  std::vector<int32_t> MemberIds() {
    std::vector<int32_t> ids;
    CUserTable* table = client->LockUserTable();
    for (int32_t i = 0; i < table->GetCount(); ++i) ids.push_back(table->GetAt(i)->userId);
    client->UnlockUserTable();
    return ids;
  }

  NoticeWindow window;
  FakeRoom room;
  RecordingSink sink;
  IUI_RoomCs* client = nullptr;
};

// ---- Cases ------------------------------------------------------------------------------

void FactoryAndDestruction() {
  IUI_RoomCs* first = CZQ_ManagerCs::IO_CreateInstance();
  IUI_RoomCs* second = CZQ_ManagerCs::IO_CreateInstance();
  CHECK(first != nullptr && second != nullptr && first != second);
  CZQ_ManagerCs::IO_DestroyInstance(nullptr);  // does nothing

  CZQ_ManagerCs a;
  CZQ_ManagerCs b;
  CHECK(&(a = b) == &a);

  // Destroying clients that never logged in calls nothing of theirs and
  // returns at once (no worker was started).
  FakeRoom room(Reply(DefaultMembers()));
  first->Initialize(&room, nullptr, nullptr, 0);
  const uint64_t started = NowMs();
  CZQ_ManagerCs::IO_DestroyInstance(first);
  CZQ_ManagerCs::IO_DestroyInstance(second);
  CHECK(NowMs() - started < 2000);
  CHECK(room.Connects() == 0 && room.Closes() == 0 && room.SentCount() == 0);
}

void LoginFillsTheTable() {
  Session session;
  CHECK(session.LogIn());
  CHECK(session.room.Connects() == 1);
  CHECK(session.room.LastLinkId() == kLink);

  const std::vector<Sent> requests = session.room.SentOfType(kJoin);
  CHECK(requests.size() == 1);
  if (requests.size() == 1) {
    const Sent& request = requests[0];
    CHECK(request.RoomId() == kRoom && request.UserId() == kSelf && request.Param() == 0);
    CHECK(request.linkId == kLink);
    const std::string payload = request.Payload();
    CHECK(!payload.empty() && payload.back() == '\0');
    CHECK(payload.find("name=\"me\"") != std::string::npos);
  }

  // Read under the lock: sorted by id, with names; the lock is re-entrant and
  // released once per take.
  CUserTable* table = session.client->LockUserTable();
  CHECK(session.client->LockUserTable() == table);
  CHECK(table->GetCount() == 3);
  if (table->GetCount() == 3) {
    CHECK(table->GetAt(0)->userId == 4 && table->GetAt(1)->userId == 7 &&
          table->GetAt(2)->userId == 9);
    CHECK(table->GetAt(2)->info->name == "zed");
    int32_t position = -1;
    CHECK(table->Find(7, &position) == 1 && position == 1);
    CHECK(table->Find(8, &position) == 0 && position == 2);
  }
  CHECK(session.client->UnlockUserTable() != 0);
  CHECK(session.client->UnlockUserTable() != 0);
  CHECK(session.client->UnlockUserTable() == 0);  // no longer held

  session.client->Logout();
}

void BothLanes() {
  Session session;
  CHECK(session.LogIn());

  CHECK(session.client->SendCtrlPayload("hello", 5, 77) == 1);
  session.room.SetSendResult(37);  // the transport's result comes back unchanged
  CHECK(session.client->SendDataPayload("frame", 5, -2) == 37);
  session.room.SetSendResult(1);
  const std::vector<Sent> ctrl = session.room.SentOfType(kCtrlPayload);
  const std::vector<Sent> data = session.room.SentOfType(kDataPayload);
  CHECK(ctrl.size() == 1 && data.size() == 1);
  if (ctrl.size() == 1 && data.size() == 1) {
    CHECK(ctrl[0].Payload() == "hello" && ctrl[0].Param() == 77);
    CHECK(ctrl[0].RoomId() == kRoom && ctrl[0].UserId() == kSelf && ctrl[0].linkId == kLink);
    CHECK(data[0].Payload() == "frame" && data[0].Param() == -2);
  }

  session.room.Deliver(Packet(kCtrlPayload, 9, "ctl from zed"));
  session.room.Deliver(Packet(kDataPayload, 7, "data from amy"));
  Payload fromCtrl{};
  Payload fromData{};
  CHECK(session.sink.WaitFor(EVT_CTRL_PAYLOAD, &fromCtrl, kPatienceMs));
  CHECK(session.sink.WaitFor(EVT_DATA_PAYLOAD, &fromData, kPatienceMs));
  CHECK(fromCtrl.bytes == "ctl from zed" && fromCtrl.userId == 9 && fromCtrl.roomId == kRoom);
  CHECK(fromData.bytes == "data from amy" && fromData.userId == 7 && fromData.roomId == kRoom);
  // Each lane has its own worker, neither of them the host's thread.
  CHECK(fromCtrl.thread != fromData.thread);
  CHECK(fromCtrl.thread != GetCurrentThreadId() && fromData.thread != GetCurrentThreadId());

  session.client->Logout();
}

void JoinsAndLeaves() {
  Session session;
  CHECK(session.LogIn());
  intptr_t value = 0;

  session.room.Deliver(JoinNotice(12, "bob"));
  CHECK(session.window.WaitFor(NOTIFY_USER_JOINED, &value, kPatienceMs) && value == 12);
  CHECK((session.MemberIds() == std::vector<int32_t>{4, 7, 9, 12}));
  CUserTable* table = session.client->LockUserTable();
  int32_t position = -1;
  CHECK(table->Find(12, &position) == 1 && table->GetAt(position)->info->name == "bob");
  session.client->UnlockUserTable();

  session.room.Deliver(Packet(kLeave, 9, ""));
  CHECK(session.window.WaitFor(NOTIFY_USER_LEFT, &value, kPatienceMs) && value == 9);
  session.room.Deliver(Packet(kMemberGone, 12, ""));
  CHECK(session.window.WaitFor(NOTIFY_USER_LEFT, &value, kPatienceMs) && value == 12);
  CHECK((session.MemberIds() == std::vector<int32_t>{4, 7}));

  session.client->Logout();
}

void TableHeldAgainstTheControlLane() {
  Session session;
  CHECK(session.LogIn());

  // While the host holds the lock, a join waits at the table; after the
  // unlock it goes through.
  CUserTable* table = session.client->LockUserTable();
  session.room.Deliver(JoinNotice(15, "cyd"));
  Sleep(300);
  CHECK(table->GetCount() == 3);
  CHECK(table->Find(15, nullptr) == 0);
  CHECK(session.client->UnlockUserTable() != 0);
  intptr_t value = 0;
  CHECK(session.window.WaitFor(NOTIFY_USER_JOINED, &value, kPatienceMs) && value == 15);
  CHECK((session.MemberIds() == std::vector<int32_t>{4, 7, 9, 15}));

  session.client->Logout();
}

void LogoutAcknowledged() {
  Session session;
  CHECK(session.LogIn());
  const uint64_t started = NowMs();
  session.client->Logout();
  const uint64_t took = NowMs() - started;
  // The acknowledgement ends the wait long before its 3.1 s budget.
  CHECK(took < 2800);
  const std::vector<Sent> leaves = session.room.SentOfType(kLeave);
  CHECK(leaves.size() == 1 && leaves[0].bytes.size() == 16 && leaves[0].Param() == 0);
  CHECK(session.room.Closes() == 1);
  CHECK(session.MemberIds().empty());
  CHECK(session.window.Collect(200).empty());  // Logout posts nothing
}

void LogoutWithoutAcknowledgement() {
  Session session;
  session.room.SetAckLeave(false);
  CHECK(session.LogIn());
  const uint64_t started = NowMs();
  session.client->Logout();
  const uint64_t took = NowMs() - started;
  // 31 sleeps of 100 ms, then it goes on as if the acknowledgement had come.
  CHECK(took >= 2900 && took < 8000);
  CHECK(session.room.SentOfType(kLeave).size() == 1);
  CHECK(session.room.Closes() == 1);
  CHECK(session.MemberIds().empty());
  CHECK(session.LogIn());  // idle again
  session.room.SetAckLeave(true);
  session.client->Logout();
}

void RefusedLogins() {
  // No transport: refused at once, nothing posted.
  {
    NoticeWindow window;
    IUI_RoomCs* client = CZQ_ManagerCs::IO_CreateInstance();
    client->Initialize(nullptr, nullptr, window.Handle(), kNoticeMessage);
    UserInfo self(kSelf, "me");
    CHECK(client->Login(kRoom, kLink, &self) == 0);
    CHECK(window.Collect(200).empty());
    CZQ_ManagerCs::IO_DestroyInstance(client);
  }

  // The transport refuses to connect: the login was started, fails with
  // NOTIFY_DISCONNECTED, sends nothing and closes nothing.
  Session session;
  session.room.SetConnectResult(0);
  UserInfo self(kSelf, "me");
  CHECK(session.client->Login(kRoom, kLink, &self) == 1);
  CHECK(session.window.WaitFor(NOTIFY_DISCONNECTED, nullptr, kPatienceMs));
  CHECK(session.room.Connects() == 1 && session.room.SentCount() == 0);
  CHECK(session.room.Closes() == 0);

  // The next Login clears the failed one up and logs in.
  session.room.SetConnectResult(1);
  CHECK(session.LogIn());
  CHECK(session.client->Login(kRoom, kLink, &self) == 0);  // already online
  session.client->Logout();
}

void LostLink() {
  Session session;
  CHECK(session.LogIn());
  session.room.DeliverClose();
  CHECK(session.window.WaitFor(NOTIFY_DISCONNECTED, nullptr, kPatienceMs));

  // Logout after a lost link announces nothing and closes nothing.
  const uint64_t started = NowMs();
  session.client->Logout();
  CHECK(NowMs() - started < 2500);
  CHECK(session.room.SentOfType(kLeave).empty());
  CHECK(session.room.Closes() == 0);
  CHECK(session.MemberIds().empty());
}

void DestructionAfterLogout() {
  NoticeWindow window;
  FakeRoom room(Reply(DefaultMembers()));
  RecordingSink sink;
  IUI_RoomCs* client = CZQ_ManagerCs::IO_CreateInstance();
  client->Initialize(&room, &sink, window.Handle(), kNoticeMessage);
  UserInfo self(kSelf, "me");
  CHECK(client->Login(kRoom, kLink, &self) == 1);
  CHECK(window.WaitFor(NOTIFY_LOGGED_IN, nullptr, kPatienceMs));
  client->Logout();
  const size_t sent = room.SentCount();
  const int closes = room.Closes();
  CZQ_ManagerCs::IO_DestroyInstance(client);
  // Destruction releases memory only: nothing reaches the transport or the
  // window.
  CHECK(room.SentCount() == sent && room.Closes() == closes && room.Connects() == 1);
  CHECK(window.Collect(200).empty());
}

void ManyPacketsOnOneHeap() {
  // Packets from every sending path, from several host threads at once: each
  // one is checked against the UCRT heap in Send and freed there.
  Session session;
  CHECK(session.LogIn());
  struct Sender {
    static DWORD WINAPI Main(void* raw) {
      IUI_RoomCs* client = static_cast<IUI_RoomCs*>(raw);
      std::string payload;
      for (int i = 0; i < 200; ++i) {
        payload.assign(static_cast<size_t>(i * 13 % 4000), 'x');
        client->SendDataPayload(payload.data(), static_cast<uint32_t>(payload.size()), i);
        client->SendCtrlPayload(payload.data(), static_cast<uint32_t>(payload.size()), i);
      }
      return 0;
    }
  };
  HANDLE threads[4];
  for (HANDLE& thread : threads) {
    thread = CreateThread(nullptr, 0, &Sender::Main, session.client, 0, nullptr);
  }
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
  CHECK(session.room.SentOfType(kDataPayload).size() == 800);
  CHECK(session.room.SentOfType(kCtrlPayload).size() == 800);
  session.client->Logout();

  CHECK(g_packetsChecked > 1600);
  CHECK(g_foreignPackets == 0);
  CHECK(HeapValidate(reinterpret_cast<HANDLE>(_get_heap_handle()), 0, nullptr) != 0);
}

void RuntimeOfThisBuild() {
  // The C++ runtime pieces the module relies on, exercised from the host:
  // an exception thrown and caught by type through vcruntime140, with its
  // message copied.
  bool caught = false;
  try {
    throw std::length_error("too long");
  } catch (const std::logic_error& error) {
    const std::logic_error copy = error;
    caught = strcmp(copy.what(), "too long") == 0;
  }
  CHECK(caught);
  std::string grown;
  for (int i = 0; i < 1000; ++i) grown += static_cast<char>('a' + i % 26);
  CHECK(grown.size() == 1000 && grown[27] == 'b');
}

// Holds its first payload until opened: a host too slow for its room.
class StallingSink : public IRoomEventSink {
 public:
  int32_t OnPayload(int32_t, const uint8_t*, uint32_t, int32_t, int32_t) override {
    while (InterlockedCompareExchange(&open_, 0, 0) == 0) Sleep(2);
    return 1;
  }
  void Open() { InterlockedExchange(&open_, 1); }

 private:
  volatile LONG open_ = 0;
};

void FullLaneLogoutIsPrompt() {
  // The room sends past the data lane's bound while the host stalls: the
  // login ends as a lost link, and the host's Logout on that notice comes
  // back at once, not by the workers' stop bound, and the next login works.
  NoticeWindow window;
  FakeRoom room(Reply(DefaultMembers()));
  StallingSink sink;
  IUI_RoomCs* client = CZQ_ManagerCs::IO_CreateInstance();
  client->Initialize(&room, &sink, window.Handle(), kNoticeMessage);
  UserInfo self(kSelf, "me");
  CHECK(client->Login(kRoom, kLink, &self) == 1);
  CHECK(window.WaitFor(NOTIFY_LOGGED_IN, nullptr, kPatienceMs));
  const std::vector<uint8_t> packet = Packet(kDataPayload, 9, std::string(64 * 1024, 'x'));
  for (int i = 0; i < 600; ++i) room.Deliver(packet);  // 37.5 MiB
  CHECK(window.WaitFor(NOTIFY_DISCONNECTED, nullptr, 4 * kPatienceMs));
  sink.Open();
  const uint64_t started = NowMs();
  client->Logout();
  CHECK(NowMs() - started < 1000);
  CHECK(client->Login(kRoom, kLink, &self) == 1);
  CHECK(window.WaitFor(NOTIFY_LOGGED_IN, nullptr, kPatienceMs));
  client->Logout();
  CZQ_ManagerCs::IO_DestroyInstance(client);
}

void DestructionRacingEachNotice() {
  // Destruction at moments swept across each notice's coming: a reply (the
  // login's notice), a lost link, joins and leaves. Nothing may reach a
  // client being destroyed, and nothing may hang or touch a freed heap block.
  enum Trigger { kReplyComes, kLinkLost, kJoins, kLeaves };
  NoticeWindow window;
  for (int trigger = kReplyComes; trigger <= kLeaves; ++trigger) {
    for (int round = 0; round < 60; ++round) {
      FakeRoom room(Reply(DefaultMembers()));
      RecordingSink sink;
      IUI_RoomCs* client = CZQ_ManagerCs::IO_CreateInstance();
      client->Initialize(&room, &sink, window.Handle(), kNoticeMessage);
      UserInfo self(kSelf, "me");
      CHECK(client->Login(kRoom, kLink, &self) == 1);
      if (trigger != kReplyComes) {
        CHECK(window.WaitFor(NOTIFY_LOGGED_IN, nullptr, kPatienceMs));
        if (trigger == kLinkLost) room.DeliverClose();
        for (int32_t id = 20; id < 24 && trigger != kLinkLost; ++id) {
          room.Deliver(trigger == kJoins ? JoinNotice(id, "new") : Packet(kLeave, id - 13, ""));
        }
      }
      const uint64_t due = NowMs() + static_cast<uint64_t>(round % 4);
      while (NowMs() < due) {
      }
      const uint64_t started = NowMs();
      CZQ_ManagerCs::IO_DestroyInstance(client);
      CHECK(NowMs() - started < 4000);
    }
    window.Collect(50);
  }
  CHECK(HeapValidate(reinterpret_cast<HANDLE>(_get_heap_handle()), 0, nullptr) != 0);
}

struct Case {
  const char* name;
  void (*run)();
};

const Case kCases[] = {
    {"factory_and_destruction", FactoryAndDestruction},
    {"login_fills_the_table", LoginFillsTheTable},
    {"both_lanes", BothLanes},
    {"joins_and_leaves", JoinsAndLeaves},
    {"table_held_against_the_control_lane", TableHeldAgainstTheControlLane},
    {"logout_acknowledged", LogoutAcknowledged},
    {"logout_without_acknowledgement", LogoutWithoutAcknowledgement},
    {"refused_logins", RefusedLogins},
    {"lost_link", LostLink},
    {"destruction_after_logout", DestructionAfterLogout},
    {"many_packets_on_one_heap", ManyPacketsOnOneHeap},
    {"full_lane_logout_is_prompt", FullLaneLogoutIsPrompt},
    {"destruction_racing_each_notice", DestructionRacingEachNotice},
    {"runtime_of_this_build", RuntimeOfThisBuild},
};

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  int passed = 0;
  int failed = 0;
  for (const Case& test : kCases) {
    g_caseFailures = 0;
    test.run();
    if (g_caseFailures == 0) {
      ++passed;
      printf("ok      %s\n", test.name);
    } else {
      ++failed;
      printf("FAILED  %s\n", test.name);
    }
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
