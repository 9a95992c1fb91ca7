// ClusterState, LocalNode and the cluster's messages, without NATS: each
// node's stream applied in order, gaps filled by replay (or, when the range
// is no longer kept, synced by snapshot), snapshots in parts, restarts,
// silent nodes dropped on time, the replay buffer's bounds, the hybrid
// clock, and a decoder that takes no malformed message.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/roomd/ClusterMessage.h"
#include "tools/roomd/ClusterState.h"
#include "wire/Protocol.h"

namespace {

using roomd::Clock;
using roomd::ClusterMember;
using roomd::ClusterMessage;
using roomd::ClusterState;

// What the state asked for, one line each, in order.
class Recorder : public ClusterState::Sink {
 public:
  // A zero stamp is left out of the line, so tests that set no hlc expect "join a 7/1 alice",
  // while a member stamped 77 reads "join a 7/2 bob @77".
  void Join(const std::string& node, int32_t roomId, int32_t userId, const std::string& name,
            uint64_t hlc) override {
    Add("join " + node + " " + std::to_string(roomId) + "/" + std::to_string(userId) + " " + name +
        (hlc != 0 ? " @" + std::to_string(hlc) : ""));
  }
  void Leave(const std::string& node, int32_t roomId, int32_t userId, bool gone) override {
    Add(std::string(gone ? "gone " : "leave ") + node + " " + std::to_string(roomId) + "/" +
        std::to_string(userId));
  }
  void Payload(const std::string& node, int32_t roomId, int32_t userId, uint8_t msgType,
               int32_t param, const std::string& bytes) override {
    Add("payload " + node + " " + std::to_string(roomId) + "/" + std::to_string(userId) + " " +
        std::to_string(msgType) + ":" + std::to_string(param) + " " + bytes);
  }
  void RequestSnapshot(const std::string& node) override { Add("snapshot? " + node); }
  void RequestReplay(const std::string& node, uint64_t from, uint64_t to) override {
    Add("replay? " + node + " " + std::to_string(from) + "-" + std::to_string(to));
  }

  // What was recorded since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    // The swap leaves lines_ empty, so each expectation sees only what came after the previous
    // Take; lines nobody took turn up in the next comparison.
    out.swap(lines_);
    return out;
  }

 private:
  void Add(const std::string& line) { lines_.push_back(line); }
  std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;

// Drives one ClusterState with hand-made messages and a clock that moves only through Advance;
// what the state does is read back from the recorder as text lines, so both the calls and their
// order are checked.
class ClusterStateTest : public ::testing::Test {
 protected:
  ClusterStateTest() : state_(Options(), &sink_) {}

  static ClusterState::Options Options() {
    ClusterState::Options options;
    options.self = "self";
    options.nodeTimeout = std::chrono::milliseconds(3000);
    options.snapshotRetry = std::chrono::milliseconds(1000);
    // Both limits are small so that a handful of messages crosses them: a fifth held event is one
    // too many, and a gap of seven events needs three replay requests (3, 3 and 1).
    options.maxHeldEvents = 4;
    options.maxReplayEvents = 3;
    return options;
  }

  // Fields not set here keep the message's defaults. The builders below all use room 7, which is
  // why every expected line reads "7/" before the user.
  static ClusterMessage Message(ClusterMessage::Kind kind, const std::string& node,
                                uint64_t incarnation, uint64_t sequence) {
    ClusterMessage message;
    message.kind = kind;
    message.node = node;
    message.incarnation = incarnation;
    message.sequence = sequence;
    return message;
  }
  static ClusterMessage Join(const std::string& node, uint64_t incarnation, uint64_t sequence,
                             int32_t userId, const std::string& name) {
    ClusterMessage message = Message(ClusterMessage::kJoin, node, incarnation, sequence);
    message.roomId = 7;
    message.userId = userId;
    message.name = name;
    return message;
  }
  static ClusterMessage Leave(const std::string& node, uint64_t incarnation, uint64_t sequence,
                              int32_t userId, bool gone = false) {
    ClusterMessage message =
        Message(gone ? ClusterMessage::kGone : ClusterMessage::kLeave, node, incarnation, sequence);
    message.roomId = 7;
    message.userId = userId;
    return message;
  }
  static ClusterMessage Payload(const std::string& node, uint64_t incarnation, uint64_t sequence,
                                int32_t userId, const std::string& bytes) {
    ClusterMessage message = Message(ClusterMessage::kPayload, node, incarnation, sequence);
    message.roomId = 7;
    message.userId = userId;
    message.msgType = wire::MSG_CTRL_PAYLOAD;
    // The fixed param gives the ":5 " after the message type in each expected payload line.
    message.param = 5;
    message.bytes = bytes;
    return message;
  }
  // `sequence` is the last event the snapshot already includes: held events up to it are skipped,
  // and later ones are applied on top of it.
  static ClusterMessage Snapshot(const std::string& node, uint64_t incarnation, uint64_t sequence,
                                 std::vector<ClusterMember> members) {
    ClusterMessage message = Message(ClusterMessage::kSnapshot, node, incarnation, sequence);
    message.members = std::move(members);
    return message;
  }

