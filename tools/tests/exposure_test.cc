// The room server under the attacks an exposed server meets, each bounded in
// count and time on 127.0.0.1, with short deadlines: idle connections past
// the caps, slowloris, length prefixes announcing a mebibyte, a login of
// 120,000 attributes, forged identities with and without a key, tokens for
// the wrong room or expired, and a room filled up. Each also checks what a
// legitimate client still gets: a login within its own limit, and payloads.
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tools/host/HostRoomClient.h"
#include "tools/roomd/AuthToken.h"
#include "tools/roomd/RoomServer.h"
#include "tools/tests/ServerFixture.h"
#include "tools/tests/WireConnection.h"
#include "wire/LinkFrames.h"
#include "wire/Protocol.h"

namespace {

using testing_wire::EncodePacket;
using testing_wire::Frame;
using testing_wire::LengthPrefix;
using testing_wire::LoginDocument;
using testing_wire::ServerTest;
using testing_wire::WireConnection;
using testing_wire::WirePacket;
using Clock = std::chrono::steady_clock;

// Bounds each wait for something expected to happen. It is well above kDeadlineMs + kSlackMs (1800
// ms), so a close that comes late still arrives and then fails the time check, not the wait.
const int kWaitMs = 5000;
const int kDeadlineMs = 300;
// How late a deadline may be enforced: the server's sweep and a loaded CI
// machine's scheduling.
const int kSlackMs = 1500;
const std::string kKey = "a test key of thirty-two bytes!!";

// Wall-clock seconds, because a token's expiry is an absolute time. Elapsed time in the tests is
// measured with the steady Clock instead, which a clock adjustment cannot move.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Signed with kKey, the key WithKey verifies against. The lifetime is in seconds from now, so the
// default of 600 far outlasts a test.
std::string TokenFor(int32_t roomId, int32_t userId, int64_t lifetime = 600) {
  return roomd::MintToken(kKey, roomId, userId, UnixNow() + lifetime);
}

// Truncates to whole milliseconds, so 299.9 ms counts as 299 and a lower bound checked with it
// errs on the strict side.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class ExposureTest : public ServerTest {
 protected:
  // Shortens only the two deadlines; the other limits keep their defaults. Tests that need idle
  // connections to stay open set loginTimeoutMs back to a minute.
  static roomd::RoomServer::Options Short() {
    roomd::RoomServer::Options options;
    options.limits.loginTimeoutMs = kDeadlineMs;
    options.limits.frameTimeoutMs = kDeadlineMs;
    return options;
  }
  // Takes and returns the options by value so that it wraps Short(). The callback reads the time
  // on each call, so expiry is judged when the token is checked, not when the server starts.
  static roomd::RoomServer::Options WithKey(roomd::RoomServer::Options options) {
    options.checkToken = [](const std::string& token, int32_t roomId, int32_t userId,
                            std::string* error) {
      return roomd::VerifyToken(kKey, token, roomId, userId, UnixNow(), error);
    };
    return options;
  }

  // A raw member; with a token when one is given.
  std::unique_ptr<WireConnection> Member(int32_t roomId, int32_t userId,
                                         const std::string& token = std::string(),
                                         const std::string& name = "member") {
    auto connection = Connect();
    // The token travels in a frame of its own ahead of the login. With an empty token no such
    // frame is sent, which is how a client without one looks to the server.
    if (!token.empty()) connection->SendRaw(link_frames::Encode(link_frames::kTokenMagic, token));
    // A refused login gives null rather than an assertion here, since ASSERT cannot be used in a
    // function that returns a value. Callers assert on the pointer, or retry.
    if (!connection->Login(roomId, userId, name)) return nullptr;
    return connection;
  }

