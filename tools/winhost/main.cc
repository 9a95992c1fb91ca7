// roomcs_smoke: a tiny Windows host of the room client DLL.
//
// Starts a room server on 127.0.0.1 (a free port), logs two members into one
// room through the DLL and the TCP transport, each with a message-only window
// for its notices, exchanges a control and a data payload both ways and logs
// both out. The first member's transport sends a token frame (the server
// here checks no identities, and says it took the token unchecked), and a
// TLS transport refuses this plain server.
// Prints what happened; exits 0 when everything arrived, 1 otherwise.
#include <stdio.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DIDiroVu.h"
#include "DIDiroVu/TcpRoomTransport.h"
#include "tools/roomd/RoomServer.h"

namespace {

// In the range Windows leaves to applications, so it cannot be mistaken for a system message.
const UINT kNoticeMessage = WM_APP + 1;
const int kMembers = 2;
// The limit of each PumpUntil call, not of the whole run.
const int64_t kWaitMs = 15000;

// Owns a copy of the bytes, so a record stays valid after OnPayload has returned.
struct Payload {
  int32_t code;
  int32_t senderId;
  std::string bytes;
};

// A link sink for a transport that is never meant to connect.
struct UnusedLinkSink : IRoomTransportSink {
  void OnReceive(const uint8_t*, uint32_t, int32_t, int32_t) override {}
  void OnClose(int32_t) override {}
};

// Records payloads; OnPayload runs on the DLL's workers.
class RecordingSink : public IRoomEventSink {
 public:
  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t,
                    int32_t userId) override {
    std::lock_guard<std::mutex> hold(mutex_);
    payloads_.push_back(
        Payload{code, userId, std::string(reinterpret_cast<const char*>(payload), length)});
    return 1;
  }
  // Returns a copy taken under the lock, so the main thread can count and walk it while workers
  // still append.
  std::vector<Payload> payloads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::vector<Payload> payloads_;
};

// The room gets plain pointers to the transport, the sink and the window, so all three have to
// stay in place until the room is destroyed.
struct Member {
  int32_t userId;
  HWND window = nullptr;
  std::unique_ptr<TcpRoomTransport> transport;
  RecordingSink sink;
  IUI_RoomCs* room = nullptr;
  // Filled by PumpUntil on the main thread and read there by Has, hence no lock.
  std::vector<std::pair<WPARAM, LPARAM>> notices;
};

