// ScriptedRoom: the one test transport. It is the room at the far end of the
// link, behind the transport interface: it answers the login request with a
// reply, a logout with acknowledgements and, when told, echoes payloads, and
// it frees every sent buffer exactly as a real transport must
// (::operator delete). It records what the room client sent, can refuse
// Connect or chosen Sends, and delivers the room's packets and a lost link
// to the room client.
//
// Three ways to run, chosen at construction (Options):
//  - delivery threads (the default, one): everything reaches the room client
//    from transport threads of its own, in the order it was handed over with
//    one thread, racing with two.
//  - strictLink: the link behaves as a network link does. Connect opens a
//    new one; it can be lost (OnClose from a closer thread of its own, so
//    that a loss can race a packet); a lost link refuses Send; after Close
//    returns nothing more arrives for that link; a Close during a Connect
//    makes that Connect fail. Without it a packet handed to Deliver arrives
//    whatever the link's state, and Close only counts.
//  - inline (deliveryThreads 0): answers arrive on the calling thread, inside
//    the Send they answer, and a loss inside LoseLink. This mode takes no
//    lock and records no packet: a lock that allocates a kernel object the
//    first time it is contended (the MinGW threads library's std::mutex)
//    would add a handle at a random moment of a test that counts handles.
//    Set the plan before the first Connect and leave it; the refusals
//    (SetRefusals) may change between logins.
//
// What the room answers is a FaultPlan: a silent room (no reply, no
// acknowledgement, no echo) until SetPlan, SetAutoReply or SetAckLeave says
// otherwise. A plan holds for every login until it is replaced; its
// per-link fields (refuseSendNumber, the loss faults) count from each
// Connect.
#ifndef DIDIROVU_TESTS_TESTING_SCRIPTEDROOM_H_
#define DIDIROVU_TESTS_TESTING_SCRIPTEDROOM_H_

#include <stdint.h>

#include <atomic>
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
#include "tests/testing/Packets.h"

enum class ReplyFault {
  kPrompt,   // the login reply right after the request
  kTwice,    // two replies right after the request
  kNever,    // no reply
  kAtClose,  // late: only once the handshake has given up and closes the link
};

enum class AckFault { kOnce, kTwice, kNever };

// Losses of the link (strictLink only).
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

class ScriptedRoom : public IRoomTransport {
 public:
  struct Options {
    // Transport threads that call OnReceive (at once, when more than one);
    // 0 for the inline mode.
    int deliveryThreads = 1;
    bool strictLink = false;
  };

  ScriptedRoom() : ScriptedRoom(Options()) {}
  explicit ScriptedRoom(Options options);
  ~ScriptedRoom();
  ScriptedRoom(const ScriptedRoom&) = delete;
  ScriptedRoom& operator=(const ScriptedRoom&) = delete;

  // A strict link served by `deliveryThreads` threads.
  static Options StrictLink(int deliveryThreads = 1) {
    Options options;
    options.deliveryThreads = deliveryThreads;
    options.strictLink = true;
    return options;
  }
  static Options Inline() {
    Options options;
    options.deliveryThreads = 0;
    return options;
  }

  // ---- What the room does (set before use) ----
  void SetPlan(FaultPlan plan);
  // Connect returns `result` (0: refused).
  void SetConnectResult(int32_t result);
  // Send returns `result` unless refused; 0 for the sends numbered in
  // RefuseSend (1-based, counted over the transport's whole life).
  void SetSendResult(int32_t result);
  void RefuseSend(int number);
  // Answer a login request with exactly this reply; empty: no answer.
  void SetAutoReply(std::vector<uint8_t> reply);
  // Answer a MSG_LEAVE with one MSG_LEAVE_ACK, or with none.
  void SetAckLeave(bool ack);
  // Runs inside Connect, on the calling thread, before it returns.
  void SetOnConnect(std::function<void()> hook);
  // Runs inside Send, on the calling thread, after the packet was recorded
  // and answered, before Send returns.
  void SetOnSend(std::function<void(const SentPacket&)> hook);
  // Refuses every Connect / every login request, or no longer. Lock-free:
  // the inline mode's switch between logins (any mode accepts it).
  void SetRefusals(bool refuseConnect, bool refuseRequest);

