// The room server on the wire, with raw loopback clients: logins, notices,
// relaying and its stamping, leaving, replacement, and every kind of bad
// input closing only the connection that sent it.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tools/roomd/AddressText.h"
#include "tools/roomd/RoomDocuments.h"
#include "tools/roomd/RoomServer.h"
#include "tools/tests/ServerFixture.h"
#include "tools/tests/WireConnection.h"
#include "wire/Protocol.h"

namespace {

using testing_wire::EncodePacket;
using testing_wire::Frame;
using testing_wire::LengthPrefix;
using testing_wire::LoginDocument;
using testing_wire::ServerTest;
using testing_wire::WireConnection;
using testing_wire::WireMember;
using testing_wire::WirePacket;

// Bound, in milliseconds, on waiting for something that should happen. A wait ends as soon as its
// packet, close or log line is there, so a generous value costs time only when a test fails.
const int kWaitMs = 5000;
// How long a connection must stay silent before ExpectNothing accepts it. A passing check spends
// this whole time, so it is far shorter than kWaitMs, yet long enough for a stray packet to cross
// the loopback.
const int kQuietMs = 300;

// The name a join notice carries.
std::string NoticeName(const WirePacket& packet) {
  // The payload goes through the parser the server uses for login requests, so a notice has to
  // have the form of a login document. A parse error is recorded without ending the test, because
  // a function that returns a value cannot use ASSERT.
  std::string name;
  std::string error;
  EXPECT_TRUE(roomd::ReadLoginRequest(reinterpret_cast<const uint8_t*>(packet.payload.data()),
                                      packet.payload.size(), &name, &error))
      << error;
  return name;
}

class RoomServerTest : public ServerTest {
 protected:
  void SetUp() override { StartServer(roomd::RoomServer::Options()); }