// Pumps this thread's messages until `done` holds or the time is up.
template <typename Condition>
bool PumpUntil(Member* members, Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message;
    // A null window takes messages for every window of this thread, so a notice for one member is
    // kept even while the wait is for the other.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      // Caught here by number, before dispatch, because the STATIC window's own procedure would
      // not record it. This relies on notices being posted: a sent message would go straight to
      // that procedure.
      if (message.message == kNoticeMessage) {
        for (int i = 0; i < kMembers; ++i) {
          if (members[i].window == message.hwnd) {
            members[i].notices.emplace_back(message.wParam, message.lParam);
            printf("member %d: notice %u (%ld)\n", static_cast<int>(members[i].userId),
                   static_cast<unsigned>(message.wParam), static_cast<long>(message.lParam));
          }
        }
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    // A payload reaches its sink without necessarily waking this thread, so the wait ends after 10
    // ms at the latest and `done` is tested again.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

// Searches all notices so far. Bob's arrival may reach alice while main still waits for bob's
// login; the later wait for it then succeeds at once.
bool Has(const Member& member, WPARAM code, LPARAM value) {
  for (const auto& notice : member.notices) {
    if (notice.first == code && notice.second == value) return true;
  }
  return false;
}

}  // namespace

int main() {
  roomd::RoomServer::Options options;
  std::mutex logMutex;
  bool tokenSeen = false;
  // Captures logMutex and tokenSeen by reference; both are declared before the server and so
  // outlive it.
  options.log = [&](const std::string& line) {
    printf("roomd: %s\n", line.c_str());
    std::lock_guard<std::mutex> hold(logMutex);
    if (line.find("logged in room=3 user=1 name=alice ") != std::string::npos &&
        line.find(" token=unchecked") != std::string::npos) {
      tokenSeen = true;
    }
  };
  roomd::RoomServer server(options);
  std::string error;
  if (!server.Start(&error)) {
    printf("roomcs_smoke: cannot start the room server: %s\n", error.c_str());
    return 1;
  }

  Member members[kMembers];
  bool ok = true;
  for (int i = 0; i < kMembers && ok; ++i) {
    Member& member = members[i];
    member.userId = i + 1;
    // STATIC is a predefined class, so no window class has to be registered.
    member.window = CreateWindowExA(0, "STATIC", "room notices", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, nullptr, nullptr);
    TcpRoomTransport::Options transportOptions;
    if (i == 0) transportOptions.token = "v1.3.1.0.unchecked";
    member.transport.reset(new TcpRoomTransport("127.0.0.1", server.port(), transportOptions));
    member.room = CZQ_ManagerCs::IO_CreateInstance();
    if (member.window == nullptr || member.room == nullptr) {
      printf("roomcs_smoke: no window or room client\n");
      ok = false;
      break;
    }
    member.room->Initialize(member.transport.get(), &member.sink, member.window, kNoticeMessage);
    const UserInfo identity(member.userId, CString(i == 0 ? "alice" : "bob"));
    // A nonzero return from Login is not enough: the member counts as logged in once the notice
    // with value 0 arrives.
    ok = member.room->Login(3, 0, &identity) != 0 &&
         PumpUntil(members, [&] { return Has(member, NOTIFY_LOGGED_IN, 0); });
    if (!ok) printf("roomcs_smoke: member %d did not log in\n", i + 1);
  }
  if (ok) ok = PumpUntil(members, [&] { return Has(members[0], NOTIFY_USER_JOINED, 2); });
  if (ok) {
    std::lock_guard<std::mutex> hold(logMutex);
    ok = tokenSeen;
    if (!ok) printf("roomcs_smoke: the server did not see alice's token frame\n");
  }
  if (ok) {
    TcpRoomTransport::Options tls;
    tls.tls = true;
    tls.tlsSystemStore = true;
    TcpRoomTransport transport("127.0.0.1", server.port(), tls);
    UnusedLinkSink sink;
    // A return of 0 alone would also fit a timeout or a refused connection; the text shows that
    // TCP connected and the handshake failed. A build without TLS gives other words and fails this
    // step.
    ok = transport.Connect(&sink, 0, 0) == 0 &&
         transport.LastError().find("TLS handshake failed") != std::string::npos;
    printf("roomcs_smoke: a TLS transport: %s\n", transport.LastError().c_str());
    if (!ok) printf("roomcs_smoke: a TLS transport did not refuse as it should\n");
  }

  if (ok) {
    // The entries are read only between lock and unlock, before messages are pumped again.
    CUserTable* table = members[1].room->LockUserTable();
    ok = table->GetCount() == 2 && table->GetAt(0)->info->name == "alice";
    members[1].room->UnlockUserTable();
    if (!ok) printf("roomcs_smoke: bob's member table is wrong\n");
  }
  if (ok) {
    for (int i = 0; i < kMembers; ++i) {
      const std::string text = "from " + std::to_string(i + 1);
      members[i].room->SendCtrlPayload(text.data(), static_cast<uint32_t>(text.size()), 0);
      members[i].room->SendDataPayload(text.data(), static_cast<uint32_t>(text.size()), 0);
    }
    // Exactly two each: the other member's control and data payload. An extra one, such as an echo
    // of the member's own, makes the check fail.
    ok = PumpUntil(members, [&] {
      return members[0].sink.payloads().size() == 2 && members[1].sink.payloads().size() == 2;
    });
    for (int i = 0; ok && i < kMembers; ++i) {
      for (const Payload& payload : members[i].sink.payloads()) {
        // From array index to the other member's user id: 0 gives 2, 1 gives 1.
        const int32_t other = 2 - i;
        printf("member %d got %s payload \"%s\" from %d\n", i + 1,
               payload.code == EVT_CTRL_PAYLOAD ? "control" : "data", payload.bytes.c_str(),
               static_cast<int>(payload.senderId));
        ok = ok && payload.senderId == other && payload.bytes == "from " + std::to_string(other);
      }
    }
    if (!ok) printf("roomcs_smoke: the payloads did not arrive as sent\n");
  }
  if (ok) {
    // Bob leaves first, while alice is still logged in to be told.
    members[1].room->Logout();
    ok = PumpUntil(members, [&] { return Has(members[0], NOTIFY_USER_LEFT, 2); });
    if (!ok) printf("roomcs_smoke: alice did not see bob leave\n");
  }

  // Runs after failures too, so members never set up are skipped by the null checks. The room goes
  // before the transport and window it was given.
  for (Member& member : members) {
    if (member.room != nullptr) {
      member.room->Logout();
      CZQ_ManagerCs::IO_DestroyInstance(member.room);
    }
    member.transport.reset();
    if (member.window != nullptr) DestroyWindow(member.window);
  }
  server.Stop();
  printf("roomcs_smoke: %s\n", ok ? "everything arrived" : "FAILED");
  return ok ? 0 : 1;
}
