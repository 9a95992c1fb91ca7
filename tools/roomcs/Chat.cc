#include "tools/roomcs/Chat.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/host/HostRoomClient.h"
#include "tools/roomd/AddressText.h"
#include "transport/TlsWords.h"

namespace roomcs {
namespace {

const int64_t kLoginTimeoutMs = 30000;
// Also the longest an idle input loop takes to notice a lost link.
const int kInputPollMs = 200;

// Text from the room as it may be shown on one terminal line.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, the bytes of UTF-8 letters are negative and would pass the `< 0x20`
    // test. Unsigned, the two bytes C3 A9 are kept, while a newline or escape byte becomes '?'.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
  }
  return out;
}

// The terminal in character mode while the chat runs, so that the chat echoes
// the line being typed itself and can redraw it under incoming lines. Restored
// on destruction. Inert when standard input is no terminal.
class CharacterMode {
 public:
  CharacterMode() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    // Line editing, echo and the signal keys become the chat's: Ctrl-C leaves
    // the room cleanly instead of killing the process with the terminal raw.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~CharacterMode() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  CharacterMode(const CharacterMode&) = delete;
  CharacterMode& operator=(const CharacterMode&) = delete;

  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

// The server's reason for ending the link, for the user; null when it gave
// none.
const char* CloseReasonWords(TcpRoomTransport::CloseReason reason) {
  using Reason = TcpRoomTransport::CloseReason;
  switch (reason) {
    case Reason::kReplaced:
      return "you logged in again elsewhere, and the newer login took this one's place";
    case Reason::kSlowConsumer:
      return "this chat fell too far behind reading the room";
    case Reason::kIdle:
      return "the server waited too long for this chat";
    case Reason::kServerStopping:
      return "the server is stopping";
    case Reason::kProtocolError:
      return "the server saw this client break the protocol";
    case Reason::kNotAuthorised:
      return "the server did not accept this identity";
    case Reason::kUnstated:
      return "the server gave a reason of its own";
    case Reason::kNone:
      break;
  }
  return nullptr;
}

class Chat {
 public:
  explicit Chat(const ChatOptions& options) : options_(options) {}

  int Run() {
    TcpRoomTransport::Options transportOptions;
    transportOptions.connectTimeoutMs = options_.connectTimeoutMs;
    transportOptions.token = options_.token;
    transportOptions.tls = !options_.tlsCaFile.empty();
    transportOptions.tlsCaFile = options_.tlsCaFile;
    transportOptions.tlsServerName = options_.tlsName;
    client_.reset(new HostRoomClient(options_.host, options_.port, transportOptions));
    if (!client_->valid()) {
      Say("roomcs: the room client module could not create a room client\n");
      return 1;
    }
    client_->SetPayloadHandler(
        [this](int32_t code, const uint8_t* payload, uint32_t length, int32_t senderId) {
          OnPayload(code, std::string(reinterpret_cast<const char*>(payload), length), senderId);
        });

    Say("roomcs: connecting to %s as %s (user %d), room %d ...\n",
        roomd::AddressWithPort(options_.host, options_.port).c_str(),
        Printable(options_.name).c_str(), static_cast<int>(options_.userId),
        static_cast<int>(options_.roomId));
    std::string error;
    if (!client_->Login(options_.roomId, options_.userId, options_.name, kLoginTimeoutMs, &error)) {
      // The transport names its settings; the user set them as flags.
      Say("roomcs: login failed: %s\n",
          tls_words::WithHostNames(error, "--tls-ca", "--tls-name").c_str());
      return 1;
    }
    const std::vector<HostRoomClient::Member> members = client_->Members();
    std::string list;
    for (const auto& member : members) {
      Remember(member.userId, member.name);
      list += (list.empty() ? "" : ", ") + Printable(member.name) + " (" +
              std::to_string(member.userId) + ")";
    }
    Say("roomcs: logged in to room %d; %zu member%s: %s\n", static_cast<int>(options_.roomId),
        members.size(), members.size() == 1 ? "" : "s", list.c_str());

    std::thread notices([this] { WatchNotices(); });
    const bool quit = ReadInput();
    if (quit) Say("roomcs: logging out ...\n");
    client_->Logout();
    stopWatching_.store(true);
    notices.join();
    client_.reset();
    if (lost_.load()) return 1;
    Say("roomcs: logged out\n");
    return 0;
  }