  // A connection logged in as `userId`; null (with a failure) otherwise.
  std::unique_ptr<WireConnection> Member(int32_t roomId, int32_t userId, const std::string& name,
                                         std::vector<WireMember>* members = nullptr) {
    auto connection = Connect();
    // Login takes the join reply off the stream, so the next packet a caller reads from this
    // connection is one that came after its own login.
    if (!connection->Login(roomId, userId, name, members)) {
      ADD_FAILURE() << "login of " << userId << " failed";
      return nullptr;
    }
    return connection;
  }
};

// Checks the very next packet on the connection, whatever it is, and skips nothing. A test
// therefore has to read the packets in the order they were sent, join notices included. If none
// arrives in time, only this function ends, and `out` keeps its old content.
void ExpectPacket(WireConnection* connection, uint8_t msgType, int32_t roomId, int32_t userId,
                  WirePacket* out = nullptr) {
  WirePacket packet;
  ASSERT_TRUE(connection->ReadPacket(&packet, kWaitMs)) << "expected type " << int{msgType};
  EXPECT_EQ(int{packet.msgType}, int{msgType});
  EXPECT_EQ(packet.roomId, roomId);
  EXPECT_EQ(packet.userId, userId);
  // Holds for relayed packets as well, even when the sender used a longer header: the relay test
  // sends one of 20 bytes and still gets 16 here.
  EXPECT_EQ(int{packet.headerSize}, 16);
  if (out != nullptr) *out = packet;
}

// Passes only on a timeout, so the connection has to be both open and silent. A frame of any kind
// fails it.
void ExpectNothing(WireConnection* connection) {
  std::string frame;
  EXPECT_EQ(connection->ReadFrame(&frame, kQuietMs), WireConnection::ReadResult::kTimeout);
}

TEST_F(RoomServerTest, LoginReplyListsEveryMemberAndTheOthersHearOfTheJoin) {
  std::vector<WireMember> members;
  auto alice = Member(5, 10, "alice", &members);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(members, (std::vector<WireMember>{{10, "alice"}}));

  auto bob = Member(5, 3, "bob", &members);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(members, (std::vector<WireMember>{{3, "bob"}, {10, "alice"}}));
  WirePacket notice;
  ExpectPacket(alice.get(), wire::MSG_JOIN, 5, 3, &notice);
  EXPECT_EQ(NoticeName(notice), "bob");

  const std::string tricky = "Tom & \"Jerry\" <'x'>";
  auto tom = Member(5, -7, tricky, &members);
  ASSERT_NE(tom, nullptr);
  EXPECT_EQ(members, (std::vector<WireMember>{{-7, tricky}, {3, "bob"}, {10, "alice"}}));
  for (WireConnection* other : {alice.get(), bob.get()}) {
    ExpectPacket(other, wire::MSG_JOIN, 5, -7, &notice);
    EXPECT_EQ(NoticeName(notice), tricky);
  }
  ExpectNothing(tom.get());
  EXPECT_TRUE(LogShows("logged in"));
}

TEST_F(RoomServerTest, ReplyHeaderNamesTheJoinerAndItsRoom) {
  auto connection = Connect();
  ASSERT_TRUE(connection->SendPacket(wire::MSG_JOIN, 42, 9, 0, LoginDocument("nine")));
  WirePacket reply;
  ExpectPacket(connection.get(), wire::MSG_JOIN_REPLY, 42, 9, &reply);
  EXPECT_EQ(reply.payload, std::string("<root><server><user name=\"nine\" userid=\"9\"/></server>"
                                       "</root>") +
                               std::string(1, '\0'));
}

TEST_F(RoomServerTest, RoomsAreSeparate) {
  auto a = Member(1, 1, "a");
  auto b = Member(1, 2, "b");
  std::vector<WireMember> members;
  auto c = Member(2, 1, "c", &members);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(members, (std::vector<WireMember>{{1, "c"}}));
  ExpectPacket(a.get(), wire::MSG_JOIN, 1, 2);

  ASSERT_TRUE(a->SendPacket(wire::MSG_CTRL_PAYLOAD, 1, 1, 0, "to room 1"));
  ASSERT_TRUE(c->SendPacket(wire::MSG_CTRL_PAYLOAD, 1, 1, 0, "to room 2"));
  WirePacket packet;
  ExpectPacket(b.get(), wire::MSG_CTRL_PAYLOAD, 1, 1, &packet);
  EXPECT_EQ(packet.payload, "to room 1");
  ExpectNothing(b.get());
  ExpectNothing(a.get());
  ExpectNothing(c.get());
}

TEST_F(RoomServerTest, RelayStampsTheSendersOwnIdsOnBothLanes) {
  auto alice = Member(5, 1, "alice");
  auto bob = Member(5, 2, "bob");
  ASSERT_TRUE(alice && bob);
  ExpectPacket(alice.get(), wire::MSG_JOIN, 5, 2);

  // Forged room and user ids; the param travels as it is.
  ASSERT_TRUE(alice->SendPacket(wire::MSG_CTRL_PAYLOAD, 99, 2, 1234, "control"));
  ASSERT_TRUE(alice->SendPacket(wire::MSG_DATA_PAYLOAD, -1, 77, -5, std::string("d\0ta", 4)));
  // A longer header: its payload starts where the header says.
  std::string longer = EncodePacket(wire::MSG_CTRL_PAYLOAD, 5, 1, 0, "XXXXafter");
  longer[wire::kOffsetHeaderSize] = 20;
  ASSERT_TRUE(alice->SendFrame(longer));
  // An empty payload is relayed too.
  ASSERT_TRUE(alice->SendPacket(wire::MSG_DATA_PAYLOAD, 5, 1, 0, ""));

  WirePacket packet;
  ExpectPacket(bob.get(), wire::MSG_CTRL_PAYLOAD, 5, 1, &packet);
  EXPECT_EQ(packet.payload, "control");
  EXPECT_EQ(packet.param, 1234);
  ExpectPacket(bob.get(), wire::MSG_DATA_PAYLOAD, 5, 1, &packet);
  EXPECT_EQ(packet.payload, std::string("d\0ta", 4));
  EXPECT_EQ(packet.param, -5);
  ExpectPacket(bob.get(), wire::MSG_CTRL_PAYLOAD, 5, 1, &packet);
  EXPECT_EQ(packet.payload, "after");
  ExpectPacket(bob.get(), wire::MSG_DATA_PAYLOAD, 5, 1, &packet);
  EXPECT_EQ(packet.payload, "");
  ExpectNothing(alice.get());  // nothing comes back to the sender
}

TEST_F(RoomServerTest, LeaveIsAcknowledgedAnnouncedAndKeepsTheConnectionOpen) {
  auto alice = Member(5, 1, "alice");
  auto bob = Member(5, 2, "bob");
  ASSERT_TRUE(alice && bob);
  ExpectPacket(alice.get(), wire::MSG_JOIN, 5, 2);

  ASSERT_TRUE(bob->SendPacket(wire::MSG_LEAVE, 5, 2, 0, ""));
  ExpectPacket(bob.get(), wire::MSG_LEAVE_ACK, 5, 2);
  ExpectPacket(alice.get(), wire::MSG_LEAVE, 5, 2);
  EXPECT_TRUE(LogShows("left room=5 user=2 name=bob conn="));

  // Logged out: the room's payloads no longer reach it.
  ASSERT_TRUE(alice->SendPacket(wire::MSG_CTRL_PAYLOAD, 5, 1, 0, "gone?"));
  ExpectNothing(bob.get());

  // The same connection may log in again.
  std::vector<WireMember> members;
  ASSERT_TRUE(bob->Login(5, 2, "bob again", &members));
  EXPECT_EQ(members, (std::vector<WireMember>{{1, "alice"}, {2, "bob again"}}));
  ExpectPacket(alice.get(), wire::MSG_JOIN, 5, 2);
}

TEST_F(RoomServerTest, LostConnectionIsAnnouncedAsGone) {
  auto alice = Member(5, 1, "alice");
  auto bob = Member(5, 2, "bob");
  ASSERT_TRUE(alice && bob);
  ExpectPacket(alice.get(), wire::MSG_JOIN, 5, 2);
  bob->Close();
  ExpectPacket(alice.get(), wire::MSG_MEMBER_GONE, 5, 2);
  EXPECT_TRUE(LogShows("dropped room=5 user=2 name=bob reason=\"the peer closed the connection\""));

  // The room goes on without it.
  std::vector<WireMember> members;
  auto carol = Member(5, 3, "carol", &members);
  EXPECT_EQ(members, (std::vector<WireMember>{{1, "alice"}, {3, "carol"}}));
}

TEST_F(RoomServerTest, SecondLoginOfAUserReplacesTheOldConnection) {
  auto alice = Member(5, 1, "alice");
  auto bob = Member(5, 2, "bob");
  ASSERT_TRUE(alice && bob);
  ExpectPacket(alice.get(), wire::MSG_JOIN, 5, 2);

  std::vector<WireMember> members;
  auto bobAgain = Member(5, 2, "bob again", &members);
  ASSERT_NE(bobAgain, nullptr);
  EXPECT_EQ(members, (std::vector<WireMember>{{1, "alice"}, {2, "bob again"}}));
  EXPECT_TRUE(bob->WaitUntilClosed(kWaitMs));
  // Gone first, then joined again, in that order.
  ExpectPacket(alice.get(), wire::MSG_MEMBER_GONE, 5, 2);
  WirePacket notice;
  ExpectPacket(alice.get(), wire::MSG_JOIN, 5, 2, &notice);
  EXPECT_EQ(NoticeName(notice), "bob again");
  EXPECT_TRUE(LogShows("replaced by a new login room=5 user=2 name=bob"));

  ASSERT_TRUE(alice->SendPacket(wire::MSG_CTRL_PAYLOAD, 5, 1, 0, "hi"));
  ExpectPacket(bobAgain.get(), wire::MSG_CTRL_PAYLOAD, 5, 1);
}

// One way to break the protocol. The bytes go out as they are, so each row brings its own length
// prefix, right or wrong.
struct BadInputCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* label;
  bool loginFirst;     // the offender is a member of the room when it sends
  std::string bytes;   // what it sends
  const char* reason;  // what the log gives as the reason
};

