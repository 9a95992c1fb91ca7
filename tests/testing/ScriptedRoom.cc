/*
 * Plays the far end of a room link for tests by turning each packet it is sent into scripted
 * answers and link losses. With delivery threads, Send records the packet and queues the answers
 * under mutex_. DeliveryLoop threads pop them and call the sink with the lock released, while
 * CloserLoop does the same for timed losses. Both queues carry the generation number of the link
 * they were made for, which a strict link uses to drop what belongs to an earlier one. The
 * changed_ condition serves workers and waiting callers alike, so changes to the queues or
 * in-flight counters are followed by notify_all.
 */
#include "tests/testing/ScriptedRoom.h"

#include <algorithm>

namespace {

// The room protocol's message types, as the room sees them.
const uint8_t kJoin = 1;
const uint8_t kLeave = 3;
const uint8_t kLeaveAck = 4;
const uint8_t kDataPayload = 10;
const uint8_t kCtrlPayload = 11;

// The member every echoed payload comes from.
const int32_t kEchoSender = 2;

}  // namespace

// FaultPlan's own defaults reply, acknowledge and echo, so these three fields are overridden here.
// The threads start in the constructor body, when every member they use is already initialized.
ScriptedRoom::ScriptedRoom(Options options) : options_(options) {
  // A silent room until told otherwise.
  plan_.reply = ReplyFault::kNever;
  plan_.ack = AckFault::kNever;
  plan_.echoPayloads = false;
  for (int i = 0; i < options_.deliveryThreads; ++i) {
    deliverers_.emplace_back([this] { DeliveryLoop(); });
  }
  if (options_.strictLink && options_.deliveryThreads > 0) {
    closer_ = std::thread([this] { CloserLoop(); });
  }
}

// Workers leave only when their queue is empty. Packets still queued are delivered if their link
// allows it, and a scheduled loss is waited out until it is due. The sink must therefore outlive
// this object unless the queues were emptied first.
ScriptedRoom::~ScriptedRoom() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : deliverers_) thread.join();
  if (closer_.joinable()) closer_.join();
}

// ---- What the room does ---------------------------------------------------------

void ScriptedRoom::SetPlan(FaultPlan plan) {
  // Dropping autoReply_ makes the new plan's members count again. The plan also holds the
  // acknowledgement setting and the connect hook, so SetAutoReply, SetAckLeave and SetOnConnect
  // must come after SetPlan to have an effect.
  std::lock_guard<std::mutex> hold(mutex_);
  plan_ = std::move(plan);
  autoReply_.clear();
}

void ScriptedRoom::SetConnectResult(int32_t result) {
  std::lock_guard<std::mutex> hold(mutex_);
  connectResult_ = result;
}

void ScriptedRoom::SetSendResult(int32_t result) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A result of 0 also suppresses the answers, because Send queues them only for a nonzero result.
  sendResult_ = result;
}

void ScriptedRoom::RefuseSend(int number) {
  std::lock_guard<std::mutex> hold(mutex_);
  refusedSends_.push_back(number);
}

void ScriptedRoom::SetAutoReply(std::vector<uint8_t> reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  plan_.reply = reply.empty() ? ReplyFault::kNever : ReplyFault::kPrompt;
  autoReply_ = std::move(reply);
}

void ScriptedRoom::SetAckLeave(bool ack) {
  std::lock_guard<std::mutex> hold(mutex_);
  plan_.ack = ack ? AckFault::kOnce : AckFault::kNever;
}

void ScriptedRoom::SetOnConnect(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  plan_.onConnect = std::move(hook);
}

void ScriptedRoom::SetOnSend(std::function<void(const SentPacket&)> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  onSend_ = std::move(hook);
}

void ScriptedRoom::SetRefusals(bool refuseConnect, bool refuseRequest) {
  refuseConnect_.store(refuseConnect);
  refuseRequest_.store(refuseRequest);
}

// Reads the plan without locking, so callers in the threaded modes must already hold mutex_. The
// same goes for AnswersTo.
std::vector<uint8_t> ScriptedRoom::ReplyPacket() const {
  return autoReply_.empty() ? MakeReply(plan_.members) : autoReply_;
}