 private:
  // Prints whole lines. On a terminal in character mode the line being typed
  // is wiped first and drawn again below what was printed.
  void Say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    std::lock_guard<std::mutex> hold(outputMutex_);
    if (editing_) fputs("\r\x1b[K", stdout);
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    if (editing_) fputs(typed_.c_str(), stdout);
    fflush(stdout);
  }

  // Echoes what the line being typed became (under outputMutex_).
  void Echo(const std::string& text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
  }

  void Remember(int32_t userId, const std::string& name) {
    std::lock_guard<std::mutex> hold(namesMutex_);
    names_[userId] = name;
  }

  // The name the chat knows the member by: as seen at the login or the join.
  // The table is not asked: a member who left and came back under another
  // name before this notice was read would otherwise be shown by the newer
  // name.
  std::string KnownName(int32_t userId) {
    std::lock_guard<std::mutex> hold(namesMutex_);
    const auto found = names_.find(userId);
    return found != names_.end() ? Printable(found->second) : "user " + std::to_string(userId);
  }

  // The member's name: from the table while a member, else as last seen.
  std::string DisplayName(int32_t userId) {
    std::string name;
    if (client_->FindName(userId, &name)) return Printable(name);
    return KnownName(userId);
  }

  // A join: the name in the table now is the one the member joined with
  // (unless it already left again, when only its id is left to show).
  std::string Joined(int32_t userId) {
    std::string name;
    if (client_->FindName(userId, &name)) {
      Remember(userId, name);
      return Printable(name);
    }
    return KnownName(userId);
  }

  // A leave: the name it was known by, forgotten now.
  std::string Left(int32_t userId) {
    const std::string name = KnownName(userId);
    std::lock_guard<std::mutex> hold(namesMutex_);
    names_.erase(userId);
    return name;
  }

  // On the module's workers.
  void OnPayload(int32_t code, const std::string& bytes, int32_t senderId) {
    // Looked up before Say, so the member table is never locked while outputMutex_ is held.
    const std::string sender = DisplayName(senderId);
    if (code == EVT_CTRL_PAYLOAD) {
      Say("<%s> %s\n", sender.c_str(), Printable(bytes).c_str());
    } else {
      Say("[%s sent %zu bytes of data]\n", sender.c_str(), bytes.size());
    }
  }

  void WatchNotices() {
    while (!stopWatching_.load()) {
      RoomNoticeRecord notice{};
      if (!client_->NextNotice(&notice, 100)) continue;
      const int32_t userId = static_cast<int32_t>(notice.value);
      switch (notice.code) {
        case NOTIFY_USER_JOINED:
          Say("* %s (%d) joined\n", Joined(userId).c_str(), static_cast<int>(userId));
          break;
        case NOTIFY_USER_LEFT:
          Say("* %s (%d) left\n", Left(userId).c_str(), static_cast<int>(userId));
          break;
        case NOTIFY_DISCONNECTED: {
          const char* why = CloseReasonWords(client_->transport().ServerCloseReason());
          if (why != nullptr) {
            Say("roomcs: the server closed the connection: %s (%s)\n", why,
                client_->transport().LastError().c_str());
          } else {
            Say("roomcs: the connection to the room was lost (%s)\n",
                client_->transport().LastError().c_str());
          }
          lost_.store(true);
          break;
        }
        default:
          break;
      }
    }
  }

  void PrintMembers() {
    const std::vector<HostRoomClient::Member> members = client_->Members();
    std::string text = "members of room " + std::to_string(options_.roomId) + ":\n";
    for (const auto& member : members) {
      text += "  " + std::to_string(member.userId) + "  " + Printable(member.name) +
              (member.userId == options_.userId ? "  (you)" : "") + "\n";
    }
    // Printed in one call so no other line lands inside the list, and through "%s" because a name
    // may contain '%'.
    Say("%s", text.c_str());
  }