  // The message's own sequence stays 0; the range it answers for is in from and to. `complete`
  // false says that the sender could not replay the whole range.
  static ClusterMessage ReplayEnd(const std::string& node, uint64_t incarnation, uint64_t from,
                                  uint64_t to, bool complete) {
    ClusterMessage message = Message(ClusterMessage::kReplayEnd, node, incarnation, 0);
    message.from = from;
    message.to = to;
    message.complete = complete;
    return message;
  }

  void Receive(const ClusterMessage& message) { state_.Received(message, now_); }
  // Node "a", incarnation 1, synced with no members at sequence 0.
  void SyncEmptyA() {
    // A heartbeat from a node not heard before is enough to make the state ask for a snapshot. The
    // snapshot at 0 answers it, so the next event expected from a is number 1.
    Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 0));
    Receive(Snapshot("a", 1, 0, {}));
    EXPECT_EQ(sink_.Take(), Lines({"snapshot? a"}));
  }
  void Advance(int ms) { now_ += std::chrono::milliseconds(ms); }

  // Declared before state_, which is given its address: members are constructed in this order and
  // destroyed in reverse, so the sink outlives the state that calls it.
  Recorder sink_;
  ClusterState state_;
  // Starts an hour past the epoch, so that no time used in a test equals a default-constructed
  // time point.
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

const std::string kCtrl = std::to_string(wire::MSG_CTRL_PAYLOAD);

TEST_F(ClusterStateTest, AFirstHeardNodeIsHeldUntilItsSnapshotThenFollowedInOrder) {
  // The first thing heard from a is event 3, with no heartbeat before it. It is held and brings
  // one snapshot request; event 4 is held too and brings no second one.
  Receive(Join("a", 1, 3, 2, "bob"));
  Receive(Payload("a", 1, 4, 2, "x"));
  EXPECT_EQ(sink_.Take(), Lines({"snapshot? a"}));
  EXPECT_TRUE(state_.Syncing("a"));
  // Taken after event 2, before 3: 3 and 4 still apply, once.
  Receive(Snapshot("a", 1, 2, {{7, 1, "alice"}}));
  EXPECT_EQ(sink_.Take(),
            Lines({"join a 7/1 alice", "join a 7/2 bob", "payload a 7/2 " + kCtrl + ":5 x"}));
  Receive(Payload("a", 1, 4, 2, "x"));  // a duplicate
  Receive(Payload("a", 1, 5, 1, "y"));
  Receive(Leave("a", 1, 6, 1));
  // Event 7 is next in sequence, yet user 1 left with event 6, so the payload has no member to
  // come from and is not passed on.
  Receive(Payload("a", 1, 7, 1, "after its leave"));
  EXPECT_EQ(sink_.Take(), Lines({"payload a 7/1 " + kCtrl + ":5 y", "leave a 7/1"}));
  EXPECT_EQ(state_.MembersOf("a"), ClusterState::Members({{{7, 2}, "bob"}}));
}

TEST_F(ClusterStateTest, HeldEventsTheSnapshotCoversAreNotAppliedTwice) {
  Receive(Join("a", 1, 1, 1, "alice"));
  Receive(Leave("a", 1, 2, 1));
  Receive(Join("a", 1, 3, 2, "bob"));
  // The snapshot at 3 covers all three held events. Alice came and went before it was taken, so
  // she is never reported; bob is reported once, from the snapshot and not again from event 3.
  Receive(Snapshot("a", 1, 3, {{7, 2, "bob"}}));
  EXPECT_EQ(sink_.Take(), Lines({"snapshot? a", "join a 7/2 bob"}));
}

