// room_soak: many room clients of the shared module, in several rooms of the
// reference room server on loopback, logging in and out at random, their
// connections killed at random, with traffic on both lanes all along.
//
// What it checks, for every payload (each carries its sender, the sender's
// login, its lane, its sequence number on that lane and a checksummed body):
//  - it arrives intact, on its own lane, in its sender's room, stamped with
//    its sender's id, never twice, and in order on its lane;
//  - a receiver never misses one that its room forwarded while it was in the
//    room: what a receiver gets of one sender's login on one lane is an
//    unbroken run that starts no later than the first payload sent after the
//    receiver was logged in;
//  - the stable members (logged in before any traffic, never out until the
//    end) get every payload of every other member of their room: all of it
//    from a login that ended by Logout or is still on, a prefix of it from a
//    login whose connection was killed;
//  - every login has exactly one outcome notice, and a killed connection
//    exactly one more NOTIFY_DISCONNECTED;
//  - once the churn ends, each stable member's table lists exactly the
//    stable members of its room.
//
// Usage: room_soak [--clients N] [--rooms N] [--stable N] [--seconds S]
//                  [--seed N] [--drivers N]
// The seed is fixed (1) unless given, so that a run, and CI's verdict,
// depends only on the code; a failing run prints its seed for a replay.
// Exit status 0 when every check held; 1 otherwise (the first problems are
// printed).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DIDiroVu.h"
#include "DIDiroVu/TcpRoomTransport.h"
#include "tests/testing/Timing.h"
#include "tools/roomd/RoomServer.h"

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- Problems ---------------------------------------------------------------

class Problems {
 public:
  void Add(const std::string& what) {
    // The kind of a problem is its text without its numbers.
    std::string kind;
    for (char c : what) {
      if (c < '0' || c > '9') {
        kind += c;
      } else if (kind.empty() || kind.back() != '#') {
        kind += '#';
      }
    }
    std::lock_guard<std::mutex> hold(mutex_);
    if (list_.size() < 20) list_.push_back(what);
    ++kinds_[kind];
    ++count_;
  }
  long Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }
  void Print() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& problem : list_) fprintf(stderr, "room_soak: %s\n", problem.c_str());
    for (const auto& kind : kinds_) {
      fprintf(stderr, "room_soak: %ld times: %s\n", kind.second, kind.first.c_str());
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> list_;
  std::map<std::string, long> kinds_;
  long count_ = 0;
};

Problems problems;

// ---- Payloads -----------------------------------------------------------------

const uint32_t kMagic = 0x534f414b;
const size_t kHeaderBytes = 24;

struct PayloadHeader {
  int32_t sender;
  int32_t senderLogin;
  int32_t lane;  // 0 control, 1 data
  uint32_t seq;
  int32_t roomId;
};

void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t Get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}
uint8_t BodyByte(uint32_t seq, int32_t sender, size_t i) {
  return static_cast<uint8_t>(seq * 131u + static_cast<uint32_t>(sender) * 7u + i);
}

std::vector<uint8_t> BuildPayload(const PayloadHeader& header, size_t bodyBytes) {
  std::vector<uint8_t> bytes(kHeaderBytes + bodyBytes);
  Put32(&bytes[0], kMagic);
  Put32(&bytes[4], static_cast<uint32_t>(header.sender));
  Put32(&bytes[8], static_cast<uint32_t>(header.senderLogin));
  Put32(&bytes[12], static_cast<uint32_t>(header.lane));
  Put32(&bytes[16], header.seq);
  Put32(&bytes[20], static_cast<uint32_t>(header.roomId));
  for (size_t i = 0; i < bodyBytes; ++i)
    bytes[kHeaderBytes + i] = BodyByte(header.seq, header.sender, i);
  return bytes;
}

bool ParsePayload(const uint8_t* bytes, uint32_t length, PayloadHeader* header) {
  if (length < kHeaderBytes || Get32(bytes) != kMagic) return false;
  header->sender = static_cast<int32_t>(Get32(bytes + 4));
  header->senderLogin = static_cast<int32_t>(Get32(bytes + 8));
  header->lane = static_cast<int32_t>(Get32(bytes + 12));
  header->seq = Get32(bytes + 16);
  header->roomId = static_cast<int32_t>(Get32(bytes + 20));
  for (size_t i = kHeaderBytes; i < length; ++i) {
    if (bytes[i] != BodyByte(header->seq, header->sender, i - kHeaderBytes)) return false;
  }
  return true;
}