  // Handles one typed line; false for /quit.
  bool HandleLine(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return true;
    if (line == "/quit") return false;
    if (line == "/who") {
      PrintMembers();
      return true;
    }
    if (line == "/help") {
      Say("roomcs: a line is sent to the room; /who lists the members, /quit leaves\n");
      return true;
    }
    // A line starting with '/' is never sent to the room, so a mistyped command stays local.
    if (line[0] == '/') {
      Say("roomcs: unknown command %s (try /help)\n", Printable(line).c_str());
      return true;
    }
    if (!client_->SendControl(line.data(), static_cast<uint32_t>(line.size()))) {
      Say("roomcs: the message could not be sent\n");
    }
    return true;
  }

  // Reads standard input until /quit (true), its end (true) or a lost link
  // (false).
  bool ReadInput() {
    CharacterMode terminal;
    if (terminal.active()) {
      std::lock_guard<std::mutex> hold(outputMutex_);
      editing_ = true;
    }
    // Only now: what is typed after this line is echoed by the chat.
    Say("roomcs: type a message and press Enter to send it; /who lists the members, /quit "
        "leaves\n");
    const bool ended = ReadLines(terminal);
    std::lock_guard<std::mutex> hold(outputMutex_);
    if (editing_ && !typed_.empty()) fputs("\r\x1b[K", stdout);
    editing_ = false;
    typed_.clear();
    return ended;
  }

  // One key typed on the terminal in character mode; false to stop reading
  // (the line was /quit, or Ctrl-C, or Ctrl-D on an empty line).
  bool Typed(char key) {
    std::string line;
    {
      std::lock_guard<std::mutex> hold(outputMutex_);
      if (key == 0x03 || (key == 0x04 && typed_.empty())) return false;
      if (key == '\r' || key == '\n') {
        line.swap(typed_);
        Echo("\n");
      } else if (key == 0x7F || key == 0x08) {
        // A whole character: its UTF-8 continuation bytes go with it.
        while (!typed_.empty() && (static_cast<unsigned char>(typed_.back()) & 0xC0) == 0x80) {
          typed_.pop_back();
        }
        if (!typed_.empty()) {
          typed_.pop_back();
          Echo("\b \b");
        }
        return true;
      } else if (key == 0x15) {  // Ctrl-U: the whole line
        typed_.clear();
        Echo("\r\x1b[K");
        return true;
      } else if (static_cast<unsigned char>(key) >= 0x20) {
        typed_.push_back(key);
        Echo(std::string(1, key));
        return true;
      } else {
        return true;  // other control keys do nothing
      }
    }
    return HandleLine(line);
  }

  bool ReadLines(const CharacterMode& terminal) {
    std::string pending;
    char buffer[4096];
    while (!lost_.load()) {
      pollfd input = {STDIN_FILENO, POLLIN, 0};
      const int ready = poll(&input, 1, kInputPollMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return true;
      if (ready == 0) continue;
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (!pending.empty()) HandleLine(pending);
        return true;
      }
      if (terminal.active()) {
        for (ssize_t i = 0; i < got; ++i) {
          if (!Typed(buffer[i])) return true;
        }
        continue;
      }
      pending.append(buffer, static_cast<size_t>(got));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!HandleLine(line)) return true;
      }
    }
    return false;
  }

  const ChatOptions options_;
  std::unique_ptr<HostRoomClient> client_;
  std::mutex outputMutex_;
  // A terminal in character mode: the chat echoes typed_, the line so far.
  bool editing_ = false;
  std::string typed_;
  std::mutex namesMutex_;
  // Guarded by namesMutex_. Entries are overwritten but never removed, so names outlast
  // membership.
  std::map<int32_t, std::string> names_;
  std::atomic<bool> stopWatching_{false};
  std::atomic<bool> lost_{false};
};

}  // namespace

// Returns 0 after a normal leave, and 1 when the client cannot be created, the login fails or the
// link is lost.
int RunChat(const ChatOptions& options) {
  Chat chat(options);
  return chat.Run();
}

}  // namespace roomcs