  // The reason of the refusal frame `connection` gets, then its close;
  // empty when it got none.
  static std::string Refusal(WireConnection* connection) {
    std::string frame;
    if (connection->ReadFrame(&frame, kWaitMs) != WireConnection::ReadResult::kFrame) {
      return std::string();
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    // Any other frame yields a text that matches no expected reason, so the comparison in the test
    // fails and prints it.
    if (!link_frames::HasMagic(bytes, frame.size(), link_frames::kRefusalMagic)) {
      return "not a refusal";
    }
    EXPECT_TRUE(connection->WaitUntilClosed(kWaitMs));
    return link_frames::TextOf(bytes, frame.size());
  }

  // A legitimate member logs in within its own limit and payloads reach it.
  void ExpectStillServed(int32_t roomId, const std::string& token = std::string(),
                         const std::string& otherToken = std::string()) {
    const auto start = Clock::now();
    auto first = Member(roomId, 9001, token);
    ASSERT_NE(first, nullptr) << "a legitimate login failed";
    auto second = Member(roomId, 9002, otherToken);
    ASSERT_NE(second, nullptr) << "a legitimate login failed";
    EXPECT_LT(MsSince(start), kWaitMs);
    WirePacket packet;
    ASSERT_TRUE(first->ReadPacket(&packet, kWaitMs));  // the second's join
    ASSERT_TRUE(second->SendPacket(wire::MSG_DATA_PAYLOAD, roomId, 9002, 0, "still served"));
    ASSERT_TRUE(first->ReadPacket(&packet, kWaitMs));
    EXPECT_EQ(packet.payload, "still served");
  }
};

TEST_F(ExposureTest, IdleConnectionsPastTheTotalCapAreRefusedAndExpire) {
  auto options = Short();
  options.limits.maxConnections = 6;
  StartServer(options);
  const auto start = Clock::now();
  std::vector<std::unique_ptr<WireConnection>> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(Connect());
  auto late = Connect();
  EXPECT_EQ(Refusal(late.get()), "the server is full (6 connections)");
  // Every idle one is closed at its login deadline, not before.
  for (auto& connection : idle) {
    EXPECT_EQ(Refusal(connection.get()), "[idle] no login within 300 ms");
  }
  EXPECT_GE(MsSince(start), kDeadlineMs);
  EXPECT_LT(MsSince(start), kDeadlineMs + kSlackMs);
  ExpectStillServed(1);
}

TEST_F(ExposureTest, ConnectionsPastThePerAddressCapAreRefused) {
  auto options = Short();
  options.limits.maxConnectionsPerAddress = 3;
  options.limits.loginTimeoutMs = 60000;
  StartServer(options);
  auto member = Member(1, 1);
  ASSERT_NE(member, nullptr);
  auto idle1 = Connect();
  auto idle2 = Connect();
  auto late = Connect();
  EXPECT_EQ(Refusal(late.get()), "too many connections from 127.0.0.1 (3)");
  // Members count too; a closed connection frees its place.
  idle1->Close();
  idle2->Close();
  member->Close();
  const auto start = Clock::now();
  while (!LogHas("dropped room=1 user=1 name=member reason=") && MsSince(start) < kWaitMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ExpectStillServed(1);
}

TEST_F(ExposureTest, SlowlorisIsCutAtTheDeadlines) {
  StartServer(Short());
  auto member = Member(1, 1);
  ASSERT_NE(member, nullptr);
  const std::string login = Frame(EncodePacket(wire::MSG_JOIN, 1, 7, 0, LoginDocument("slow")));
  std::vector<std::unique_ptr<WireConnection>> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(Connect());
  // A member trickling a payload frame too.
  auto trickler = Member(1, 2);
  ASSERT_NE(trickler, nullptr);
  const std::string payload = Frame(EncodePacket(wire::MSG_DATA_PAYLOAD, 1, 2, 0, "late"));
  const auto start = Clock::now();
  for (size_t at = 0; at < 12; ++at) {
    for (auto& connection : slow) connection->SendRaw(login.substr(at, 1));
    trickler->SendRaw(payload.substr(at, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& connection : slow) EXPECT_TRUE(connection->WaitUntilClosed(kWaitMs));
  EXPECT_TRUE(trickler->WaitUntilClosed(kWaitMs));
  EXPECT_LT(MsSince(start), kDeadlineMs + kSlackMs);
  EXPECT_TRUE(LogHas("no login within 300 ms (a frame begun and not finished)"));
  EXPECT_TRUE(LogHas("user=2 name=member reason=\"a frame not finished within 300 ms\""));
  WirePacket packet;
  ASSERT_TRUE(member->ReadPacket(&packet, kWaitMs));  // the trickler's join
  ASSERT_TRUE(member->ReadPacket(&packet, kWaitMs));
  EXPECT_EQ(int{packet.msgType}, int{wire::MSG_MEMBER_GONE});
  ExpectStillServed(1);
}

TEST_F(ExposureTest, PrefixesAnnouncingAMebibyteBuyNothing) {
  StartServer(Short());
  std::vector<std::unique_ptr<WireConnection>> liars;
  for (int i = 0; i < 50; ++i) {
    liars.push_back(Connect());
    liars.back()->SendRaw(LengthPrefix(1u << 20));
  }
  for (auto& liar : liars) {
    EXPECT_EQ(Refusal(liar.get()),
              "[protocol-error] frame of 1048576 bytes, over the limit of 4096 before a login");
  }
  // A member may announce one; it holds what arrived, and the deadline.
  auto member = Member(1, 1);
  ASSERT_NE(member, nullptr);
  member->SendRaw(LengthPrefix(1u << 20) + "0123456789");
  EXPECT_TRUE(member->WaitUntilClosed(kDeadlineMs + kSlackMs + 1000));
  EXPECT_TRUE(LogHas("user=1 name=member reason=\"a frame not finished within 300 ms\""));
  ExpectStillServed(1);
}

TEST_F(ExposureTest, ALoginOf120000AttributesIsRefusedAtItsLength) {
  auto options = Short();
  options.limits.loginTimeoutMs = 60000;
  StartServer(options);
  auto member = Member(1, 1);
  ASSERT_NE(member, nullptr);
  std::string document = "<root><user name=\"x\"";
  for (int i = 0; i < 120000; ++i) document += " a" + std::to_string(i) + "=\"\"";
  document += "/></root>";
  document.push_back('\0');
  auto attacker = Connect();
  attacker->SendRaw(Frame(EncodePacket(wire::MSG_JOIN, 1, 7, 0, document)));
  EXPECT_NE(Refusal(attacker.get()).find("over the limit of 4096 before a login"),
            std::string::npos);
  ExpectStillServed(1);
}

TEST_F(ExposureTest, WithoutAKeyTheServerSaysIdentitiesAreUnchecked) {
  StartServer(Short());
  EXPECT_TRUE(LogHas("identities are unchecked"));
  // As said: a second login of a user id replaces the first.
  auto victim = Member(1, 1);
  ASSERT_NE(victim, nullptr);
  auto forger = Member(1, 1);
  ASSERT_NE(forger, nullptr);
  EXPECT_TRUE(victim->WaitUntilClosed(kWaitMs));
}

TEST_F(ExposureTest, WithAKeyAForgedIdentityGetsNothing) {
  StartServer(WithKey(Short()));
  EXPECT_FALSE(LogHas("identities are unchecked"));
  auto victim = Member(1, 1, TokenFor(1, 1));
  ASSERT_NE(victim, nullptr);
  auto friendly = Member(1, 2, TokenFor(1, 2));
  ASSERT_NE(friendly, nullptr);
  WirePacket packet;
  ASSERT_TRUE(victim->ReadPacket(&packet, kWaitMs));  // the friend's join

  struct Forgery {
    std::string token;  // empty: none sent
    const char* reason;
  };
  const std::vector<Forgery> forgeries = {
      {"", "a login without a token (identities are checked)"},
      {TokenFor(1, 2), "token refused: a token for user 2, not user 1"},
      {roomd::MintToken("someone else's key, 16+ bytes", 1, 1, UnixNow() + 600),
       "token refused: a token not signed with this server's key"},
      {TokenFor(1, 1) + "0", "token refused: a malformed token"},
  };
  for (const Forgery& forgery : forgeries) {
    auto forger = Connect();
    if (!forgery.token.empty()) {
      forger->SendRaw(link_frames::Encode(link_frames::kTokenMagic, forgery.token));
    }
    forger->SendPacket(wire::MSG_JOIN, 1, 1, 0, LoginDocument("forger"));
    EXPECT_EQ(Refusal(forger.get()), std::string("[not-authorised] ") + forgery.reason);
  }
  // The victim was never replaced and still gets its room's payloads.
  ASSERT_TRUE(friendly->SendPacket(wire::MSG_CTRL_PAYLOAD, 1, 2, 0, "for the victim"));
  ASSERT_TRUE(victim->ReadPacket(&packet, kWaitMs));
  EXPECT_EQ(packet.payload, "for the victim");

  // Its own reconnect, with its token, does replace it.
  auto reconnect = Member(1, 1, TokenFor(1, 1));
  ASSERT_NE(reconnect, nullptr);
  EXPECT_TRUE(victim->WaitUntilClosed(kWaitMs));
  EXPECT_TRUE(LogHas("by=7 identity=proved"));
}

// The token is minted for tokenRoom and user 5, while the login is to room 3. A negative lifetime
// gives a token that has already expired. The label becomes part of the test's name, so it may
// hold only letters, digits and underscores.
struct TokenCase {
  const char* label;
  int32_t tokenRoom;
  int64_t lifetime;
  const char* reason;
};

class TokenRefusalTest : public ExposureTest, public ::testing::WithParamInterface<TokenCase> {};

// Records the link's end.
class ClosingSink : public IRoomTransportSink {
 public:
  void OnReceive(const uint8_t*, uint32_t, int32_t, int32_t) override {}
  void OnClose(int32_t) override {
    // The flag is kept, not just signalled, so a close that happens before WaitClosed is called is
    // not missed.
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate covers spurious wakeups and an earlier close; false means that kWaitMs passed
    // with the link still up.
    return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [this] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

// Through the shipped transport: the refusal's reason reaches the host.
// (The room client itself reports a login the server closed only at the end
// of its own reply wait.)
TEST_P(TokenRefusalTest, TheTransportLearnsWhy) {
  const TokenCase& c = GetParam();
  StartServer(WithKey(Short()));
  TcpRoomTransport::Options options;
  options.token = roomd::MintToken(kKey, c.tokenRoom, 5, UnixNow() + c.lifetime);
  TcpRoomTransport transport("127.0.0.1", server_->port(), options);
  ClosingSink sink;
  ASSERT_EQ(transport.Connect(&sink, 0, 0), 1) << transport.LastError();
  const std::string login = EncodePacket(wire::MSG_JOIN, 3, 5, 0, LoginDocument("user five"));
  auto* packet = static_cast<uint8_t*>(::operator new(login.size()));
  memcpy(packet, login.data(), login.size());
  ASSERT_EQ(transport.Send(packet, static_cast<uint32_t>(login.size()), 0, 0, 0), 1);
  ASSERT_TRUE(sink.WaitClosed());
  EXPECT_EQ(transport.Status(), TcpRoomTransport::LinkStatus::kLost);
  EXPECT_NE(transport.LastError().find(c.reason), std::string::npos) << transport.LastError();
  EXPECT_EQ(transport.ServerCloseReason(), TcpRoomTransport::CloseReason::kNotAuthorised);
  transport.Close();
  ExpectStillServed(3, TokenFor(3, 9001), TokenFor(3, 9002));
}

// Each case breaks one thing only: WrongRoom has time left but names room 4, Expired names the
// right room but ended five seconds ago.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenRefusalTest,
    ::testing::Values(TokenCase{"WrongRoom", 4, 600,
                                "refused by the server: token refused: a token for room 4, not "
                                "room 3"},
                      TokenCase{"Expired", 3, -5,
                                "refused by the server: token refused: a token "
                                "that expired"}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.label); });

TEST_F(ExposureTest, AValidTokenLogsInThroughTheShippedTransport) {
  StartServer(WithKey(Short()));
  TcpRoomTransport::Options transport;
  transport.token = TokenFor(3, 5);
  HostRoomClient client("127.0.0.1", server_->port(), transport);
  std::string error;
  ASSERT_TRUE(client.Login(3, 5, "user five", kWaitMs, &error)) << error;
  EXPECT_TRUE(LogHas("logged in room=3 user=5 name=\"user five\""));
  EXPECT_TRUE(LogHas("members=1") && LogHas("token=valid"));
}

TEST_F(ExposureTest, AFullRoomRefusesByCountAndStillServesItsMembers) {
  auto options = Short();
  options.limits.maxMembersPerRoom = 4;
  StartServer(options);
  const std::string hostile(256, '"');
  std::vector<std::unique_ptr<WireConnection>> members;
  for (int32_t user = 1; user <= 4; ++user) {
    members.push_back(Member(1, user, std::string(), hostile));
    ASSERT_NE(members.back(), nullptr);
  }
  auto late = Connect();
  late->SendPacket(wire::MSG_JOIN, 1, 99, 0, LoginDocument(hostile));
  EXPECT_EQ(Refusal(late.get()), "room 1 is full (4 members)");
  // The members still talk; other rooms still open.
  ASSERT_TRUE(members[3]->SendPacket(wire::MSG_DATA_PAYLOAD, 1, 4, 0, "inside"));
  WirePacket packet;
  do {
    ASSERT_TRUE(members[0]->ReadPacket(&packet, kWaitMs));
  } while (packet.msgType == wire::MSG_JOIN);
  EXPECT_EQ(packet.payload, "inside");
  ExpectStillServed(2);
  // A place that frees up can be taken.
  members[1]->Close();
  const auto start = Clock::now();
  std::unique_ptr<WireConnection> newcomer;
  while (newcomer == nullptr && MsSince(start) < kWaitMs) {
    newcomer = Member(1, 5);
    if (newcomer == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(newcomer, nullptr);
}

}  // namespace
