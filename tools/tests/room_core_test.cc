// The server's budgets on its own logic, without sockets and on a clock of
// the test's: frame buffers, the frame caps, the deadlines to the
// millisecond, the connection and member caps, what a queued frame costs,
// the log's rate limit and refusal frames.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/roomd/Outbox.h"
#include "tools/roomd/RoomCore.h"
#include "tools/roomd/RoomDocuments.h"
#include "tools/roomd/SenderFlow.h"
#include "tools/tests/WireConnection.h"
#include "wire/LinkFrames.h"
#include "wire/Protocol.h"

namespace roomd {
namespace {

using roomd::Ending;
using roomd::EndingName;
using std::chrono::milliseconds;
using testing_wire::EncodePacket;
using testing_wire::Frame;
using testing_wire::LengthPrefix;
using testing_wire::LoginDocument;

// The core's owner, in memory: remembers what it was asked to do, and
// gives each connection a real outbox, bounded as roomd's sessions' are.
class FakeOutput : public RoomCore::Output {
 public:
  Outbox* OutboxOf(uint64_t id) {
    std::unique_ptr<Outbox>& outbox = outboxes[id];
    if (outbox == nullptr) {
      outbox = std::make_unique<Outbox>(
          limit, flowHigh == 0 ? nullptr : std::make_shared<SenderFlow>(flowHigh, flowLow));
    }
    return outbox.get();
  }
  void WriteReady(uint64_t id) override { ready[id] = true; }
  void CloseConnection(uint64_t id, const roomd::Frame& last) override {
    const auto outbox = outboxes.find(id);
    if (outbox != outboxes.end()) outbox->second->Close();
    closed[id] = last == nullptr ? std::string() : std::string(last->begin(), last->end());
  }
  void LoggedIn(uint64_t id) override { loggedIn[id] = true; }

  size_t limit = 0;
  // Each outbox's own SenderFlow, as a session's (0: none).
  size_t flowHigh = 0;
  size_t flowLow = 0;
  std::map<uint64_t, std::unique_ptr<Outbox>> outboxes;
  std::map<uint64_t, bool> ready;
  std::map<uint64_t, std::string> closed;  // the refusal frame, empty for none
  std::map<uint64_t, bool> loggedIn;
};

class RoomCoreTest : public ::testing::Test {
 protected:
  void Make(Limits limits) {
    RoomCore::Options options;
    options.limits = limits;
    options.log = [this](const roomd::LogEvent& event) { log_.push_back(event.Text()); };
    options.counters = &counters_;
    io_.limit = limits.maxPendingWriteBytes;
    core_ = std::make_unique<RoomCore>(options, &io_);
  }
  void SetUp() override {
    Limits limits;
    limits.loginTimeoutMs = 300;
    limits.frameTimeoutMs = 500;
    Make(limits);
  }

