// RemoteMembers over a real RoomCore: another node's members are members
// here (listed in login replies, their joins, payloads and losses relayed
// to the local members), their own outboxes never fill, and their logins
// pass a token check that local clients still face.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/roomd/Outbox.h"
#include "tools/roomd/RemoteMembers.h"
#include "tools/roomd/RoomCore.h"
#include "tools/roomd/RoomDocuments.h"
#include "wire/LinkFrames.h"
#include "wire/Protocol.h"

namespace {

using roomd::Clock;
using roomd::RemoteMembers;
using roomd::RoomCore;

// The core's effects: the remote ids' to the RemoteMembers, as the bridge
// sends them; the local ones recorded.
class Output : public RoomCore::Output {
 public:
  explicit Output(RemoteMembers* remote) : remote_(remote) {}
  void WriteReady(uint64_t id) override {
    if (RemoteMembers::IsRemote(id)) remote_->WriteReady(id);
  }
  void CloseConnection(uint64_t id, const roomd::Frame&) override {
    if (RemoteMembers::IsRemote(id)) remote_->Closed(id);
    closed.push_back(id);
  }
  void LoggedIn(uint64_t) override {}
  std::vector<uint64_t> closed;

 private:
  RemoteMembers* remote_;
};

// A frame as "TYPE user N param P: payload".
std::string Describe(const roomd::Frame& frame) {
  wire::Header header;
  const uint8_t* packet = frame->data() + link_frames::kLengthPrefixBytes;
  const auto length = static_cast<uint32_t>(frame->size() - link_frames::kLengthPrefixBytes);
  if (!wire::ReadHeader(packet, length, &header)) return "malformed";
  return std::to_string(header.msgType) + " user " + std::to_string(header.userId) + ": " +
         std::string(reinterpret_cast<const char*>(packet + header.headerSize),
                     length - header.headerSize);
}

std::string Packet(uint8_t msgType, int32_t roomId, int32_t userId, const std::string& payload) {
  std::string frame(link_frames::kLengthPrefixBytes + wire::kHeaderSize + payload.size(), '\0');
  auto* at = reinterpret_cast<uint8_t*>(&frame[0]);
  wire::PutLe32(at, static_cast<uint32_t>(wire::kHeaderSize + payload.size()));
  wire::PutHeader(at + link_frames::kLengthPrefixBytes, msgType, roomId, userId, 0);
  frame.replace(link_frames::kLengthPrefixBytes + wire::kHeaderSize, payload.size(), payload);
  return frame;
}

class RemoteMembersTest : public ::testing::Test {
 protected:
  explicit RemoteMembersTest(RoomCore::TokenCheck check = RoomCore::TokenCheck())
      : remote_([this](const std::string& node) { asked_.push_back(node); }),
        output_(&remote_),
        core_(Options(std::move(check)), &output_) {
    remote_.Use(&core_, now_);
  }

  RoomCore::Options Options(RoomCore::TokenCheck check) {
    RoomCore::Options options;
    options.checkToken = remote_.WrapTokenCheck(std::move(check));
    return options;
  }

  // A local client logged in as `userId` (after `token`, when not empty).
  void LocalLogin(uint64_t id, roomd::Outbox* outbox, int32_t userId, const std::string& token) {
    std::string refusal;
    ASSERT_TRUE(core_.Open(id, "127.0.0.1", "127.0.0.1:1", outbox, now_, &refusal)) << refusal;
    std::string bytes;
    if (!token.empty()) bytes = link_frames::Encode(link_frames::kTokenMagic, token);
    bytes += Packet(wire::MSG_JOIN, 7, userId, roomd::BuildJoinNotice("local"));
    core_.Received(id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now_);
  }

