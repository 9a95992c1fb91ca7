/*
 * Runs a scripted session of three room clients and checks that each saw what the script implies.
 * The members join one after another, send payloads to each other and log out in reverse; then the
 * recorded notices and payloads are compared with the expected story. The clients' callbacks write
 * into one shared record from the module's threads, while the main thread drives the steps, waits
 * on that record between them and prints its lines. The steps must stay in sequence, because the
 * expected order of joins and leaves follows from it. Failures gather in a list, which decides the
 * exit code.
 */
#include "tools/roomcs/Demo.h"

#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/host/HostRoomClient.h"
#include "tools/roomd/RoomServer.h"

namespace roomcs {
namespace {

using Clock = std::chrono::steady_clock;

struct DemoMember {
  int32_t userId;
  const char* name;
};

// The position here, not the user id, indexes seen_ and clients_. Ids must stay ascending, because
// ShowTables compares this order with member tables sorted by user id.
const DemoMember kMembers[] = {{1, "alice"}, {2, "bob"}, {3, "carol"}};
const int kMemberCount = 3;

struct Notice {
  uintptr_t code;
  intptr_t value;
};

struct Payload {
  int32_t code;
  int32_t senderId;
  std::string bytes;
};

// What each member saw.
struct Seen {
  std::vector<Notice> notices;
  std::vector<Payload> payloads;
};

const char* NameOf(intptr_t userId) {
  for (const DemoMember& member : kMembers) {
    if (member.userId == userId) return member.name;
  }
  return "?";
}

std::string LaneName(int32_t code) { return code == EVT_CTRL_PAYLOAD ? "control" : "data"; }

// Both the sending and the final check build their texts here, so they compare the same bytes. The
// argument is a position in kMembers: 0 gives "hello from alice".
std::string ControlText(int index) { return std::string("hello from ") + kMembers[index].name; }
std::string DataText(int index) { return std::string("data frame from ") + kMembers[index].name; }

// The timeline and what every member saw, under one lock. Notices and
// payloads are recorded on the module's threads as they happen; the main
// thread prints the lines and waits for conditions.
class DemoRecord {
 public:
  DemoRecord() : start_(Clock::now()) {}

  // A timestamped line.
  void Note(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    AddLineLocked(Stamp() + text);
  }
  // An indented line without a time, for the member tables.
  void Detail(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The indent is as wide as a stamp: eight columns of number, the "s" and two spaces.
    AddLineLocked("           " + text);
  }

  // `member` is the position of the client that saw the notice; `value` is the user id the notice
  // is about. The notice and its line are added under one hold of the lock, so a waiter that wakes
  // finds both.
  void AddNotice(int member, uintptr_t code, intptr_t value) {
    std::string text = std::string(kMembers[member].name) + ": ";
    switch (code) {
      case NOTIFY_LOGGED_IN:
        text += "logged in";
        break;
      case NOTIFY_DISCONNECTED:
        text += "disconnected";
        break;
      case NOTIFY_USER_JOINED:
        text += std::string(NameOf(value)) + " (" + std::to_string(value) + ") joined";
        break;
      case NOTIFY_USER_LEFT:
        text += std::string(NameOf(value)) + " (" + std::to_string(value) + ") left";
        break;
      default:
        text += "notice " + std::to_string(code);
        break;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    seen_[member].notices.push_back(Notice{code, value});
    // The stamp is taken under the lock, so the times in lines_ never run backwards even when
    // several threads record at once.
    AddLineLocked(Stamp() + text);
  }

  void AddPayload(int member, int32_t code, int32_t senderId, std::string bytes) {
    // Built before `bytes` is moved into the record below; afterwards the text could no longer be
    // read from it.
    const std::string text = std::string(kMembers[member].name) + " <- " + NameOf(senderId) + ", " +
                             LaneName(code) + " lane, " + std::to_string(bytes.size()) +
                             " bytes: \"" + bytes + "\"";
    std::lock_guard<std::mutex> hold(mutex_);
    seen_[member].payloads.push_back(Payload{code, senderId, std::move(bytes)});
    AddLineLocked(Stamp() + text);
  }

  // Waits until `condition` (called under the lock) holds, printing lines as
  // they come. False when it did not hold within `timeoutMs`.
  bool WaitUntil(const std::function<bool(const Seen* seen)>& condition, int64_t timeoutMs) {
    // Fixed once, so that wakeups for unrelated lines do not lengthen the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      PrintLocked();
      // The mutex is held here and is not recursive: a condition may look only at the array it is
      // given and must not call back into the record.
      if (condition(seen_)) return true;
      if (changed_.wait_until(hold, deadline) == std::cv_status::timeout) {
        PrintLocked();
        // A last look, because the awaited change may have come in together with the timeout.
        return condition(seen_);
      }
    }
  }

