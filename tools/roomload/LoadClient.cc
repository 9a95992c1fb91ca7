#include "tools/roomload/LoadClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "wire/LinkFrames.h"
#include "wire/Protocol.h"

namespace roomload {
namespace {

// The link's framing, as the shipped transport reads it: a frame past the
// link's limit is not the room's.
const size_t kPrefixBytes = link_frames::kLengthPrefixBytes;
const uint32_t kMaxFrameBytes = link_frames::kMaxFrameBytes;
// A sender refills its socket's buffer up to this many bytes at a time.
const size_t kPacedChunk = 16 * 1024;
const size_t kUnpacedChunk = 256 * 1024;
const size_t kScratchBytes = 256 * 1024;
const int kMaxEvents = 256;

uint8_t PatternByte(uint64_t seq, size_t at) { return static_cast<uint8_t>(seq * 7 + at); }

void AppendFrame(std::string* out, uint8_t msgType, int32_t roomId, int32_t userId,
                 const void* payload, size_t payloadBytes) {
  const size_t at = out->size();
  out->resize(at + kPrefixBytes + wire::kHeaderSize + payloadBytes);
  auto* bytes = reinterpret_cast<uint8_t*>(&(*out)[at]);
  wire::PutLe32(bytes, static_cast<uint32_t>(wire::kHeaderSize + payloadBytes));
  wire::PutHeader(bytes + kPrefixBytes, msgType, roomId, userId, 0);
  if (payloadBytes != 0) memcpy(bytes + kPrefixBytes + wire::kHeaderSize, payload, payloadBytes);
}

void AppendPayload(std::string* out, int32_t roomId, int32_t userId, uint32_t senderIndex,
                   uint64_t seq) {
  uint8_t payload[kPayloadBytes];
  wire::PutLe32(payload, senderIndex);
  wire::PutLe32(payload + 4, static_cast<uint32_t>(seq));
  wire::PutLe32(payload + 8, static_cast<uint32_t>(seq >> 32));
  for (size_t i = 12; i < kPayloadBytes; ++i) payload[i] = PatternByte(seq, i);
  AppendFrame(out, wire::MSG_DATA_PAYLOAD, roomId, userId, payload, sizeof payload);
}

int64_t Nanos(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

// One epoll thread and the members it serves. The counters are read by the
// owner while the worker runs, hence atomics, one set per worker so that the
// workers do not share a cache line on every delivery.
struct LoadClient::Worker {
  int epoll = -1;
  int wake = -1;  // eventfd: the inbox changed or Stop
  std::thread thread;
  Lock inboxLock;
  std::deque<Member*> inbox GUARDED_BY(inboxLock);
  // The worker's own.
  size_t inFlight = 0;
  size_t inFlightCap = 1;
  std::vector<Member*> mine;
  std::vector<Member*> sending;
  std::vector<uint8_t> scratch;
  uint32_t nextSource = 0;
  // Per sender: in-order deliveries here, of them to members since dropped,
  // receivers here dropped.
  std::unique_ptr<std::atomic<uint64_t>[]> delivered;
  std::unique_ptr<std::atomic<uint64_t>[]> deliveredToDropped;
  std::unique_ptr<std::atomic<uint64_t>[]> receiversDropped;
  alignas(64) std::atomic<uint64_t> deliveries{0};
};

LoadClient::LoadClient(Options options) : options_(std::move(options)) {}

LoadClient::~LoadClient() { CloseConnections(); }

size_t LoadClient::AddSender(int32_t userId, size_t receivers, bool paced) {
  auto sender = std::make_unique<SenderState>();
  sender->userId = userId;
  sender->receivers = receivers;
  sender->paced = paced;
  senders_.push_back(std::move(sender));
  return senders_.size() - 1;
}

void LoadClient::Start() {
  started_ = true;
  const size_t count = std::max<size_t>(1, options_.threads);
  for (size_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->epoll = epoll_create1(EPOLL_CLOEXEC);
    worker->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // null: the wake descriptor
    epoll_ctl(worker->epoll, EPOLL_CTL_ADD, worker->wake, &event);
    worker->inFlightCap = std::max<size_t>(1, (options_.loginsInFlight + count - 1) / count);
    worker->scratch.resize(kScratchBytes);
    worker->nextSource = static_cast<uint32_t>(i);
    const size_t senders = senders_.size();
    worker->delivered.reset(new std::atomic<uint64_t>[senders]());
    worker->deliveredToDropped.reset(new std::atomic<uint64_t>[senders]());
    worker->receiversDropped.reset(new std::atomic<uint64_t>[senders]());
    workers_.push_back(std::move(worker));
  }
  for (auto& worker : workers_) {
    Worker* w = worker.get();
    w->thread = std::thread([this, w] { Run(*w); });
  }
}

void LoadClient::Add(Member member) {
  members_.push_back(std::make_unique<Member>(std::move(member)));
  Member* added = members_.back().get();
  added->next.assign(added->senderCount, 0);
  Worker& worker = *workers_[nextWorker_++ % workers_.size()];
  {
    Hold hold(worker.inboxLock);
    worker.inbox.push_back(added);
  }
  const uint64_t one = 1;
  if (write(worker.wake, &one, sizeof one) < 0) {
    // The counter is only a wake-up; a full one wakes the worker anyway.
  }
}

void LoadClient::OpenSending() { sendPhase_.store(kOpen); }
void LoadClient::CloseSending() { sendPhase_.store(kClosed); }

void LoadClient::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stop_.store(true);
  const uint64_t one = 1;
  for (auto& worker : workers_) {
    if (write(worker->wake, &one, sizeof one) < 0) {
      // As in Add.
    }
  }
  for (auto& worker : workers_) worker->thread.join();
}

void LoadClient::CloseConnections() {
  Stop();
  for (auto& worker : workers_) {
    for (Member* member : worker->mine) {
      if (member->fd >= 0) close(member->fd);
      member->fd = -1;
    }
    if (worker->epoll >= 0) close(worker->epoll);
    if (worker->wake >= 0) close(worker->wake);
    worker->epoll = -1;
    worker->wake = -1;
  }
}

bool LoadClient::WaitLogins(size_t count, Clock::time_point deadline) {
  while (loginsEnded_.load() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

bool LoadClient::WaitDelivered(Clock::time_point deadline) {
  for (;;) {
    bool all = true;
    for (size_t s = 0; s < senders_.size() && all; ++s) {
      const SenderState& sender = *senders_[s];
      uint64_t delivered = 0;
      uint64_t toDropped = 0;
      uint64_t droppedReceivers = 0;
      for (auto& worker : workers_) {
        delivered += worker->delivered[s].load(std::memory_order_relaxed);
        toDropped += worker->deliveredToDropped[s].load(std::memory_order_relaxed);
        droppedReceivers += worker->receiversDropped[s].load(std::memory_order_relaxed);
      }
      const uint64_t still =
          sender.receivers - std::min<uint64_t>(sender.receivers, droppedReceivers);
      all = sender.finished.load() && delivered - toDropped >= sender.sent.load() * still;
    }
    if (all) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

uint64_t LoadClient::deliveries() const {
  uint64_t total = 0;
  for (auto& worker : workers_) total += worker->deliveries.load(std::memory_order_relaxed);
  return total;
}

std::string LoadClient::firstLoginFailure() {
  Hold hold(errorLock_);
  return firstLoginFailure_;
}

std::string LoadClient::firstError() {
  Hold hold(errorLock_);
  return firstError_;
}

Clock::time_point LoadClient::loggedInAt(size_t count) {
  Hold hold(loginTimesLock_);
  if (count == 0 || loginTimes_.size() < count) return Clock::time_point();
  std::vector<Clock::time_point> times = loginTimes_;
  std::nth_element(times.begin(), times.begin() + static_cast<long>(count - 1), times.end());
  return times[count - 1];
}

void LoadClient::WatchJoinOf(int32_t userId) {
  watchedNotices_.store(0);
  watchedUser_.store(userId);
  watching_.store(true);
}

Clock::time_point LoadClient::watchedJoinSentAt() const {
  return Clock::time_point(std::chrono::nanoseconds(watchedJoinSentNs_.load()));
}

Clock::time_point LoadClient::lastJoinNoticeAt() const {
  return Clock::time_point(std::chrono::nanoseconds(lastNoticeNs_.load()));
}

uint64_t LoadClient::CountMissing() {
  uint64_t missing = 0;
  for (auto& member : members_) {
    if (member->state != Member::State::kMember) continue;
    for (size_t local = 0; local < member->senderCount; ++local) {
      const size_t s = member->firstSender + local;
      if (static_cast<int>(s) == member->senderIndex) continue;
      const uint64_t sent = senders_[s]->sent.load();
      if (member->next[local] < sent) {
        if (missing == 0) {
          Error("member " + std::to_string(member->userId) + " lacks " +
                std::to_string(sent - member->next[local]) + " of sender " +
                std::to_string(senders_[s]->userId) + "'s " + std::to_string(sent) + " payloads");
        }
        missing += sent - member->next[local];
      }
    }
  }
  if (missing > 1) errors_.fetch_add(missing - 1);  // Error counted the first
  return missing;
}

void LoadClient::Error(const std::string& what) {
  errors_.fetch_add(1);
  Hold hold(errorLock_);
  if (firstError_.empty()) firstError_ = what;
}

void LoadClient::Run(Worker& worker) {
  epoll_event events[kMaxEvents];
  while (!stop_.load(std::memory_order_relaxed)) {
    Admit(worker);
    const bool busy = !worker.sending.empty();
    const int ready = epoll_wait(worker.epoll, events, kMaxEvents, busy ? 1 : 50);
    for (int i = 0; i < ready; ++i) {
      auto* member = static_cast<Member*>(events[i].data.ptr);
      if (member == nullptr) {
        uint64_t count = 0;
        if (read(worker.wake, &count, sizeof count) < 0) {
          // Nothing to take: another read emptied it.
        }
        continue;
      }
      OnEvent(worker, *member, events[i].events);
    }
    for (size_t i = 0; i < worker.sending.size();) {
      Member& sender = *worker.sending[i];
      if (sender.state == Member::State::kMember && !sender.wantWrite) FillSender(worker, sender);
      if (sender.state != Member::State::kMember ||
          senders_[static_cast<size_t>(sender.senderIndex)]->finished.load()) {
        worker.sending[i] = worker.sending.back();
        worker.sending.pop_back();
      } else {
        ++i;
      }
    }
  }
}

void LoadClient::Admit(Worker& worker) {
  while (worker.inFlight < worker.inFlightCap) {
    Member* member = nullptr;
    {
      Hold hold(worker.inboxLock);
      if (worker.inbox.empty()) return;
      member = worker.inbox.front();
      worker.inbox.pop_front();
    }
    worker.mine.push_back(member);
    ++worker.inFlight;
    Connect(worker, *member);
  }
}

void LoadClient::Connect(Worker& worker, Member& member) {
  member.connectStarted = Clock::now();
  member.state = Member::State::kConnecting;
  member.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (member.fd < 0) {
    return Finish(worker, member, std::string("socket: ") + strerror(errno));
  }
  const bool several = !options_.servers.empty();
  const std::string& host =
      several ? options_.servers[member.server % options_.servers.size()].first : options_.host;
  const uint16_t port =
      several ? options_.servers[member.server % options_.servers.size()].second : options_.port;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &server.sin_addr) != 1) {
    return Finish(worker, member, "not a numeric address: " + host);
  }
  const int on = 1;
  setsockopt(member.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if ((ntohl(server.sin_addr.s_addr) >> 24) == 127) {
    // Loopback: spread the members over eight source addresses; the port is
    // picked at connect, per destination, so eight addresses give eight
    // ranges of ephemeral ports.
    setsockopt(member.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000002u + (worker.nextSource++ % 8));
    if (bind(member.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      return Finish(worker, member, std::string("bind: ") + strerror(errno));
    }
  }
  if (connect(member.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
      errno != EINPROGRESS) {
    return Finish(worker, member, std::string("connect: ") + strerror(errno));
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT;
  event.data.ptr = &member;
  member.wantWrite = true;
  epoll_ctl(worker.epoll, EPOLL_CTL_ADD, member.fd, &event);
}

void LoadClient::OnEvent(Worker& worker, Member& member, uint32_t events) {
  if (member.state == Member::State::kConnecting) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(member.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      return Finish(worker, member, std::string("connect: ") + strerror(error));
    }
    const std::string document = "<root><user name=\"m" + std::to_string(member.userId) +
                                 "\"/></root>" + std::string(1, '\0');
    AppendFrame(&member.out, wire::MSG_JOIN, member.roomId, member.userId, document.data(),
                document.size());
    member.state = Member::State::kLoggingIn;
    if (watching_.load() && member.userId == watchedUser_.load()) {
      watchedJoinSentNs_.store(Nanos(Clock::now()));
    }
    Flush(worker, member);
    return;
  }
  if (events & EPOLLOUT) {
    Flush(worker, member);
    if (member.senderIndex >= 0 && !member.wantWrite && member.state == Member::State::kMember) {
      FillSender(worker, member);
    }
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReadFrom(worker, member);
}

void LoadClient::ReadFrom(Worker& worker, Member& member) {
  // A few reads at most, so that one busy connection does not starve the
  // worker's others; level-triggered epoll comes back for the rest.
  for (int round = 0; round < 4; ++round) {
    if (member.fd < 0) return;
    const ssize_t got = read(member.fd, worker.scratch.data(), worker.scratch.size());
    if (got == 0) return Finish(worker, member, "closed by the server");
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      return Finish(worker, member, std::string("read: ") + strerror(errno));
    }
    const uint8_t* data = worker.scratch.data();
    size_t length = static_cast<size_t>(got);
    if (!member.in.empty()) {
      member.in.append(reinterpret_cast<const char*>(data), length);
      data = reinterpret_cast<const uint8_t*>(member.in.data());
      length = member.in.size();
    }
    size_t at = 0;
    while (length - at >= kPrefixBytes && member.fd >= 0) {
      const uint32_t frame = wire::GetLe32(data + at);
      if (frame > kMaxFrameBytes) {
        Error("a frame of " + std::to_string(frame) + " bytes");
        return Finish(worker, member, "a frame over the limit");
      }
      if (length - at - kPrefixBytes < frame) break;
      const bool keep = HandleFrame(worker, member, data + at + kPrefixBytes, frame);
      at += kPrefixBytes + frame;
      if (!keep) return Finish(worker, member, member.failure);
    }
    if (member.in.empty()) {
      member.in.assign(reinterpret_cast<const char*>(data) + at, length - at);
    } else {
      member.in.erase(0, at);
    }
    if (static_cast<size_t>(got) < worker.scratch.size()) return;
  }
}

bool LoadClient::HandleFrame(Worker& worker, Member& member, const uint8_t* frame, size_t length) {
  if (link_frames::HasMagic(frame, length, link_frames::kRefusalMagic)) {
    member.failure = "refused: " + link_frames::TextOf(frame, length);
    return false;
  }
  if (!wire::IsWellFormed(frame, static_cast<uint32_t>(length))) {
    Error("a packet that is not well formed (" + std::to_string(length) + " bytes)");
    member.failure = "a bad packet";
    return false;
  }
  const uint8_t type = frame[wire::kOffsetMsgType];
  if (member.state == Member::State::kLoggingIn) {
    if (type != wire::MSG_JOIN_REPLY) {
      Error("message type " + std::to_string(type) + " before the login reply");
      member.failure = "no login reply";
      return false;
    }
    const Clock::time_point now = Clock::now();
    member.loginLatency = now - member.connectStarted;
    member.state = Member::State::kMember;
    {
      Hold hold(loginTimesLock_);
      loginTimes_.push_back(now);
    }
    loggedIn_.fetch_add(1);
    LoginEnded(worker, true);
    if (member.senderIndex >= 0) worker.sending.push_back(&member);
    return true;
  }
  switch (type) {
    case wire::MSG_DATA_PAYLOAD:
      HandlePayload(worker, member, frame, length);
      return true;
    case wire::MSG_JOIN:
      if (watching_.load(std::memory_order_relaxed) &&
          wire::GetLe32Signed(frame + wire::kOffsetUserId) == watchedUser_.load()) {
        watchedNotices_.fetch_add(1);
        const int64_t now = Nanos(Clock::now());
        int64_t last = lastNoticeNs_.load();
        while (last < now && !lastNoticeNs_.compare_exchange_weak(last, now)) {
        }
      }
      return true;
    case wire::MSG_LEAVE:
    case wire::MSG_MEMBER_GONE:
      return true;
    default:
      Error("unexpected message type " + std::to_string(type) + " for a member");
      return true;
  }
}

void LoadClient::HandlePayload(Worker& worker, Member& member, const uint8_t* packet,
                               size_t length) {
  const size_t headerBytes = packet[wire::kOffsetHeaderSize];
  const uint8_t* payload = packet + headerBytes;
  const size_t payloadBytes = length - headerBytes;
  if (payloadBytes != kPayloadBytes) {
    return Error("a payload of " + std::to_string(payloadBytes) + " bytes");
  }
  const uint32_t index = wire::GetLe32(payload);
  const uint64_t seq =
      wire::GetLe32(payload + 4) | (static_cast<uint64_t>(wire::GetLe32(payload + 8)) << 32);
  if (index < member.firstSender || index >= member.firstSender + member.senderCount ||
      static_cast<int>(index) == member.senderIndex) {
    return Error("member " + std::to_string(member.userId) + " got sender index " +
                 std::to_string(index) + ", not of its room");
  }
  const int32_t from = wire::GetLe32Signed(packet + wire::kOffsetUserId);
  if (from != senders_[index]->userId) {
    return Error("payload of sender " + std::to_string(senders_[index]->userId) +
                 " stamped with user " + std::to_string(from));
  }
  for (size_t i = 12; i < kPayloadBytes; ++i) {
    if (payload[i] != PatternByte(seq, i)) {
      return Error("payload " + std::to_string(seq) + " damaged at byte " + std::to_string(i));
    }
  }
  uint64_t& expected = member.next[index - member.firstSender];
  if (seq < expected) {
    return Error("member " + std::to_string(member.userId) + " got payload " + std::to_string(seq) +
                 " of sender " + std::to_string(from) + " again or late (expected " +
                 std::to_string(expected) + ")");
  }
  if (seq > expected) {
    const uint64_t lost = seq - expected;
    Error("member " + std::to_string(member.userId) + " lost payloads " + std::to_string(expected) +
          " to " + std::to_string(seq - 1) + " of sender " + std::to_string(from));
    if (lost > 1) errors_.fetch_add(lost - 1);
  }
  expected = seq + 1;
  worker.delivered[index].fetch_add(1, std::memory_order_relaxed);
  worker.deliveries.fetch_add(1, std::memory_order_relaxed);
}

void LoadClient::Flush(Worker& worker, Member& member) {
  while (member.outSent < member.out.size()) {
    const ssize_t wrote = send(member.fd, member.out.data() + member.outSent,
                               member.out.size() - member.outSent, MSG_NOSIGNAL);
    if (wrote < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return Finish(worker, member, std::string("write: ") + strerror(errno));
    }
    member.outSent += static_cast<size_t>(wrote);
  }
  if (member.outSent == member.out.size()) {
    member.out.clear();
    member.outSent = 0;
  }
  SetWriteInterest(worker, member, !member.out.empty());
}

void LoadClient::FillSender(Worker& worker, Member& member) {
  SenderState& sender = *senders_[static_cast<size_t>(member.senderIndex)];
  if (sender.finished.load(std::memory_order_relaxed)) return;
  const auto index = static_cast<uint32_t>(member.senderIndex);
  for (int round = 0; round < 4 && member.fd >= 0 && !member.wantWrite; ++round) {
    const int phase = sendPhase_.load(std::memory_order_relaxed);
    if (phase == kNotYet) return;
    if (phase == kClosed) {
      // What was queued is written: sent is final.
      if (member.out.empty()) sender.finished.store(true);
      return;
    }
    uint64_t allowed = UINT64_MAX;
    if (sender.paced) {
      uint64_t delivered = 0;
      uint64_t toDropped = 0;
      uint64_t dropped = 0;
      for (auto& each : workers_) {
        delivered += each->delivered[index].load(std::memory_order_relaxed);
        toDropped += each->deliveredToDropped[index].load(std::memory_order_relaxed);
        dropped += each->receiversDropped[index].load(std::memory_order_relaxed);
      }
      const uint64_t still = sender.receivers > dropped ? sender.receivers - dropped : 1;
      allowed = options_.window + (delivered - toDropped) / still;
    }
    const size_t chunk = sender.paced ? kPacedChunk : kUnpacedChunk;
    uint64_t queued = 0;
    while (member.out.size() < chunk && member.seq < allowed) {
      AppendPayload(&member.out, member.roomId, member.userId, index, member.seq++);
      ++queued;
    }
    if (queued == 0) return;
    sender.sent.fetch_add(queued);
    Flush(worker, member);
  }
}

void LoadClient::SetWriteInterest(Worker& worker, Member& member, bool want) {
  if (member.fd < 0 || member.wantWrite == want) return;
  member.wantWrite = want;
  epoll_event event{};
  event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  event.data.ptr = &member;
  epoll_ctl(worker.epoll, EPOLL_CTL_MOD, member.fd, &event);
}

void LoadClient::LoginEnded(Worker& worker, bool ok) {
  if (worker.inFlight > 0) --worker.inFlight;
  if (!ok) loginsFailed_.fetch_add(1);
  loginsEnded_.fetch_add(1);
}

void LoadClient::Finish(Worker& worker, Member& member, const std::string& why) {
  if (member.fd >= 0) {
    close(member.fd);
    member.fd = -1;
  }
  member.wantWrite = false;
  const Member::State was = member.state;
  if (was == Member::State::kFailed || was == Member::State::kDropped) return;
  member.failure = why;
  if (was != Member::State::kMember) {
    member.state = Member::State::kFailed;
    {
      Hold hold(errorLock_);
      if (firstLoginFailure_.empty()) {
        firstLoginFailure_ = "member " + std::to_string(member.userId) + ": " + why;
      }
    }
    LoginEnded(worker, false);
    return;
  }
  member.state = Member::State::kDropped;
  dropped_.fetch_add(1);
  for (size_t local = 0; local < member.senderCount; ++local) {
    const size_t s = member.firstSender + local;
    if (static_cast<int>(s) == member.senderIndex) continue;
    worker.deliveredToDropped[s].fetch_add(member.next[local]);
    worker.receiversDropped[s].fetch_add(1);
  }
  if (member.senderIndex >= 0) {
    senders_[static_cast<size_t>(member.senderIndex)]->finished.store(true);
  }
}

}  // namespace roomload
