// LoadClient: many room members over raw loopback TCP, served by a few epoll
// threads, each thread holding many connections. It speaks the room's wire
// directly (length-prefixed frames, 16-byte packet headers, the login
// document) so that one process can stand for thousands of members without a
// room client each.
//
// Connections come from the source addresses 127.0.0.2 to 127.0.0.9 in turn,
// so that a server's per-address cap is not what a run measures.
//
// What it checks, as it arrives: every data payload carries its sender's
// index and sequence number and a pattern derived from them; each receiver
// expects every sender's payloads exactly once, in order. A gap, a repeat, a
// wrong sender or a damaged pattern is an error, counted and the first one
// kept. A member whose connection ends while the run still wants it is
// counted as dropped.
//
// Threads: Start spawns the workers; Add, the counters and the Wait* calls
// come from the owner's thread. A member belongs to one worker; its fields
// are that worker's until Stop, after which the owner reads them (Members).
#ifndef DIDIROVU_TOOLS_ROOMLOAD_LOADCLIENT_H_
#define DIDIROVU_TOOLS_ROOMLOAD_LOADCLIENT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "port/thread_annotations.h"
#include "tools/roomd/Lock.h"

namespace roomload {

using Clock = std::chrono::steady_clock;

// The same annotated lock and holder as roomd's.
using roomd::Hold;
using roomd::Lock;

// Bytes of every data payload a sender sends.
const size_t kPayloadBytes = 64;

// One sender's shared figures: written by its own worker (sent) and by its
// receivers' workers (delivered).
struct SenderState {
  int32_t userId = 0;
  size_t receivers = 0;  // members of its room but itself
  bool paced = true;
  std::atomic<uint64_t> sent{0};       // payloads queued to its socket
  std::atomic<bool> finished{false};   // sent is final and written
  std::atomic<uint64_t> delivered{0};  // in-order deliveries, all receivers
  std::atomic<uint64_t> deliveredToDropped{0};
  std::atomic<uint64_t> receiversDropped{0};
};

struct Member {
  // kFailed: the login did not succeed; kDropped: a member's connection
  // ended before the run let it go.
  enum class State { kQueued, kConnecting, kLoggingIn, kMember, kFailed, kDropped };

  int32_t roomId = 0;
  int32_t userId = 0;
  // Senders of this member's room: their indexes in LoadClient's senders
  // are [firstSender, firstSender + senderCount).
  size_t firstSender = 0;
  size_t senderCount = 0;
  int senderIndex = -1;  // >= 0: this member sends
  // Which of Options::servers this member logs in at (taken modulo their
  // count; ignored with one server).
  size_t server = 0;

