// Flow control in roomd: a member that sends as fast as it can is read only
// as fast as its room takes its payloads, so that no receiver that keeps up
// is dropped, every payload arrives in order, and what the server queues
// stays bounded; a receiver that stops reading is the only one dropped;
// another member's control lane stays usable while a data flood is held
// back. Rooms of tens, payload counts in the thousands: seconds.
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tools/roomd/RoomServer.h"
#include "tools/tests/ServerFixture.h"
#include "tools/tests/WireConnection.h"
#include "wire/Protocol.h"

namespace testing_wire {
namespace {

const int32_t kRoom = 7;
const int32_t kFlooder = 1;
const int32_t kTalker = 2;
const int32_t kEndOfFlood = -1;
const int kReadLimitMs = 20000;  // no frame for this long: a fault

// A payload carrying `seq`, padded to `bytes`.
std::string Numbered(int32_t seq, size_t bytes) {
  std::string payload(std::max<size_t>(bytes, sizeof seq), '.');
  memcpy(&payload[0], &seq, sizeof seq);
  return payload;
}

int32_t SeqOf(const std::string& payload) {
  int32_t seq = 0;
  if (payload.size() >= sizeof seq) memcpy(&seq, payload.data(), sizeof seq);
  return seq;
}

// `count` framed data payloads from the flooder, numbered from `first`.
std::string FloodBatch(int32_t first, int count, size_t bytes) {
  std::string batch;
  for (int i = 0; i < count; ++i) {
    batch +=
        Frame(EncodePacket(wire::MSG_DATA_PAYLOAD, kRoom, kFlooder, 0, Numbered(first + i, bytes)));
  }
  return batch;
}

// One member reading on a thread of its own, checking the flooder's data
// payloads and the talker's control payloads for order as they come.
class Reader {
 public:
  explicit Reader(std::unique_ptr<WireConnection> connection)
      : connection_(std::move(connection)) {}
  ~Reader() { Join(); }