  static std::vector<std::string> Drain(roomd::Outbox& outbox) {
    std::vector<roomd::Outbox::Queued> frames;
    const Clock::time_point now = Clock::now();
    size_t cost = outbox.Take(0, &frames, 1000, now);
    std::vector<std::string> out;
    for (const roomd::Outbox::Queued& queued : frames) out.push_back(Describe(queued.frame));
    roomd::Outbox::Release(&frames);
    outbox.Take(cost, &frames, 0, now);
    return out;
  }

  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  std::vector<std::string> asked_;
  RemoteMembers remote_;
  Output output_;
  RoomCore core_;
};

const std::string kJoin = std::to_string(wire::MSG_JOIN);
const std::string kGone = std::to_string(wire::MSG_MEMBER_GONE);
const std::string kLeave = std::to_string(wire::MSG_LEAVE);
const std::string kCtrl = std::to_string(wire::MSG_CTRL_PAYLOAD);

TEST_F(RemoteMembersTest, AnotherNodesMembersAreRelayedAsMembers) {
  roomd::Outbox local(1 << 20);
  ASSERT_NO_FATAL_FAILURE(LocalLogin(1, &local, 1, ""));
  Drain(local);
  remote_.Join("b", 7, 2, "bob", 1);
  remote_.Join("b", 7, 3, "bea", 1);
  remote_.Payload("b", 7, 2, wire::MSG_CTRL_PAYLOAD, 0, "hello");
  remote_.Payload("b", 7, 9, wire::MSG_CTRL_PAYLOAD, 0, "from no member");
  remote_.Leave("b", 7, 2, true);
  remote_.Leave("b", 7, 3, false);
  EXPECT_EQ(Drain(local),
            (std::vector<std::string>{kJoin + " user 2: " + roomd::BuildJoinNotice("bob"),
                                      kJoin + " user 3: " + roomd::BuildJoinNotice("bea"),
                                      kCtrl + " user 2: hello",
                                      kGone + " user 2: ", kLeave + " user 3: "}));
  EXPECT_EQ(remote_.size(), 0u);
  EXPECT_EQ(core_.connectionCount(), 1u);
}

TEST_F(RemoteMembersTest, ALoginReplyListsRemoteMembersAndTheirOutboxesStayEmpty) {
  remote_.Join("b", 7, 2, "bob", 1);
  roomd::Outbox local(1 << 20);
  ASSERT_NO_FATAL_FAILURE(LocalLogin(1, &local, 1, ""));
  const std::vector<std::string> frames = Drain(local);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], std::to_string(wire::MSG_JOIN_REPLY) +
                           " user 1: " + roomd::BuildJoinReply({{1, "local"}, {2, "bob"}}));
  // Far more than any outbox's bound goes to bob: his is drained, never
  // dropped as a slow consumer.
  const std::string big(60000, 'x');
  const std::string frame = Packet(wire::MSG_DATA_PAYLOAD, 7, 1, big);
  for (int i = 0; i < 2000; ++i) {
    core_.Received(1, reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), now_);
  }
  EXPECT_EQ(remote_.size(), 1u);
  EXPECT_TRUE(output_.closed.empty());
}

class CheckedRemoteMembersTest : public RemoteMembersTest {
 protected:
  CheckedRemoteMembersTest()
      : RemoteMembersTest([](const std::string& token, int32_t, int32_t, std::string* error) {
          *error = "not " + token;
          return token == "good";
        }) {}
};

TEST_F(CheckedRemoteMembersTest, RemoteLoginsPassAndLocalOnesStillNeedTheirToken) {
  remote_.Join("b", 7, 2, "bob", 1);
  EXPECT_EQ(remote_.size(), 1u);
  roomd::Outbox refused(1 << 20);
  ASSERT_NO_FATAL_FAILURE(LocalLogin(1, &refused, 1, "forged"));
  EXPECT_EQ(output_.closed, (std::vector<uint64_t>{1}));
  roomd::Outbox local(1 << 20);
  ASSERT_NO_FATAL_FAILURE(LocalLogin(2, &local, 1, "good"));
  ASSERT_EQ(Drain(local).size(), 1u);  // the reply
  remote_.Payload("b", 7, 2, wire::MSG_CTRL_PAYLOAD, 0, "proved at b");
  EXPECT_EQ(Drain(local), (std::vector<std::string>{kCtrl + " user 2: proved at b"}));
}

