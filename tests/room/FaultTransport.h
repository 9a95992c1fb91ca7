// FaultTransport: a scripted room behind the transport interface that can
// fail at chosen moments, for the fault and stop-bound tests.
//
// It behaves like a network link: Connect opens a new link, the link can be
// lost (OnClose, from a transport thread of its own), a lost link refuses
// Send, after Close returns nothing more is delivered for that link, and a
// Close during a Connect makes that Connect fail.
// Packets reach the room client from one or two delivery threads; link
// losses from a separate closer thread, so that a loss can race a packet.
//
// Every fault is chosen with a FaultPlan before Login; the plan holds for
// one login (one Connect).
#ifndef DIDIROVU_TESTS_ROOM_FAULTTRANSPORT_H_
#define DIDIROVU_TESTS_ROOM_FAULTTRANSPORT_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DIDiroVu.h"
#include "room/Protocol.h"
#include "tests/testing/FakeTransport.h"

enum class ReplyFault {
  kPrompt,   // the login reply right after the request
  kTwice,    // two replies right after the request
  kNever,    // no reply
  kAtClose,  // late: only once the handshake has given up and closes the link
};

enum class AckFault { kOnce, kTwice, kNever };

enum class CloseFault {
  kNone,
  kDuringConnect,   // the link is lost while Connect runs; Connect still says 1
  kBeforeReply,     // lost `closeDelay` after the request; no reply ever comes
  kWithReply,       // the loss and the reply race from two transport threads
  kAtLeave,         // the link is lost as the logout request goes out
  kAfterConnectIn,  // lost `closeDelay` after Connect started (random moments)
  kAfterRequestIn,  // lost `closeDelay` after the request, racing the reply
};

struct FaultPlan {
  bool refuseConnect = false;
  // Send number (1-based, counted from this login's Connect) answered with 0.
  int refuseSendNumber = 0;
  ReplyFault reply = ReplyFault::kPrompt;
  AckFault ack = AckFault::kOnce;
  CloseFault close = CloseFault::kNone;
  std::chrono::microseconds closeDelay{0};
  // Members listed in the login reply.
  std::vector<std::pair<int32_t, std::string>> members = {{2, "bo"}, {3, "cy"}};
  // Answer every payload with the same bytes from member 2 on the same lane.
  bool echoPayloads = true;
  // Runs inside Connect on the connecting thread, before Connect returns.
  std::function<void()> onConnect;
};

class FaultTransport : public IRoomTransport {
 public:
  // `deliveryThreads`: how many transport threads call OnReceive at once.
  explicit FaultTransport(int deliveryThreads = 1) {
    for (int i = 0; i < deliveryThreads; ++i) {
      deliverers_.emplace_back([this] { DeliveryLoop(); });
    }
    closer_ = std::thread([this] { CloserLoop(); });
  }

