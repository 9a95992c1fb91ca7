// A login read ahead of the core (LoginReader, as the bridge does it on the
// io thread) must end exactly as the core's own reading of it does: for
// each stream below, cut in several ways, a core fed through a reader and
// one fed the bytes alone give the same replies, closes and refusals; and
// where the reader saw the login whole, the core took its reading instead
// of parsing and checking again.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/roomd/LoginReader.h"
#include "tools/roomd/Outbox.h"
#include "tools/roomd/RoomCore.h"
#include "tools/tests/WireConnection.h"
#include "wire/LinkFrames.h"
#include "wire/Protocol.h"

namespace roomd {
namespace {

using testing_wire::EncodePacket;
using testing_wire::LengthPrefix;
using testing_wire::LoginDocument;

std::string Packet(uint8_t type, int32_t roomId, int32_t userId, const std::string& payload = "") {
  return testing_wire::Frame(EncodePacket(type, roomId, userId, 0, payload));
}
std::string Join(int32_t roomId, int32_t userId, const std::string& name) {
  return Packet(wire::MSG_JOIN, roomId, userId, LoginDocument(name));
}
std::string Token(const std::string& token) {
  return link_frames::Encode(link_frames::kTokenMagic, token);
}

// What one core did: per connection, what it wrote and how it closed.
struct Outcome {
  std::map<uint64_t, std::vector<std::string>> written;
  std::map<uint64_t, std::string> closed;  // the refusal frame, empty for none
  std::map<uint64_t, bool> loggedIn;
  int coreTokenChecks = 0;
  int prepared = 0;  // calls that handed the core a prepared login
};

class Recorder : public RoomCore::Output {
 public:
  explicit Recorder(Outcome* outcome) : outcome_(outcome) {}
  Outbox* OutboxOf(uint64_t id) {
    auto& outbox = outboxes_[id];
    if (outbox == nullptr) outbox = std::make_unique<Outbox>(8u << 20, nullptr);
    return outbox.get();
  }
  void WriteReady(uint64_t) override {}
  void CloseConnection(uint64_t id, const roomd::Frame& last) override {
    outcome_->closed[id] =
        last == nullptr ? std::string() : std::string(last->begin(), last->end());
  }
  void LoggedIn(uint64_t id) override { outcome_->loggedIn[id] = true; }
  void Drain(Clock::time_point now) {
    for (auto& entry : outboxes_) {
      std::vector<Outbox::Queued> batch;
      entry.second->Take(entry.second->Take(0, &batch, 1000000, now), &batch, 0, now);
      for (const auto& queued : batch) {
        outcome_->written[entry.first].emplace_back(queued.frame->begin(), queued.frame->end());
      }
    }
  }

 private:
  Outcome* const outcome_;
  std::map<uint64_t, std::unique_ptr<Outbox>> outboxes_;
};

// Tokens are "ok-ROOM-USER".
bool CheckToken(const std::string& token, int32_t roomId, int32_t userId, std::string* error) {
  if (token == "ok-" + std::to_string(roomId) + "-" + std::to_string(userId)) return true;
  *error = "not this room's and user's";
  return false;
}

struct Case {
  const char* name;
  bool checked;    // identities are checked
  bool readAhead;  // fed whole, a first login is read ahead
  // Per connection (1, 2, ...), its stream; each connection is fed in
  // turn, one piece at a time.
  std::vector<std::string> streams;
};

// Feeds every stream in pieces of `piece` bytes (0: whole), through a
// reader when `ahead`.
Outcome Feed(const Case& c, size_t piece, bool ahead) {
  Outcome outcome;
  Recorder recorder(&outcome);
  RoomCore::Options options;
  if (c.checked) {
    options.checkToken = [&outcome](const std::string& token, int32_t roomId, int32_t userId,
                                    std::string* error) {
      ++outcome.coreTokenChecks;
      return CheckToken(token, roomId, userId, error);
    };
  }
  RoomCore core(options, &recorder);
  LoginReader::Rules rules;
  rules.maxLoginFrameBytes = Limits().maxLoginFrameBytes;
  if (c.checked) rules.checkToken = CheckToken;
  const Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::vector<LoginReader> readers(c.streams.size());
  std::vector<size_t> at(c.streams.size(), 0);
  for (size_t i = 0; i < c.streams.size(); ++i) {
    std::string refusal;
    EXPECT_TRUE(
        core.Open(i + 1, "10.0.0.1", "10.0.0.1:1", recorder.OutboxOf(i + 1), now, &refusal));
  }
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < c.streams.size(); ++i) {
      const std::string& stream = c.streams[i];
      if (at[i] >= stream.size()) continue;
      const size_t length =
          piece == 0 ? stream.size() - at[i] : std::min(piece, stream.size() - at[i]);
      const auto* data = reinterpret_cast<const uint8_t*>(stream.data()) + at[i];
      const PreparedLogin* prepared = ahead ? readers[i].Ahead(data, length, rules) : nullptr;
      if (prepared != nullptr) ++outcome.prepared;
      const size_t taken = core.Received(i + 1, data, length, now, prepared);
      EXPECT_EQ(taken, length);
      if (ahead) readers[i].Taken(taken);
      at[i] += length;
      more = more || at[i] < stream.size();
    }
  }
  recorder.Drain(now);
  return outcome;
}

class LoginReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(LoginReaderTest, EndsAsTheCoresOwnReadingDoes) {
  const Case& c = GetParam();
  for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{40}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const Outcome plain = Feed(c, piece, false);
    const Outcome ahead = Feed(c, piece, true);
    EXPECT_EQ(ahead.written, plain.written);
    EXPECT_EQ(ahead.closed, plain.closed);
    EXPECT_EQ(ahead.loggedIn, plain.loggedIn);
    if (piece == 0 && c.readAhead) {
      // Whole streams: the first login was read ahead, and its token not
      // checked again under the core's lock.
      EXPECT_GT(ahead.prepared, 0);
      if (plain.coreTokenChecks != 0) {
        EXPECT_LT(ahead.coreTokenChecks, plain.coreTokenChecks);
      }
    }
    if (piece == 1) {
      EXPECT_EQ(ahead.prepared, 0);  // nothing is ever whole
    }
  }
}

const std::string kLong(300, 'n');

INSTANTIATE_TEST_SUITE_P(
    Streams, LoginReaderTest,
    ::testing::Values(
        Case{"TwoMembers", false, true, {Join(1, 1, "a"), Join(1, 2, "b")}},
        Case{"TokensProved",
             true,
             true,
             {Token("ok-1-1") + Join(1, 1, "a"), Token("ok-1-2") + Join(1, 2, "b")}},
        Case{"TokenOfAnotherUser", true, true, {Token("ok-1-9") + Join(1, 1, "a")}},
        Case{"NoToken", true, true, {Join(1, 1, "a")}},
        Case{"TokenReplacesAMember",
             true,
             true,
             {Token("ok-1-1") + Join(1, 1, "a"), Token("ok-1-1") + Join(1, 1, "again")}},
        Case{"UncheckedReplace", false, true, {Join(1, 1, "a"), Join(1, 1, "b")}},
        Case{"DocumentNotWellFormed",
             false,
             true,
             {Packet(wire::MSG_JOIN, 1, 1, "<root><user name=\"a\"></root>")}},
        Case{"NameTooLong", false, true, {Join(1, 1, kLong), Join(1, 2, "b")}},
        Case{"NoUserElement", false, true, {Packet(wire::MSG_JOIN, 1, 1, "<root/>")}},
        Case{"PayloadBeforeLogin", false, false, {Packet(wire::MSG_DATA_PAYLOAD, 1, 1, "x")}},
        Case{"TokenAfterTheLogin", false, true, {Join(1, 1, "a") + Token("ok-1-1")}},
        Case{"FrameOverTheLoginCap", false, false, {LengthPrefix(5000) + std::string(5000, 'x')}},
        Case{"LoginLeaveLoginAgain",
             false,
             true,
             {Join(1, 1, "a") + Packet(wire::MSG_LEAVE, 1, 1) + Join(2, 1, "b"), Join(2, 5, "c")}},
        Case{"TwoTokensThenLogin",
             true,
             false,
             {Token("ok-1-1") + Token("ok-1-1") + Join(1, 1, "a")}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The core takes the reading only for the frame it was made from.
TEST(LoginReaderUse, TheCoreTakesAPreparedLoginForItsOwnFrameOnly) {
  for (const uint64_t frame : {uint64_t{0}, uint64_t{1}}) {
    Outcome outcome;
    Recorder recorder(&outcome);
    RoomCore core(RoomCore::Options(), &recorder);
    const Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    std::string refusal;
    ASSERT_TRUE(core.Open(1, "10.0.0.1", "10.0.0.1:1", recorder.OutboxOf(1), now, &refusal));
    PreparedLogin prepared;
    prepared.frame = frame;
    prepared.roomId = 1;
    prepared.userId = 1;
    prepared.documentRead = true;
    prepared.name = "prepared";
    const std::string bytes = Join(1, 1, "sent");
    core.Received(1, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now, &prepared);
    recorder.Drain(now);
    ASSERT_EQ(outcome.written[1].size(), 1u);
    const std::string& reply = outcome.written[1][0];
    EXPECT_NE(reply.find(frame == 0 ? "prepared" : "sent"), std::string::npos) << reply;
  }
}

}  // namespace
}  // namespace roomd