  bool Open(uint64_t id, const std::string& address = "10.0.0.1") {
    std::string refusal;
    return core_->Open(id, address, address + ":1", io_.OutboxOf(id), now_, &refusal);
  }
  void Send(uint64_t id, const std::string& bytes) {
    core_->Received(id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now_);
  }
  void Join(uint64_t id, int32_t roomId, int32_t userId) {
    Send(id, Frame(EncodePacket(wire::MSG_JOIN, roomId, userId, 0, LoginDocument("m"))));
  }
  // Everything queued for `id`, as written.
  std::vector<std::string> Drain(uint64_t id) {
    std::vector<roomd::Outbox::Queued> batch;
    const auto outbox = io_.outboxes.find(id);
    if (outbox != io_.outboxes.end()) {
      const size_t cost = outbox->second->Take(0, &batch, 1000000, now_);
      outbox->second->Take(cost, &batch, 0, now_);
    }
    std::vector<std::string> frames;
    for (const auto& queued : batch)
      frames.emplace_back(queued.frame->begin(), queued.frame->end());
    return frames;
  }
  bool IsOpen(uint64_t id) const { return io_.closed.count(id) == 0; }
  std::string Refusal(uint64_t id) const {
    const std::string& frame = io_.closed.at(id);
    if (frame.size() < 8) return std::string();
    return frame.substr(4 + link_frames::kMagicBytes);
  }
  bool LogShows(const std::string& text) const {
    for (const std::string& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Advance(int ms) {
    now_ += milliseconds(ms);
    core_->Tick(now_);
  }

  FakeOutput io_;
  roomd::ServerCounters counters_;
  std::unique_ptr<RoomCore> core_;
  std::vector<std::string> log_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(RoomCoreTest, FrameBufferHoldsWhatArrivedNotWhatThePrefixAnnounced) {
  ASSERT_TRUE(Open(1));
  Join(1, 1, 1);
  ASSERT_TRUE(io_.loggedIn[1]);
  // A mebibyte is announced and 100 bytes come. The frame is within a member's limit, so the
  // connection stays open while the buffer must remain under 1 KiB.
  Send(1, LengthPrefix(1u << 20) + std::string(100, 'x'));
  EXPECT_TRUE(IsOpen(1));
  EXPECT_LT(core_->bufferedBytes(), 1024u);
  // Arriving in pieces, it grows with them, never past twice what came.
  for (int i = 0; i < 64; ++i) Send(1, std::string(4096, 'x'));
  // 64 * 4096 + 100 = 262,244 bytes have arrived, so at most 524,488 may be held. The frame is
  // still far from complete, which is why all of it stays buffered.
  EXPECT_LE(core_->bufferedBytes(), 2u * (64 * 4096 + 100));
  EXPECT_GE(core_->bufferedBytes(), 64u * 4096);
}

TEST_F(RoomCoreTest, FramesAreCappedSmallBeforeALoginAndLargeAfter) {
  ASSERT_TRUE(Open(1));
  Send(1, LengthPrefix(4097));
  ASSERT_FALSE(IsOpen(1));
  EXPECT_NE(Refusal(1).find("frame of 4097 bytes, over the limit of 4096 before a login"),
            std::string::npos)
      << Refusal(1);

  ASSERT_TRUE(Open(2));
  Join(2, 1, 2);
  Send(2,
       LengthPrefix(4097) + EncodePacket(wire::MSG_DATA_PAYLOAD, 1, 2, 0, std::string(4081, 'p')));
  EXPECT_TRUE(IsOpen(2));
  Send(2, LengthPrefix((1u << 20) + 1));
  ASSERT_FALSE(IsOpen(2));
  EXPECT_TRUE(LogShows("over the limit of 1048576"));
  // A member dropped on purpose is told why, with the reason's tag.
  EXPECT_EQ(Refusal(2), "[protocol-error] frame of 1048577 bytes, over the limit of 1048576");
}

TEST_F(RoomCoreTest, LoginDeadlineCountsFromTheAcceptAndAgainFromALeave) {
  ASSERT_TRUE(Open(1));
  ASSERT_TRUE(Open(2));
  Send(2, "\x10");  // one byte of a frame changes nothing
  Advance(299);
  EXPECT_TRUE(IsOpen(1));
  EXPECT_TRUE(IsOpen(2));
  Advance(1);
  EXPECT_FALSE(IsOpen(1));
  EXPECT_FALSE(IsOpen(2));
  EXPECT_NE(Refusal(1).find("no login within 300 ms"), std::string::npos) << Refusal(1);

  ASSERT_TRUE(Open(3));
  Advance(200);
  Join(3, 1, 3);
  Advance(1000);  // a member has no login deadline
  ASSERT_TRUE(IsOpen(3));
  Send(3, Frame(EncodePacket(wire::MSG_LEAVE, 1, 3, 0, "")));
  Advance(299);
  EXPECT_TRUE(IsOpen(3));
  Advance(1);
  EXPECT_FALSE(IsOpen(3));
}

TEST_F(RoomCoreTest, AFrameBegunMustBeWholeInTime) {
  ASSERT_TRUE(Open(1));
  Join(1, 1, 1);
  Advance(5000);  // idle between frames: fine
  ASSERT_TRUE(IsOpen(1));
  // The clock starts with the first byte, even inside the length prefix. The other half comes at
  // 499 ms, and the connection still ends at 500.
  Send(1, LengthPrefix(100).substr(0, 2));
  Advance(499);
  Send(1, LengthPrefix(100).substr(2));  // trickling does not extend it
  EXPECT_TRUE(IsOpen(1));
  Advance(1);
  ASSERT_FALSE(IsOpen(1));
  EXPECT_TRUE(LogShows("a frame not finished within 500 ms"));
}

TEST_F(RoomCoreTest, ConnectionsAreCappedInTotalAndPerAddress) {
  Limits limits;
  limits.maxConnections = 4;
  limits.maxConnectionsPerAddress = 2;
  Make(limits);
  EXPECT_TRUE(Open(1, "10.0.0.1"));
  EXPECT_TRUE(Open(2, "10.0.0.1"));
  std::string refusal;
  EXPECT_FALSE(core_->Open(3, "10.0.0.1", "p", io_.OutboxOf(3), now_, &refusal));
  EXPECT_EQ(refusal, "too many connections from 10.0.0.1 (2)");
  EXPECT_TRUE(Open(4, "10.0.0.2"));
  EXPECT_TRUE(Open(5, "10.0.0.3"));
  EXPECT_FALSE(core_->Open(6, "10.0.0.4", "p", io_.OutboxOf(6), now_, &refusal));
  EXPECT_EQ(refusal, "the server is full (4 connections)");
  // A closed connection gives its place back.
  core_->Lost(1, "the peer closed the connection", now_);
  EXPECT_TRUE(Open(7, "10.0.0.1"));
  EXPECT_EQ(core_->connectionCount(), 4u);
}

TEST_F(RoomCoreTest, RoomsAreCappedByCountAndAReconnectStillFits) {
  Limits limits;
  limits.maxMembersPerRoom = 3;
  Make(limits);
  for (uint64_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(Open(id));
    Join(id, 1, static_cast<int32_t>(id));
  }
  ASSERT_TRUE(Open(4));
  Join(4, 1, 4);
  ASSERT_FALSE(IsOpen(4));
  EXPECT_EQ(Refusal(4), "room 1 is full (3 members)");
  ASSERT_TRUE(Open(5));
  // The room is full, but a user already in it adds nobody: connection 5 takes the place of
  // connection 2, which is closed.
  Join(5, 1, 2);  // the same user again replaces, the room stays at three
  EXPECT_TRUE(IsOpen(5));
  EXPECT_FALSE(IsOpen(2));
  ASSERT_TRUE(Open(6));
  // User 4 was turned away from room 1 and gets into room 2, as the cap is counted for each room.
  Join(6, 2, 4);  // another room
  EXPECT_TRUE(IsOpen(6));
}

TEST_F(RoomCoreTest, TheDefaultMemberCapKeepsTheWorstReplyInsideAFrame) {
  const Limits limits;
  std::vector<MemberEntry> members;
  for (size_t i = 0; i < limits.maxMembersPerRoom; ++i) {
    members.push_back(MemberEntry{static_cast<int32_t>(-2000000000 + i), std::string(256, '"')});
  }
  EXPECT_LE(wire::kHeaderSize + BuildJoinReply(members).size(), limits.maxFrameBytes);
}

TEST_F(RoomCoreTest, ASlowConsumerIsDroppedByWhatItsQueueReallyCosts) {
  Limits limits;
  limits.maxPendingWriteBytes = 64 * 1024;
  Make(limits);
  ASSERT_TRUE(Open(1));
  ASSERT_TRUE(Open(2));
  Join(1, 1, 1);
  Join(2, 1, 2);  // never drained: it reads nothing
  Drain(1);
  const std::string small =
      Frame(EncodePacket(wire::MSG_DATA_PAYLOAD, 1, 1, 0, "0123456789abcdef"));
  int sent = 0;
  while (IsOpen(2) && sent < 100000) {
    Send(1, small);
    ++sent;
  }
  ASSERT_FALSE(IsOpen(2));
  // 36-byte frames cost more than their bytes: the bound holds for memory.
  const size_t cost = RoomCore::FrameCost(36);
  EXPECT_GE(cost, 36u + 48u);
  EXPECT_LE(static_cast<size_t>(sent), limits.maxPendingWriteBytes / cost + 1);
  EXPECT_TRUE(LogShows("slow consumer"));
  // The sender, which reads, is still a member.
  EXPECT_TRUE(IsOpen(1));
}

// What one sender may make its receivers hold is bounded whatever the room:
// the core stops taking its frames once its charge passes the high mark
// (32 MiB, or half of each receiver's bound in a small room), so its charge
// stays under that mark and one frame to each receiver more, and no
// receiver that merely has not read yet is dropped for it.
TEST_F(RoomCoreTest, ASendersChargeStaysUnderItsHighMarkAndOneFrameAtEachReceiver) {
  struct Case {
    size_t receivers;
    size_t payloadBytes;
  };
  for (const Case c :
       {Case{1, 64}, Case{1, 60000}, Case{40, 64}, Case{300, 64}, Case{300, 60000}}) {
    SCOPED_TRACE("receivers " + std::to_string(c.receivers) + ", payload " +
                 std::to_string(c.payloadBytes));
    Limits limits;
    limits.maxConnectionsPerAddress = 1000;
    core_.reset();
    io_ = FakeOutput();
    io_.flowHigh = limits.flowHighBytes;
    io_.flowLow = limits.flowLowBytes;
    Make(limits);
    for (uint64_t id = 1; id <= c.receivers + 1; ++id) {
      ASSERT_TRUE(Open(id));
      Join(id, 1, static_cast<int32_t>(id));
    }
    const std::string frame =
        Frame(EncodePacket(wire::MSG_DATA_PAYLOAD, 1, 1, 0, std::string(c.payloadBytes, 'p')));
    // Far more than any mark: the core must stop taking part of it.
    const size_t frames = (limits.flowHighBytes * 2) / frame.size() / c.receivers + 2;
    std::string bytes;
    for (size_t i = 0; i < frames; ++i) bytes += frame;
    const size_t taken =
        core_->Received(1, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now_);
    EXPECT_LT(taken, bytes.size());
    EXPECT_EQ(taken % frame.size(), 0u);
    const SenderFlow& flow = *io_.outboxes.at(1)->flow();
    const size_t cost = RoomCore::FrameCost(frame.size());
    const size_t high =
        std::min(limits.flowHighBytes, c.receivers * (limits.maxPendingWriteBytes / 2));
    EXPECT_TRUE(flow.Over());
    EXPECT_GE(flow.queued(), high);
    EXPECT_LE(flow.queued(), high + c.receivers * cost);
    EXPECT_EQ(flow.queued(), (taken / frame.size()) * c.receivers * cost);
    for (uint64_t id = 2; id <= c.receivers + 1; ++id) {
      ASSERT_TRUE(IsOpen(id)) << id;
      EXPECT_LE(io_.outboxes.at(id)->pendingCost(), limits.maxPendingWriteBytes);
    }
  }
}

// roomd's core hands out each broadcast, a login's reply and a leave's ack
// with its room's turn instead of queueing them (its owner queues them
// outside its lock). Queued turn by turn, they must give every member what
// the core queues itself, in the same order: a login, a payload, a leave
// and a login again in one read, two rooms, another member's payload.
TEST_F(RoomCoreTest, FanOutsHandedOutInTheirRoomsTurnsQueueWhatTheCoreWould) {
  const auto script = [this](bool deferred) {
    core_.reset();
    io_ = FakeOutput();
    Make(Limits());
    core_->SetDeferredFanOut(deferred);
    std::map<RoomCore::RoomTurn*, uint64_t> next;  // each turn's next ticket
    const auto queue = [&] {
      std::vector<RoomCore::FanOut> fanOuts;
      core_->TakeFanOuts(&fanOuts);
      if (!deferred) {
        EXPECT_TRUE(fanOuts.empty());
      }
      for (const RoomCore::FanOut& fanOut : fanOuts) {
        EXPECT_EQ(fanOut.ticket, next[fanOut.turn.get()]++);
        for (const RoomCore::FanOutTarget& target : *fanOut.targets) {
          if (target.id != fanOut.except) target.outbox->Add(fanOut.frame, fanOut.sender, now_);
        }
      }
    };
    for (uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(Open(id));
    Join(1, 1, 1);
    Join(2, 1, 2);
    Join(3, 2, 3);
    queue();
    Send(1, Frame(EncodePacket(wire::MSG_DATA_PAYLOAD, 1, 1, 0, "first")) +
                Frame(EncodePacket(wire::MSG_LEAVE, 1, 1, 0, "")) +
                Frame(EncodePacket(wire::MSG_JOIN, 1, 1, 0, LoginDocument("again"))));
    Send(2, Frame(EncodePacket(wire::MSG_CTRL_PAYLOAD, 1, 2, 0, "second")));
    Send(3, Frame(EncodePacket(wire::MSG_DATA_PAYLOAD, 2, 3, 0, "alone")));
    queue();
    EXPECT_EQ(next.size(), deferred ? 2u : 0u);  // one turn per room
    std::map<uint64_t, std::vector<std::string>> got;
    for (uint64_t id = 1; id <= 3; ++id) got[id] = Drain(id);
    return got;
  };
  const auto inQueue = script(false);
  const auto handedOut = script(true);
  EXPECT_EQ(handedOut, inQueue);
  // What they are: reply, notice, ack, reply, payload for the first; reply,
  // payload, leave, notice for the second; a reply alone for the third.
  ASSERT_EQ(handedOut.at(1).size(), 5u);
  ASSERT_EQ(handedOut.at(2).size(), 4u);
  ASSERT_EQ(handedOut.at(3).size(), 1u);
  const auto type = [](const std::string& frame) {
    return static_cast<uint8_t>(frame[4 + wire::kOffsetMsgType]);
  };
  EXPECT_EQ(type(handedOut.at(1)[2]), wire::MSG_LEAVE_ACK);
  EXPECT_EQ(type(handedOut.at(1)[3]), wire::MSG_JOIN_REPLY);
  EXPECT_EQ(type(handedOut.at(2)[2]), wire::MSG_LEAVE);
}

// A handed-out fan-out that finds an outbox over its bound tells the core,
// which drops that member as a slow consumer (a closed one is ignored).
TEST_F(RoomCoreTest, AnOutboxAFanOutFoundOverItsBoundIsDroppedByTheCore) {
  Limits limits;
  limits.maxPendingWriteBytes = 4096;
  Make(limits);
  core_->SetDeferredFanOut(true);
  ASSERT_TRUE(Open(1));
  ASSERT_TRUE(Open(2));
  Join(1, 1, 1);
  Join(2, 1, 2);
  std::vector<uint64_t> over;
  for (int i = 0; i < 100 && over.empty(); ++i) {
    Send(1, Frame(EncodePacket(wire::MSG_DATA_PAYLOAD, 1, 1, 0, std::string(200, 'x'))));
    std::vector<RoomCore::FanOut> fanOuts;
    core_->TakeFanOuts(&fanOuts);
    for (const RoomCore::FanOut& fanOut : fanOuts) {
      for (const RoomCore::FanOutTarget& target : *fanOut.targets) {
        if (target.id != fanOut.except &&
            target.outbox->Add(fanOut.frame, fanOut.sender, now_) == Outbox::Added::kOverLimit) {
          over.push_back(target.id);
        }
      }
    }
    Drain(1);
  }
  ASSERT_EQ(over, std::vector<uint64_t>{2});
  EXPECT_TRUE(IsOpen(2));  // until the core hears of it
  core_->Overflowed({2, 99}, now_);
  EXPECT_FALSE(IsOpen(2));
  EXPECT_TRUE(IsOpen(1));
  EXPECT_TRUE(LogShows("slow consumer: more than 4096 bytes"));
}

TEST_F(RoomCoreTest, LogLinesAreRateLimitedAndTheSuppressedCounted) {
  Limits limits;
  limits.maxConnections = 0;  // every connection is refused with one line
  limits.logBurst = 5;
  limits.logLinesPerSecond = 2;
  Make(limits);
  for (uint64_t id = 1; id <= 50; ++id) EXPECT_FALSE(Open(id));
  EXPECT_EQ(log_.size(), 5u);
  Advance(100);  // not yet a whole line's worth
  EXPECT_EQ(log_.size(), 5u);
  Advance(400);
  ASSERT_EQ(log_.size(), 6u);
  EXPECT_EQ(log_.back(),
            "log lines suppressed suppressed=45 rate_per_second=2 refused_server_full=45");
}

// Events under the log's level are not made at all: they take nothing from
// the rate limit, and nothing is reported suppressed for them.
TEST_F(RoomCoreTest, EventsUnderTheLevelCostNothingFromTheRateLimit) {
  Limits limits;
  limits.maxConnections = 5;
  limits.logBurst = 1;
  limits.logLinesPerSecond = 1;
  RoomCore::Options options;
  options.limits = limits;
  options.log = [this](const roomd::LogEvent& event) { log_.push_back(event.Text()); };
  options.logLevel = roomd::LogLevel::kInfo;
  io_.limit = limits.maxPendingWriteBytes;
  core_ = std::make_unique<RoomCore>(options, &io_);
  for (uint64_t id = 1; id <= 5; ++id) EXPECT_TRUE(Open(id));  // each a debug event
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(Open(6));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(
      log_[0].rfind("connection refused reason=\"the server is full (5 connections)\" conn=6", 0),
      0u)
      << log_[0];
  Advance(2000);
  EXPECT_EQ(log_.size(), 1u);
}

// Refusals and drops are counted by reason, once per connection, while
// their lines are hidden by the rate limit; the line that reports the
// suppressed ones says what they reported.
TEST_F(RoomCoreTest, RefusalsAndDropsAreCountedByReasonWhenTheirLinesAreSuppressed) {
  Limits limits;
  limits.maxConnectionsPerAddress = 3;
  limits.loginTimeoutMs = 300;
  limits.frameTimeoutMs = 500;
  limits.logBurst = 2;
  limits.logLinesPerSecond = 1;
  Make(limits);
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(Open(id, "10.0.0.1"));
  for (uint64_t id = 4; id <= 8; ++id) EXPECT_FALSE(Open(id, "10.0.0.1"));
  for (uint64_t id = 9; id <= 10; ++id) {
    ASSERT_TRUE(Open(id, "10.0.0.2"));
    Send(id, Frame(EncodePacket(wire::MSG_LEAVE, 1, 1, 0, "")));  // before a login
    Send(id, Frame(EncodePacket(wire::MSG_LEAVE, 1, 1, 0, "")));  // counted once
    EXPECT_FALSE(IsOpen(id));
  }
  Advance(300);  // 1, 2 and 3 never logged in
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_FALSE(IsOpen(id));

  const roomd::ServerCounters::Snapshot counted = counters_.Read();
  const struct {
    Ending ending;
    uint64_t count;
  } kCases[] = {{Ending::kRefusedPerAddress, 5}, {Ending::kProtocol, 2},
                {Ending::kLoginTimeout, 3},      {Ending::kRefusedServerFull, 0},
                {Ending::kSlowConsumer, 0},      {Ending::kLinkLost, 0}};
  for (const auto& expected : kCases) {
    EXPECT_EQ(counted.ending(expected.ending), expected.count) << EndingName(expected.ending);
  }
  ASSERT_EQ(log_.size(), 2u);  // the burst: connections 1 and 2
  Advance(1000);
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_.back(),
            "log lines suppressed suppressed=13 rate_per_second=1 refused_per_address=5 "
            "login_timeout=3 protocol=2");
}

// The busy lines (a connection opened, a login) are not even made while
// the rate limit holds them back, but each is still counted as suppressed.
TEST_F(RoomCoreTest, LinesNotMadeOverTheRateLimitAreCountedSuppressed) {
  Limits limits;
  limits.logBurst = 2;
  limits.logLinesPerSecond = 1;
  Make(limits);
  for (uint64_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE(Open(id));
    Join(id, static_cast<int32_t>(id), 1);  // rooms of one: no other line
    ASSERT_TRUE(io_.loggedIn[id]);
  }
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1].rfind("logged in", 0), 0u) << log_[1];
  Advance(1000);
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_.back(), "log lines suppressed suppressed=8 rate_per_second=1");
}

TEST_F(RoomCoreTest, CloseReasonsSayWhatHappened) {
  struct Case {
    std::string bytes;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {Frame(EncodePacket(wire::MSG_JOIN, 1, 9, 0, "<!DOCTYPE r><root><user name='a'/></root>")),
       "a DOCTYPE"},
      {Frame(EncodePacket(wire::MSG_JOIN, 1, 9, 0, std::string(70, '<') + "a>")),
       "not well formed"},
      {Frame(EncodePacket(wire::MSG_JOIN, 1, 9, 0, "<root><user name='a' name='b'/></root>")),
       "not well formed"},
      {Frame(EncodePacket(wire::MSG_CTRL_PAYLOAD, 1, 9, 0, "x")), "message type 11 before a login"},
      {LengthPrefix(0), "packet of 0 bytes, shorter than its 16-byte header"},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    ASSERT_TRUE(Open(++id));
    Send(id, c.bytes);
    ASSERT_FALSE(IsOpen(id)) << c.reason;
    EXPECT_NE(Refusal(id).find(c.reason), std::string::npos) << Refusal(id);
  }
}

// A member the server closes on purpose is told why, the reason's tag first;
// a member whose link failed is told nothing. Member 1 (connection 1) is in
// room 1 when each case acts.
TEST_F(RoomCoreTest, TellsAMemberClosedOnPurposeWhyWithItsTag) {
  struct Case {
    const char* label;
    std::function<void()> act;
    std::string told;  // the refusal frame's text; empty: none sent
  };
  const std::vector<Case> cases = {
      {"replaced",
       [this] {
         ASSERT_TRUE(Open(2));
         Join(2, 1, 1);
       },
       "[replaced] replaced by a new login of the same user"},
      {"protocol error", [this] { Join(1, 1, 1); },
       "[protocol-error] a second login on one connection"},
      {"idle",
       [this] {
         Send(1, LengthPrefix(100) + "begun");
         Advance(600);
       },
       "[idle] a frame not finished within 500 ms"},
      {"slow consumer",
       [this] {
         ASSERT_TRUE(Open(2));
         Join(2, 1, 2);
         const std::string payload =
             Frame(EncodePacket(wire::MSG_DATA_PAYLOAD, 1, 2, 0, std::string(1000, 'x')));
         for (int i = 0; i < 200 && IsOpen(1); ++i) Send(2, payload);
       },
       "[slow-consumer] slow consumer: more than 65536 bytes of queued frames waiting to be "
       "written"},
      {"link failed", [this] { core_->Lost(1, "the peer closed the connection", now_); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Limits limits;
    limits.loginTimeoutMs = 300;
    limits.frameTimeoutMs = 500;
    limits.maxPendingWriteBytes = 64 * 1024;
    Make(limits);
    io_.closed.clear();
    io_.outboxes.clear();
    ASSERT_TRUE(Open(1));
    Join(1, 1, 1);
    ASSERT_TRUE(io_.loggedIn[1]);
    c.act();
    ASSERT_FALSE(IsOpen(1));
    EXPECT_EQ(Refusal(1), c.told);
  }
}

// A member served by another node gets the room's broadcasts from its own
// node: here only its login's reply reaches its outbox, and a sender is
// charged for the local receivers alone.
TEST_F(RoomCoreTest, AMemberOfAnotherNodeGetsItsReplyButNoBroadcast) {
  core_.reset();
  io_ = FakeOutput();
  io_.flowHigh = 1 << 20;
  io_.flowLow = 1 << 19;
  Limits limits;
  Make(limits);
  ASSERT_TRUE(Open(1));
  ASSERT_TRUE(Open(2));
  ASSERT_TRUE(Open(3, "10.0.0.3"));
  core_->SetRelayed(3);
  // It logs in first: the others' join notices would come to it next.
  for (uint64_t id : {3, 1, 2}) Join(id, 1, static_cast<int32_t>(id));
  EXPECT_EQ(Drain(3).size(), 1u);  // its reply alone
  for (uint64_t id = 1; id <= 2; ++id) Drain(id);

  const std::string payload = Frame(EncodePacket(wire::MSG_DATA_PAYLOAD, 1, 1, 0, "hello"));
  Send(1, payload);
  const SenderFlow& flow = *io_.outboxes.at(1)->flow();
  EXPECT_EQ(flow.queued(), RoomCore::FrameCost(payload.size()));
  EXPECT_EQ(Drain(2).size(), 1u);
  EXPECT_TRUE(Drain(3).empty());
  // A payload of the remote member's still reaches the local ones.
  Send(3, Frame(EncodePacket(wire::MSG_DATA_PAYLOAD, 1, 3, 0, "from afar")));
  EXPECT_EQ(Drain(1).size(), 1u);
  EXPECT_EQ(Drain(2).size(), 1u);
  EXPECT_TRUE(Drain(3).empty());
}

// With members of other nodes in a room, its broadcasts go to its local
// members as they are at each frame: one who joins after a broadcast gets
// the next, one who left gets none, one who was dropped gets none.
TEST_F(RoomCoreTest, BroadcastsBesideOtherNodesMembersFollowTheLocalMembersAsTheyChange) {
  ASSERT_TRUE(Open(1));
  ASSERT_TRUE(Open(2));
  ASSERT_TRUE(Open(9, "10.0.0.9"));
  core_->SetRelayed(9);
  for (uint64_t id : {9, 1, 2}) Join(id, 1, static_cast<int32_t>(id));
  const auto payloadOf = [](int32_t userId) {
    return Frame(EncodePacket(wire::MSG_DATA_PAYLOAD, 1, userId, 0, "p"));
  };
  const auto drainAll = [this] {
    std::map<uint64_t, size_t> counts;
    for (uint64_t id : {1, 2, 3, 9}) counts[id] = Drain(id).size();
    return counts;
  };
  drainAll();
  Send(9, payloadOf(9));
  EXPECT_EQ(drainAll(), (std::map<uint64_t, size_t>{{1, 1}, {2, 1}, {3, 0}, {9, 0}}));

  ASSERT_TRUE(Open(3));
  Join(3, 1, 3);  // its reply; the others its join notice
  EXPECT_EQ(drainAll(), (std::map<uint64_t, size_t>{{1, 1}, {2, 1}, {3, 1}, {9, 0}}));
  Send(9, payloadOf(9));
  EXPECT_EQ(drainAll(), (std::map<uint64_t, size_t>{{1, 1}, {2, 1}, {3, 1}, {9, 0}}));

  Send(2, Frame(EncodePacket(wire::MSG_LEAVE, 1, 2, 0, "")));
  EXPECT_EQ(drainAll(), (std::map<uint64_t, size_t>{{1, 1}, {2, 1}, {3, 1}, {9, 0}}));
  Send(1, payloadOf(1));
  EXPECT_EQ(drainAll(), (std::map<uint64_t, size_t>{{1, 0}, {2, 0}, {3, 1}, {9, 0}}));

  core_->Lost(3, "reset", now_);
  EXPECT_EQ(drainAll(), (std::map<uint64_t, size_t>{{1, 1}, {2, 0}, {3, 0}, {9, 0}}));
  Send(9, payloadOf(9));
  EXPECT_EQ(drainAll(), (std::map<uint64_t, size_t>{{1, 1}, {2, 0}, {3, 0}, {9, 0}}));
}

}  // namespace
}  // namespace roomd