std::vector<std::vector<uint8_t>> ScriptedRoom::AnswersTo(const SentPacket& sent) const {
  std::vector<std::vector<uint8_t>> answers;
  const uint8_t type = sent.MsgType();
  if (type == kJoin) {
    // kAtClose yields no reply here, just as kNever does. Its reply is queued later by Close,
    // through lateReplyDue_.
    const int replies = plan_.reply == ReplyFault::kPrompt  ? 1
                        : plan_.reply == ReplyFault::kTwice ? 2
                                                            : 0;
    for (int i = 0; i < replies; ++i) answers.push_back(ReplyPacket());
  } else if (type == kLeave) {
    const int acks = plan_.ack == AckFault::kNever ? 0 : plan_.ack == AckFault::kTwice ? 2 : 1;
    for (int i = 0; i < acks; ++i) answers.push_back(MakePacket(kLeaveAck, 0, ""));
  } else if ((type == kCtrlPayload || type == kDataPayload) && plan_.echoPayloads) {
    answers.push_back(MakePacket(type, kEchoSender, sent.Payload()));
  }
  return answers;
}

// ---- The room's packets and the link's loss ----------------------------------------

void ScriptedRoom::Deliver(std::vector<uint8_t> packet) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    PushLocked(std::move(packet));
  }
  changed_.notify_all();
}

void ScriptedRoom::DeliverClose() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The loss shares the packet queue, so a single delivery thread reports it after the packets
    // queued before it.
    deliveries_.push_back(Delivery{generation_, true, {}});
  }
  changed_.notify_all();
}

void ScriptedRoom::LoseLink(std::chrono::microseconds delay, bool again) {
  if (options_.deliveryThreads == 0) {
    linkUp_.store(false);
    sink_.load()->OnClose(0);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ScheduleLossLocked(delay, again);
  }
  changed_.notify_all();
}

// Ignores scheduled losses, which WaitIdle covers. It must not be called from inside a sink
// callback on a delivery thread, because that delivery is still counted in delivering_ and the
// wait would never end.
void ScriptedRoom::Flush() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return deliveries_.empty() && delivering_ == 0; });
}

bool ScriptedRoom::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] {
    return deliveries_.empty() && losses_.empty() && delivering_ == 0 && lossInFlight_ == 0;
  });
}

// Runs after Send has queued the answers, under the same hold of mutex_. No delivery thread can
// have taken the reply yet, so kBeforeReply can still remove it by clearing the queue. With
// kWithReply the reply stays queued, and it is dropped if the closer thread takes the link down
// first.
void ScriptedRoom::OnRequestLocked() {
  if (plan_.reply == ReplyFault::kAtClose) lateReplyDue_ = true;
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

void ScriptedRoom::PushLocked(std::vector<uint8_t> packet) {
  deliveries_.push_back(Delivery{generation_, false, std::move(packet)});
}

void ScriptedRoom::ScheduleLossLocked(std::chrono::microseconds delay, bool again) {
  // Losses are handled in the order they were scheduled, not by due time. If one due in 500
  // microseconds is queued before one due at once, the second waits for the first.
  losses_.push_back(Loss{generation_, std::chrono::steady_clock::now() + delay, again});
}

// Needs mutex_, since generation_ is a plain integer. On a strict link, a packet queued under
// generation 1 is refused once a new Connect has raised generation_ to 2, even though the link is
// up again.
bool ScriptedRoom::Deliverable(uint64_t generation) const {
  if (sink_.load() == nullptr) return false;
  return !options_.strictLink || (linkUp_.load() && generation == generation_);
}

void ScriptedRoom::DeliveryLoop() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return stopping_ || !deliveries_.empty(); });
    if (deliveries_.empty()) return;  // stopping with nothing left
    Delivery delivery = std::move(deliveries_.front());
    deliveries_.pop_front();
    if (!Deliverable(delivery.generation)) {
      // A dropped packet may have been the last one queued, so Flush and Close have to be woken
      // here too.
      changed_.notify_all();
      continue;  // the link is gone: the packet never arrives
    }
    IRoomTransportSink* sink = sink_.load();
    // The link goes down before OnClose runs, so a Send made from inside that callback is already
    // refused.
    if (delivery.close && options_.strictLink) linkUp_.store(false);
    // Counted before the lock is released. Otherwise Flush or Close could see an empty queue while
    // this packet is still on its way to the sink. The lock must be released for the call because
    // the sink may call Send, which takes mutex_.
    ++delivering_;
    hold.unlock();
    if (delivery.close) {
      sink->OnClose(0);
    } else {
      sink->OnReceive(delivery.packet.data(), static_cast<uint32_t>(delivery.packet.size()), 0, 0);
    }
    hold.lock();
    --delivering_;
    if (delivery.close) ++lossesDelivered_;
    changed_.notify_all();
  }
}