TEST_F(ClusterStateTest, AGapIsSyncedBySnapshotAndTheDiffApplied) {
  SyncEmptyA();
  Receive(Join("a", 1, 1, 1, "alice"));
  Receive(Join("a", 1, 2, 2, "bob"));
  // 3 and 4 lost (3: bob left, 4: carol joined); 5 arrives. The replay
  // asked for is answered: no longer kept.
  Receive(Payload("a", 1, 5, 3, "from carol"));
  EXPECT_EQ(sink_.Take(), Lines({"join a 7/1 alice", "join a 7/2 bob", "replay? a 3-4"}));
  // `complete` is false, so waiting longer cannot fill the gap and the state turns to a snapshot
  // at once, without a Tick.
  Receive(ReplayEnd("a", 1, 3, 4, false));
  EXPECT_EQ(sink_.Take(), Lines({"snapshot? a"}));
  Receive(Payload("a", 1, 6, 1, "held"));
  EXPECT_EQ(sink_.Take(), Lines());
  // The members before were 1 and 2, the snapshot has 1 and 3: alice is unchanged and gives no
  // line, bob leaves, carol joins. Only then do held events 5 and 6 follow, so carol's payload
  // comes after her join.
  Receive(Snapshot("a", 1, 4, {{7, 1, "alice"}, {7, 3, "carol"}}));
  EXPECT_EQ(sink_.Take(),
            Lines({"leave a 7/2", "join a 7/3 carol", "payload a 7/3 " + kCtrl + ":5 from carol",
                   "payload a 7/1 " + kCtrl + ":5 held"}));
}

TEST_F(ClusterStateTest, AHeartbeatNamingAnUnseenEventSyncs) {
  SyncEmptyA();
  Receive(Join("a", 1, 1, 1, "alice"));
  // The heartbeat names event 1, which has been applied, so nothing is missing and nothing is
  // asked for.
  Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 1));
  EXPECT_EQ(sink_.Take(), Lines({"join a 7/1 alice"}));
  Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 2));  // event 2 lost
  EXPECT_EQ(sink_.Take(), Lines({"replay? a 2-2"}));
  EXPECT_TRUE(state_.Replaying("a"));
  // The replay's end without event 2 (lost on the way, or no longer kept).
  Receive(ReplayEnd("a", 1, 2, 2, true));
  EXPECT_EQ(sink_.Take(), Lines({"snapshot? a"}));
  Receive(Snapshot("a", 1, 2, {}));
  EXPECT_EQ(sink_.Take(), Lines({"leave a 7/1"}));
  EXPECT_FALSE(state_.Syncing("a"));
}

TEST_F(ClusterStateTest, AnUnansweredSnapshotIsAskedForAgain) {
  Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 0));
  EXPECT_EQ(sink_.Take(), Lines({"snapshot? a"}));
  // 900 ms is short of the 1000 ms retry wait, so this Tick asks for nothing; the next one, 1100
  // ms after the request, asks again.
  Advance(900);
  state_.Tick(now_);
  EXPECT_EQ(sink_.Take(), Lines());
  Advance(200);
  state_.Tick(now_);
  EXPECT_EQ(sink_.Take(), Lines({"snapshot? a"}));
}

TEST_F(ClusterStateTest, TooManyHeldEventsAreDroppedForTheSnapshotToCover) {
  Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 0));
  // Six events come while at most 4 may be held, so some of the early ones are dropped. The
  // snapshot at 4 covers events 1 to 4, so the sequence still goes on unbroken with 5 and 6.
  for (uint64_t i = 1; i <= 6; ++i) Receive(Payload("a", 1, i, 1, std::to_string(i)));
  Receive(Snapshot("a", 1, 4, {{7, 1, "alice"}}));
  // Held at most 4: 5 and 6 were the newest kept.
  EXPECT_EQ(sink_.Take(),
            Lines({"snapshot? a", "join a 7/1 alice", "payload a 7/1 " + kCtrl + ":5 5",
                   "payload a 7/1 " + kCtrl + ":5 6"}));
}

TEST_F(ClusterStateTest, ASilentNodeIsGoneAfterTheTimeoutAndNotBefore) {
  SyncEmptyA();
  Receive(Join("a", 1, 1, 1, "alice"));
  Receive(Join("a", 1, 2, 2, "bob"));
  sink_.Take();
  // One millisecond short of the 3000 ms timeout. The heartbeat below then restarts the count, so
  // the node is still there at exactly 3000 ms after it and gone at 3001: the silence must exceed
  // the timeout.
  Advance(2999);
  state_.Tick(now_);
  EXPECT_EQ(sink_.Take(), Lines());
  Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 2));  // heard: the timeout restarts
  Advance(3000);
  state_.Tick(now_);
  EXPECT_EQ(sink_.Take(), Lines());
  Advance(1);
  state_.Tick(now_);
  EXPECT_EQ(sink_.Take(), Lines({"gone a 7/1", "gone a 7/2"}));
  // The node is forgotten altogether, not just emptied. That is why the heartbeat below, with the
  // same incarnation and sequence as before, asks for a snapshot and not for a replay.
  EXPECT_FALSE(state_.Knows("a"));
  // Heard again: synced afresh, its members join again.
  Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 2));
  Receive(Snapshot("a", 1, 2, {{7, 1, "alice"}}));
  EXPECT_EQ(sink_.Take(), Lines({"snapshot? a", "join a 7/1 alice"}));
}

