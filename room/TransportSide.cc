// The room client on the transport's threads: OnReceive routes each packet
// into a lane (copy, queue, signal) and OnClose turns a lost link into a
// state change. Neither touches the table or waits; the workers do the rest
// (WorkerSide.cc).
#include "DIDiroVu/RoomCodes.h"
#include "room/CallerFrames.h"
#include "room/RoomCs.h"
#include "wire/Protocol.h"

namespace {

// Counts a receive call as in flight for as long as it runs. The calling
// thread is marked as inside the receive (a CCallerFrame) only around what
// can reach the host's code, the end of the login and its notice: nothing
// else a receive does calls out, so no wait of the room client can be
// reached from anywhere else in it, and the packet path spares the thread
// slot's three calls.
class InFlight {
 public:
  explicit InFlight(CInFlightCount* counter) : slot_(counter->Enter()) {}
  ~InFlight() { CInFlightCount::Leave(slot_); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int32_t>* slot_;
};

}  // namespace

LaneMode CRoomCs::RouteOf(int32_t state, uint8_t msgType) const {
  if (state == STATE_LOGGING_IN) {
    // Until the login reply is in, only the reply, for the handshake waiting
    // on the control lane. Behind it a room relays at once: those packets
    // wait in their lanes, as if online, for the lanes to start.
    if (replyTaken_.load() == 0) {
      return msgType == wire::MSG_JOIN_REPLY ? LANE_CONTROL : LANE_NONE;
    }
  } else if (state != STATE_ONLINE) {
    return LANE_NONE;  // idle or closed: nothing is taken in
  }
  if (msgType != wire::MSG_DATA_PAYLOAD) return LANE_CONTROL;
  // A pending logout takes no more data in.
  return logoutPending_.load() != 0 ? LANE_NONE : LANE_DATA;
}

void CRoomCs::OnReceive(const uint8_t* packet, uint32_t length, int32_t, int32_t) {
  // Announce the call before reading the state: a clean-up that changed the
  // state either sees this call in flight and waits, or this call sees the
  // new state and takes nothing in.
  InFlight inFlight(&receivesInFlight_);
  if (!wire::IsWellFormed(packet, length) || length > static_cast<uint32_t>(INT32_MAX)) return;

  const int32_t state = state_.load();
  const uint8_t msgType = packet[wire::kOffsetMsgType];
  const LaneMode route = RouteOf(state, msgType);
  if (route == LANE_NONE) return;
  const Lane& lane = kLanes[route];
  CPacketQueue& queue = this->*lane.queue;

  const int32_t size = static_cast<int32_t>(length);
  if (queue.QueuedBytesAbove(kLaneByteLimit - size)) {
    // The host takes the lane's packets in more slowly than the room sends
    // them: end the login rather than grow without bound.
    EndLoginAsLost(true);
    return;
  }
  const CPacketQueue::PushOutcome outcome = queue.PushCopy(packet, size);
  if (outcome == CPacketQueue::kNotQueued) return;  // no memory: the packet is dropped
  // Only once the reply is queued: whatever this flag lets in lands behind it.
  if (state == STATE_LOGGING_IN && msgType == wire::MSG_JOIN_REPLY) replyTaken_.store(1);
  // A lane empties its queue before it waits, so only a packet that found
  // the queue empty may have a sleeping lane to wake.
  if (outcome == CPacketQueue::kQueuedIntoEmpty) port::SignalEvent((this->*lane.event).load());
}

void CRoomCs::OnClose(int32_t) {
  InFlight inFlight(&receivesInFlight_);
  EndLoginAsLost(false);
}

void CRoomCs::EndLoginAsLost(bool linkStaysOpen) {
  // Its notice may reach a host that logs out from there, on this thread.
  const CCallerFrame frame(this, ROLE_RECEIVE);
  EndLogin(linkStaysOpen ? END_LANE_FULL : END_LINK_LOST);
}