  void Print() {
    std::lock_guard<std::mutex> hold(mutex_);
    PrintLocked();
  }

  // A copy of what `member` saw.
  Seen SeenBy(int member) {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_[member];
  }

 private:
  std::string Stamp() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%8.3fs  ", seconds);
    return stamp;
  }

  void AddLineLocked(std::string line) {
    lines_.push_back(std::move(line));
    // Plain lines wake the waiter too, so that it prints them at once even when they do not affect
    // its condition.
    changed_.notify_all();
  }

  void PrintLocked() {
    // printed_ carries over between calls, so a line is printed once however often this runs.
    for (; printed_ < lines_.size(); ++printed_) puts(lines_[printed_].c_str());
    fflush(stdout);
  }

  const Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  size_t printed_ = 0;
  Seen seen_[kMemberCount];
};

// Tells only that the notice came at least once; repeats are left for CheckWholeStory to find.
bool HasNotice(const Seen& seen, uintptr_t code, intptr_t value) {
  for (const Notice& notice : seen.notices) {
    if (notice.code == code && notice.value == value) return true;
  }
  return false;
}

class Demo {
 public:
  explicit Demo(const DemoOptions& options) : options_(options) {}

  int Run() {
    printf("roomcs demo: three members in room %d, through the room client module and TCP\n",
           static_cast<int>(options_.roomId));
    if (options_.servers.empty()) {
      roomd::RoomServer::Options serverOptions;
      // Server lines go through the record, which puts them in the same timeline as the members'
      // events and leaves the printing to the main thread.
      serverOptions.log = [this](const std::string& line) { record_.Note("roomd: " + line); };
      server_.reset(new roomd::RoomServer(serverOptions));
      std::string error;
      if (!server_->Start(&error)) {
        printf("roomcs demo: cannot start the room server: %s\n", error.c_str());
        return 1;
      }
      record_.Note("room server listening on 127.0.0.1:" + std::to_string(server_->port()));
      // The port is known only once the server has started, so it is asked for here rather than
      // set beforehand.
      servers_.emplace_back("127.0.0.1", server_->port());
    } else {
      servers_ = options_.servers;
    }

    bool ok = true;
    for (int i = 0; i < kMemberCount && ok; ++i) ok = Join(i);
    if (ok) ok = ExchangePayloads();
    // Reverse order makes the notices predictable: alice sees 2 and 3 join, then 3 and 2 leave.
    for (int i = kMemberCount - 1; i >= 0 && ok; --i) ok = Leave(i);
    if (ok) CheckWholeStory();

    // After a failed step some clients may still be logged in; destroying them logs them out,
    // which has to happen while the server still runs. What this adds to the record is printed by
    // the last Print below.
    clients_.clear();
    if (server_) server_->Stop();
    record_.Print();
    if (problems_.empty()) {
      printf(
          "roomcs demo: everything arrived: every login, join, leave and payload, "
          "each exactly once\n");
      return 0;
    }
    printf("roomcs demo: FAILED\n");
    for (const std::string& problem : problems_) printf("  - %s\n", problem.c_str());
    return 1;
  }

 private:
  // Returns false so that a step can note its problem and end in one statement.
  bool Fail(const std::string& problem) {
    problems_.push_back(problem);
    return false;
  }