TEST_F(ClusterStateTest, ARestartedNodeLosesItsOldMembersAndAnOldIncarnationIsIgnored) {
  SyncEmptyA();
  Receive(Join("a", 1, 1, 1, "alice"));
  sink_.Take();
  // A higher incarnation means that the node restarted: its old members are reported gone before
  // the new snapshot is asked for, without waiting for the timeout.
  Receive(Message(ClusterMessage::kHeartbeat, "a", 2, 0));
  EXPECT_EQ(sink_.Take(), Lines({"gone a 7/1", "snapshot? a"}));
  Receive(Snapshot("a", 2, 0, {}));
  // Sequence 2 would have been next for incarnation 1, but that incarnation is over, so the event
  // is ignored. The new incarnation counts from 1 again, as carol's join shows.
  Receive(Join("a", 1, 2, 2, "from the old one"));
  Receive(Join("a", 2, 1, 3, "carol"));
  EXPECT_EQ(sink_.Take(), Lines({"join a 7/3 carol"}));
}

TEST_F(ClusterStateTest, NodesAreIndependentAndOwnMessagesIgnored) {
  // The name equals options.self. Unlike another node's first message, this one does not even
  // bring a snapshot request.
  Receive(Join("self", 1, 1, 1, "me"));
  EXPECT_EQ(sink_.Take(), Lines());
  SyncEmptyA();
  Receive(Message(ClusterMessage::kHeartbeat, "b", 9, 0));
  Receive(Snapshot("b", 9, 0, {}));
  EXPECT_EQ(sink_.Take(), Lines({"snapshot? b"}));
  // The same user at both nodes: two members of the state, one per node.
  Receive(Join("a", 1, 1, 1, "alice at a"));
  Receive(Join("b", 9, 1, 1, "alice at b"));
  // A kGone event ends one member, not the node: only user 1 at a goes, and the same user id at b
  // stays.
  Receive(Leave("a", 1, 2, 1, true));
  EXPECT_EQ(sink_.Take(), Lines({"join a 7/1 alice at a", "join b 7/1 alice at b", "gone a 7/1"}));
  EXPECT_EQ(state_.MembersOf("b"), ClusterState::Members({{{7, 1}, "alice at b"}}));
}

TEST_F(ClusterStateTest, AGapIsFilledByReplayAndNothingIsLostOrTwice) {
  SyncEmptyA();
  Receive(Join("a", 1, 1, 1, "alice"));
  Receive(Payload("a", 1, 2, 1, "p2"));
  // 3 and 4 lost on the bus; 5 and 6 held until the replay fills the gap.
  Receive(Payload("a", 1, 5, 1, "p5"));
  Receive(Payload("a", 1, 6, 1, "p6"));
  EXPECT_EQ(sink_.Take(),
            Lines({"join a 7/1 alice", "payload a 7/1 " + kCtrl + ":5 p2", "replay? a 3-4"}));
  // Replayed (with a duplicate of 2 and of 5 on the way), then its end.
  Receive(Payload("a", 1, 2, 1, "p2"));
  // Event 3 is the next one due and is applied at once, without waiting for the rest of the
  // window. The copies of 2 (already applied) and 5 (already held) add nothing.
  Receive(Payload("a", 1, 3, 1, "p3"));
  Receive(Payload("a", 1, 5, 1, "p5"));
  EXPECT_EQ(sink_.Take(), Lines({"payload a 7/1 " + kCtrl + ":5 p3"}));
  EXPECT_TRUE(state_.Replaying("a"));
  // Event 4 closes the gap, which releases the held 5 and 6 in order and ends the replay before
  // its end message has come.
  Receive(Payload("a", 1, 4, 1, "p4"));
  EXPECT_EQ(sink_.Take(),
            Lines({"payload a 7/1 " + kCtrl + ":5 p4", "payload a 7/1 " + kCtrl + ":5 p5",
                   "payload a 7/1 " + kCtrl + ":5 p6"}));
  EXPECT_FALSE(state_.Replaying("a"));
  Receive(ReplayEnd("a", 1, 3, 4, true));
  Receive(Payload("a", 1, 7, 1, "p7"));
  EXPECT_EQ(sink_.Take(), Lines({"payload a 7/1 " + kCtrl + ":5 p7"}));
  // A second gap while one is being replayed waits for the first.
  Receive(Payload("a", 1, 9, 1, "p9"));
  // Events 8, 10 and 11 are missing now, but only 8-8 is asked for. When 8 arrives, the held 9
  // follows, and the next gap, 10-11, is asked for in the same call.
  Receive(Payload("a", 1, 12, 1, "p12"));
  EXPECT_EQ(sink_.Take(), Lines({"replay? a 8-8"}));
  Receive(Payload("a", 1, 8, 1, "p8"));
  EXPECT_EQ(sink_.Take(), Lines({"payload a 7/1 " + kCtrl + ":5 p8",
                                 "payload a 7/1 " + kCtrl + ":5 p9", "replay? a 10-11"}));
}