// Each case gets a fresh server and an empty log from the fixture, so a reason logged for one case
// cannot satisfy another.
class BadInputTest : public RoomServerTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, ClosesOnlyThatConnection) {
  const BadInputCase& c = GetParam();
  auto watcher = Member(1, 100, "watcher");
  auto bystander = Member(1, 101, "bystander");
  ASSERT_TRUE(watcher && bystander);
  ExpectPacket(watcher.get(), wire::MSG_JOIN, 1, 101);

  auto offender = Connect();
  if (c.loginFirst) {
    ASSERT_TRUE(offender->Login(1, 7, "offender"));
    ExpectPacket(watcher.get(), wire::MSG_JOIN, 1, 7);
    ExpectPacket(bystander.get(), wire::MSG_JOIN, 1, 7);
  }
  offender->SendRaw(c.bytes);  // the server may close before it has all
  EXPECT_TRUE(offender->WaitUntilClosed(kWaitMs));
  EXPECT_TRUE(LogShows(c.reason));
  if (c.loginFirst) {
    ExpectPacket(watcher.get(), wire::MSG_MEMBER_GONE, 1, 7);
    ExpectPacket(bystander.get(), wire::MSG_MEMBER_GONE, 1, 7);
  }

  // Everyone else is still served, and newcomers too.
  ASSERT_TRUE(watcher->SendPacket(wire::MSG_DATA_PAYLOAD, 1, 100, 0, "still here"));
  WirePacket packet;
  ExpectPacket(bystander.get(), wire::MSG_DATA_PAYLOAD, 1, 100, &packet);
  EXPECT_EQ(packet.payload, "still here");
  std::vector<WireMember> members;
  auto newcomer = Member(1, 102, "newcomer", &members);
  EXPECT_EQ(members,
            (std::vector<WireMember>{{100, "watcher"}, {101, "bystander"}, {102, "newcomer"}}));
}