  // Reads until `done` says so (checked between frames and at least every
  // 100 ms), the connection closes or no frame comes for kReadLimitMs.
  void Start(std::function<bool(const Reader&)> done) {
    thread_ = std::thread([this, done] {
      auto quiet = std::chrono::steady_clock::now();
      while (!done(*this)) {
        std::string frame;
        const auto result = connection_->ReadFrame(&frame, 100);
        if (result == WireConnection::ReadResult::kClosed) {
          closed_.store(true);
          return;
        }
        if (result == WireConnection::ReadResult::kTimeout) {
          if (std::chrono::steady_clock::now() - quiet > std::chrono::milliseconds(kReadLimitMs)) {
            return Fault("no frame for " + std::to_string(kReadLimitMs) + " ms");
          }
          continue;
        }
        quiet = std::chrono::steady_clock::now();
        Take(frame);
      }
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  int32_t floodNext() const { return floodNext_.load(); }
  int32_t talkNext() const { return talkNext_.load(); }
  bool floodEnded() const { return floodEnded_.load(); }
  bool closed() const { return closed_.load(); }
  // Written by the reading thread only; read once it is joined.
  const std::string& fault() const { return fault_; }

 private:
  void Fault(const std::string& what) {
    if (fault_.empty()) fault_ = what;
  }
  void Take(const std::string& frame) {
    wire::Header header;
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    if (!wire::ReadHeader(bytes, static_cast<uint32_t>(frame.size()), &header)) {
      return Fault("a packet that is not well formed");
    }
    const std::string payload = frame.substr(header.headerSize);
    if (header.msgType == wire::MSG_DATA_PAYLOAD && header.userId == kFlooder) {
      const int32_t seq = SeqOf(payload);
      if (seq == kEndOfFlood) return floodEnded_.store(true);
      if (seq != floodNext_.load()) {
        Fault("flood payload " + std::to_string(seq) + ", expected " +
              std::to_string(floodNext_.load()));
      }
      floodNext_.store(seq + 1);
    } else if (header.msgType == wire::MSG_CTRL_PAYLOAD && header.userId == kTalker) {
      const int32_t seq = SeqOf(payload);
      if (seq != talkNext_.load()) {
        Fault("control payload " + std::to_string(seq) + ", expected " +
              std::to_string(talkNext_.load()));
      }
      talkNext_.store(seq + 1);
    }
  }

  std::unique_ptr<WireConnection> connection_;
  std::thread thread_;
  std::atomic<int32_t> floodNext_{0};
  std::atomic<int32_t> talkNext_{0};
  std::atomic<bool> floodEnded_{false};
  std::atomic<bool> closed_{false};
  std::string fault_;
};

class FlowControlTest : public ServerTest {
 protected:
  // A server whose receivers may hold little (so that a sender read at
  // full speed would make slow consumers of them at once), with flow marks
  // well under that.
  void Start(int stallTimeoutMs) {
    roomd::RoomServer::Options options;
    options.ioThreads = 2;
    options.limits.maxPendingWriteBytes = 256 * 1024;
    options.limits.flowHighBytes = 64 * 1024;
    options.limits.flowLowBytes = 32 * 1024;
    options.limits.stallTimeoutMs = stallTimeoutMs;
    StartServer(options);
  }

  std::unique_ptr<WireConnection> Join(int32_t userId, bool smallReceiveBuffer = false) {
    auto connection = std::make_unique<WireConnection>();
    if (smallReceiveBuffer) connection->SetSmallReceiveBuffer();
    if (!connection->Connect(port()) ||
        !connection->Login(kRoom, userId, "member " + std::to_string(userId))) {
      ADD_FAILURE() << "member " << userId << " could not log in";
      return nullptr;
    }
    return connection;
  }

  // Members 10, 11, ... reading on threads of their own.
  void JoinReaders(int count) {
    for (int i = 0; i < count; ++i) {
      auto connection = Join(10 + i);
      ASSERT_NE(connection, nullptr);
      readers_.push_back(std::make_unique<Reader>(std::move(connection)));
    }
  }

  void ExpectEveryReaderWhole(int32_t floodPayloads, int32_t talkPayloads) {
    for (size_t i = 0; i < readers_.size(); ++i) {
      readers_[i]->Join();
      EXPECT_EQ(readers_[i]->fault(), "") << "reader " << i;
      EXPECT_FALSE(readers_[i]->closed()) << "reader " << i << " was dropped";
      EXPECT_EQ(readers_[i]->floodNext(), floodPayloads) << "reader " << i;
      EXPECT_EQ(readers_[i]->talkNext(), talkPayloads) << "reader " << i;
    }
  }

  std::vector<std::unique_ptr<Reader>> readers_;
};

// Without flow control the 39 receivers' outboxes would each be asked to
// hold some 4 MB (20,000 frames at 200 bytes each) against a bound of
// 256 KiB. With it the flooder's payloads waiting at all its receivers
// stay under the high mark plus one payload at each (64 KiB + 39 * 200
// bytes): no receiver's outbox nears its bound, so none is dropped.
TEST_F(FlowControlTest, AnUnpacedSenderDropsNoReceiverAndEveryPayloadArrivesInOrder) {
  Start(10000);
  auto flooder = Join(kFlooder);
  ASSERT_NE(flooder, nullptr);
  JoinReaders(39);
  ASSERT_FALSE(HasFatalFailure());
  for (auto& reader : readers_) {
    reader->Start([](const Reader& self) { return self.floodEnded(); });
  }
  const int32_t kPayloads = 20000;
  for (int32_t seq = 0; seq < kPayloads; seq += 500) {
    ASSERT_TRUE(flooder->SendRaw(FloodBatch(seq, 500, 64)));
  }
  ASSERT_TRUE(
      flooder->SendPacket(wire::MSG_DATA_PAYLOAD, kRoom, kFlooder, 0, Numbered(kEndOfFlood, 64)));
  ExpectEveryReaderWhole(kPayloads, 0);
  EXPECT_FALSE(LogHas("dropped"));
}

// A member with a small receive buffer reads nothing: the flooder's
// payloads pile up at it until the flooder is held back and nothing has
// been written to it for the stall limit; it alone is dropped, and the
// flood goes on to the others, whole and in order.
TEST_F(FlowControlTest, OnlyTheReceiverThatStopsReadingIsDropped) {
  Start(500);
  auto flooder = Join(kFlooder);
  ASSERT_NE(flooder, nullptr);
  auto stalled = Join(99, true);
  ASSERT_NE(stalled, nullptr);
  JoinReaders(18);
  ASSERT_FALSE(HasFatalFailure());
  for (auto& reader : readers_) {
    reader->Start([](const Reader& self) { return self.floodEnded(); });
  }
  // Until the stalled member is gone (at most 64 MiB), then as much again.
  int32_t seq = 0;
  while (!LogHas("slow consumer") && seq < 65536) {
    ASSERT_TRUE(flooder->SendRaw(FloodBatch(seq, 64, 1024)));
    seq += 64;
  }
  ASSERT_TRUE(LogHas("dropped room=7 user=99 name=\"member 99\" reason=\"slow consumer"));
  const int32_t tail = seq * 2;
  for (; seq < tail; seq += 64) ASSERT_TRUE(flooder->SendRaw(FloodBatch(seq, 64, 1024)));
  ASSERT_TRUE(
      flooder->SendPacket(wire::MSG_DATA_PAYLOAD, kRoom, kFlooder, 0, Numbered(kEndOfFlood, 64)));
  ExpectEveryReaderWhole(tail, 0);
  EXPECT_TRUE(stalled->WaitUntilClosed(kLogWaitMs));
  const roomd::ServerCounters::Snapshot counted = server_->counters();
  EXPECT_EQ(counted.ending(roomd::Ending::kStalled), 1u);
  EXPECT_EQ(counted.ending(roomd::Ending::kSlowConsumer), 0u);
  EXPECT_FALSE(LogHas("dropped room=7 user=1 name=\"member 1\""));
  for (int i = 0; i < 18; ++i) {
    const std::string user = std::to_string(10 + i);
    EXPECT_FALSE(LogHas("dropped room=7 user=" + user + " name=\"member " + user + "\""));
  }
}

// The flooder sends data payloads without a pause for as long as the test
// runs; meanwhile another member's control payloads reach every reader, in
// order, through outboxes that hold at most the flooder's share.
TEST_F(FlowControlTest, AnotherMembersControlLaneStaysUsableWhileAFloodIsHeldBack) {
  Start(10000);
  auto flooder = Join(kFlooder);
  auto talker = Join(kTalker);
  ASSERT_TRUE(flooder != nullptr && talker != nullptr);
  JoinReaders(8);
  ASSERT_FALSE(HasFatalFailure());
  const int32_t kTalk = 20;
  for (auto& reader : readers_) {
    reader->Start([kTalk](const Reader& self) { return self.talkNext() >= kTalk; });
  }
  std::atomic<bool> stop{false};
  std::atomic<int32_t> flooded{0};
  std::thread flood([&] {
    for (int32_t seq = 0; !stop.load(); seq += 200) {
      if (!flooder->SendRaw(FloodBatch(seq, 200, 256))) return;
      flooded.store(seq + 200);
    }
  });
  // The flood is under way (and far more than the outboxes may hold)
  // before the first control payload.
  while (flooded.load() < 20000 && !HasFailure()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int32_t seq = 0; seq < kTalk; ++seq) {
    ASSERT_TRUE(talker->SendPacket(wire::MSG_CTRL_PAYLOAD, kRoom, kTalker, 0, Numbered(seq, 32)));
    // The talker reads what it is sent too, the flood included.
    std::string frame;
    while (talker->ReadFrame(&frame, 1) == WireConnection::ReadResult::kFrame) {
    }
  }
  for (size_t i = 0; i < readers_.size(); ++i) {
    readers_[i]->Join();
    EXPECT_EQ(readers_[i]->fault(), "") << "reader " << i;
    EXPECT_FALSE(readers_[i]->closed()) << "reader " << i << " was dropped";
    EXPECT_EQ(readers_[i]->talkNext(), kTalk) << "reader " << i;
    EXPECT_GT(readers_[i]->floodNext(), 0) << "reader " << i;
  }
  EXPECT_FALSE(LogHas("dropped"));
  // The flood ran all along; now it ends. The flooder may be held back:
  // the talker drains its share meanwhile, and the readers, which stopped
  // reading, are closed for its last batch to go through.
  stop.store(true);
  std::atomic<bool> flooderDone{false};
  std::thread drain([&] {
    std::string frame;
    while (!flooderDone.load()) talker->ReadFrame(&frame, 50);
  });
  readers_.clear();
  flood.join();
  flooderDone.store(true);
  drain.join();
}

}  // namespace
}  // namespace testing_wire