TEST_F(ClusterStateTest, ALongGapIsAskedForInWindowsOneAfterTheOther) {
  SyncEmptyA();
  Receive(Join("a", 1, 1, 1, "alice"));
  // Event 1 is applied and the heartbeat names 8, so 2 to 8 are missing. With at most 3 events to
  // a request, the windows are 2-4, 5-7 and 8-8.
  Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 8));
  EXPECT_EQ(sink_.Take(), Lines({"join a 7/1 alice", "replay? a 2-4"}));
  for (uint64_t i = 2; i <= 4; ++i) Receive(Payload("a", 1, i, 1, std::to_string(i)));
  const std::string p = "payload a 7/1 " + kCtrl + ":5 ";
  EXPECT_EQ(sink_.Take(), Lines({p + "2", p + "3", p + "4", "replay? a 5-7"}));
  Receive(ReplayEnd("a", 1, 2, 4, true));  // the first window's end: nothing missing
  for (uint64_t i = 5; i <= 7; ++i) Receive(Payload("a", 1, i, 1, std::to_string(i)));
  // The request for 8-8 went out as soon as 7 was applied, so it is recorded before event 8, which
  // then fills that last window itself.
  Receive(Payload("a", 1, 8, 1, "8"));
  EXPECT_EQ(sink_.Take(), Lines({p + "5", p + "6", p + "7", "replay? a 8-8", p + "8"}));
  EXPECT_FALSE(state_.Replaying("a"));
}

TEST_F(ClusterStateTest, AnUnansweredReplayGivesWayToASnapshot) {
  SyncEmptyA();
  Receive(Join("a", 1, 1, 1, "alice"));
  Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 3));
  EXPECT_EQ(sink_.Take(), Lines({"join a 7/1 alice", "replay? a 2-3"}));
  Advance(999);
  state_.Tick(now_);
  EXPECT_EQ(sink_.Take(), Lines());
  // A replayed event: the replay is alive, the wait starts again.
  Receive(Payload("a", 1, 2, 1, "p2"));
  Advance(999);
  state_.Tick(now_);
  EXPECT_EQ(sink_.Take(), Lines({"payload a 7/1 " + kCtrl + ":5 p2"}));
  // Unanswered from then on (the node is still heard): the window is asked
  // again, three times in a row, a wait apart, and only then a snapshot.
  Advance(1);
  for (int retry = 0; retry < 3; ++retry) {
    // Keeps the node from timing out: 4000 ms pass between p2 and the last Tick, more than the
    // 3000 ms allowed. The heartbeat does not restart the replay's wait, or the retries would
    // never come due.
    Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 3));
    state_.Tick(now_);
    // Event 2 was applied meanwhile, so the window asked for again has shrunk from 2-3 to 3-3.
    EXPECT_EQ(sink_.Take(), Lines({"replay? a 3-3"})) << retry;
    Advance(999);
    state_.Tick(now_);
    EXPECT_EQ(sink_.Take(), Lines()) << retry;
    Advance(1);
  }
  state_.Tick(now_);
  EXPECT_EQ(sink_.Take(), Lines({"snapshot? a"}));
  // A replay's late end changes nothing once a snapshot is awaited.
  Receive(ReplayEnd("a", 1, 3, 3, false));
  Receive(Snapshot("a", 1, 3, {{7, 1, "alice"}, {7, 2, "bob", 77}}));
  EXPECT_EQ(sink_.Take(), Lines({"join a 7/2 bob @77"}));
}

TEST_F(ClusterStateTest, ASnapshotInPartsAppliesWhenWholeAndALostPartIsAskedForAgain) {
  Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 5));
  EXPECT_EQ(sink_.Take(), Lines({"snapshot? a"}));
  // The parts of one snapshot share its sequence; `chunk` counts from 0 and `chunks` is the total.
  const auto part = [](uint32_t chunk, uint32_t chunks, std::vector<ClusterMember> members) {
    ClusterMessage message = Snapshot("a", 1, 5, std::move(members));
    message.chunk = chunk;
    message.chunks = chunks;
    return message;
  };
  Receive(part(0, 3, {{7, 1, "alice"}}));
  Receive(part(2, 3, {{7, 3, "carol"}}));  // part 1 lost
  Receive(part(1, 3, {{7, 2, "bob"}}));
  // All three parts have arrived by now, but in the order 0, 2, 1. That does not make a whole
  // snapshot: nothing is applied, and the node stays syncing until the retry brings the parts in
  // order.
  EXPECT_EQ(sink_.Take(), Lines());
  EXPECT_TRUE(state_.Syncing("a"));
  Advance(1000);
  state_.Tick(now_);
  EXPECT_EQ(sink_.Take(), Lines({"snapshot? a"}));
  Receive(part(0, 3, {{7, 1, "alice"}}));
  Receive(part(1, 3, {{7, 2, "bob"}}));
  EXPECT_EQ(sink_.Take(), Lines());
  Receive(part(2, 3, {{7, 3, "carol"}}));
  EXPECT_EQ(sink_.Take(), Lines({"join a 7/1 alice", "join a 7/2 bob", "join a 7/3 carol"}));
  EXPECT_FALSE(state_.Syncing("a"));
}