// ---- One member -----------------------------------------------------------------

// How a login ended. Only an acknowledged Logout proves that the room took
// everything sent before it: without the acknowledgement Logout goes on after
// its wait and closes the link, and what the link still held may be lost.
enum class LoginEnd { kStillOn, kLoggedOutAcknowledged, kLoggedOutUnacknowledged, kKilled };

// Everything this login sent must reach a member who stayed in the room.
bool SentEverything(LoginEnd end) {
  return end == LoginEnd::kStillOn || end == LoginEnd::kLoggedOutAcknowledged;
}

// What one login of a member sent: per lane, the time each payload left.
struct SentLog {
  int32_t userId = 0;
  int32_t login = 0;
  int32_t roomId = 0;
  LoginEnd end = LoginEnd::kStillOn;
  std::vector<int64_t> sentUs[2];
};

// One login of a member as a receiver.
struct ReceiverLogin {
  int32_t login = 0;
  int64_t onlineUs = 0;  // when its NOTIFY_LOGGED_IN was seen
  bool stable = false;
};

// A transport whose connection the soak can kill: the real TCP transport,
// plus a loss reported to the room client as the transport itself would.
class KillableLink : public IRoomTransport {
 public:
  KillableLink(const std::string& host, uint16_t port) : tcp_(host, port, Options()) {}

  int32_t Connect(IRoomTransportSink* sink, int32_t linkId, int32_t reserved) override {
    sink_.store(sink);
    return tcp_.Connect(sink, linkId, reserved);
  }
  int32_t Send(uint8_t* packet, uint32_t length, int32_t linkId, int32_t reserved,
               int32_t flags) override {
    return tcp_.Send(packet, length, linkId, reserved, flags);
  }
  void Close() override { tcp_.Close(); }
  std::string LastError() const { return tcp_.LastError(); }

  // The connection dies under the room client: the server sees it end, and
  // the room client hears of the loss.
  void Kill() {
    tcp_.Close();  // after this no callback of the TCP link comes any more
    IRoomTransportSink* sink = sink_.load();
    if (sink != nullptr) sink->OnClose(0);
  }

 private:
  static TcpRoomTransport::Options Options() {
    TcpRoomTransport::Options options;
    options.closeFlushTimeoutMs = 200;
    return options;
  }
  TcpRoomTransport tcp_;
  std::atomic<IRoomTransportSink*> sink_{nullptr};
};

struct Totals {
  std::atomic<long> logins{0};
  std::atomic<long> logouts{0};
  std::atomic<long> kills{0};
  std::atomic<long> sent{0};
  std::atomic<long> refused{0};
  std::atomic<long> received{0};
  std::atomic<long> unacknowledged{0};
};
Totals totals;

using RunKey =
    std::tuple<int32_t, int32_t, int32_t, int32_t>;  // own login, sender, its login, lane