  ~FaultTransport() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : deliverers_) thread.join();
    closer_.join();
  }

  FaultTransport(const FaultTransport&) = delete;
  FaultTransport& operator=(const FaultTransport&) = delete;

  void SetPlan(FaultPlan plan) {
    std::lock_guard<std::mutex> hold(mutex_);
    plan_ = std::move(plan);
  }

  // Hands `packet` to the room client on the current link, from a delivery
  // thread. Dropped when the link is down by then.
  void Inject(std::vector<uint8_t> packet) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      PushLocked(std::move(packet));
    }
    changed_.notify_all();
  }

  // Loses the current link `delay` from now (from the closer thread).
  // `again`: reported even when the link is lost already, as a transport
  // whose reader and writer both notice the loss would; never after Close.
  void LoseLink(std::chrono::microseconds delay = std::chrono::microseconds(0),
                bool again = false) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ScheduleLossLocked(delay, again);
    }
    changed_.notify_all();
  }

  // Waits until every scheduled loss was delivered or dropped and every
  // injected packet was delivered or dropped.
  bool WaitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] {
      return deliveries_.empty() && losses_.empty() && delivering_ == 0 && lossInFlight_ == 0;
    });
  }

  // True while a link that Connect opened is neither lost nor closed.
  bool LinkOpen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return linkUp_;
  }

  int ConnectCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return connects_;
  }
  int CloseCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return closes_;
  }
  // Losses delivered to the room client (OnClose calls).
  int LossesDelivered() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lossesDelivered_;
  }
  std::vector<uint8_t> SentTypes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sentTypes_;
  }

  // IRoomTransport
  int32_t Connect(IRoomTransportSink* sink, int32_t, int32_t) override {
    std::function<void()> hook;
    bool refused = false;
    bool loseDuringConnect = false;
    int closesBefore = 0;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closesBefore = closes_;
      ++connects_;
      sendsThisLink_ = 0;
      lateReplyDue_ = false;
      hook = plan_.onConnect;
      refused = plan_.refuseConnect;
      if (!refused) {
        generation = ++generation_;
        sink_ = sink;
        linkUp_ = true;
        closed_ = false;
        if (plan_.close == CloseFault::kDuringConnect) loseDuringConnect = true;
        if (plan_.close == CloseFault::kAfterConnectIn) ScheduleLossLocked(plan_.closeDelay);
      }
    }
    changed_.notify_all();
    if (hook) hook();
    if (loseDuringConnect) {
      // The loss lands on a transport thread while this Connect still runs.
      std::unique_lock<std::mutex> hold(mutex_);
      ScheduleLossLocked(std::chrono::microseconds(0));
      changed_.notify_all();
      changed_.wait(hold, [this] { return losses_.empty() && lossInFlight_ == 0; });
    }
    if (refused) return 0;
    std::lock_guard<std::mutex> hold(mutex_);
    if (closes_ != closesBefore) {
      // Closed while connecting: this Connect fails, its link stays down.
      if (generation_ == generation) linkUp_ = false;
      return 0;
    }
    return 1;
  }

  int32_t Send(uint8_t* packet, uint32_t length, int32_t, int32_t, int32_t) override {
    const uint8_t type = length > room::kOffsetMsgType ? packet[room::kOffsetMsgType] : 0;
    const std::vector<uint8_t> payload(packet + (length >= 16 ? 16 : length), packet + length);
    ::operator delete(packet);  // ours from the call on, whatever we return

    int32_t result = 1;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      sentTypes_.push_back(type);
      const int number = ++sendsThisLink_;
      if (!linkUp_ || number == plan_.refuseSendNumber) {
        result = 0;
      } else if (type == room::MSG_JOIN) {
        OnRequestLocked();
      } else if (type == room::MSG_LEAVE) {
        if (plan_.close == CloseFault::kAtLeave) ScheduleLossLocked(std::chrono::microseconds(0));
        const int acks = plan_.ack == AckFault::kNever ? 0 : plan_.ack == AckFault::kTwice ? 2 : 1;
        for (int i = 0; i < acks; ++i) PushLocked(MakePacket(room::MSG_LEAVE_ACK, 0, ""));
      } else if ((type == room::MSG_CTRL_PAYLOAD || type == room::MSG_DATA_PAYLOAD) &&
                 plan_.echoPayloads) {
        PushLocked(MakePacket(type, 2, std::string(payload.begin(), payload.end())));
      }
    }
    changed_.notify_all();
    return result;
  }

  void Close() override {
    std::unique_lock<std::mutex> hold(mutex_);
    ++closes_;
    if (lateReplyDue_ && linkUp_) {
      // The reply comes in just as the link is being closed: later than the
      // handshake's wait, yet before Close returns, as the contract allows.
      lateReplyDue_ = false;
      PushLocked(MakeReply(plan_.members));
      changed_.notify_all();
      changed_.wait(hold, [this] { return deliveries_.empty() && delivering_ == 0; });
    }
    linkUp_ = false;
    closed_ = true;
    deliveries_.clear();
    losses_.clear();
    changed_.notify_all();
    // After Close returns nothing may reach the room client for this link.
    changed_.wait(hold, [this] { return delivering_ == 0 && lossInFlight_ == 0; });
  }

 private:
  struct Delivery {
    uint64_t generation;
    std::vector<uint8_t> packet;
  };
  struct Loss {
    uint64_t generation;
    std::chrono::steady_clock::time_point due;
    bool again;
  };

  void OnRequestLocked() {
    switch (plan_.reply) {
      case ReplyFault::kPrompt:
        PushLocked(MakeReply(plan_.members));
        break;
      case ReplyFault::kTwice:
        PushLocked(MakeReply(plan_.members));
        PushLocked(MakeReply(plan_.members));
        break;
      case ReplyFault::kNever:
        break;
      case ReplyFault::kAtClose:
        lateReplyDue_ = true;
        break;
    }
    if (plan_.close == CloseFault::kBeforeReply) {
      // Lost before the reply: the reply was never sent by the room.
      deliveries_.clear();
      lateReplyDue_ = false;
      ScheduleLossLocked(plan_.closeDelay);
    } else if (plan_.close == CloseFault::kWithReply) {
      ScheduleLossLocked(std::chrono::microseconds(0));
    } else if (plan_.close == CloseFault::kAfterRequestIn) {
      ScheduleLossLocked(plan_.closeDelay);
    }
  }

  void PushLocked(std::vector<uint8_t> packet) {
    deliveries_.push_back(Delivery{generation_, std::move(packet)});
  }

  void ScheduleLossLocked(std::chrono::microseconds delay, bool again = false) {
    losses_.push_back(Loss{generation_, std::chrono::steady_clock::now() + delay, again});
  }

  bool Deliverable(uint64_t generation) const {
    return linkUp_ && generation == generation_ && sink_ != nullptr;
  }

  void DeliveryLoop() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      changed_.wait(hold, [this] { return stopping_ || !deliveries_.empty(); });
      if (deliveries_.empty()) return;
      Delivery delivery = std::move(deliveries_.front());
      deliveries_.pop_front();
      if (!Deliverable(delivery.generation)) {
        changed_.notify_all();
        continue;  // the link is gone: the packet never arrives
      }
      IRoomTransportSink* sink = sink_;
      ++delivering_;
      hold.unlock();
      sink->OnReceive(delivery.packet.data(), static_cast<uint32_t>(delivery.packet.size()), 0, 0);
      hold.lock();
      --delivering_;
      changed_.notify_all();
    }
  }

  void CloserLoop() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      changed_.wait(hold, [this] { return stopping_ || !losses_.empty(); });
      if (losses_.empty()) return;
      const Loss loss = losses_.front();
      if (std::chrono::steady_clock::now() < loss.due) {
        changed_.wait_until(hold, loss.due);
        continue;  // look again: Close may have cleared it meanwhile
      }
      losses_.pop_front();
      const bool repeat = loss.again && !closed_ && loss.generation == generation_;
      if (!Deliverable(loss.generation) && !repeat) {
        changed_.notify_all();
        continue;
      }
      linkUp_ = false;  // lost: from now on Send fails and nothing arrives
      IRoomTransportSink* sink = sink_;
      ++lossInFlight_;
      hold.unlock();
      sink->OnClose(0);
      hold.lock();
      --lossInFlight_;
      ++lossesDelivered_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  FaultPlan plan_;
  IRoomTransportSink* sink_ = nullptr;
  uint64_t generation_ = 0;
  bool linkUp_ = false;
  bool closed_ = false;  // Close came for the current link
  bool lateReplyDue_ = false;
  int sendsThisLink_ = 0;
  int connects_ = 0;
  int closes_ = 0;
  int lossesDelivered_ = 0;
  std::vector<uint8_t> sentTypes_;
  std::deque<Delivery> deliveries_;
  std::deque<Loss> losses_;
  int delivering_ = 0;
  int lossInFlight_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> deliverers_;
  std::thread closer_;
};

#endif  // DIDIROVU_TESTS_ROOM_FAULTTRANSPORT_H_