TEST_F(ClusterStateTest, ALoginAgainUnderTheSameNameIsAJoinAfterASnapshot) {
  SyncEmptyA();
  Receive(Join("a", 1, 1, 1, "alice"));
  sink_.Take();
  Receive(Message(ClusterMessage::kHeartbeat, "a", 1, 3));
  Receive(ReplayEnd("a", 1, 2, 3, false));
  // Between: alice left and logged in again (a new stamp).
  Receive(Snapshot("a", 1, 3, {{7, 1, "alice", 9}}));
  // Id and name are the same as before, but the stamp went from 0 to 9. That alone makes it a new
  // login, reported as a join with no leave before it.
  EXPECT_EQ(sink_.Take(), Lines({"replay? a 2-3", "snapshot? a", "join a 7/1 alice @9"}));
}

TEST(ClusterMessageTest, ASnapshotSplitsIntoPartsWithinTheLimitAndBackWhole) {
  ClusterMessage snapshot;
  snapshot.kind = ClusterMessage::kSnapshot;
  snapshot.node = "n";
  snapshot.sequence = 12;
  for (int32_t i = 0; i < 100; ++i) {
    // Names grow from 0 to 990 bytes, 49,500 bytes in all. At 4096 bytes a part that takes at
    // least 13 parts, which the check for more than 10 relies on.
    snapshot.members.push_back({3, i, std::string(static_cast<size_t>(i) * 10, 'x'), 5u + i});
  }
  const size_t kLimit = 4096;
  const std::vector<std::string> parts = roomd::EncodeSnapshotChunks(snapshot, kLimit);
  ASSERT_GT(parts.size(), 10u);
  std::vector<ClusterMember> whole;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(parts[i].size(), kLimit) << i;
    ClusterMessage back;
    ASSERT_TRUE(roomd::DecodeClusterMessage(parts[i].data(), parts[i].size(), &back)) << i;
    EXPECT_EQ(back.chunk, i);
    EXPECT_EQ(back.chunks, parts.size());
    EXPECT_EQ(back.sequence, 12u);
    // Appending the parts in the order they were made must give back the member list in its own
    // order, with none missing or repeated.
    whole.insert(whole.end(), back.members.begin(), back.members.end());
  }
  EXPECT_EQ(whole, snapshot.members);
  // An empty snapshot is one part; a member larger than the limit goes
  // alone.
  ClusterMessage empty = snapshot;
  empty.members.clear();
  EXPECT_EQ(roomd::EncodeSnapshotChunks(empty, kLimit).size(), 1u);
  ClusterMessage large = snapshot;
  // The middle name alone fills the limit, so its part exceeds it. The small members on either
  // side cannot share that part, which makes three.
  large.members = {{1, 1, "a"}, {1, 2, std::string(kLimit, 'y')}, {1, 3, "c"}};
  EXPECT_EQ(roomd::EncodeSnapshotChunks(large, kLimit).size(), 3u);
}