  // ---- The room's packets and the link's loss ----
  // Hands `packet` to the room client on the current link, from a delivery
  // thread, behind everything handed over before. With strictLink, dropped
  // when the link is down by then.
  void Deliver(std::vector<uint8_t> packet);
  // A lost link reported in order with the packets (OnClose from the
  // delivery thread).
  void DeliverClose();
  // Loses the current link `delay` from now, from the closer thread
  // (strictLink), or at once on the calling thread (inline). `again`:
  // reported even when the link is lost already, as a transport whose
  // reader and writer both notice the loss would; never after Close.
  void LoseLink(std::chrono::microseconds delay = std::chrono::microseconds(0), bool again = false);

  // Waits until everything handed to Deliver so far has been delivered (or
  // dropped).
  void Flush();
  // Waits until every scheduled loss and every packet was delivered or
  // dropped; false when `timeoutMs` passed first.
  bool WaitIdle(int timeoutMs);

  // ---- What happened ----
  IRoomTransportSink* Sink();
  int ConnectCount();
  int CloseCount();
  int32_t LastLinkId();
  // Losses delivered to the room client (OnClose calls).
  int LossesDelivered();
  // True while a link that Connect opened is neither lost nor closed.
  bool LinkOpen();
  // Every packet sent, refused ones included (not recorded inline).
  std::vector<SentPacket> Sent();
  std::vector<SentPacket> SentOfType(uint8_t msgType);
  std::vector<uint8_t> SentTypes();
  // Waits until at least `count` packets were sent / Close was called
  // `count` times.
  bool WaitForSends(size_t count, int timeoutMs);
  bool WaitForCloses(int count, int timeoutMs);

  // IRoomTransport
  int32_t Connect(IRoomTransportSink* sink, int32_t linkId, int32_t reserved) override;
  int32_t Send(uint8_t* packet, uint32_t length, int32_t linkId, int32_t reserved,
               int32_t flags) override;
  void Close() override;

 private:
  struct Delivery {
    uint64_t generation;
    bool close;
    std::vector<uint8_t> packet;
  };
  struct Loss {
    uint64_t generation;
    std::chrono::steady_clock::time_point due;
    bool again;
  };

  // The room's answers to one sent packet, in the order they go out.
  std::vector<std::vector<uint8_t>> AnswersTo(const SentPacket& sent) const;
  std::vector<uint8_t> ReplyPacket() const;
  void OnRequestLocked();
  void PushLocked(std::vector<uint8_t> packet);
  void ScheduleLossLocked(std::chrono::microseconds delay, bool again = false);
  bool Deliverable(uint64_t generation) const;
  void DeliveryLoop();
  void CloserLoop();

  int32_t ConnectInline(IRoomTransportSink* sink);
  int32_t SendInline(uint8_t* packet, uint32_t length);

  const Options options_;

  // Lock-free state, for the inline mode and the switches.
  std::atomic<IRoomTransportSink*> sink_{nullptr};
  std::atomic<bool> linkUp_{false};
  std::atomic<int> connects_{0};
  std::atomic<int> closes_{0};
  std::atomic<bool> refuseConnect_{false};
  std::atomic<bool> refuseRequest_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  FaultPlan plan_;
  std::vector<uint8_t> autoReply_;  // replaces the plan's reply when set
  int32_t connectResult_ = 1;
  int32_t sendResult_ = 1;
  std::vector<int> refusedSends_;
  std::function<void(const SentPacket&)> onSend_;
  uint64_t generation_ = 0;
  bool closed_ = false;  // Close came for the current link
  bool lateReplyDue_ = false;
  int sendsThisLink_ = 0;
  int32_t lastLinkId_ = 0;
  int lossesDelivered_ = 0;
  std::vector<SentPacket> sent_;
  std::deque<Delivery> deliveries_;
  std::deque<Loss> losses_;
  int delivering_ = 0;
  int lossInFlight_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> deliverers_;
  std::thread closer_;
};

#endif  // DIDIROVU_TESTS_TESTING_SCRIPTEDROOM_H_