std::string Join(const std::string& document) {
  return Frame(EncodePacket(wire::MSG_JOIN, 1, 7, 0, document));
}

std::string HeaderSizePastLength() {
  std::string packet = EncodePacket(wire::MSG_CTRL_PAYLOAD, 1, 7, 0, "abc");
  packet[wire::kOffsetHeaderSize] = 20;  // 19 bytes long
  return Frame(packet);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(
        BadInputCase{"FrameOverTheLimit", false, LengthPrefix((1u << 20) + 1) + "xxxx",
                     "over the limit"},
        BadInputCase{"HugeLength", false, LengthPrefix(0xFFFFFFFFu), "over the limit"},
        BadInputCase{"EmptyFrame", false, LengthPrefix(0), "shorter than its 16-byte header"},
        BadInputCase{"ShorterThanAHeader", false, Frame("12345678"),
                     "shorter than its 16-byte header"},
        BadInputCase{"HeaderSizePastTheLength", false, HeaderSizePastLength(),
                     "past the packet's length"},
        BadInputCase{"BrokenLoginDocument", false,
                     Join("<root><user name='x'></root>" + std::string(1, '\0')),
                     "not well formed"},
        BadInputCase{"LoginThatIsNotMarkup", false, Join("hello"), "not well formed"},
        BadInputCase{"EmptyLoginDocument", false, Join(""), "not well formed"},
        BadInputCase{"LoginWithoutAUser", false, Join("<root/>"), "without a \\\"user\\\""},
        BadInputCase{"LoginWithoutAName", false, Join("<root><user/></root>"), "without a name"},
        BadInputCase{"LoginNotUtf8", false, Join("<root><user name=\"\xFF\"/></root>"),
                     "not well formed"},
        BadInputCase{"LoginWithADoctype", false,
                     Join("<!DOCTYPE root [<!ENTITY e \"x\">]><root><user name=\"&e;\"/></root>"),
                     "not well formed"},
        BadInputCase{"LoginNameTooLong", false,
                     Join("<root><user name=\"" + std::string(1000, 'n') + "\"/></root>"),
                     "name longer than"},
        BadInputCase{"PayloadBeforeALogin", false,
                     Frame(EncodePacket(wire::MSG_CTRL_PAYLOAD, 1, 7, 0, "early")),
                     "before a login"},
        BadInputCase{"LeaveBeforeALogin", false, Frame(EncodePacket(wire::MSG_LEAVE, 1, 7, 0, "")),
                     "before a login"},
        BadInputCase{"SecondLoginOnOneConnection", true, Join(LoginDocument("again")),
                     "a second login on one connection"},
        BadInputCase{"ServerMessageFromAClient", true,
                     Frame(EncodePacket(wire::MSG_JOIN_REPLY, 1, 7, 0, "")),
                     "unexpected message type 2"},
        BadInputCase{"UnknownMessageType", true, Frame(EncodePacket(99, 1, 7, 0, "")),
                     "unexpected message type 99"},
        BadInputCase{"MemberSendsAFrameOverTheLimit", true, LengthPrefix((1u << 20) + 1),
                     "over the limit"},
        BadInputCase{"MemberSendsAShortPacket", true, Frame("tiny"),
                     "shorter than its 16-byte header"},
        BadInputCase{"MemberSendsHeaderSizePastTheLength", true, HeaderSizePastLength(),
                     "past the packet's length"}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) {
      return std::string(info.param.label);
    });

