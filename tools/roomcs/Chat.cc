/*
 * Runs a terminal chat in one room: typed lines go out as control payloads, and messages and
 * membership changes are printed. After the login three sources work at once: the calling thread
 * reads input, a second thread drains the notice queue, and the module's workers deliver payloads.
 * They meet in Say, which prints one whole text at a time, and in the map of names seen so far. A
 * lost link is flagged by the notice thread and ends the input loop, after which Run logs out,
 * joins the thread and destroys the client, in that order.
 */
#include "tools/roomcs/Chat.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/host/HostRoomClient.h"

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

class Chat {
 public:
  explicit Chat(const ChatOptions& options) : options_(options) {}

  int Run() {
    TcpRoomTransport::Options transportOptions;
    transportOptions.connectTimeoutMs = options_.connectTimeoutMs;
    transportOptions.token = options_.token;
    // Naming a CA file is what turns TLS on; without one the link is plain.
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
          // The payload is valid only during the call, so its bytes are copied by length, zero
          // bytes included.
          OnPayload(code, std::string(reinterpret_cast<const char*>(payload), length), senderId);
        });

    Say("roomcs: connecting to %s:%u as %s (user %d), room %d ...\n", options_.host.c_str(),
        static_cast<unsigned>(options_.port), Printable(options_.name).c_str(),
        static_cast<int>(options_.userId), static_cast<int>(options_.roomId));
    std::string error;
    if (!client_->Login(options_.roomId, options_.userId, options_.name, kLoginTimeoutMs, &error)) {
      Say("roomcs: login failed: %s\n", error.c_str());
      return 1;
    }
    const std::vector<HostRoomClient::Member> members = client_->Members();
    std::string list;
    for (const auto& member : members) {
      // Remembered now so that a member who leaves later can still be named.
      Remember(member.userId, member.name);
      list += (list.empty() ? "" : ", ") + Printable(member.name) + " (" +
              std::to_string(member.userId) + ")";
    }
    Say("roomcs: logged in to room %d; %zu member%s: %s\n", static_cast<int>(options_.roomId),
        members.size(), members.size() == 1 ? "" : "s", list.c_str());
    Say("roomcs: type a message and press Enter to send it; /who lists the members, /quit "
        "leaves\n");

    std::thread notices([this] { WatchNotices(); });
    const bool quit = ReadInput();
    if (quit) Say("roomcs: logging out ...\n");
    // The notice thread uses client_, so it must be joined before the reset. It sees the flag
    // after at most one 100 ms wait for a notice.
    client_->Logout();
    stopWatching_.store(true);
    notices.join();
    client_.reset();
    if (lost_.load()) return 1;
    Say("roomcs: logged out\n");
    return 0;
  }

 private:
  // The format is argument 2 because `this` counts as the first. The lock keeps lines from
  // different threads apart.
  void Say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    std::lock_guard<std::mutex> hold(outputMutex_);
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    fflush(stdout);
  }

  void Remember(int32_t userId, const std::string& name) {
    std::lock_guard<std::mutex> hold(namesMutex_);
    names_[userId] = name;
  }

  // The member's name: from the table while a member, else as last seen.
  std::string DisplayName(int32_t userId) {
    std::string name;
    // Called without namesMutex_, which Remember takes itself; std::mutex cannot be locked twice
    // by one thread. An id in neither place shows as, say, "user 42".
    if (client_->FindName(userId, &name)) {
      Remember(userId, name);
      return Printable(name);
    }
    std::lock_guard<std::mutex> hold(namesMutex_);
    const auto found = names_.find(userId);
    return found != names_.end() ? Printable(found->second) : "user " + std::to_string(userId);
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
          Say("* %s (%d) joined\n", DisplayName(userId).c_str(), static_cast<int>(userId));
          break;
        case NOTIFY_USER_LEFT:
          Say("* %s (%d) left\n", DisplayName(userId).c_str(), static_cast<int>(userId));
          break;
        case NOTIFY_DISCONNECTED:
          Say("roomcs: the connection to the room was lost (%s)\n",
              client_->transport().LastError().c_str());
          // Ends ReadInput at its next check and makes Run return 1. This loop goes on until Run
          // stops it.
          lost_.store(true);
          break;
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
    // Holds the text after the last newline between reads: "hi\nyo" handles "hi" and keeps "yo"
    // until its newline or the end of input.
    std::string pending;
    char buffer[4096];
    while (!lost_.load()) {
      pollfd input = {STDIN_FILENO, POLLIN, 0};
      // Waiting with a limit, not in read, lets the loop check lost_ while nothing is typed.
      const int ready = poll(&input, 1, kInputPollMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return true;
      if (ready == 0) continue;
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // A last line without a newline still counts. Its result is ignored, as the input has
        // ended either way.
        if (!pending.empty()) HandleLine(pending);
        return true;
      }
      pending.append(buffer, static_cast<size_t>(got));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // Lines already read after /quit are dropped.
        if (!HandleLine(line)) return true;
      }
    }
    return false;
  }

  const ChatOptions options_;
  std::unique_ptr<HostRoomClient> client_;
  std::mutex outputMutex_;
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