  // The worker's.
  State state = State::kQueued;
  int fd = -1;
  Clock::time_point connectStarted;
  Clock::duration loginLatency{};
  std::string failure;         // why the login failed
  std::vector<uint64_t> next;  // per sender of the room: the sequence expected
  std::string in;              // a frame's bytes not yet whole
  std::string out;             // bytes not yet written
  size_t outSent = 0;
  bool wantWrite = false;
  uint64_t seq = 0;  // a sender's next sequence number
};

class LoadClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    // Several servers (the nodes of a cluster), each HOST and PORT: when
    // set, they replace host and port, and Member::server picks one.
    std::vector<std::pair<std::string, uint16_t>> servers;
    size_t threads = 4;
    // Logins under way at once, all workers together.
    size_t loginsInFlight = 256;
    // A paced sender keeps at most this many payloads ahead of its average
    // receiver.
    uint64_t window = 32;
  };

  explicit LoadClient(Options options);
  ~LoadClient();  // performs CloseConnections
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;

  // A sender of 64-byte payloads among `receivers` others; returns its index
  // (for Member::senderIndex and firstSender). Before Start.
  size_t AddSender(int32_t userId, size_t receivers, bool paced);

  void Start();
  // Queues `member` for a login on the next worker in turn; it connects once
  // fewer than loginsInFlight logins are under way.
  void Add(Member member);
  // Senders send from now on until CloseSending.
  void OpenSending();
  void CloseSending();
  // Stops and joins the workers; the connections stay open (a server that
  // stops first then drops nobody the run still counts).
  void Stop();
  // Stop, then closes every connection.
  void CloseConnections();

  // Waits until `count` logins have ended (in or failed) or the deadline.
  bool WaitLogins(size_t count, Clock::time_point deadline);
  // Waits until each sender's payloads reached every receiver still there,
  // or the deadline.
  bool WaitDelivered(Clock::time_point deadline);

  size_t loggedIn() const { return loggedIn_.load(); }
  size_t loginsFailed() const { return loginsFailed_.load(); }
  size_t dropped() const { return dropped_.load(); }
  uint64_t deliveries() const;
  uint64_t errors() const { return errors_.load(); }
  std::string firstError();
  std::string firstLoginFailure();
  // When the last of the first `count` logins succeeded.
  Clock::time_point loggedInAt(size_t count);

  // Counts MSG_JOIN notices of `userId` from now on, and notes when that
  // member's own login request is written.
  void WatchJoinOf(int32_t userId);
  Clock::time_point watchedJoinSentAt() const;
  uint64_t joinNoticesSeen() const { return watchedNotices_.load(); }
  Clock::time_point lastJoinNoticeAt() const;

  // After Stop.
  const std::vector<std::unique_ptr<Member>>& members() const { return members_; }
  const std::vector<std::unique_ptr<SenderState>>& senders() const { return senders_; }
  // After Stop: the payloads a member still there lacks, counted as errors.
  uint64_t CountMissing();

 private:
  struct Worker;
  void Run(Worker& worker);
  void Admit(Worker& worker);
  void Connect(Worker& worker, Member& member);
  void OnEvent(Worker& worker, Member& member, uint32_t events);
  void ReadFrom(Worker& worker, Member& member);
  // False: the connection ends, member.failure says why.
  bool HandleFrame(Worker& worker, Member& member, const uint8_t* frame, size_t length);
  void HandlePayload(Worker& worker, Member& member, const uint8_t* packet, size_t length);
  void Flush(Worker& worker, Member& member);
  void FillSender(Worker& worker, Member& member);
  // Closes the member's connection: a login under way failed, a member was
  // dropped (unless the run is stopping).
  void Finish(Worker& worker, Member& member, const std::string& why);
  void SetWriteInterest(Worker& worker, Member& member, bool want);
  void Error(const std::string& what);
  void LoginEnded(Worker& worker, bool ok);

  const Options options_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Member>> members_;  // owned here, run by workers
  std::vector<std::unique_ptr<SenderState>> senders_;
  size_t nextWorker_ = 0;
  bool started_ = false;
  bool stopped_ = false;

  std::atomic<bool> stop_{false};
  enum SendPhase { kNotYet, kOpen, kClosed };
  std::atomic<int> sendPhase_{kNotYet};
  std::atomic<size_t> loginsEnded_{0};
  std::atomic<size_t> loggedIn_{0};
  std::atomic<size_t> loginsFailed_{0};
  std::atomic<size_t> dropped_{0};
  std::atomic<uint64_t> errors_{0};
  std::atomic<int32_t> watchedUser_{0};
  std::atomic<bool> watching_{false};
  std::atomic<uint64_t> watchedNotices_{0};
  std::atomic<int64_t> lastNoticeNs_{0};
  std::atomic<int64_t> watchedJoinSentNs_{0};
  Lock loginTimesLock_;
  std::vector<Clock::time_point> loginTimes_ GUARDED_BY(loginTimesLock_);  // each success
  Lock errorLock_;
  std::string firstError_ GUARDED_BY(errorLock_);
  std::string firstLoginFailure_ GUARDED_BY(errorLock_);
};

}  // namespace roomload

#endif  // DIDIROVU_TOOLS_ROOMLOAD_LOADCLIENT_H_
