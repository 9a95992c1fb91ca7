// TLS between the shipped transport and the room server, with a throwaway
// CA and certificates made for the run by the `openssl` command: a client
// that trusts the server gets its room; one that does not (another CA, or
// another name), and a client that speaks plain TCP, get nothing, and the
// server goes on serving. TLS settings without TLS are refused.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "gtest/gtest.h"
#include "tools/host/HostRoomClient.h"
#include "tools/roomd/RoomServer.h"
#include "tools/tests/ChildProcess.h"
#include "tools/tests/ServerFixture.h"
#include "tools/tests/WireConnection.h"
#include "transport/TlsWords.h"

namespace {

// Bound, in milliseconds, on logins, closes and log lines. The polling loops below turn it into
// 10000 / 10 = 1000 rounds of 10 ms.
const int kWaitMs = 10000;

class TlsTest : public testing_wire::ServerTest {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/roomd-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string d = dir_;
    // Two CAs; the server's certificate, for 127.0.0.1 and localhost, from
    // the first.
    const std::string script =
        "cd " + d +
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.cnf"
        " && for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt "
        "ec_paramgen_curve:prime256v1 -nodes -keyout $ca.key -out $ca.pem -days 2 -subj "
        "/CN=$ca-test-ca || exit 1; done"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "server.key -out server.csr -subj /CN=localhost"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
        "server.pem -days 2 -extfile san.cnf"
        // -days -1: valid until the day before it was issued, expired.
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
        "expired.pem -days -1 -extfile san.cnf"
        " && openssl req -x509 -key server.key -out self.pem -days 2 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost";
    ASSERT_EQ(system(("(" + script + ") >" + d + "/openssl.log 2>&1").c_str()), 0)
        << "openssl failed; see " << d << "/openssl.log";
  }

  static void TearDownTestSuite() {
    // The name is empty when no directory was made, and then there is nothing to remove.
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
  }

  void SetUp() override {
    roomd::RoomServer::Options options;
    options.tlsCertFile = dir_ + "/server.pem";
    options.tlsKeyFile = dir_ + "/server.key";
    options.limits.loginTimeoutMs = 2000;
    StartServer(options);
  }

  // `ca` names the authority the client trusts: "ca" signed the server's certificate, "other" did
  // not.
  static TcpRoomTransport::Options Tls(const std::string& ca, const std::string& name = "") {
    TcpRoomTransport::Options options;
    options.tls = true;
    options.tlsCaFile = dir_ + "/" + ca + ".pem";
    options.tlsServerName = name;
    return options;
  }

  // Two trusting members exchange a payload.
  void ExpectServed(int32_t roomId) {
    // One client connects by address and the other by name, so both entries in the certificate's
    // subjectAltName are put to use.
    HostRoomClient first("127.0.0.1", server_->port(), Tls("ca"));
    HostRoomClient second("localhost", server_->port(), Tls("ca"));
    std::mutex mutex;
    std::vector<std::string> got;
    // The lock keeps the handler's writes apart from the polling below.
    first.SetPayloadHandler([&](int32_t, const uint8_t* payload, uint32_t length, int32_t) {
      std::lock_guard<std::mutex> hold(mutex);
      got.emplace_back(reinterpret_cast<const char*>(payload), length);
    });
    std::string error;
    ASSERT_TRUE(first.Login(roomId, 1, "first", kWaitMs, &error)) << error;
    ASSERT_TRUE(second.Login(roomId, 2, "second", kWaitMs, &error)) << error;
    // 8 is the length of "over TLS". The second client sends and the first receives, because the
    // server does not return a payload to its sender.
    ASSERT_EQ(second.SendControl("over TLS", 8), 1);
    for (int i = 0; i < kWaitMs / 10; ++i) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (!got.empty()) break;
      }
      usleep(10000);
    }
    // If nothing came in time, the list is still empty and this comparison fails.
    std::lock_guard<std::mutex> hold(mutex);
    ASSERT_EQ(got, std::vector<std::string>{"over TLS"});
  }

  static std::string dir_;
};

std::string TlsTest::dir_;

TEST_F(TlsTest, TrustingClientsGetTheirRoom) { ExpectServed(4); }

// A server the client does not trust: the client's error and the server's
// log say what is wrong in words, with the fix.
struct UntrustingCase {
  const char* label;
  const char* cert;  // the server's certificate, with server.key
  const char* ca;
  const char* name;
  const char* clientWords;  // "DIR" stands for the run's directory
  const char* serverWords;
};

class UntrustingTest : public TlsTest, public ::testing::WithParamInterface<UntrustingCase> {};