class Member final : public IRoomEventSink, public IRoomNoticeReceiver {
 public:
  Member(int32_t userId, int32_t roomId, bool stable, const std::string& host, uint16_t port)
      : userId_(userId), roomId_(roomId), stable_(stable), link_(host, port) {
    room_ = CZQ_ManagerCs::IO_CreateInstance();
    if (room_ != nullptr) room_->Initialize(&link_, this, this, 0x8001);
  }
  ~Member() {
    if (room_ != nullptr) {
      room_->Logout();
      CZQ_ManagerCs::IO_DestroyInstance(room_);
    }
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  int32_t userId() const { return userId_; }
  int32_t roomId() const { return roomId_; }
  bool stable() const { return stable_; }
  bool online() const { return online_; }

  // Logs in and waits for the outcome; true once logged in.
  bool Login() {
    if (room_ == nullptr) {
      problems.Add(Name() + ": no room client");
      return false;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      currentLogin_ = ++login_;
      outcomes_.clear();
      // Open from here: a data payload may come before NOTIFY_LOGGED_IN.
      receiving_ = true;
    }
    const std::string name = "m" + std::to_string(userId_);
    const UserInfo identity(userId_, CString(name.c_str()));
    if (room_->Login(roomId_, 0, &identity) != 1) {
      problems.Add(Name() + ": Login refused");
      EndLogin();
      return false;
    }
    const std::vector<uintptr_t> outcomes = WaitForOutcomes(1, 30000);
    if (outcomes != std::vector<uintptr_t>{NOTIFY_LOGGED_IN}) {
      std::string seen;
      for (uintptr_t code : outcomes) seen += " " + std::to_string(code);
      problems.Add(Name() + ": login " + std::to_string(login_) + " did not log in (notices:" +
                   (seen.empty() ? std::string(" none in 30 s") : seen) +
                   "; the link: " + link_.LastError() + ")");
      room_->Logout();
      EndLogin();
      return false;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      receiverLogins_.push_back(ReceiverLogin{login_, NowUs(), stable_});
    }
    sent_.emplace_back(new SentLog);
    sent_.back()->userId = userId_;
    sent_.back()->login = login_;
    sent_.back()->roomId = roomId_;
    online_ = true;
    ++totals.logins;
    return true;
  }

  // Sends one payload on `lane` (0 control, 1 data) with a body of
  // `bodyBytes`.
  void Send(int lane, size_t bodyBytes) {
    SentLog& log = *sent_.back();
    PayloadHeader header;
    header.sender = userId_;
    header.senderLogin = login_;
    header.lane = lane;
    header.seq = static_cast<uint32_t>(log.sentUs[lane].size());
    header.roomId = roomId_;
    const std::vector<uint8_t> bytes = BuildPayload(header, bodyBytes);
    const int64_t at = NowUs();
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    const int32_t result = lane == 0 ? room_->SendCtrlPayload(bytes.data(), length, 0)
                                     : room_->SendDataPayload(bytes.data(), length, 0);
    // A refused payload never left: the next one takes its number.
    if (result != 0) {
      log.sentUs[lane].push_back(at);
      ++totals.sent;
    } else {
      ++totals.refused;
    }
  }

  void Logout() {
    const Clock::time_point start = Clock::now();
    room_->Logout();
    // Without an acknowledgement Logout sleeps at least 31 times 100 ms.
    const bool acknowledged = Clock::now() - start < std::chrono::milliseconds(3000);
    sent_.back()->end =
        acknowledged ? LoginEnd::kLoggedOutAcknowledged : LoginEnd::kLoggedOutUnacknowledged;
    if (!acknowledged) ++totals.unacknowledged;
    online_ = false;
    CheckOutcomes(EndLogin(), {NOTIFY_LOGGED_IN}, "Logout");
    ++totals.logouts;
  }

  // The connection dies; the member notices the loss and logs out.
  void Kill() {
    link_.Kill();
    sent_.back()->end = LoginEnd::kKilled;
    online_ = false;
    // Its NOTIFY_DISCONNECTED comes from the loss itself, before Logout.
    WaitForOutcomes(2, 10000);
    room_->Logout();
    CheckOutcomes(EndLogin(), {NOTIFY_LOGGED_IN, NOTIFY_DISCONNECTED}, "a killed connection");
    ++totals.kills;
  }

  std::vector<int32_t> TableIds() {
    std::vector<int32_t> ids;
    CUserTable* table = room_->LockUserTable();
    for (int32_t i = 0; i < table->GetCount(); ++i) ids.push_back(table->GetAt(i)->userId);
    room_->UnlockUserTable();
    return ids;
  }

  // Payloads of `sender`'s login `senderLogin` on `lane` received in the
  // current login.
  size_t ReceivedFrom(int32_t sender, int32_t senderLogin, int32_t lane) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = received_.find(RunKey(currentLogin_, sender, senderLogin, lane));
    return found == received_.end() ? 0 : found->second.size();
  }

  // Read once everything has stopped.
  const std::map<RunKey, std::vector<uint32_t>>& Received() const { return received_; }
  const std::vector<ReceiverLogin>& ReceiverLogins() const { return receiverLogins_; }
  const std::vector<std::unique_ptr<SentLog>>& SentLogs() const { return sent_; }