TEST(ClusterMessageTest, EveryKindRoundTripsAndNoTruncationDecodes) {
  ClusterMessage join;
  join.kind = ClusterMessage::kJoin;
  join.node = "node-1";
  // Every byte differs, so a swapped or dropped byte cannot go unnoticed. The fields below add a
  // negative room, the largest int32 user id and a name with a zero byte inside, which needs the
  // explicit length 3.
  join.incarnation = 0x0102030405060708ull;
  join.sequence = 42;
  join.roomId = -7;
  join.userId = 2147483647;
  join.name = std::string("a\0b", 3);
  ClusterMessage payload = join;
  payload.kind = ClusterMessage::kPayload;
  payload.msgType = wire::MSG_DATA_PAYLOAD;
  payload.param = -1;
  payload.bytes = std::string(1000, 'x');
  ClusterMessage snapshot = join;
  snapshot.kind = ClusterMessage::kSnapshot;
  snapshot.members = {{1, 2, "x"}, {-3, 4, ""}};
  ClusterMessage gone = join;
  gone.kind = ClusterMessage::kGone;
  ClusterMessage heartbeat = join;
  heartbeat.kind = ClusterMessage::kHeartbeat;
  // Set after the copies above were made, so payload, snapshot, gone and heartbeat keep the
  // default stamp; replay and end are copied later and carry this one.
  join.hlc = 0x1122334455667788ull;
  snapshot.members[0].hlc = 3;
  snapshot.chunk = 1;
  snapshot.chunks = 2;
  ClusterMessage replay = join;
  replay.kind = ClusterMessage::kReplayRequest;
  replay.from = 3;
  replay.to = 9;
  ClusterMessage end = replay;
  end.kind = ClusterMessage::kReplayEnd;
  end.complete = true;
  for (const ClusterMessage& message : {join, payload, snapshot, gone, heartbeat, replay, end}) {
    const std::string bytes = roomd::EncodeClusterMessage(message);
    ClusterMessage back;
    ASSERT_TRUE(roomd::DecodeClusterMessage(bytes.data(), bytes.size(), &back)) << message.kind;
    EXPECT_EQ(back.kind, message.kind);
    EXPECT_EQ(back.node, message.node);
    EXPECT_EQ(back.incarnation, message.incarnation);
    EXPECT_EQ(back.sequence, message.sequence);
    // Encoding the decoded message again must give the same bytes, which also checks the encoded
    // fields that are not compared by name here.
    EXPECT_EQ(roomd::EncodeClusterMessage(back), bytes);
    if (message.kind == ClusterMessage::kJoin) {
      EXPECT_EQ(back.hlc, join.hlc);
    }
    if (message.kind == ClusterMessage::kSnapshot) {
      EXPECT_EQ(back.members, snapshot.members);
      EXPECT_EQ(back.chunk, 1u);
      EXPECT_EQ(back.chunks, 2u);
    }
    if (message.kind == ClusterMessage::kReplayEnd) {
      EXPECT_EQ(back.from, 3u);
      EXPECT_EQ(back.to, 9u);
      EXPECT_TRUE(back.complete);
    }
    // Each shorter prefix, from no bytes at all to all but the last, must be refused, and so must
    // one byte too many: a message has to end exactly where its bytes do.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(roomd::DecodeClusterMessage(bytes.data(), cut, &back)) << cut;
    }
    EXPECT_FALSE(roomd::DecodeClusterMessage((bytes + "!").data(), bytes.size() + 1, &back));
  }
  // A snapshot part out of its count is malformed.
  ClusterMessage badPart = snapshot;
  // Parts count from 0, so of 2 parts only 0 and 1 exist. The encoder writes the bad number
  // without complaint; it is the decoder that refuses it.
  badPart.chunk = 2;
  const std::string part = roomd::EncodeClusterMessage(badPart);
  ClusterMessage back;
  EXPECT_FALSE(roomd::DecodeClusterMessage(part.data(), part.size(), &back));
  ClusterMessage badNode = heartbeat;
  // A dot separates the tokens of a NATS subject and is not accepted in a node name. Here too the
  // check is made on decoding.
  badNode.node = "a.b";
  const std::string bytes = roomd::EncodeClusterMessage(badNode);
  EXPECT_FALSE(roomd::DecodeClusterMessage(bytes.data(), bytes.size(), &back));
}

TEST(LocalNodeTest, StampsItsEventsInSequenceAndSnapshotsItsMembers) {
  roomd::LocalNode local("a", 5);
  // The events hold pointers to these names and to the payload bytes, so all of them must outlive
  // the calls to Stamp.
  const std::string alice = "alice";
  const std::string bob = "bob";
  using Event = roomd::RoomCore::MemberEvent;
  const uint8_t bytes[] = {'h', 'i'};
  ClusterMessage message;
  const std::vector<Event> events = {
      {Event::kJoined, 1, 7, 1, &alice, 0, 0, nullptr, 0},
      {Event::kJoined, 2, 7, 2, &bob, 0, 0, nullptr, 0},
      {Event::kPayload, 1, 7, 1, nullptr, wire::MSG_DATA_PAYLOAD, 3, bytes, 2},
      {Event::kGone, 2, 7, 2, nullptr, 0, 0, nullptr, 0},
  };
  const ClusterMessage::Kind kinds[] = {ClusterMessage::kJoin, ClusterMessage::kJoin,
                                        ClusterMessage::kPayload, ClusterMessage::kGone};
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_TRUE(local.Stamp(events[i], &message, 1000));
    EXPECT_EQ(message.kind, kinds[i]);
    // One sequence runs through joins, payloads and leaves alike, starting at 1.
    EXPECT_EQ(message.sequence, i + 1);
    EXPECT_EQ(message.incarnation, 5u);
  }
  EXPECT_EQ(message.userId, 2);
  const ClusterMessage snapshot = local.Snapshot();
  EXPECT_EQ(snapshot.sequence, 4u);
  ASSERT_EQ(snapshot.members.size(), 1u);
  // Bob is gone, so only alice is left, with the stamp of her join: wall time 1000 ms in the upper
  // bits and a counter of 0 in the lower 16.
  EXPECT_EQ(snapshot.members[0], (ClusterMember{7, 1, "alice", 1000u << 16}));
  // A heartbeat repeats the last sequence used and takes none of its own; otherwise receivers
  // would see a gap after each one.
  EXPECT_EQ(local.Heartbeat().sequence, 4u);
}

