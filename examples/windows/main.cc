// room_example: a Windows host of the room client DLL.
//
//   room_example HOST PORT [--tls-ca FILE [--tls-name NAME]] [--tokens ANN BOB]
//
// A room server there (e.g. `roomd --port 0`). --tls-ca: speak TLS and trust
// the server that FILE (PEM) vouches for, under NAME (default HOST).
// --tokens: prove ann's and bob's identities to a server that checks them
// (`roomd --auth-key`; `roomd token` mints them).
//
// Two members, ann (user 1) and bob (user 2), log into room 7, each through a
// room client of its own and the shipped TCP transport, each with a
// message-only window that receives its notices. Each sends one payload on
// the control lane and one on the data lane; each must receive the other's
// two. bob reads the member table, logs out, and ann must see him leave.
// Exits 0 only when every notice and payload expected arrived.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "DIDiroVu.h"
#include "DIDiroVu/TcpRoomTransport.h"

namespace {

const UINT kNoticeMessage = WM_APP + 1;  // the message notices arrive as
const int32_t kRoomId = 7;
const int64_t kWaitMs = 10000;

// Receives the room's payloads. The DLL calls OnPayload on its control
// worker and on its data worker, possibly at once: record, wake, return.
class PayloadLog : public IRoomEventSink {
 public:
  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t,
                    int32_t senderId) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // `payload` is valid only during this call: keep a copy.
    received_.push_back(Describe(code, senderId, std::string(payload, payload + length)));
    arrived_.notify_all();
    return 1;
  }

  // True once `entry` (as Describe makes it) arrived, waiting up to kWaitMs.
  bool WaitFor(const std::string& entry) {
    std::unique_lock<std::mutex> hold(mutex_);
    return arrived_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] {
      for (size_t i = 0; i < received_.size(); ++i) {
        if (received_[i] == entry) return true;
      }
      return false;
    });
  }

  static std::string Describe(int32_t code, int32_t senderId, const std::string& text) {
    return std::string(code == EVT_CTRL_PAYLOAD ? "control" : "data") + " from user " +
           std::to_string(senderId) + ": \"" + text + "\"";
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> received_;
};

struct Notice {
  WPARAM code;
  LPARAM value;
};

// The notice window's procedure: the DLL posts each notice to the window as
// kNoticeMessage (code in wParam, value in lParam); this thread's message
// loop dispatches it here.
LRESULT CALLBACK NoticeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kNoticeMessage) {
    std::deque<Notice>* notices =
        reinterpret_cast<std::deque<Notice>*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (notices != NULL) notices->push_back(Notice{wParam, lParam});
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

const char kWindowClass[] = "room_example_notices";

bool RegisterNoticeWindowClass() {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = NoticeWindowProc;
  windowClass.hInstance = GetModuleHandleA(NULL);
  windowClass.lpszClassName = kWindowClass;
  return RegisterClassA(&windowClass) != 0;
}

// One member: a room client with its transport, its window and its sink. The
// host owns all three and destroys them after the room client.
struct Member {
  Member(const char* host, uint16_t port, const TcpRoomTransport::Options& options, int32_t userId,
         const char* userName)
      : transport(host, port, options), identity(userId, CString(userName)), room(NULL) {
    window = CreateWindowExA(0, kWindowClass, "room notices", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                             GetModuleHandleA(NULL), NULL);
    if (window == NULL) return;
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&notices));
    room = CZQ_ManagerCs::IO_CreateInstance();
    if (room != NULL) room->Initialize(&transport, &payloads, window, kNoticeMessage);
  }
  ~Member() {
    if (room != NULL) {
      room->Logout();  // returns at once when not logged in
      CZQ_ManagerCs::IO_DestroyInstance(room);
    }
    if (window != NULL) DestroyWindow(window);
  }

  // Runs this thread's message loop until NOTIFY_* `code` with `value` came;
  // false when it does not come in time, or the login failed or the link was
  // lost.
  bool WaitForNotice(WPARAM code, LPARAM value) {
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      while (!notices.empty()) {
        const Notice notice = notices.front();
        notices.pop_front();
        if (notice.code == code && notice.value == value) return true;
        if (notice.code == NOTIFY_DISCONNECTED) return Failed(code, value);
      }
      MSG message;
      while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
      if (notices.empty()) MsgWaitForMultipleObjects(0, NULL, FALSE, 50, QS_ALLINPUT);
    }
    return Failed(code, value);
  }

  bool Failed(WPARAM code, LPARAM value) {
    printf("%s: no notice %u (%ld); transport: %s\n", identity.name.GetString(),
           static_cast<unsigned>(code), static_cast<long>(value), transport.LastError().c_str());
    return false;
  }

  TcpRoomTransport transport;
  HWND window;
  std::deque<Notice> notices;  // filled by the window procedure, this thread only
  PayloadLog payloads;
  UserInfo identity;
  IUI_RoomCs* room;
};

