// SIGHUP to a real roomd with TLS and tokens: the certificate, its key and
// the token key are read again without dropping a member; new logins are
// checked against the new ones (the client's CA, the new token key); a file
// that cannot be used is refused with a log line and the one in use kept.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "tools/host/HostRoomClient.h"
#include "tools/roomd/AuthToken.h"
#include "tools/tests/ChildProcess.h"
#include "tools/tests/RoomdChild.h"

namespace {

using testing_process::ChildProcess;

const int kWaitMs = 15000;
const int32_t kRoom = 4;

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/roomd-reload-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Two CAs, a server certificate and key from each, two token keys.
    const std::string script =
        "cd " + dir_ +
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.cnf"
        " && for n in 1 2; do"
        " openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "ca$n.key -out ca$n.pem -days 2 -subj /CN=reload-ca-$n || exit 1;"
        " openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "server$n.key -out server$n.csr -subj /CN=reload-$n || exit 1;"
        " openssl x509 -req -in server$n.csr -CA ca$n.pem -CAkey ca$n.key -CAcreateserial -out "
        "server$n.pem -days 2 -extfile san.cnf || exit 1;"
        " openssl rand -hex 32 > auth$n.key || exit 1; done"
        " && cp server1.pem cert.pem && cp server1.key key.pem && cp auth1.key auth.key";
    ASSERT_EQ(system(("(" + script + ") >" + dir_ + "/openssl.log 2>&1").c_str()), 0)
        << "openssl failed; see " << dir_ << "/openssl.log";
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Replaces `to` with `from`'s bytes (or `text`), whole, as an operator's
  // deployment would.
  void Install(const std::string& from, const std::string& to) {
    ASSERT_EQ(
        system(("cp " + Path(from) + " " + Path(to) + ".new && mv " + Path(to) + ".new " + Path(to))
                   .c_str()),
        0);
  }
  void Spoil(const std::string& to, const std::string& text) {
    std::ofstream(Path(to) + ".new") << text;
    ASSERT_EQ(rename((Path(to) + ".new").c_str(), Path(to).c_str()), 0);
  }

  std::string Key(int n) {
    std::string key;
    std::string error;
    EXPECT_TRUE(roomd::ReadAuthKey(Path("auth" + std::to_string(n) + ".key"), &key, &error))
        << error;
    return key;
  }

  TcpRoomTransport::Options Client(int ca, const std::string& token) {
    TcpRoomTransport::Options options;
    options.tls = true;
    options.tlsCaFile = Path("ca" + std::to_string(ca) + ".pem");
    options.token = token;
    return options;
  }

  std::string Token(int key, int32_t userId) {
    return roomd::MintToken(Key(key), kRoom, userId, static_cast<int64_t>(time(nullptr)) + 600);
  }

  // Sends SIGHUP and waits for the `count`-th "reload" line of the log.
  void Hangup(ChildProcess& roomd, size_t count) {
    roomd.Signal(SIGHUP);
    EXPECT_TRUE(testing_process::WaitForFileText(Path("roomd.log"), " reload", kWaitMs, count))
        << "no reload line; the log:\n"
        << testing_process::ReadWholeFile(Path("roomd.log"));
  }

  // A login as `userId` with trust in CA `ca` and `token`: its error, empty
  // when it got in (it then logs out).
  std::string LoginError(uint16_t port, int ca, const std::string& token, int32_t userId) {
    HostRoomClient client("127.0.0.1", port, Client(ca, token));
    std::string error;
    if (!client.Login(kRoom, userId, "user " + std::to_string(userId), kWaitMs, &error)) {
      return error.empty() ? "failed" : error;
    }
    return std::string();
  }

  std::string dir_;
};

TEST_F(ReloadTest, NewFilesServeNewLoginsAndTheMembersStay) {
  ChildProcess roomd;
  const uint16_t port =
      testing_process::StartRoomd(&roomd, ROOMD_PATH,
                                  {"--tls-cert", Path("cert.pem"), "--tls-key", Path("key.pem"),
                                   "--auth-key", Path("auth.key")},
                                  Path("roomd.log"), kWaitMs);
  ASSERT_NE(port, 0) << roomd.output();

  HostRoomClient member("127.0.0.1", port, Client(1, Token(1, 1)));
  std::string error;
  ASSERT_TRUE(member.Login(kRoom, 1, "before", kWaitMs, &error)) << error;

  // A new certificate from the other CA, its key, a new token key.
  Install("server2.pem", "cert.pem");
  Install("server2.key", "key.pem");
  Install("auth2.key", "auth.key");
  Hangup(roomd, 2);
  const std::string log = testing_process::ReadWholeFile(Path("roomd.log"));
  EXPECT_NE(log.find("reloaded what=tls"), std::string::npos) << log;
  EXPECT_NE(log.find("reloaded what=\"auth key\""), std::string::npos) << log;

  EXPECT_EQ(LoginError(port, 2, Token(2, 2), 2), "");
  EXPECT_NE(LoginError(port, 1, Token(2, 3), 3).find("is not signed by the CA in tlsCaFile"),
            std::string::npos)
      << "the old certificate is still presented";
  EXPECT_NE(LoginError(port, 2, Token(1, 3), 3), "") << "the old token key still proves logins";
  EXPECT_NE(testing_process::ReadWholeFile(Path("roomd.log")).find("token refused"),
            std::string::npos);

  // Files that cannot be used: each refused, the ones in use kept.
  Spoil("cert.pem", "not a certificate\n");
  Spoil("auth.key", "short\n");
  Hangup(roomd, 4);
  const std::string refused = testing_process::ReadWholeFile(Path("roomd.log"));
  EXPECT_NE(refused.find("reload refused, the TLS certificate in use is kept what=tls "
                         "reason=\"cannot use the certificate " +
                         Path("cert.pem")),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("reload refused, the token key in use is kept what=\"auth key\""),
            std::string::npos)
      << refused;
  EXPECT_EQ(LoginError(port, 2, Token(2, 4), 4), "");
  // A key that is not the certificate's is refused too.
  Install("server2.pem", "cert.pem");
  Install("server1.key", "key.pem");
  Hangup(roomd, 6);
  const std::string mismatched = testing_process::ReadWholeFile(Path("roomd.log"));
  EXPECT_NE(mismatched.find("reason=\"cannot use the key " + Path("key.pem")), std::string::npos)
      << mismatched;
  EXPECT_EQ(LoginError(port, 2, Token(2, 5), 5), "");

  // The member from before every reload heard each of them join, on the
  // link it had from the start.
  for (int32_t joined : {2, 4, 5}) {
    RoomNoticeRecord notice{};
    bool seen = false;
    while (!seen && member.NextNotice(&notice, kWaitMs)) {
      seen = notice.code == NOTIFY_USER_JOINED && notice.value == joined;
    }
    EXPECT_TRUE(seen) << "user " << joined;
  }
  EXPECT_EQ(member.transport().Status(), TcpRoomTransport::LinkStatus::kUp);
  member.Logout();
  roomd.Signal(SIGTERM);
  EXPECT_EQ(roomd.Wait(kWaitMs), 0) << testing_process::ReadWholeFile(Path("roomd.log"));
}

}  // namespace