  bool Join(int index) {
    const DemoMember& member = kMembers[index];
    // Members are spread over the servers in turn: with two servers, alice and carol use the first
    // and bob the second. servers_ is never empty here, since Run adds its own server when none
    // was given.
    const auto& server = servers_[static_cast<size_t>(index) % servers_.size()];
    auto client = std::make_unique<HostRoomClient>(server.first, server.second);
    client->SetNoticeObserver(
        [this, index](uintptr_t code, intptr_t value) { record_.AddNotice(index, code, value); });
    client->SetPayloadHandler(
        [this, index](int32_t code, const uint8_t* payload, uint32_t length, int32_t senderId) {
          record_.AddPayload(index, code, senderId,
                             std::string(reinterpret_cast<const char*>(payload), length));
        });
    record_.Note(std::string(member.name) + " (" + std::to_string(member.userId) +
                 ") connects to " + server.first + ":" + std::to_string(server.second) +
                 " and logs into room " + std::to_string(options_.roomId));
    std::string error;
    const bool loggedIn =
        client->Login(options_.roomId, member.userId, member.name, options_.stepTimeoutMs, &error);
    // Kept even when the login failed. Joins run in index order and stop at the first failure, so
    // clients_[i] belongs to kMembers[i].
    clients_.push_back(std::move(client));
    if (!loggedIn) return Fail(std::string(member.name) + " could not log in: " + error);
    const bool joinSeen = record_.WaitUntil(
        [index](const Seen* seen) {
          // Only the members already in the room can see the join; for the first member the loop
          // is empty and the wait ends at once.
          for (int other = 0; other < index; ++other) {
            if (!HasNotice(seen[other], NOTIFY_USER_JOINED, kMembers[index].userId)) return false;
          }
          return true;
        },
        options_.stepTimeoutMs);
    if (!joinSeen) return Fail(std::string("not every member saw ") + member.name + " join");
    // At a node of a cluster, the login reply lists the members the node
    // knew of at that moment; an earlier member at another node may still
    // be on its way and come as a join.
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.stepTimeoutMs);
    // The table includes the member itself, hence index + 1: carol, at index 2, waits for three
    // entries. Running out of time is not reported here; ShowTables then finds the table wrong.
    while (clients_[index]->Members().size() < static_cast<size_t>(index + 1) &&
           Clock::now() < deadline) {
      record_.Print();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ShowTables(0, index + 1);
  }

  bool Leave(int index) {
    const DemoMember& member = kMembers[index];
    record_.Note(std::string(member.name) + " logs out");
    clients_[index]->Logout();
    record_.Note(std::string(member.name) + ": logged out");
    const bool leaveSeen = record_.WaitUntil(
        [index](const Seen* seen) {
          for (int other = 0; other < index; ++other) {
            if (!HasNotice(seen[other], NOTIFY_USER_LEFT, kMembers[index].userId)) return false;
          }
          return true;
        },
        options_.stepTimeoutMs);
    if (!leaveSeen) return Fail(std::string("not every member saw ") + member.name + " leave");
    // Once alice, the last one, has left, no member remains whose table could be checked.
    return index == 0 || ShowTables(0, index);
  }

  // Prints, and checks, the tables of members [first, end): each holds
  // exactly those members.
  bool ShowTables(int first, int end) {
    bool ok = true;
    for (int i = first; i < end; ++i) {
      const std::vector<HostRoomClient::Member> members = clients_[i]->Members();
      std::string line = std::string("member table of ") + kMembers[i].name + ":";
      for (const auto& entry : members) {
        line += " " + std::to_string(entry.userId) + " " + entry.name + ",";
      }
      // Drops the comma after the last entry, giving for example "member table of bob: 1 alice, 2
      // bob".
      line.pop_back();
      record_.Detail(line);
      // The count is compared first, which keeps members[k] below within bounds.
      bool matches = static_cast<int>(members.size()) == end - first;
      for (int k = 0; matches && k < end - first; ++k) {
        matches = members[k].userId == kMembers[first + k].userId &&
                  members[k].name == kMembers[first + k].name;
      }
      if (!matches) ok = Fail(std::string("the member table of ") + kMembers[i].name + " is wrong");
    }
    return ok;
  }