  // IRoomEventSink, on the module's workers.
  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t roomId,
                    int32_t senderId) override {
    PayloadHeader header;
    if (!ParsePayload(payload, length, &header)) {
      problems.Add(Name() + ": a damaged payload of " + std::to_string(length) + " bytes");
      return 1;
    }
    const int32_t lane = code == EVT_CTRL_PAYLOAD ? 0 : code == EVT_DATA_PAYLOAD ? 1 : -1;
    if (header.lane != lane) problems.Add(Name() + ": a payload on the wrong lane");
    if (roomId != roomId_ || header.roomId != roomId_) {
      problems.Add(Name() + ": a payload from room " + std::to_string(header.roomId));
    }
    if (senderId != header.sender) problems.Add(Name() + ": a payload stamped with another id");
    if (header.sender == userId_) problems.Add(Name() + ": its own payload came back");
    std::lock_guard<std::mutex> hold(mutex_);
    if (!receiving_) {
      problems.Add(Name() + ": a payload outside a login");
      return 1;
    }
    std::vector<uint32_t>& run =
        received_[RunKey(currentLogin_, header.sender, header.senderLogin, header.lane)];
    if (!run.empty() && header.seq <= run.back()) {
      problems.Add(Name() + ": payload " + std::to_string(header.seq) + " of member " +
                   std::to_string(header.sender) + " lane " + std::to_string(lane) + " after " +
                   std::to_string(run.back()) +
                   (header.seq == run.back() ? " (twice)" : " (out of order)"));
    }
    run.push_back(header.seq);
    ++totals.received;
    return 1;
  }

  // IRoomNoticeReceiver, on the module's and the transport's threads.
  void PostNotice(uint32_t, uintptr_t code, intptr_t) override {
    if (code != NOTIFY_LOGGED_IN && code != NOTIFY_DISCONNECTED) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      outcomes_.push_back(code);
    }
    noticed_.notify_all();
  }

 private:
  std::string Name() const { return "member " + std::to_string(userId_); }

  // The outcomes so far, once there are `count` or after `timeoutMs`.
  std::vector<uintptr_t> WaitForOutcomes(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    noticed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                      [&] { return outcomes_.size() >= count; });
    return outcomes_;
  }

  // After Logout: closes the login for payloads and returns its outcomes.
  std::vector<uintptr_t> EndLogin() {
    std::lock_guard<std::mutex> hold(mutex_);
    receiving_ = false;
    std::vector<uintptr_t> seen;
    seen.swap(outcomes_);
    return seen;
  }

  void CheckOutcomes(const std::vector<uintptr_t>& seen, const std::vector<uintptr_t>& expected,
                     const char* how) {
    if (seen == expected) return;
    std::string text;
    for (uintptr_t code : seen) text += code == NOTIFY_LOGGED_IN ? " LOGGED_IN" : " DISCONNECTED";
    problems.Add(Name() + ": login " + std::to_string(login_) + " ended by " + how +
                 " with outcomes" + (text.empty() ? " none" : text));
  }

  const int32_t userId_;
  const int32_t roomId_;
  const bool stable_;
  KillableLink link_;
  IUI_RoomCs* room_ = nullptr;
  // The driver's alone.
  int32_t login_ = 0;
  bool online_ = false;
  std::vector<std::unique_ptr<SentLog>> sent_;

  std::mutex mutex_;
  std::condition_variable noticed_;
  std::vector<uintptr_t> outcomes_;
  bool receiving_ = false;
  int32_t currentLogin_ = 0;
  std::vector<ReceiverLogin> receiverLogins_;
  std::map<RunKey, std::vector<uint32_t>> received_;
};

// ---- The run ------------------------------------------------------------------

struct Options {
  int clients = 100;
  int rooms = 10;
  int stablePerRoom = 2;
  int seconds = 60;
  int drivers = 16;
  int pauseMs = 8;
  uint32_t seed = 1;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const long value = strtol(argv[++i], nullptr, 10);
    if (flag == "--clients") {
      options->clients = static_cast<int>(value);
    } else if (flag == "--rooms") {
      options->rooms = static_cast<int>(value);
    } else if (flag == "--stable") {
      options->stablePerRoom = static_cast<int>(value);
    } else if (flag == "--seconds") {
      options->seconds = static_cast<int>(value);
    } else if (flag == "--drivers") {
      options->drivers = static_cast<int>(value);
    } else if (flag == "--pause-ms") {
      options->pauseMs = static_cast<int>(value);
    } else if (flag == "--seed") {
      options->seed = static_cast<uint32_t>(strtoul(argv[i], nullptr, 10));
    } else {
      return false;
    }
  }
  return options->clients > 0 && options->rooms > 0 && options->stablePerRoom >= 1 &&
         options->clients >= options->rooms * (options->stablePerRoom + 1) &&
         options->seconds > 0 && options->drivers > 0 && options->pauseMs >= 0;
}

size_t RandomBodyBytes(std::mt19937* random) {
  const uint32_t pick = (*random)() % 100;
  if (pick < 80) return (*random)() % 200;         // the smallest pools
  if (pick < 95) return 200 + (*random)() % 1200;  // the middle ones
  return 3000 + (*random)() % 3000;                // past the pools
}

