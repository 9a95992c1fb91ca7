// End to end, through the real TCP transport and the reference room server
// (its library, on loopback in this process):
//   E1  one-way latency of a data payload, sender's call to the receiver's
//       OnPayload, beside a plain blocking-socket relay with the same hops;
//   E2  fan-out: one member of a 50-member room sends, 49 receive;
//   M3  what an idle logged-in client costs: resident memory and threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DIDiroVu.h"
#include "DIDiroVu/RoomCodes.h"
#include "DIDiroVu/TcpRoomTransport.h"
#include "bench/harness.h"
#include "bench/scenarios.h"
#include "bench/spin.h"
#include "bench/thread_stats.h"
#include "tools/roomd/RoomServer.h"

namespace bench {
namespace {

const auto kLostAfter = std::chrono::seconds(30);
const uint32_t kPayloadBytes = 64;
const Unit kThousandPerSecond = {1e-3, " k/s", 1};
const Unit kKibibytes = {1.0 / 1024, " KiB", 1};
const Unit kPerClient = {1, "", 1};

// The servers, each started on first use and kept for the whole run: the
// server as it starts by default (its io threads), and one with a single io
// thread, E2's peer.
enum class Server { kDefault, kOneIoThread };
roomd::RoomServer* servers[2] = {nullptr, nullptr};

uint16_t ServerPort(Server which, std::string* error) {
  roomd::RoomServer*& server = servers[static_cast<int>(which)];
  if (server == nullptr) {
    roomd::RoomServer::Options options;
    options.log = [](const std::string&) {};  // a line per login would flood stderr
    // Every client here connects from loopback: one address stands for as
    // many hosts as the scenarios log in, and the rooms of earlier scenarios
    // stay logged in for the whole run.
    options.limits.maxConnectionsPerAddress = options.limits.maxConnections;
    if (which == Server::kOneIoThread) options.ioThreads = 1;
    std::unique_ptr<roomd::RoomServer> started(new roomd::RoomServer(options));
    if (!started->Start(error)) return 0;
    server = started.release();
  }
  return server->port();
}

// Counts and stamps a client's data payloads on its data worker. Its own
// cache line: observers poll it.
class Arrivals {
 public:
  void Arrive() {
    arrivedNs_.store(NowNs(), std::memory_order_relaxed);
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // A payload that carries its sender's sequence number (SequencedPayload):
  // also checks that it is the one after the last such payload.
  void ArriveInSequence(uint64_t sequence) {
    if (sequence != nextSequence_) {
      disordered_.store(disordered_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    nextSequence_ = sequence + 1;
    Arrive();
  }
  uint64_t Count() const { return count_.load(std::memory_order_acquire); }
  int64_t ArrivedNs() const { return arrivedNs_.load(std::memory_order_relaxed); }
  // Sequenced payloads that were not the next one: lost, doubled or reordered.
  uint64_t Disordered() const { return disordered_.load(std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> arrivedNs_{0};
  std::atomic<uint64_t> disordered_{0};
  uint64_t nextSequence_ = 1;  // the data worker's own
};

// Sequenced payloads start with this tag, then the sequence number (both
// 64-bit, in the sender's byte order: sender and receivers share the
// process).
const uint64_t kSequenceTag = 0x5345515545434531ull;

void SequencedPayload(uint64_t sequence, uint8_t* payload) {
  memcpy(payload, &kSequenceTag, 8);
  memcpy(payload + 8, &sequence, 8);
}

// One room client as a host sets it up: the module, a TCP transport to the
// server, a window that records the login's outcome.
class Client : public IRoomEventSink, public IRoomNoticeReceiver {
 public:
  explicit Client(uint16_t port)
      : transport_("127.0.0.1", port), room_(CZQ_ManagerCs::IO_CreateInstance()) {
    if (room_ != nullptr) room_->Initialize(&transport_, this, this, 0x8001);
  }
  ~Client() {
    if (room_ == nullptr) return;
    room_->Logout();
    CZQ_ManagerCs::IO_DestroyInstance(room_);
  }

  // Logs in and waits for the outcome. False, with `why` saying what
  // happened (the notice, or none, and the link's last error), when the
  // login did not succeed.
  bool Login(int32_t roomId, int32_t userId, std::string* why) {
    if (room_ == nullptr) {
      *why = "no room client instance";
      return false;
    }
    const UserInfo identity(userId, "bench");
    if (!room_->Login(roomId, 0, &identity)) {
      *why = "Login refused to start" + LinkError();
      return false;
    }
    const bool settled = SpinUntil([&] { return outcome_.load() != 0; }, std::chrono::seconds(20));
    if (settled && outcome_.load() == 1) return true;
    *why = settled ? "NOTIFY_DISCONNECTED instead of NOTIFY_LOGGED_IN"
                   : "no outcome notice within 20 s";
    *why += LinkError();
    return false;
  }

  // Members the client's table lists.
  int32_t Members() {
    CUserTable* table = room_->LockUserTable();
    const int32_t count = table->GetCount();
    room_->UnlockUserTable();
    return count;
  }

  bool Send(const uint8_t* payload, uint32_t length) {
    return room_->SendDataPayload(payload, length, 0) != 0;
  }
  const Arrivals& Received() const { return arrivals_; }

  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t,
                    int32_t) override {
    if (code != EVT_DATA_PAYLOAD) return 1;
    uint64_t tag = 0;
    if (length >= 16) memcpy(&tag, payload, 8);
    if (tag == kSequenceTag) {
      uint64_t sequence = 0;
      memcpy(&sequence, payload + 8, 8);
      arrivals_.ArriveInSequence(sequence);
    } else {
      arrivals_.Arrive();
    }
    return 1;
  }
  void PostNotice(uint32_t, uintptr_t code, intptr_t) override {
    if (code == NOTIFY_LOGGED_IN) outcome_.store(1);
    if (code == NOTIFY_DISCONNECTED && outcome_.load() == 0) outcome_.store(2);
  }

 private:
  // The transport's account of the link (a refusal carries the server's
  // reason), for a failed login's message.
  std::string LinkError() const {
    const std::string error = transport_.LastError();
    return error.empty() ? std::string(" (the link reports no error)") : "; the link: " + error;
  }

  TcpRoomTransport transport_;
  IUI_RoomCs* room_;
  std::atomic<int> outcome_{0};
  Arrivals arrivals_;
};

// Destroys clients side by side: each Logout waits for its acknowledgement.
void DestroyAll(std::vector<std::unique_ptr<Client>>* clients) {
  std::vector<std::thread> threads;
  for (auto& client : *clients) {
    threads.emplace_back([&client] { client.reset(); });
  }
  for (std::thread& thread : threads) thread.join();
  clients->clear();
}

// Logs `count` clients into `roomId`, users first+0.., and waits until each
// lists all of them. Empty on failure, `why` set.
std::vector<std::unique_ptr<Client>> LogInRoom(int32_t roomId, int32_t firstUser, int count,
                                               std::string* why, Server which = Server::kDefault) {
  std::string error;
  const uint16_t port = ServerPort(which, &error);
  std::vector<std::unique_ptr<Client>> clients;
  if (port == 0) {
    *why = "the room server did not start: " + error;
    return clients;
  }
  for (int i = 0; i < count; ++i) {
    clients.emplace_back(new Client(port));
    std::string failure;
    if (!clients.back()->Login(roomId, firstUser + i, &failure)) {
      *why = "login " + std::to_string(i + 1) + " of " + std::to_string(count) + " (room " +
             std::to_string(roomId) + ", user " + std::to_string(firstUser + i) +
             ") failed: " + failure;
      DestroyAll(&clients);
      return {};
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& client = *clients[i];
    if (!SpinUntil([&] { return client.Members() == count; }, kLostAfter)) {
      *why = "client " + std::to_string(i + 1) + " (user " + std::to_string(firstUser + i) +
             ") lists " + std::to_string(client.Members()) + " of the " + std::to_string(count) +
             " members";
      DestroyAll(&clients);
      return {};
    }
  }
  return clients;
}

// ---- E1: the floor, a plain relay over blocking sockets ---------------------

int Listener(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool ReadAll(int fd, uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t got = read(fd, bytes, length);
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t put = write(fd, bytes, length);
    if (put <= 0) return false;
    bytes += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

// sender -> relay thread -> receiver thread, each hop a TCP connection, each
// frame its length and the packet: the hops a payload takes through the
// room server, and nothing else (no queue, no worker, no event loop).
class BlockingRelay {
 public:
  static const size_t kFrame = 4 + 16 + kPayloadBytes;

  bool Start() {
    uint16_t relayPort = 0;
    uint16_t receiverPort = 0;
    const int relayListener = Listener(&relayPort);
    const int receiverListener = Listener(&receiverPort);
    if (relayListener < 0 || receiverListener < 0) return false;
    sender_ = ConnectTo(relayPort);
    relayIn_ = accept(relayListener, nullptr, nullptr);
    relayOut_ = ConnectTo(receiverPort);
    receiver_ = accept(receiverListener, nullptr, nullptr);
    close(relayListener);
    close(receiverListener);
    if (sender_ < 0 || relayIn_ < 0 || relayOut_ < 0 || receiver_ < 0) return false;
    for (int fd : {sender_, relayIn_, relayOut_, receiver_}) NoDelay(fd);
    relay_ = std::thread([this] {
      uint8_t frame[kFrame];
      while (ReadAll(relayIn_, frame, kFrame) && WriteAll(relayOut_, frame, kFrame)) {
      }
      shutdown(relayOut_, SHUT_WR);
    });
    receiving_ = std::thread([this] {
      uint8_t frame[kFrame];
      while (ReadAll(receiver_, frame, kFrame)) arrivals_.Arrive();
    });
    return true;
  }

  ~BlockingRelay() {
    if (sender_ >= 0) shutdown(sender_, SHUT_WR);
    if (relay_.joinable()) relay_.join();
    if (receiving_.joinable()) receiving_.join();
    for (int fd : {sender_, relayIn_, relayOut_, receiver_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool Send() {
    uint8_t frame[kFrame] = {};
    const uint32_t length = kFrame - 4;
    memcpy(frame, &length, 4);
    return WriteAll(sender_, frame, kFrame);
  }
  const Arrivals& Received() const { return arrivals_; }

 private:
  int sender_ = -1;
  int relayIn_ = -1;
  int relayOut_ = -1;
  int receiver_ = -1;
  std::thread relay_;
  std::thread receiving_;
  Arrivals arrivals_;
};

// Samples spaced so that every thread on the way has gone back to sleep.
class Gaps {
 public:
  Gaps() : random_(4242), microseconds_(300, 600) {}
  void Sleep() { std::this_thread::sleep_for(std::chrono::microseconds(microseconds_(random_))); }

 private:
  std::mt19937 random_;
  std::uniform_int_distribution<int> microseconds_;
};

template <typename SendOne>
bool Sample(SendOne send, const Arrivals& arrivals, Gaps* gaps, std::vector<double>* latencies) {
  const uint64_t before = arrivals.Count();
  const int64_t sent = NowNs();
  if (!send()) return false;
  gaps->Sleep();
  if (!SpinUntil([&] { return arrivals.Count() != before; }, kLostAfter)) return false;
  latencies->push_back(static_cast<double>(arrivals.ArrivedNs() - sent));
  return true;
}

void OneWayLatency(benchmark::State& state, int samples) {
  std::string why;
  std::vector<std::unique_ptr<Client>> pair = LogInRoom(9001, 1, 2, &why);
  if (pair.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  BlockingRelay relay;
  if (!relay.Start()) {
    state.SkipWithError("the blocking relay did not start");
    return;
  }
  const uint8_t payload[kPayloadBytes] = {};
  Client& sender = *pair[0];
  Client& receiver = *pair[1];
  std::vector<double> ours, floor;
  Gaps gaps;
  bool arrived = true;
  for (auto _ : state) {
    for (int i = 0; i < samples && arrived; ++i) {
      // Alternate which goes first, so neither always follows the other.
      for (int turn = 0; turn < 2 && arrived; ++turn) {
        if ((turn + i) % 2 == 0) {
          arrived = Sample([&] { return sender.Send(payload, kPayloadBytes); }, receiver.Received(),
                           &gaps, &ours);
        } else {
          arrived = Sample([&] { return relay.Send(); }, relay.Received(), &gaps, &floor);
        }
      }
    }
  }
  DestroyAll(&pair);
  if (!arrived) {
    state.SkipWithError("a payload did not arrive");
    return;
  }
  state.counters["ours_p50_ns"] = Quantile(&ours, 0.50);
  state.counters["ours_p99_ns"] = Quantile(&ours, 0.99);
  state.counters["floor_p50_ns"] = Quantile(&floor, 0.50);
  state.counters["floor_p99_ns"] = Quantile(&floor, 0.99);
}

// ---- E2: fan-out ---------------------------------------------------------------

const int kFanOutMembers = 50;
// Each server's room, logged in on first use, and the sequence number its
// sender stamped last: the room's receivers check every payload is the next.
std::vector<std::unique_ptr<Client>>* fanOutRooms[2] = {nullptr, nullptr};
uint64_t fanOutSequences[2] = {0, 0};

void FanOut(benchmark::State& state, double seconds, Server which) {
  std::vector<std::unique_ptr<Client>>*& room = fanOutRooms[static_cast<int>(which)];
  if (room == nullptr) {
    std::string why;
    std::vector<std::unique_ptr<Client>> clients = LogInRoom(9002, 1, kFanOutMembers, &why, which);
    if (clients.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    room = new std::vector<std::unique_ptr<Client>>(std::move(clients));
  }
  std::vector<std::unique_ptr<Client>>& clients = *room;
  Client& sender = *clients[0];
  uint64_t& sequence = fanOutSequences[static_cast<int>(which)];
  uint8_t payload[kPayloadBytes] = {};
  // The sender stays at most this many payloads ahead of the slowest
  // receiver, so that no connection's backlog grows to the server's limit.
  const uint64_t kWindow = 512;
  std::vector<uint64_t> base;
  for (auto& client : clients) base.push_back(client->Received().Count());
  auto slowest = [&] {
    uint64_t least = UINT64_MAX;
    for (size_t i = 1; i < clients.size(); ++i) {
      least = std::min(least, clients[i]->Received().Count() - base[i]);
    }
    return least;
  };
  for (auto _ : state) {
    const int64_t start = NowNs();
    const int64_t stopAt = start + static_cast<int64_t>(seconds * 1e9);
    uint64_t sent = 0;
    uint64_t least = 0;
    while (NowNs() < stopAt) {
      if (sent - least >= kWindow) {
        least = slowest();
        if (sent - least >= kWindow) std::this_thread::yield();
        continue;
      }
      SequencedPayload(sequence + 1, payload);
      if (sender.Send(payload, kPayloadBytes)) {
        ++sent;
        ++sequence;
      } else {
        std::this_thread::yield();  // the transport's backlog is full
      }
      if (sent % 64 == 0) least = slowest();
    }
    if (!SpinUntil([&] { return slowest() >= sent; }, kLostAfter)) {
      state.SkipWithError("payloads did not arrive");
      return;
    }
    for (size_t i = 1; i < clients.size(); ++i) {
      if (clients[i]->Received().Disordered() != 0) {
        const std::string why = "member " + std::to_string(i + 1) + " received " +
                                std::to_string(clients[i]->Received().Disordered()) +
                                " payloads out of the sender's order";
        state.SkipWithError(why.c_str());
        return;
      }
    }
    const double elapsed = static_cast<double>(NowNs() - start) / 1e9;
    state.counters["deliveries_per_s"] = static_cast<double>(sent) * (kFanOutMembers - 1) / elapsed;
  }
}

// ---- M3: an idle client --------------------------------------------------------

void IdleClientCost(benchmark::State& state, int count) {
  for (auto _ : state) {
    std::string why;
    {
      // Warms the process: the server's and the allocator's first growth.
      std::vector<std::unique_ptr<Client>> warm = LogInRoom(9003, 1, 2, &why);
      if (warm.empty()) {
        state.SkipWithError(("warming up: " + why).c_str());
        return;
      }
      DestroyAll(&warm);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ProcessStats before = ReadProcessStats();
    std::vector<std::unique_ptr<Client>> clients = LogInRoom(9003, 100, count, &why);
    if (clients.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // idle
    const ProcessStats after = ReadProcessStats();
    DestroyAll(&clients);
    if (!before.valid || !after.valid) {
      state.SkipWithError("no process statistics");
      return;
    }
    state.counters["rss_per_client"] =
        static_cast<double>(after.residentBytes - before.residentBytes) / count;
    state.counters["threads_per_client"] =
        static_cast<double>(after.threads - before.threads) / count;
  }
}

}  // namespace

void RegisterEndToEnd(Harness* harness) {
  const bool smoke = harness->options().smoke;

  const std::string latency = "E1/latency";
  const int samples = smoke ? 20 : 1500;
  harness->Add(
      latency, [=](benchmark::State& state) { OneWayLatency(state, samples); },
      Harness::Timing::kOnce);
  harness->Group(latency, {latency});
  for (const char* quantile : {"p50", "p99"}) {
    Row row;
    row.group = latency;
    row.scenario = std::string("E1 one-way latency over roomd, 64 B, ") + quantile;
    row.ours = Counter(latency, std::string("ours_") + quantile + "_ns");
    row.peerName = "blocking-socket relay (floor)";
    row.peer = Counter(latency, std::string("floor_") + quantile + "_ns");
    row.unit = kMicroseconds;
    if (std::string(quantile) == "p99") {
      row.goal = Goal::kAtMost;
      row.bound = 3.0;
    }
    harness->AddRow(row);
  }

  const std::string fanOut = "E2/fanout";
  const std::string fanOutOneThread = "E2/fanout_one_io_thread";
  const double seconds = smoke ? 0.05 : 1.0;
  harness->Add(
      fanOut, [=](benchmark::State& state) { FanOut(state, seconds, Server::kDefault); },
      Harness::Timing::kOnce);
  harness->Add(
      fanOutOneThread,
      [=](benchmark::State& state) { FanOut(state, seconds, Server::kOneIoThread); },
      Harness::Timing::kOnce);
  harness->Group(fanOut, {fanOut, fanOutOneThread});
  Row fan;
  fan.group = fanOut;
  fan.scenario = "E2 fan-out, 50-member room, 64 B (deliveries)";
  fan.ours = Counter(fanOut, "deliveries_per_s");
  fan.unit = kThousandPerSecond;
  fan.goal = Goal::kAtLeast;
  fan.bound = 5 * 52000;  // 5x the 52,000/s measured before the server had several I/O threads
  // The server's I/O, the sender, and 49 clients' transports and workers.
  fan.threads = 4;
  harness->AddRow(fan);
  // The same room on a server with one io thread, side by side: what the io
  // threads add, on this machine.
  Row fanPeer = fan;
  fanPeer.scenario = "E2 fan-out, 50-member room: roomd's io threads";
  fanPeer.peerName = "roomd with one io thread";
  fanPeer.peer = Counter(fanOutOneThread, "deliveries_per_s");
  fanPeer.goal = Goal::kNone;
  harness->AddRow(fanPeer);

  const std::string idle = "M3/idle_client";
  const int clients = smoke ? 3 : 100;
  harness->Add(
      idle, [=](benchmark::State& state) { IdleClientCost(state, clients); },
      Harness::Timing::kOnce);
  harness->Group(idle, {idle});
  Row rss;
  rss.group = idle;
  rss.scenario = "M3 idle logged-in client: resident memory (with roomd's side)";
  rss.ours = Counter(idle, "rss_per_client");
  rss.unit = kKibibytes;
  harness->AddRow(rss);
  Row threads;
  threads.group = idle;
  threads.scenario = "M3 idle logged-in client: threads";
  threads.ours = Counter(idle, "threads_per_client");
  threads.unit = kPerClient;
  harness->AddRow(threads);
}

void ShutdownEndToEnd() {
  for (auto& room : fanOutRooms) {
    if (room == nullptr) continue;
    DestroyAll(room);
    delete room;
    room = nullptr;
  }
  for (auto& server : servers) {
    if (server == nullptr) continue;
    server->Stop();
    delete server;
    server = nullptr;
  }
}

}  // namespace bench