void ScriptedRoom::CloserLoop() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return stopping_ || !losses_.empty(); });
    if (losses_.empty()) return;
    const Loss loss = losses_.front();
    if (std::chrono::steady_clock::now() < loss.due) {
      // Any notify_all ends this wait early, so the loop starts over and compares the due time
      // again. The entry is popped only when due, which lets Close cancel it until then.
      changed_.wait_until(hold, loss.due);
      continue;  // look again: Close may have cleared it meanwhile
    }
    losses_.pop_front();
    // A repeated loss is reported although the link is already down, but not after Close or once a
    // newer Connect has replaced the link.
    const bool repeat = loss.again && !closed_ && loss.generation == generation_;
    if (!Deliverable(loss.generation) && !repeat) {
      changed_.notify_all();
      continue;
    }
    linkUp_.store(false);  // lost: from now on Send fails and nothing arrives
    IRoomTransportSink* sink = sink_.load();
    ++lossInFlight_;
    hold.unlock();
    sink->OnClose(0);
    hold.lock();
    --lossInFlight_;
    ++lossesDelivered_;
    changed_.notify_all();
  }
}

// ---- What happened ----------------------------------------------------------------

IRoomTransportSink* ScriptedRoom::Sink() { return sink_.load(); }

int ScriptedRoom::ConnectCount() { return connects_.load(); }

int ScriptedRoom::CloseCount() { return closes_.load(); }

int32_t ScriptedRoom::LastLinkId() {
  std::lock_guard<std::mutex> hold(mutex_);
  return lastLinkId_;
}

int ScriptedRoom::LossesDelivered() {
  std::lock_guard<std::mutex> hold(mutex_);
  return lossesDelivered_;
}

bool ScriptedRoom::LinkOpen() {
  std::lock_guard<std::mutex> hold(mutex_);
  return linkUp_.load();
}

std::vector<SentPacket> ScriptedRoom::Sent() {
  std::lock_guard<std::mutex> hold(mutex_);
  return sent_;
}

std::vector<SentPacket> ScriptedRoom::SentOfType(uint8_t msgType) {
  std::vector<SentPacket> matching;
  // Sent returns a copy, so the packets are examined without holding the lock while other threads
  // go on sending.
  for (const SentPacket& packet : Sent()) {
    if (packet.MsgType() == msgType) matching.push_back(packet);
  }
  return matching;
}

std::vector<uint8_t> ScriptedRoom::SentTypes() {
  std::vector<uint8_t> types;
  for (const SentPacket& packet : Sent()) types.push_back(packet.MsgType());
  return types;
}

bool ScriptedRoom::WaitForSends(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return sent_.size() >= count; });
}

bool ScriptedRoom::WaitForCloses(int count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  // Close raises the count as it begins, so true does not mean that Close has returned.
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return closes_.load() >= count; });
}

// ---- IRoomTransport ------------------------------------------------------------------

int32_t ScriptedRoom::ConnectInline(IRoomTransportSink* sink) {
  connects_.fetch_add(1);
  if (refuseConnect_.load() || plan_.refuseConnect) return 0;
  sink_.store(sink);
  linkUp_.store(true);
  return 1;
}

int32_t ScriptedRoom::Connect(IRoomTransportSink* sink, int32_t linkId, int32_t) {
  if (options_.deliveryThreads == 0) return ConnectInline(sink);
  std::function<void()> hook;
  int32_t result = 0;
  bool loseDuringConnect = false;
  int closesBefore = 0;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Remembered so that a Close arriving while the hook runs or the loss is awaited can be
    // detected at the end.
    closesBefore = closes_.load();
    connects_.fetch_add(1);
    lastLinkId_ = linkId;
    sendsThisLink_ = 0;
    lateReplyDue_ = false;
    hook = plan_.onConnect;
    const bool refused = plan_.refuseConnect || refuseConnect_.load() || connectResult_ == 0;
    result = refused ? 0 : connectResult_;
    if (!refused) {
      generation = ++generation_;
      sink_.store(sink);
      linkUp_.store(true);
      closed_ = false;
      if (options_.strictLink && plan_.close == CloseFault::kDuringConnect) {
        loseDuringConnect = true;
      }
      if (options_.strictLink && plan_.close == CloseFault::kAfterConnectIn) {
        ScheduleLossLocked(plan_.closeDelay);
      }
    }
  }
  changed_.notify_all();
  // Called without the lock so that it may use this transport, including Close. It runs for a
  // refused Connect as well.
  if (hook) hook();
  if (loseDuringConnect) {
    // The loss lands on a transport thread while this Connect still runs.
    std::unique_lock<std::mutex> hold(mutex_);
    ScheduleLossLocked(std::chrono::microseconds(0));
    changed_.notify_all();
    changed_.wait(hold, [this] { return losses_.empty() && lossInFlight_ == 0; });
  }
  if (result != 0 && options_.strictLink) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The generation is compared because another Connect may have opened a newer link meanwhile,
    // and that link must not be taken down.
    if (closes_.load() != closesBefore) {
      // Closed while connecting: this Connect fails and its link stays down.
      if (generation_ == generation) linkUp_.store(false);
      return 0;
    }
  }
  return result;
}