// Both ways a member that reads nothing is dropped as a slow consumer:
// with its sender held back by flow control (the default), by its writer
// making no progress for the stall time (a flag: 1 s here rather than 10);
// without flow control, by the bytes waiting for it passing the bound.
struct SlowConsumerCase {
  const char* label;
  size_t flowHighBytes;
  int stallTimeoutMs;
  const char* logged;
};

class SlowConsumerTest : public RoomServerTest,
                         public ::testing::WithParamInterface<SlowConsumerCase> {};

TEST_P(SlowConsumerTest, DropsAMemberThatDoesNotRead) {
  server_->Stop();
  roomd::RoomServer::Options options;
  options.limits.flowHighBytes = GetParam().flowHighBytes;
  options.limits.stallTimeoutMs = GetParam().stallTimeoutMs;
  StartServer(options);
  auto sender = Member(1, 1, "sender");
  auto slow = std::make_unique<WireConnection>();
  slow->SetSmallReceiveBuffer();
  ASSERT_TRUE(slow->Connect(server_->port()));
  ASSERT_TRUE(slow->Login(1, 2, "slow"));
  ExpectPacket(sender.get(), wire::MSG_JOIN, 1, 2);

  // 32 MiB for a member that reads nothing: more than the kernel's buffers
  // and the server's 8 MiB limit together.
  const std::string chunk(512 * 1024, 'z');
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(sender->SendPacket(wire::MSG_DATA_PAYLOAD, 1, 1, 0, chunk)) << i;
  }
  ExpectPacket(sender.get(), wire::MSG_MEMBER_GONE, 1, 2);
  EXPECT_TRUE(LogShows(GetParam().logged));
  EXPECT_TRUE(slow->WaitUntilClosed(kWaitMs));

  std::vector<WireMember> members;
  auto newcomer = Member(1, 3, "newcomer", &members);
  EXPECT_EQ(members, (std::vector<WireMember>{{1, "sender"}, {3, "newcomer"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SlowConsumerTest,
    ::testing::Values(SlowConsumerCase{"Stalled", roomd::Limits().flowHighBytes, 1000,
                                       "slow consumer: nothing written for 1000 ms"},
                      SlowConsumerCase{"OverTheBound", 0, 0,
                                       "slow consumer: more than 8388608 bytes"}),
    [](const ::testing::TestParamInfo<SlowConsumerCase>& info) {
      return std::string(info.param.label);
    });

// What a member has not yet read when the server stops still reaches it,
// in order, and then the farewell with its reason.
struct FarewellCase {
  const char* label;
  bool stop;          // the server stops (else the member is dropped)
  size_t payloads;    // of 64 KiB each, queued for the member
  const char* tag;    // the farewell's reason
  bool everyPayload;  // every payload arrives before the farewell
};

class FarewellTest : public RoomServerTest, public ::testing::WithParamInterface<FarewellCase> {};

TEST_P(FarewellTest, ComesAfterWhatWasUnderWay) {
  const FarewellCase& c = GetParam();
  server_->Stop();
  roomd::RoomServer::Options options;
  options.limits.stallTimeoutMs = c.stop ? 0 : 500;
  StartServer(options);
  auto sender = Member(1, 1, "sender");
  auto reader = std::make_unique<WireConnection>();
  reader->SetSmallReceiveBuffer();
  ASSERT_TRUE(reader->Connect(server_->port()));
  ASSERT_TRUE(reader->Login(1, 2, "reader"));
  ExpectPacket(sender.get(), wire::MSG_JOIN, 1, 2);
  const std::string chunk(64 * 1024, 'q');
  for (size_t i = 0; i < c.payloads; ++i) {
    ASSERT_TRUE(sender->SendPacket(wire::MSG_DATA_PAYLOAD, 1, 1, static_cast<int32_t>(i), chunk));
  }
  std::thread stopper;
  if (c.stop) {
    // Queued at the server by now, past what the sockets hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopper = std::thread([this] { server_->Shutdown(5000); });
  } else {
    ExpectPacket(sender.get(), wire::MSG_MEMBER_GONE, 1, 2);
  }
  std::vector<int32_t> params;
  std::string farewell;
  for (;;) {
    std::string frame;
    if (reader->ReadFrame(&frame, kWaitMs) != WireConnection::ReadResult::kFrame) break;
    if (frame.compare(0, 4, std::string("\0BYE", 4)) == 0) {
      farewell = frame.substr(4);
      break;
    }
    wire::Header header;
    ASSERT_TRUE(wire::ReadHeader(reinterpret_cast<const uint8_t*>(frame.data()),
                                 static_cast<uint32_t>(frame.size()), &header));
    if (header.msgType == wire::MSG_DATA_PAYLOAD) params.push_back(header.param);
  }
  if (stopper.joinable()) stopper.join();
  EXPECT_NE(farewell.find(c.tag), std::string::npos) << farewell;
  for (size_t i = 0; i < params.size(); ++i) {
    ASSERT_EQ(params[i], static_cast<int32_t>(i));
  }
  if (c.everyPayload) {
    EXPECT_EQ(params.size(), c.payloads);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, FarewellTest,
                         // A slow consumer's farewell is not a row: it comes only when the
                         // member reads again within the 1 s limit, and through a 4 KiB window
                         // on a busy machine the backlog takes longer than that.
                         ::testing::Values(FarewellCase{"ServerStopping", true, 48,
                                                        "[server-stopping]", true}),
                         [](const ::testing::TestParamInfo<FarewellCase>& info) {
                           return std::string(info.param.label);
                         });

// Covers both kinds of connection, one logged in and one that never sent a byte.
TEST_F(RoomServerTest, StopClosesEveryConnection) {
  auto alice = Member(5, 1, "alice");
  auto idle = Connect();
  ASSERT_TRUE(alice && idle);
  server_->Stop();
  EXPECT_TRUE(alice->WaitUntilClosed(kWaitMs));
  EXPECT_TRUE(idle->WaitUntilClosed(kWaitMs));
  // Once Stop has returned, the port must no longer take connections. The server object still
  // exists, so its port can still be asked for.
  WireConnection late;
  EXPECT_FALSE(late.Connect(server_->port(), 1000));
}

// Several rooms, every member sending from a thread of its own onto a server
// with several io threads: each member receives every other member's
// payloads exactly once, and any two members of a room see the payloads
// neither of them sent in one order, the room's.
TEST_F(RoomServerTest, EveryMemberSeesItsRoomsFramesInOneOrderWithSeveralIoThreads) {
  server_->Stop();
  roomd::RoomServer::Options options;
  options.ioThreads = 4;
  StartServer(options);
  const int kRooms = 3;
  const int kPerRoom = 4;
  const int kPerMember = 150;
  // What one member sent: its user id and its count, on both lanes in turn.
  struct Sent {
    int32_t userId;
    int32_t seq;
    bool operator==(const Sent& other) const { return userId == other.userId && seq == other.seq; }
  };
  std::vector<std::vector<std::unique_ptr<WireConnection>>> rooms(kRooms);
  for (int room = 0; room < kRooms; ++room) {
    for (int member = 0; member < kPerRoom; ++member) {
      rooms[room].push_back(Member(room + 1, member + 1, "member"));
      ASSERT_TRUE(rooms[room].back());
    }
  }
  std::vector<std::vector<std::vector<Sent>>> received(kRooms,
                                                       std::vector<std::vector<Sent>>(kPerRoom));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int room = 0; room < kRooms; ++room) {
    for (int member = 0; member < kPerRoom; ++member) {
      threads.emplace_back([&, room, member] {
        WireConnection& connection = *rooms[room][member];
        const int32_t userId = member + 1;
        // Everyone starts at once, so that the rooms' frames interleave.
        ready.fetch_add(1);
        while (ready.load() < kRooms * kPerRoom) std::this_thread::yield();
        for (int32_t seq = 0; seq < kPerMember; ++seq) {
          std::string payload(8, '\0');
          memcpy(&payload[0], &userId, 4);
          memcpy(&payload[4], &seq, 4);
          const uint8_t lane = seq % 2 == 0 ? wire::MSG_DATA_PAYLOAD : wire::MSG_CTRL_PAYLOAD;
          if (!connection.SendPacket(lane, room + 1, userId, 0, payload)) return;
        }
        std::vector<Sent>& mine = received[room][member];
        const size_t expected = static_cast<size_t>(kPerRoom - 1) * kPerMember;
        WirePacket packet;
        while (mine.size() < expected && connection.ReadPacket(&packet, kWaitMs)) {
          // Join notices of the members who came later come first.
          if (packet.msgType == wire::MSG_JOIN) continue;
          Sent sent{-1, -1};
          if (packet.payload.size() == 8 && packet.roomId == room + 1) {
            memcpy(&sent.userId, &packet.payload[0], 4);
            memcpy(&sent.seq, &packet.payload[4], 4);
          }
          if (sent.userId != packet.userId) sent.userId = -1;  // not stamped as its sender
          mine.push_back(sent);
        }
      });
    }
  }
  for (std::thread& thread : threads) thread.join();

  for (int room = 0; room < kRooms; ++room) {
    for (int member = 0; member < kPerRoom; ++member) {
      const std::vector<Sent>& mine = received[room][member];
      ASSERT_EQ(mine.size(), static_cast<size_t>(kPerRoom - 1) * kPerMember)
          << "room " << room + 1 << " member " << member + 1;
      // Each other member's payloads once each, in the order it sent them.
      std::vector<int32_t> next(kPerRoom + 1, 0);
      for (const Sent& sent : mine) {
        ASSERT_TRUE(sent.userId >= 1 && sent.userId <= kPerRoom && sent.userId != member + 1)
            << "room " << room + 1 << " member " << member + 1 << " got " << sent.userId;
        ASSERT_EQ(sent.seq, next[sent.userId]++) << "from " << sent.userId;
      }
      // One order for the room: what two members both received, they
      // received alike.
      for (int other = member + 1; other < kPerRoom; ++other) {
        const auto common = [&](const std::vector<Sent>& list) {
          std::vector<Sent> kept;
          for (const Sent& sent : list) {
            if (sent.userId != member + 1 && sent.userId != other + 1) kept.push_back(sent);
          }
          return kept;
        };
        EXPECT_TRUE(common(mine) == common(received[room][other]))
            << "room " << room + 1 << ": members " << member + 1 << " and " << other + 1
            << " saw its frames in different orders";
      }
    }
  }
}

// The counters an operator reads without the io threads: what came in,
// what was turned away at the door, and what is open now.
TEST_F(RoomServerTest, CountersFollowTheConnectionsAdmittedRefusedAndEnded) {
  roomd::RoomServer::Options options;
  options.limits.maxConnections = 2;
  StartServer(options);
  const auto settles = [this](uint64_t accepted, uint64_t refused, uint64_t open) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    roomd::ServerCounters::Snapshot now;
    do {
      now = server_->counters();
      if (now.accepted == accepted && now.refused == refused && now.open == open) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "accepted " << now.accepted << ", refused " << now.refused << ", open "
                  << now.open;
    return false;
  };
  auto first = Member(1, 1, "first");
  auto second = Connect();
  ASSERT_TRUE(settles(2, 0, 2));
  auto third = Connect();
  std::string frame;
  EXPECT_EQ(third->ReadFrame(&frame, kWaitMs), WireConnection::ReadResult::kFrame);
  EXPECT_TRUE(third->WaitUntilClosed(kWaitMs));
  ASSERT_TRUE(settles(3, 1, 2));
  first->Close();
  second->Close();
  EXPECT_TRUE(settles(3, 1, 0));
}

}  // namespace

// Addresses as the server writes them: an IPv6 address in brackets, so that
// the port stands apart; a v4 client of a dual-stack listener as v4.
struct AddressCase {
  const char* label;
  const char* bind;    // the server's listening address
  const char* client;  // the address the client connects to
  const char* logged;  // in the log line of the connection
};

class AddressLogTest : public ServerTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressLogTest, PrintsTheAddressWithItsPort) {
  const AddressCase& c = GetParam();
  roomd::RoomServer::Options options;
  options.bindAddress = c.bind;
  StartServer(options);
  if (HasFatalFailure()) return;
  const bool six = strchr(c.client, ':') != nullptr;
  const int fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (six) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port());
    ASSERT_EQ(inet_pton(AF_INET6, c.client, &in6->sin6_addr), 1);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port());
    ASSERT_EQ(inet_pton(AF_INET, c.client, &in4->sin_addr), 1);
    length = sizeof *in4;
  }
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << strerror(errno);
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength), 0);
  const uint16_t localPort = ntohs(six ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  EXPECT_TRUE(LogShows(std::string("connection opened conn=1 peer=") + c.logged + ":" +
                       std::to_string(localPort)))
      << "the connection from port " << localPort;
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Families, AddressLogTest,
    ::testing::Values(AddressCase{"V4", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
                      AddressCase{"V6InBrackets", "::1", "::1", "[::1]"},
                      AddressCase{"V4OnADualStackListener", "::", "127.0.0.1", "127.0.0.1"}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.label; });

TEST(AddressTextTest, BracketsOnlyBareIpv6) {
  EXPECT_EQ(roomd::AddressWithPort("127.0.0.1", 5555), "127.0.0.1:5555");
  EXPECT_EQ(roomd::AddressWithPort("::1", 5555), "[::1]:5555");
  EXPECT_EQ(roomd::AddressWithPort("fe80::1%lo", 1), "[fe80::1%lo]:1");
  EXPECT_EQ(roomd::AddressWithPort("[::1]", 80), "[::1]:80");
  EXPECT_EQ(roomd::AddressWithPort("rooms.example", 4000), "rooms.example:4000");
}