bool Login(Member& member) {
  if (member.room->Login(kRoomId, 0, &member.identity) == 0) return false;
  if (!member.WaitForNotice(NOTIFY_LOGGED_IN, 0)) return false;
  printf("%s: logged into room %d\n", member.identity.name.GetString(), kRoomId);
  return true;
}

// Reads the member table under its lock; every pointer from it is valid only
// until the unlock. True when it holds exactly ann and bob.
bool PrintMembers(Member& member) {
  CUserTable* table = member.room->LockUserTable();
  printf("%s's member table:", member.identity.name.GetString());
  for (int32_t i = 0; i < table->GetCount(); ++i) {
    const UserEntry* entry = table->GetAt(i);
    printf(" %d %s", static_cast<int>(entry->userId), entry->info->name.GetString());
  }
  printf("\n");
  int32_t position = 0;
  const bool both =
      table->GetCount() == 2 && table->Find(1, &position) != 0 && table->Find(2, &position) != 0;
  member.room->UnlockUserTable();
  return both;
}

// Sends one payload on each lane.
bool SendBoth(Member& member) {
  const std::string control = std::string("hello from ") + member.identity.name.GetString();
  const std::string data = std::string("data from ") + member.identity.name.GetString();
  return member.room->SendCtrlPayload(control.data(), static_cast<uint32_t>(control.size()), 0) !=
             0 &&
         member.room->SendDataPayload(data.data(), static_cast<uint32_t>(data.size()), 0) != 0;
}

// True once both of `from`'s payloads reached `to`.
bool ReceivedBoth(Member& to, Member& from) {
  const std::string name = from.identity.name.GetString();
  const std::string expected[2] = {
      PayloadLog::Describe(EVT_CTRL_PAYLOAD, from.identity.userId, "hello from " + name),
      PayloadLog::Describe(EVT_DATA_PAYLOAD, from.identity.userId, "data from " + name)};
  for (int i = 0; i < 2; ++i) {
    if (!to.payloads.WaitFor(expected[i])) {
      printf("%s: missing %s\n", to.identity.name.GetString(), expected[i].c_str());
      return false;
    }
    printf("%s <- %s\n", to.identity.name.GetString(), expected[i].c_str());
  }
  return true;
}

// How the members reach the server: TLS and tokens, from the command line.
struct LinkOptions {
  std::string tlsCa;
  std::string tlsName;
  std::string tokens[2];

  TcpRoomTransport::Options For(int member) const {
    TcpRoomTransport::Options options;
    options.tls = !tlsCa.empty();
    options.tlsCaFile = tlsCa;
    options.tlsServerName = tlsName;
    options.token = tokens[member];
    return options;
  }
};

bool Run(const char* host, uint16_t port, const LinkOptions& links) {
  if (!RegisterNoticeWindowClass()) return false;
  Member ann(host, port, links.For(0), 1, "ann");
  Member bob(host, port, links.For(1), 2, "bob");
  if (ann.room == NULL || bob.room == NULL) return false;

  if (!Login(ann) || !Login(bob)) return false;
  if (!ann.WaitForNotice(NOTIFY_USER_JOINED, 2)) return false;
  printf("ann: bob joined\n");
  if (!PrintMembers(bob)) return false;

  if (!SendBoth(ann) || !SendBoth(bob)) return false;
  if (!ReceivedBoth(bob, ann) || !ReceivedBoth(ann, bob)) return false;

  bob.room->Logout();
  if (!ann.WaitForNotice(NOTIFY_USER_LEFT, 2)) return false;
  printf("ann: bob left\n");
  ann.room->Logout();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long port = argc >= 3 ? strtol(argv[2], NULL, 10) : 0;
  LinkOptions links;
  bool usage = port <= 0 || port > 65535;
  for (int i = 3; i < argc && !usage; ++i) {
    const std::string flag = argv[i];
    if (flag == "--tls-ca" && i + 1 < argc) {
      links.tlsCa = argv[++i];
    } else if (flag == "--tls-name" && i + 1 < argc) {
      links.tlsName = argv[++i];
    } else if (flag == "--tokens" && i + 2 < argc) {
      links.tokens[0] = argv[++i];
      links.tokens[1] = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    fprintf(stderr,
            "usage: room_example HOST PORT [--tls-ca FILE [--tls-name NAME]] [--tokens ANN BOB]\n");
    return 2;
  }
  const bool ok = Run(argv[1], static_cast<uint16_t>(port), links);
  printf("room_example: %s\n", ok ? "everything arrived" : "FAILED");
  fflush(stdout);
  return ok ? 0 : 1;
}