TEST_P(UntrustingTest, RefusesTheServerAndTheServerGoesOn) {
  const UntrustingCase& c = GetParam();
  if (std::string(c.cert) != "server") {
    roomd::RoomServer::Options options;
    options.tlsCertFile = dir_ + "/" + c.cert + ".pem";
    options.tlsKeyFile = dir_ + "/server.key";
    StartServer(options);
  }
  TcpRoomTransport transport("127.0.0.1", server_->port(), Tls(c.ca, c.name));
  struct : IRoomTransportSink {
    void OnReceive(const uint8_t*, uint32_t, int32_t, int32_t) override {}
    void OnClose(int32_t) override {}
  } sink;
  EXPECT_EQ(transport.Connect(&sink, 0, 0), 0);
  EXPECT_EQ(transport.Status(), TcpRoomTransport::LinkStatus::kConnectFailed);
  std::string words = c.clientWords;
  const size_t at = words.find("DIR");
  if (at != std::string::npos) words.replace(at, 3, dir_);
  EXPECT_NE(transport.LastError().find("TLS handshake failed: " + words), std::string::npos)
      << transport.LastError();
  EXPECT_TRUE(
      LogShows(std::string("closed reason=\"TLS handshake failed: ") + c.serverWords, kWaitMs));
  if (std::string(c.cert) == "server") ExpectServed(5);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, UntrustingTest,
    ::testing::Values(
        UntrustingCase{"AnotherCa", "server", "other", "",
                       "the server's certificate is not signed by the CA in tlsCaFile "
                       "DIR/other.pem: set tlsCaFile to the CA that signed it",
                       "the client does not trust this server's certificate"},
        UntrustingCase{"AnotherName", "server", "ca", "elsewhere.test",
                       "the certificate is for 127.0.0.1 or localhost, not elsewhere.test: set "
                       "tlsServerName to 127.0.0.1",
                       "the client refused this server's certificate"},
        UntrustingCase{"Expired", "expired", "ca", "", "the server's certificate has expired (on ",
                       "the client says this server's certificate has expired"},
        UntrustingCase{"SelfSigned", "self", "ca", "",
                       "the server's certificate is self-signed, not signed by the CA in "
                       "tlsCaFile DIR/ca.pem",
                       "the client does not trust this server's certificate"}),
    [](const ::testing::TestParamInfo<UntrustingCase>& info) {
      return std::string(info.param.label);
    });

// A CA file or a server name without tls would connect in plain TCP, the
// server unchecked: Connect refuses, before any connection.
TEST_F(TlsTest, TlsSettingsWithoutTlsFailConnect) {
  struct Case {
    const char* label;
    TcpRoomTransport::Options options;
  };
  std::vector<Case> cases(2);
  cases[0].label = "a server name";
  cases[0].options.tlsServerName = "localhost";
  cases[1].label = "a CA file";
  cases[1].options.tlsCaFile = dir_ + "/ca.pem";
  for (const Case& c : cases) {
    TcpRoomTransport transport("127.0.0.1", server_->port(), c.options);
    struct : IRoomTransportSink {
      void OnReceive(const uint8_t*, uint32_t, int32_t, int32_t) override {}
      void OnClose(int32_t) override {}
    } sink;
    EXPECT_EQ(transport.Connect(&sink, 0, 0), 0) << c.label;
    EXPECT_EQ(transport.Status(), TcpRoomTransport::LinkStatus::kConnectFailed) << c.label;
    EXPECT_NE(transport.LastError().find("is set but tls is not"), std::string::npos)
        << c.label << ": " << transport.LastError();
  }
}

// The system store adds to the CA file: with it alone, the throwaway CA (in
// no system store) vouches for nothing; beside the CA file, the file still
// does.
TEST_F(TlsTest, TheSystemStoreAddsToTheCaFile) {
  struct : IRoomTransportSink {
    void OnReceive(const uint8_t*, uint32_t, int32_t, int32_t) override {}
    void OnClose(int32_t) override {}
  } sink;
  TcpRoomTransport::Options systemOnly = Tls("ca");
  systemOnly.tlsCaFile.clear();
  systemOnly.tlsSystemStore = true;
  TcpRoomTransport untrusting("127.0.0.1", server_->port(), systemOnly);
  EXPECT_EQ(untrusting.Connect(&sink, 0, 0), 0);
  EXPECT_NE(untrusting.LastError().find("is not signed by a CA in the system store"),
            std::string::npos)
      << untrusting.LastError();
  TcpRoomTransport::Options both = Tls("ca");
  both.tlsSystemStore = true;
  TcpRoomTransport trusting("127.0.0.1", server_->port(), both);
  EXPECT_EQ(trusting.Connect(&sink, 0, 0), 1) << trusting.LastError();
  trusting.Close();
}

TEST_F(TlsTest, APlainClientGetsNothing) {
  testing_wire::WireConnection plain;
  ASSERT_TRUE(plain.Connect(server_->port()));
  plain.SendPacket(1, 1, 1, 0, testing_wire::LoginDocument("plain"));
  EXPECT_TRUE(plain.WaitUntilClosed(kWaitMs));
  EXPECT_TRUE(
      LogShows("closed reason=\"TLS handshake failed: the client does not speak TLS", kWaitMs));
  ExpectServed(6);
}