TEST(LocalNodeTest, KeepsEachRoomsRecentEventsWithinItsBoundForReplays) {
  // Room 1's bound holds two of its 138-byte payload events; room 2 is
  // quiet.
  roomd::LocalNode local("a", 1, 300);
  using Event = roomd::RoomCore::MemberEvent;
  const std::string alice = "alice";
  const uint8_t bytes[100] = {};
  uint64_t sequence = 0;
  const auto keep = [&](const Event& event) {
    ClusterMessage message;
    ASSERT_TRUE(local.Stamp(event, &message, 1));
    sequence = message.sequence;
    std::string encoded = roomd::EncodeClusterMessage(message);
    local.Keep(message, encoded);
  };
  keep({Event::kJoined, 1, 1, 1, &alice, 0, 0, nullptr, 0});                                // 1
  keep({Event::kJoined, 2, 2, 1, &alice, 0, 0, nullptr, 0});                                // 2
  // Sequences run across the rooms: room 1 has events 1 and 3 to 7, room 2 has event 2. After
  // these payloads room 1 keeps only 6 and 7.
  for (int i = 0; i < 5; ++i) keep({Event::kPayload, 1, 1, 1, nullptr, 0, 0, bytes, 100});  // 3-7
  std::vector<std::string> events;
  EXPECT_TRUE(local.Replay(6, 7, &events));
  ASSERT_EQ(events.size(), 2u);
  ClusterMessage back;
  ASSERT_TRUE(roomd::DecodeClusterMessage(events[0].data(), events[0].size(), &back));
  EXPECT_EQ(back.sequence, 6u);
  events.clear();
  // Room 2's join is still kept; room 1's join and first payloads are not.
  EXPECT_TRUE(local.Replay(2, 2, &events));
  events.clear();
  // Events 2, 6 and 7 are kept, but 3 to 5 are not, and a range with any event missing is not a
  // complete replay.
  EXPECT_FALSE(local.Replay(2, 7, &events));
  events.clear();
  EXPECT_FALSE(local.Replay(8, 8, &events));  // not yet sent
  // Sequences start at 1, so there is no event 0; events 1 and 3 are no longer kept either.
  EXPECT_FALSE(local.Replay(0, 3, &events));
  EXPECT_LE(local.keptBytes(), 2u * 300u);
  // Room 2's last member leaves: nothing of it is kept.
  keep({Event::kLeft, 2, 2, 1, nullptr, 0, 0, nullptr, 0});
  events.clear();
  EXPECT_FALSE(local.Replay(2, 2, &events));
  EXPECT_EQ(sequence, 8u);
}

TEST(HybridClockTest, FollowsTheWallClockAndStaysPastEveryStampSeen) {
  roomd::HybridClock clock;
  const uint64_t first = clock.Now(1000);
  // A stamp is the wall time in milliseconds shifted left by 16, plus a counter: 1000 gives
  // 65,536,000. The shifts here are on 32-bit unsigned values, so times used in this test must
  // stay below 65,536.
  EXPECT_EQ(first, 1000u << 16);
  EXPECT_EQ(clock.Now(1000), first + 1);  // the same ms: the counter
  EXPECT_EQ(clock.Now(999), first + 2);   // the wall went back: still later
  // A stamp from a node whose clock runs ahead.
  clock.Observe((5000u << 16) + 7);
  // The wall time 1001 lies far behind the stamp seen, so the clock goes on from that stamp, with
  // counter 8 after 7. Once the wall time passes it, at 6000, the counter starts at 0 again.
  EXPECT_EQ(clock.Now(1001), (5000u << 16) + 8);
  EXPECT_EQ(clock.Now(6000), 6000u << 16);
  clock.Observe(3);  // an older stamp changes nothing
  EXPECT_EQ(clock.Now(6000), (6000u << 16) + 1);
  // Ties by node name.
  EXPECT_TRUE(roomd::HybridClock::Later(5, "a", 4, "z"));
  EXPECT_TRUE(roomd::HybridClock::Later(5, "b", 5, "a"));
  EXPECT_FALSE(roomd::HybridClock::Later(5, "a", 5, "b"));
}

}  // namespace