// The same user at two nodes: the later login by (stamp, node name) is
// the member, whichever arrives first; the earlier is never opened or is
// replaced.
TEST_F(RemoteMembersTest, TheLaterLoginOfOneUserStaysByItsStampThenByNodeName) {
  std::vector<std::string> log;
  remote_.SetLog([&](const std::string& line) { log.push_back(line); });
  uint64_t localStamp = 0;
  remote_.SetLocal("m", [&](int32_t, int32_t userId, uint64_t* hlc) {
    if (userId != 1 || localStamp == 0) return false;
    *hlc = localStamp;
    return true;
  });
  roomd::Outbox local(1 << 20);
  ASSERT_NO_FATAL_FAILURE(LocalLogin(1, &local, 1, ""));
  localStamp = 100;
  Drain(local);
  // Earlier than the local login: not a member here.
  remote_.Join("b", 7, 1, "early", 99);
  EXPECT_EQ(remote_.size(), 0u);
  EXPECT_TRUE(output_.closed.empty());
  // The same stamp: the node names decide ("b" < "m", "z" > "m").
  remote_.Join("b", 7, 1, "tie", 100);
  EXPECT_EQ(remote_.size(), 0u);
  remote_.Join("z", 7, 1, "tie", 100);
  EXPECT_EQ(remote_.size(), 1u);
  EXPECT_EQ(output_.closed, (std::vector<uint64_t>{1}));  // the local one, replaced
  localStamp = 0;
  // Between remote ones: an earlier one of a third node is ignored, a
  // later one replaces.
  remote_.Join("c", 7, 1, "older", 50);
  EXPECT_EQ(remote_.size(), 1u);
  remote_.Join("c", 7, 1, "newer", 101);
  EXPECT_EQ(remote_.size(), 1u);
  roomd::Outbox watcher(1 << 20);
  ASSERT_NO_FATAL_FAILURE(LocalLogin(2, &watcher, 2, ""));
  const std::vector<std::string> frames = Drain(watcher);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], std::to_string(wire::MSG_JOIN_REPLY) +
                           " user 2: " + roomd::BuildJoinReply({{1, "newer"}, {2, "local"}}));
  // z's leave of a member it no longer has in this core changes nothing.
  remote_.Leave("z", 7, 1, false);
  EXPECT_EQ(remote_.size(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "room 7 user 1: the login at m (hlc 100) wins over the one at b (hlc 99)",
                     "room 7 user 1: the login at m (hlc 100) wins over the one at b (hlc 100)",
                     "room 7 user 1: the login at z (hlc 100) wins over the one at m (hlc 100)",
                     "room 7 user 1: the login at z (hlc 100) wins over the one at c (hlc 50)",
                     "room 7 user 1: the login at c (hlc 101) wins over the one at z (hlc 100)"}));
}

// An earlier login put aside comes back when the later one leaves while
// its own node still has it; one its node let go does not.
TEST_F(RemoteMembersTest, ALoginPutAsideIsTheMemberOnceTheLaterOneLeaves) {
  roomd::Outbox watcher(1 << 20);
  ASSERT_NO_FATAL_FAILURE(LocalLogin(1, &watcher, 2, ""));
  remote_.Join("b", 7, 1, "later", 10);
  remote_.Join("c", 7, 1, "earlier", 5);
  remote_.Join("d", 7, 1, "earliest", 3);
  remote_.Leave("d", 7, 1, false);  // d let it go
  Drain(watcher);
  remote_.Leave("b", 7, 1, false);
  EXPECT_EQ(Drain(watcher),
            (std::vector<std::string>{kLeave + " user 1: ",
                                      kJoin + " user 1: " + roomd::BuildJoinNotice("earlier")}));
  EXPECT_EQ(remote_.size(), 1u);
  remote_.Leave("c", 7, 1, true);
  EXPECT_EQ(Drain(watcher), (std::vector<std::string>{kGone + " user 1: "}));
  EXPECT_EQ(remote_.size(), 0u);
}

}  // namespace