// A logout ends the link with close_notify, answered by the server's: the
// server logs a peer that closed, not a stream cut short.
TEST_F(TlsTest, ACleanLogoutIsLoggedAsOne) {
  {
    HostRoomClient client("127.0.0.1", server_->port(), Tls("ca"));
    std::string error;
    ASSERT_TRUE(client.Login(8, 1, "leaving", kWaitMs, &error)) << error;
    client.Logout();
  }
  EXPECT_TRUE(LogShows("left room=8 user=1 name=leaving", kWaitMs));
  EXPECT_TRUE(LogShows("closed reason=\"the peer closed the connection\"", kWaitMs));
  EXPECT_FALSE(LogHas("truncated"));
}

// When the server ends a TLS connection on purpose it says why, then sends
// close_notify: a reader of the raw TLS stream sees the refusal and a clean
// end of the stream, not a truncation.
TEST_F(TlsTest, TheServerEndsWithCloseNotify) {
  roomd::RoomServer::Options options;
  options.tlsCertFile = dir_ + "/server.pem";
  options.tlsKeyFile = dir_ + "/server.key";
  options.limits.loginTimeoutMs = 200;
  StartServer(options);
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(dir_ + "/ca.pem");
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  stream.lowest_layer().connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
  stream.handshake(asio::ssl::stream_base::client);
  std::string received;
  asio::error_code error;
  char buffer[256];
  while (!error) {
    const size_t got = stream.read_some(asio::buffer(buffer), error);
    received.append(buffer, got);
  }
  EXPECT_EQ(error, asio::error::eof) << error.message();
  EXPECT_NE(received.find("no login within 200 ms"), std::string::npos) << received;
}

// roomcs says the words with its own flags.
TEST_F(TlsTest, ChatSaysTheFixWithItsFlags) {
  const struct {
    const char* ca;
    const char* name;
    std::string words;
  } cases[] = {
      {"other", "",
       "is not signed by the CA in --tls-ca " + dir_ +
           "/other.pem: pass --tls-ca the CA that "
           "signed it"},
      {"ca", "elsewhere.test",
       "the certificate is for 127.0.0.1 or localhost, not elsewhere.test: pass --tls-name "
       "127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> command = {
        ROOMCS_PATH, "chat", "--server", "127.0.0.1:" + std::to_string(server_->port()),
        "--room",    "1",    "--user",   "1",
        "--name",    "n",    "--tls-ca", dir_ + "/" + c.ca + ".pem"};
    if (*c.name != '\0') {
      command.push_back("--tls-name");
      command.push_back(c.name);
    }
    testing_process::ChildProcess chat;
    ASSERT_TRUE(chat.Start(command, testing_process::ChildProcess::Terminal::kPipes));
    chat.CloseInput();
    EXPECT_EQ(chat.Wait(kWaitMs), 1) << chat.output();
    EXPECT_NE(chat.output().find(c.words), std::string::npos) << chat.output();
  }
}

// A host puts its own names for the settings into the words.
TEST(TlsWordsTest, AHostPutsInItsOwnNames) {
  const struct {
    std::string words;
    const char* host;
  } cases[] = {
      {tls_words::NotSigned("ca.pem", false),
       "the server's certificate is not signed by the CA in --tls-ca ca.pem: pass --tls-ca the CA "
       "that signed it"},
      {tls_words::WrongName("rooms.example or 10.0.0.1", "10.0.0.2"),
       "the certificate is for rooms.example or 10.0.0.1, not 10.0.0.2: pass --tls-name "
       "rooms.example"},
      {tls_words::WrongName("", "10.0.0.2"),
       "the certificate is not issued to 10.0.0.2: pass --tls-name a name it is issued to"},
      {tls_words::Expired("the server's certificate", ""),
       "the server's certificate has expired: the server needs a new one (or this machine's "
       "clock is wrong)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tls_words::WithHostNames(c.words, "--tls-ca", "--tls-name"), c.host) << c.words;
  }
}

// Stands outside the fixture because it needs no certificates: the paths do not exist, and Start
// has to fail and name the file.
TEST(TlsSetupTest, AServerWithoutItsKeyDoesNotStart) {
  roomd::RoomServer::Options options;
  options.tlsCertFile = "/nonexistent/server.pem";
  options.tlsKeyFile = "/nonexistent/server.key";
  options.log = [](const std::string&) {};
  roomd::RoomServer server(options);
  std::string error;
  EXPECT_FALSE(server.Start(&error));
  EXPECT_NE(error.find("cannot use the certificate /nonexistent/server.pem"), std::string::npos)
      << error;
}

}  // namespace