  bool ExchangePayloads() {
    record_.Note("each member sends one control and one data payload to the room");
    for (int i = 0; i < kMemberCount; ++i) {
      const std::string control = ControlText(i);
      const std::string data = DataText(i);
      if (!clients_[i]->SendControl(control.data(), static_cast<uint32_t>(control.size())) ||
          !clients_[i]->SendData(data.data(), static_cast<uint32_t>(data.size()))) {
        return Fail(std::string(kMembers[i].name) + " could not send");
      }
    }
    // Two lanes from each of the two others, 2 * (3 - 1) = 4; a member's own payloads are not
    // expected back. The wait accepts more than that, and CheckWholeStory later insists on the
    // exact number.
    const size_t expected = 2 * (kMemberCount - 1);
    const bool arrived = record_.WaitUntil(
        [&](const Seen* seen) {
          for (int i = 0; i < kMemberCount; ++i) {
            if (seen[i].payloads.size() < expected) return false;
          }
          return true;
        },
        options_.stepTimeoutMs);
    if (!arrived) return Fail("not every payload arrived");
    return true;
  }

  // Every member saw exactly its story: the notices in order, each payload of
  // the others once, nothing more.
  void CheckWholeStory() {
    for (int i = 0; i < kMemberCount; ++i) {
      const Seen seen = record_.SeenBy(i);
      // For bob the list becomes: logged in, 3 joined, 3 left. Carol, who joins last and leaves
      // first, expects her login alone.
      std::vector<Notice> expected = {{NOTIFY_LOGGED_IN, 0}};
      for (int later = i + 1; later < kMemberCount; ++later) {
        expected.push_back({NOTIFY_USER_JOINED, kMembers[later].userId});
      }
      for (int later = kMemberCount - 1; later > i; --later) {
        expected.push_back({NOTIFY_USER_LEFT, kMembers[later].userId});
      }
      std::vector<Notice> notices = seen.notices;
      if (!options_.servers.empty()) {
        // Over a cluster: earlier members that came as joins right after the
        // login (each at most once) instead of in its reply.
        std::vector<bool> came(kMemberCount, false);
        // Starts behind the login notice and never advances, because each erase moves the next
        // notice into this place. Carol's "logged in, 1 joined, 2 joined" shrinks to "logged in".
        size_t at = 1;
        while (at < notices.size() && notices[at].code == NOTIFY_USER_JOINED) {
          int earlier = -1;
          for (int e = 0; e < i; ++e) {
            if (kMembers[e].userId == notices[at].value && !came[e]) earlier = e;
          }
          // A repeated join, or that of a later member, ends the trimming and stays in the list,
          // so the comparison below still judges it.
          if (earlier < 0) break;
          came[earlier] = true;
          notices.erase(notices.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      bool same = notices.size() == expected.size();
      for (size_t k = 0; same && k < expected.size(); ++k) {
        same = notices[k].code == expected[k].code && notices[k].value == expected[k].value;
      }
      if (!same) Fail(std::string(kMembers[i].name) + " saw other notices than expected");

      if (seen.payloads.size() != 2 * (kMemberCount - 1)) {
        Fail(std::string(kMembers[i].name) + " received " + std::to_string(seen.payloads.size()) +
             " payloads, not " + std::to_string(2 * (kMemberCount - 1)));
      }
      for (int other = 0; other < kMemberCount; ++other) {
        if (other == i) continue;
        int control = 0;
        int data = 0;
        for (const Payload& payload : seen.payloads) {
          if (payload.senderId != kMembers[other].userId) continue;
          if (payload.code == EVT_CTRL_PAYLOAD && payload.bytes == ControlText(other)) ++control;
          if (payload.code == EVT_DATA_PAYLOAD && payload.bytes == DataText(other)) ++data;
        }
        // Together with the total checked above, one match per lane and sender leaves no room for
        // a stray or altered payload.
        if (control != 1 || data != 1) {
          Fail(std::string(kMembers[i].name) + " did not get each payload of " +
               kMembers[other].name + " exactly once");
        }
      }
    }
  }

  const DemoOptions options_;
  // Declared before the server and the clients, whose callbacks write into it, so that it is
  // destroyed after them.
  DemoRecord record_;
  // Declared before the clients: the server outlives them.
  std::unique_ptr<roomd::RoomServer> server_;
  std::vector<std::pair<std::string, uint16_t>> servers_;  // where members log in
  std::vector<std::unique_ptr<HostRoomClient>> clients_;
  std::vector<std::string> problems_;
};

}  // namespace

// Returns 0 when the whole story matched, and 1 when the server could not start or a problem was
// noted.
int RunDemo(const DemoOptions& options) {
  Demo demo(options);
  return demo.Run();
}

}  // namespace roomcs