// One driver: its members, one action at a time, until the deadline.
void Drive(std::vector<Member*> members, uint32_t seed, Clock::time_point deadline, int pauseMs) {
  std::mt19937 random(seed);
  while (Clock::now() < deadline) {
    Member* member = members[random() % members.size()];
    if (!member->online()) {
      if (!member->stable()) member->Login();
    } else {
      const uint32_t pick = random() % 100;
      if (pick < 4 && !member->stable()) {
        member->Logout();
      } else if (pick < 6 && !member->stable()) {
        member->Kill();
      } else {
        const int burst = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < burst; ++i) {
          member->Send(static_cast<int>(random() % 2), RandomBodyBytes(&random));
        }
      }
    }
    if (pauseMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % (2 * pauseMs + 1)));
  }
  for (Member* member : members) {
    if (member->online() && !member->stable()) member->Logout();
  }
}

// The lasting checks, once every member has stopped. Returns the number of
// (receiver login, sender login, lane) runs checked.
long Verify(const std::vector<std::unique_ptr<Member>>& members) {
  std::map<std::pair<int32_t, int32_t>, const SentLog*> sentLogs;
  for (const auto& member : members) {
    for (const auto& log : member->SentLogs()) sentLogs[{log->userId, log->login}] = log.get();
  }
  long runs = 0;
  for (const auto& receiver : members) {
    const std::string name = "member " + std::to_string(receiver->userId());
    // Everything received belongs to a known login of a member of the room.
    for (const auto& entry : receiver->Received()) {
      const auto found = sentLogs.find({std::get<1>(entry.first), std::get<2>(entry.first)});
      if (found == sentLogs.end() || found->second->roomId != receiver->roomId()) {
        problems.Add(name + ": payloads from an unknown login");
        continue;
      }
      const size_t sentCount = found->second->sentUs[std::get<3>(entry.first)].size();
      if (entry.second.back() >= sentCount) problems.Add(name + ": a payload that was never sent");
    }
    for (const ReceiverLogin& login : receiver->ReceiverLogins()) {
      for (const auto& entry : sentLogs) {
        const SentLog& log = *entry.second;
        if (log.roomId != receiver->roomId() || log.userId == receiver->userId()) continue;
        for (int32_t lane = 0; lane < 2; ++lane) {
          ++runs;
          const std::vector<int64_t>& sentUs = log.sentUs[lane];
          const auto found =
              receiver->Received().find(RunKey(login.login, log.userId, log.login, lane));
          static const std::vector<uint32_t> kNone;
          const std::vector<uint32_t>& run =
              found == receiver->Received().end() ? kNone : found->second;
          const std::string what = name + " login " + std::to_string(login.login) +
                                   " from member " + std::to_string(log.userId) + " login " +
                                   std::to_string(log.login) + " lane " + std::to_string(lane);
          for (size_t i = 1; i < run.size(); ++i) {
            if (run[i] != run[i - 1] + 1) {
              problems.Add(what + ": missed payloads " + std::to_string(run[i - 1] + 1) + " to " +
                           std::to_string(run[i] - 1));
              break;
            }
          }
          // The first payload sent once the receiver was in the room.
          const size_t firstAfter = static_cast<size_t>(
              std::upper_bound(sentUs.begin(), sentUs.end(), login.onlineUs) - sentUs.begin());
          if (!run.empty() && run.front() > firstAfter) {
            problems.Add(what + ": missed payloads " + std::to_string(firstAfter) + " to " +
                         std::to_string(run.front() - 1) + ", sent while it was in the room");
          }
          if (login.stable && SentEverything(log.end) && run.size() != sentUs.size()) {
            problems.Add(what + ": a stable member got " + std::to_string(run.size()) + " of " +
                         std::to_string(sentUs.size()));
          }
          if (login.stable && !run.empty() && run.front() != 0) {
            problems.Add(what + ": a stable member missed the first payloads");
          }
        }
      }
    }
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: room_soak [--clients N] [--rooms N] [--stable N per room] [--seconds S]\n"
            "                 [--drivers N] [--pause-ms N] [--seed N]\n"
            "(each room needs its stable members and at least one more)\n");
    return 2;
  }
  printf("room_soak: %d clients in %d rooms (%d stable each), %d s, %d drivers, seed %u\n",
         options.clients, options.rooms, options.stablePerRoom, options.seconds, options.drivers,
         options.seed);
  fflush(stdout);

  std::atomic<long> serverLines{0};
  roomd::RoomServer::Options serverOptions;
  serverOptions.log = [&serverLines](const std::string&) { ++serverLines; };
  // Every client comes from 127.0.0.1, and a killed connection stays on a
  // slow server (sanitizers, two processors) until it has read its end,
  // while its member already connects again: room for a few per client.
  serverOptions.limits.maxConnectionsPerAddress = 4 * static_cast<size_t>(options.clients) + 1;
  roomd::RoomServer server(serverOptions);
  std::string error;
  if (!server.Start(&error)) {
    fprintf(stderr, "room_soak: the room server did not start: %s\n", error.c_str());
    return 1;
  }

  std::vector<std::unique_ptr<Member>> members;
  std::map<int32_t, std::set<int32_t>> stableByRoom;
  for (int i = 0; i < options.clients; ++i) {
    const int32_t roomId = 1 + i % options.rooms;
    const bool stable = i / options.rooms < options.stablePerRoom;
    const int32_t userId = 1000 + i;
    members.emplace_back(new Member(userId, roomId, stable, "127.0.0.1", server.port()));
    if (stable) stableByRoom[roomId].insert(userId);
  }
  // The stable members first, before any traffic.
  for (const auto& member : members) {
    if (member->stable()) member->Login();
  }

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(options.seconds);
  std::vector<std::vector<Member*>> shares(options.drivers);
  for (size_t i = 0; i < members.size(); ++i) shares[i % shares.size()].push_back(members[i].get());
  std::vector<std::thread> drivers;
  for (int d = 0; d < options.drivers; ++d) {
    if (shares[d].empty()) continue;
    drivers.emplace_back(Drive, shares[d], options.seed + static_cast<uint32_t>(d), deadline,
                         options.pauseMs);
  }
  for (std::thread& driver : drivers) driver.join();
  const double churnSeconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / 1000.0;

  // Let the stable members take in what is still on its way to them.
  std::map<std::pair<int32_t, int32_t>, const SentLog*> finished;
  for (const auto& member : members) {
    for (const auto& log : member->SentLogs()) finished[{log->userId, log->login}] = log.get();
  }
  const bool drained = WaitUntil(
      [&] {
        for (const auto& receiver : members) {
          if (!receiver->stable() || !receiver->online()) continue;
          for (const auto& entry : finished) {
            const SentLog& log = *entry.second;
            if (log.roomId != receiver->roomId() || log.userId == receiver->userId() ||
                !SentEverything(log.end)) {
              continue;
            }
            for (int32_t lane = 0; lane < 2; ++lane) {
              if (receiver->ReceivedFrom(log.userId, log.login, lane) < log.sentUs[lane].size()) {
                return false;
              }
            }
          }
        }
        return true;
      },
      60000, 20);
  if (!drained) problems.Add("the stable members did not get everything within 60 s");

  // Every churning member is out: each stable table is the room's stable set.
  for (const auto& member : members) {
    if (!member->stable() || !member->online()) continue;
    const std::set<int32_t>& expected = stableByRoom[member->roomId()];
    if (!WaitUntil(
            [&] {
              const std::vector<int32_t> ids = member->TableIds();
              return std::set<int32_t>(ids.begin(), ids.end()) == expected &&
                     ids.size() == expected.size();
            },
            20000, 20)) {
      problems.Add("member " + std::to_string(member->userId()) +
                   ": its table does not list exactly the stable members of its room");
    }
  }
  for (const auto& member : members) {
    if (member->online()) member->Logout();
  }

  const long runs = Verify(members);
  members.clear();
  server.Stop();

  printf(
      "room_soak: churn %.1f s: %ld logins, %ld logouts (%ld unacknowledged), %ld connections "
      "killed; %ld payloads sent (%ld refused), %ld received; %ld runs checked; %ld server log "
      "lines\n",
      churnSeconds, totals.logins.load(), totals.logouts.load(), totals.unacknowledged.load(),
      totals.kills.load(), totals.sent.load(), totals.refused.load(), totals.received.load(), runs,
      serverLines.load());
  if (totals.logins.load() == 0 || totals.sent.load() == 0 || totals.received.load() == 0 ||
      totals.kills.load() == 0 || totals.logouts.load() == 0) {
    problems.Add("the run did too little to show anything");
  }
  if (problems.Count() != 0) {
    problems.Print();
    printf("room_soak: FAILED with %ld problems (seed %u)\n", problems.Count(), options.seed);
    return 1;
  }
  printf("room_soak: passed (seed %u)\n", options.seed);
  return 0;
}