int32_t ScriptedRoom::SendInline(uint8_t* packet, uint32_t length) {
  const SentPacket sent{std::vector<uint8_t>(packet, packet + length), 0, 0, 0};
  ::operator delete(packet);  // ours from the call on, whatever we return
  const std::vector<std::vector<uint8_t>> answers = AnswersTo(sent);
  // The inline mode consults only the link state and the request refusal. SetSendResult,
  // RefuseSend and the plan's refuseSendNumber are not looked at.
  if (!linkUp_.load() || (sent.MsgType() == kJoin && refuseRequest_.load())) return 0;
  IRoomTransportSink* sink = sink_.load();
  for (const std::vector<uint8_t>& answer : answers) {
    sink->OnReceive(answer.data(), static_cast<uint32_t>(answer.size()), 0, 0);
  }
  return 1;
}

int32_t ScriptedRoom::Send(uint8_t* packet, uint32_t length, int32_t linkId, int32_t reserved,
                           int32_t flags) {
  if (options_.deliveryThreads == 0) return SendInline(packet, length);
  const SentPacket sent{std::vector<uint8_t>(packet, packet + length), linkId, reserved, flags};
  ::operator delete(packet);  // ours from the call on, whatever we return
  std::function<void(const SentPacket&)> hook;
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Recorded before refusal is decided, so refused packets count in both numberings. After two
    // sends on one link and a reconnect, the next packet has number 3 but numberThisLink 1. Both
    // start at 1, so a refuseSendNumber of 0 matches nothing.
    sent_.push_back(sent);
    const int number = static_cast<int>(sent_.size());
    const int numberThisLink = ++sendsThisLink_;
    const uint8_t type = sent.MsgType();
    const bool refused =
        std::find(refusedSends_.begin(), refusedSends_.end(), number) != refusedSends_.end() ||
        (options_.strictLink && !linkUp_.load()) || numberThisLink == plan_.refuseSendNumber ||
        (type == kJoin && refuseRequest_.load());
    result = refused ? 0 : sendResult_;
    if (result != 0) {
      // The acknowledgement is still queued below, so it races this loss and is dropped if the
      // closer thread comes first.
      if (type == kLeave && options_.strictLink && plan_.close == CloseFault::kAtLeave) {
        ScheduleLossLocked(std::chrono::microseconds(0));
      }
      for (std::vector<uint8_t>& answer : AnswersTo(sent)) PushLocked(std::move(answer));
      if (type == kJoin && options_.strictLink) OnRequestLocked();
    }
    hook = onSend_;
  }
  changed_.notify_all();
  if (hook) hook(sent);
  return result;
}

// On a strict link this waits for running callbacks to return, so calling it from inside OnReceive
// or OnClose on a transport thread would wait for itself.
void ScriptedRoom::Close() {
  if (options_.deliveryThreads == 0) {
    closes_.fetch_add(1);
    linkUp_.store(false);
    return;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  closes_.fetch_add(1);
  if (!options_.strictLink) {
    hold.unlock();
    changed_.notify_all();
    return;
  }
  if (lateReplyDue_ && linkUp_.load()) {
    // The reply comes in just as the link is being closed: later than the
    // handshake's wait, yet before Close returns, as the contract allows.
    lateReplyDue_ = false;
    // The link is still marked up during this wait, otherwise the delivery thread would drop the
    // reply.
    PushLocked(ReplyPacket());
    changed_.notify_all();
    changed_.wait(hold, [this] { return deliveries_.empty() && delivering_ == 0; });
  }
  // Marking the link down and emptying both queues under one hold of the lock leaves only
  // callbacks already running, which the last wait covers.
  linkUp_.store(false);
  closed_ = true;
  deliveries_.clear();
  losses_.clear();
  changed_.notify_all();
  // After Close returns nothing may reach the room client for this link.
  changed_.wait(hold, [this] { return delivering_ == 0 && lossInFlight_ == 0; });
}
