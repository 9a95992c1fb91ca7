// roomd's admin endpoint against a real roomd process (its --admin flags)
// and real members through the shipped module and transport: the metrics
// follow what the members did, the JSON shows the room, a token is
// enforced, readiness follows the listener and the cluster link (a real
// nats-server started late). The pages' text on its own: JSON escaping of
// any bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tools/host/HostRoomClient.h"
#include "tools/roomd/AdminEndpoint.h"
#include "tools/roomd/AdminPages.h"
#include "tools/roomd/RoomServer.h"
#include "tools/tests/ChildProcess.h"
#include "tools/tests/FreePort.h"

namespace {

using testing_process::ChildProcess;
using testing_process::FreePort;
using Steady = std::chrono::steady_clock;

const int kWaitMs = 5000;

// One name to encode and the JSON string expected for it, quotes included; what only labels a
// failure.
struct EscapeCase {
  const char* what;
  std::string name;
  std::string json;
};

TEST(AdminPagesTest, AnyNameMakesValidJson) {
  const std::vector<EscapeCase> cases = {
      {"plain", "alice", "\"alice\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control characters", std::string("a\nb\x01\x7f\0z", 7),
       "\"a\\u000ab\\u0001\\u007f\\u0000z\""},
      {"markup", "<b>&", "\"\\u003cb\\u003e\\u0026\""},
      {"two- and four-byte UTF-8 kept", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a byte that is no UTF-8", "a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"a sequence cut short", "a\xC3", "\"a\xEF\xBF\xBD\""},
      {"an overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"a surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const EscapeCase& one : cases) {
    EXPECT_EQ(roomd::JsonString(one.name), one.json) << one.what;
  }
}

// The instant is 12600 seconds before 2027 begins in UTC, hence 20:30 on the last day of 2026. A
// zone three and a half hours or more ahead would already show 2027, so local time would be
// noticed there.
TEST(AdminPagesTest, TimesAreUtcWithMilliseconds) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798749000123LL));
  EXPECT_EQ(roomd::IsoTime(at), "2026-12-31T20:30:00.123Z");
}

// A file of the test's own, removed at the end.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    // mkstemp fills in the X's in place, so the name has to be a writable array, and path_ is
    // taken from it only after the call.
    char name[] = "/tmp/admin_endpoint_test_XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
      close(fd);
    }
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A roomd child with the admin endpoint on a free loopback port.
class Roomd {
 public:
  // False when it did not start or did not say where it listens.
  bool Start(std::vector<std::string> flags) {
    // Port 0 makes the system choose the admin port, so it has to be read from what the process
    // prints. The caller's flags follow these.
    std::vector<std::string> argv = {ROOMD_PATH, "--admin", "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (!process_.Start(argv, ChildProcess::Terminal::kPipes)) return false;
    if (!process_.WaitForOutput("admin endpoint on", kWaitMs)) return false;
    if (!process_.WaitForOutput("/", kWaitMs)) return false;
    std::smatch found;
    // The match results point into this string, so it has to have a name and outlive found;
    // searching a temporary would leave them dangling.
    const std::string& output = process_.output();
    if (!std::regex_search(output, found, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) {
      return false;
    }
    roomPort_ = static_cast<uint16_t>(std::stoi(found[1]));
    if (!std::regex_search(output, found,
                           std::regex("admin endpoint on http://127\\.0\\.0\\.1:([0-9]+)/"))) {
      return false;
    }
    adminPort_ = static_cast<uint16_t>(std::stoi(found[1]));
    return true;
  }
  uint16_t roomPort() const { return roomPort_; }
  uint16_t adminPort() const { return adminPort_; }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  uint16_t roomPort_ = 0;
  uint16_t adminPort_ = 0;
};

struct Answer {
  int status = -1;  // -1: no answer
  std::string body;
};

// Each call uses a client of its own. When no answer comes, from a refused connection or a time
// limit, status stays -1 and the body empty, in which Sample then finds nothing and gives -1 as
// well. An empty token sends no Authorization header at all.
Answer Get(uint16_t port, const std::string& path, const std::string& token = std::string()) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  Answer answer;
  if (auto result = client.Get(path.c_str(), headers)) {
    answer.status = result->status;
    answer.body = result->body;
  }
  return answer;
}

// The value of the sample `series` (name and labels as written) in a
// metrics text; -1 when it is missing.
long long Sample(const std::string& metrics, const std::string& series) {
  // The space after the name keeps a longer name that starts the same from matching.
  const std::string start = series + " ";
  size_t at = 0;
  while ((at = metrics.find(start, at)) != std::string::npos) {
    // Only a match at the start of a line is a sample. In "# TYPE didirovu_members
    // gauge\ndidirovu_members 2\n" the first match, at 7, follows a space and is skipped; the
    // second follows a line break, and stoll reads 2 and stops at the end of the line.
    if (at == 0 || metrics[at - 1] == '\n') {
      return std::stoll(metrics.substr(at + start.size()));
    }
    at += start.size();
  }
  return -1;
}

// Waits until the sample reaches `want`; returns the last value read.
long long WaitForSample(uint16_t port, const std::string& series, long long want) {
  // The sample has to equal want at the moment of a poll: a counter that jumps past it is polled
  // until the deadline. The last value is returned so that the caller's EXPECT_EQ can show it.
  const auto deadline = Steady::now() + std::chrono::milliseconds(kWaitMs);
  long long value = -1;
  do {
    value = Sample(Get(port, "/metrics").body, series);
    if (value == want) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Steady::now() < deadline);
  return value;
}

// Lets two members into a room of two, turns a third away and sends three payloads from alice to
// bob, then checks that the counters, the room list and the room's page all tell that same story.
// The logouts at the end check that the gauges go down again and the room disappears.
TEST(AdminEndpointTest, MetricsAndRoomsFollowWhatTheMembersDid) {
  Roomd roomd;
  ASSERT_TRUE(roomd.Start({"--max-members", "2"})) << roomd.process().output();
  const uint16_t admin = roomd.adminPort();
  EXPECT_EQ(Get(admin, "/healthz").body, "ok\n");
  EXPECT_EQ(Sample(Get(admin, "/metrics").body, "didirovu_members"), 0);

  HostRoomClient alice("127.0.0.1", roomd.roomPort());
  HostRoomClient bob("127.0.0.1", roomd.roomPort());
  HostRoomClient carol("127.0.0.1", roomd.roomPort());
  // Atomic because the handler raises it while this thread sleeps in the loop below. The handler
  // is set before bob logs in, and passes over events other than data payloads.
  std::atomic<int> bobGot{0};
  bob.SetPayloadHandler([&](int32_t code, const uint8_t*, uint32_t, int32_t) {
    if (code == EVT_DATA_PAYLOAD) ++bobGot;
  });
  std::string error;
  ASSERT_TRUE(alice.Login(7, 1, "alice", kWaitMs, &error)) << error;
  // Markup and quotes; what else a name may hold is the table above's.
  const std::string bobName = "bob \"<i>x</i>\"";
  ASSERT_TRUE(bob.Login(7, 2, bobName, kWaitMs, &error)) << error;
  EXPECT_FALSE(carol.Login(7, 3, "carol", kWaitMs, &error)) << "a third member of a room of 2";

  const std::string payload(100, 'p');
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(alice.SendData(payload.data(), static_cast<uint32_t>(payload.size())), 1);
  }
  const auto deadline = Steady::now() + std::chrono::milliseconds(kWaitMs);
  while (bobGot.load() < 3 && Steady::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(bobGot.load(), 3);

  // A data frame is its 4-byte length, the 16-byte header and the payload.
  const long long frameBytes = 4 + 16 + 100;
  // Bob having the payloads does not mean that the counters are up to date, nor that carol's
  // connection is gone, so both are waited for. The samples after that come from one fetched text,
  // where each frame counts 120 bytes and three make 360.
  EXPECT_EQ(WaitForSample(admin, "didirovu_frames_out_total{lane=\"data\"}", 3), 3);
  EXPECT_EQ(WaitForSample(admin, "didirovu_connections_open", 2), 2) << "carol's is closed";
  const std::string metrics = Get(admin, "/metrics").body;
  EXPECT_EQ(Sample(metrics, "didirovu_members"), 2);
  EXPECT_EQ(Sample(metrics, "didirovu_rooms"), 1);
  EXPECT_EQ(Sample(metrics, "didirovu_connections_accepted_total"), 3);
  EXPECT_EQ(Sample(metrics, "didirovu_logins_total{result=\"ok\"}"), 2);
  // One refusal shows up twice, as a login result and as a drop reason.
  EXPECT_EQ(Sample(metrics, "didirovu_logins_total{result=\"room_full\"}"), 1);
  EXPECT_EQ(Sample(metrics, "didirovu_drops_total{reason=\"room_full\"}"), 1);
  EXPECT_EQ(Sample(metrics, "didirovu_drops_total{reason=\"token_refused\"}"), 0);
  EXPECT_EQ(Sample(metrics, "didirovu_frames_in_total{lane=\"data\"}"), 3);
  EXPECT_EQ(Sample(metrics, "didirovu_bytes_in_total{lane=\"data\"}"), 3 * frameBytes);
  EXPECT_EQ(Sample(metrics, "didirovu_bytes_out_total{lane=\"data\"}"), 3 * frameBytes);
  // Three logins and the token-less ones' nothing else on the control lane.
  EXPECT_EQ(Sample(metrics, "didirovu_frames_in_total{lane=\"control\"}"), 3);
  EXPECT_GE(Sample(metrics, "didirovu_frames_out_total{lane=\"control\"}"), 3);
  EXPECT_EQ(Sample(metrics, "didirovu_tls_handshakes_total{result=\"ok\"}"), 0);
  // Here -1 means that the series is absent, which differs from the 0 of a cluster link that is
  // down.
  EXPECT_EQ(Sample(metrics, "didirovu_cluster_connected"), -1) << "no cluster, no link state";
  // A count that depends on timing, but one that is there.
  EXPECT_GE(Sample(metrics, "didirovu_core_lock_waits_total"), 0);

  const Answer rooms = Get(admin, "/api/rooms");
  EXPECT_EQ(rooms.status, 200);
  EXPECT_TRUE(std::regex_match(rooms.body, std::regex("\\{\"node\":\"[^\"]+\",\"rooms\":\\["
                                                      "\\{\"id\":7,\"members\":2\\}\\]\\}")))
      << rooms.body;
  // The opening {"node":" is 9 characters long, so the name starts at index 9 and runs to the next
  // quote: in {"node":"ab" that quote is at 11 and the length is 2. The room's page must give the
  // same node for both members.
  const std::string node = rooms.body.substr(9, rooms.body.find('"', 9) - 9);

  const Answer room = Get(admin, "/api/rooms/7");
  EXPECT_EQ(room.status, 200);
  // The pattern has one group and is used twice below, so found[1] is alice's login time and
  // found[2] bob's.
  const std::string since = "\"since\":\"(20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z)\"";
  const std::regex members("\\{\"id\":7,\"members\":\\[\\{\"id\":1,\"name\":\"alice\",\"node\":\"" +
                           node + "\"," + since +
                           "\\},\\{\"id\":2,\"name\":\"bob \\\\\"\\\\u003ci\\\\u003ex\\\\u003c/"
                           "i\\\\u003e\\\\\"\",\"node\":\"" +
                           node + "\"," + since + "\\}\\]\\}");
  std::smatch found;
  ASSERT_TRUE(std::regex_match(room.body, found, members)) << room.body;
  // The logins' times are today's, in UTC.
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char today[16];
  strftime(today, sizeof today, "%Y-%m-%d", &utc);
  char yesterday[16];
  // Two minutes back is the same date except just after midnight UTC. A login at 23:59:59 checked
  // at 00:00:01 carries the day before, and this accepts it.
  const time_t before = now - 120;
  gmtime_r(&before, &utc);
  strftime(yesterday, sizeof yesterday, "%Y-%m-%d", &utc);
  for (int i = 1; i <= 2; ++i) {
    const std::string day = found[i].str().substr(0, 10);
    EXPECT_TRUE(day == today || day == yesterday) << found[i];
  }

  // A room that does not exist, a word and a number too large for 32 bits get the same answer; the
  // last must not wrap round to some other room's id.
  EXPECT_EQ(Get(admin, "/api/rooms/8").status, 404);
  EXPECT_EQ(Get(admin, "/api/rooms/seven").status, 404);
  EXPECT_EQ(Get(admin, "/api/rooms/99999999999").status, 404);

  // Bob leaving lowers the members but keeps the room; alice, the last one, takes the room with
  // her, and its page turns to 404.
  bob.Logout();
  EXPECT_EQ(WaitForSample(admin, "didirovu_members", 1), 1);
  alice.Logout();
  EXPECT_EQ(WaitForSample(admin, "didirovu_rooms", 0), 0);
  EXPECT_EQ(Get(admin, "/api/rooms/7").status, 404);

  roomd.process().Signal(SIGTERM);
  EXPECT_EQ(roomd.process().Wait(kWaitMs), 0);
}

// The check comes before the path is looked up: "/nothing" gives 401 without the token and 404
// only with it. The wrong tokens are the right one with a character added and with its first one
// removed, so comparing just a part would be noticed. The line break ending the file is not part
// of the token.
TEST(AdminEndpointTest, WithATokenEveryRequestMustCarryIt) {
  const std::string token = "0123456789abcdef-admin";
  TempFile tokenFile(token + "\n");
  Roomd roomd;
  ASSERT_TRUE(roomd.Start({"--admin-token", tokenFile.path()})) << roomd.process().output();
  for (const char* path : {"/metrics", "/healthz", "/readyz", "/api/rooms", "/", "/nothing"}) {
    EXPECT_EQ(Get(roomd.adminPort(), path).status, 401) << path << " without a token";
    EXPECT_EQ(Get(roomd.adminPort(), path, token + "x").status, 401) << path << " a wrong token";
    EXPECT_EQ(Get(roomd.adminPort(), path, token.substr(1)).status, 401) << path;
  }
  EXPECT_EQ(Get(roomd.adminPort(), "/metrics", token).status, 200);
  EXPECT_EQ(Get(roomd.adminPort(), "/healthz", token).body, "ok\n");
  EXPECT_EQ(Get(roomd.adminPort(), "/nothing", token).status, 404);
}

// Flags roomd must refuse, the exit status expected and a piece of the message it prints. The
// flags need at least two entries, since the second labels a failure.
struct RefusedCall {
  std::vector<std::string> flags;
  int status;
  const char* says;
};

// A command line that is wrong in itself exits with 2, a token file whose contents will not do
// with 1. The short token appears in both: without --admin its five characters do not matter, with
// it they are fewer than 16. The spaced one is 25 characters long, so its spaces and not its
// length are the reason. 65536 is one past the highest port.
TEST(AdminEndpointTest, RoomdRefusesAnExposedEndpointWithoutAToken) {
  TempFile shortToken("short\n");
  TempFile spaced("a token with spaces in it\n");
  const std::vector<RefusedCall> calls = {
      {{"--admin", "0.0.0.0:0"}, 2, "not a loopback address"},
      {{"--admin", "[::]:0"}, 2, "not a loopback address"},
      {{"--admin", "127.0.0.1"}, 2, "--admin takes ADDRESS:PORT"},
      {{"--admin", "::1:9100"}, 2, "--admin takes ADDRESS:PORT"},
      {{"--admin", "localhost:9100"}, 2, "--admin takes ADDRESS:PORT"},
      {{"--admin", "127.0.0.1:65536"}, 2, "--admin takes ADDRESS:PORT"},
      {{"--admin-token", shortToken.path()}, 2, "--admin-token needs --admin"},
      {{"--admin", "127.0.0.1:0", "--admin-token", shortToken.path()}, 1, "shorter than 16"},
      {{"--admin", "127.0.0.1:0", "--admin-token", spaced.path()}, 1, "has a space"},
  };
  for (const RefusedCall& call : calls) {
    std::vector<std::string> argv = {ROOMD_PATH};
    argv.insert(argv.end(), call.flags.begin(), call.flags.end());
    ChildProcess roomd;
    ASSERT_TRUE(roomd.Start(argv, ChildProcess::Terminal::kPipes));
    EXPECT_EQ(roomd.Wait(kWaitMs), call.status) << call.flags[1];
    EXPECT_NE(roomd.output().find(call.says), std::string::npos) << roomd.output();
    // The refusal has to come before roomd opens its room port, not after.
    EXPECT_EQ(roomd.output().find("listening on"), std::string::npos) << roomd.output();
  }
}

// Runs server and endpoint in this process, so that the endpoint can be started before the server
// listens. The server is declared first because the endpoint holds a pointer to it and must be
// destroyed earlier. Health stays 200 while readiness goes from 503 to 200 and back.
TEST(AdminEndpointTest, ReadyOnlyWhileTheServerListens) {
  roomd::RoomServer::Options options;
  options.log = [](const std::string&) {};
  roomd::RoomServer server(options);
  roomd::AdminEndpoint endpoint(roomd::AdminEndpoint::Options(), &server);
  std::string error;
  ASSERT_TRUE(endpoint.Start(&error)) << error;
  const Answer before = Get(endpoint.port(), "/readyz");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "not ready: not listening\n");
  EXPECT_EQ(Get(endpoint.port(), "/healthz").status, 200) << "alive all the same";
  ASSERT_TRUE(server.Start(&error)) << error;
  EXPECT_EQ(Get(endpoint.port(), "/readyz").status, 200);
  server.Stop();
  EXPECT_EQ(Get(endpoint.port(), "/readyz").status, 503);
  endpoint.Stop();
  EXPECT_EQ(Get(endpoint.port(), "/healthz").status, -1) << "stopped";
}

// Certificates made for the test: a CA, a server's for 127.0.0.1 from it,
// and a second CA no one signed with.
class TlsFiles {
 public:
  TlsFiles() {
    char pattern[] = "/tmp/admin_endpoint_tls_XXXXXX";
    // On failure dir_ stays empty and made_ false, so the destructor has nothing to remove and the
    // test stops at its check of made().
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const std::string script =
        "cd " + dir_ +
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.cnf"
        " && for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt "
        "ec_paramgen_curve:prime256v1 -nodes -keyout $ca.key -out $ca.pem -days 2 -subj "
        "/CN=$ca-test-ca || exit 1; done"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "server.key -out server.csr -subj /CN=localhost"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
        "server.pem -days 2 -extfile san.cnf";
    // The parentheses run the script in a subshell, so that the redirection takes in the output of
    // all its steps and exit 1 becomes the status tested here.
    made_ = system(("(" + script + ") >" + dir_ + "/openssl.log 2>&1").c_str()) == 0;
  }
  ~TlsFiles() {
    if (!dir_.empty()) {
      EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    }
  }
  bool made() const { return made_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool made_ = false;
};

// Both clients meet the same server certificate and differ only in the CA they are given, so the
// second one's handshake fails on trust alone. The files are declared before roomd and outlive it.
TEST(AdminEndpointTest, TlsHandshakesAreCountedByResult) {
  TlsFiles files;
  ASSERT_TRUE(files.made()) << "openssl failed; see " << files.path("openssl.log");
  Roomd roomd;
  ASSERT_TRUE(
      roomd.Start({"--tls-cert", files.path("server.pem"), "--tls-key", files.path("server.key")}))
      << roomd.process().output();
  const auto tls = [&](const std::string& ca) {
    TcpRoomTransport::Options options;
    options.tls = true;
    options.tlsCaFile = files.path(ca);
    return options;
  };
  HostRoomClient trusting("127.0.0.1", roomd.roomPort(), tls("ca.pem"));
  HostRoomClient distrusting("127.0.0.1", roomd.roomPort(), tls("other.pem"));
  std::string error;
  ASSERT_TRUE(trusting.Login(1, 1, "trusting", kWaitMs, &error)) << error;
  EXPECT_FALSE(distrusting.Login(1, 2, "distrusting", kWaitMs, &error));
  const uint16_t admin = roomd.adminPort();
  // The client can give up before roomd has counted the failure, so this sample is waited for; the
  // successful handshake came before a finished login and can be read directly.
  EXPECT_EQ(WaitForSample(admin, "didirovu_tls_handshakes_total{result=\"failed\"}", 1), 1);
  const std::string metrics = Get(admin, "/metrics").body;
  EXPECT_EQ(Sample(metrics, "didirovu_tls_handshakes_total{result=\"ok\"}"), 1);
  EXPECT_EQ(Sample(metrics, "didirovu_members"), 1);
  trusting.Logout();
}

#if DIDIROVU_TEST_WITH_CLUSTER
// Starts roomd with a cluster address where no one listens yet, then brings nats-server up on that
// port and later kills it. Health has to hold before the link exists, while readiness follows the
// link both ways.
TEST(AdminEndpointTest, ReadyOnceTheClusterLinkIsConnected) {
  const uint16_t natsPort = FreePort();
  Roomd roomd;
  ASSERT_TRUE(roomd.Start(
      {"--cluster", "nats://127.0.0.1:" + std::to_string(natsPort), "--node", "node-a"}))
      << roomd.process().output();
  const uint16_t admin = roomd.adminPort();
  EXPECT_EQ(Get(admin, "/healthz").status, 200);
  const Answer early = Get(admin, "/readyz");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, "not ready: not connected to the cluster\n");
  // With a cluster set the series exists from the start, as 0 rather than missing.
  EXPECT_EQ(Sample(Get(admin, "/metrics").body, "didirovu_cluster_connected"), 0);

  ChildProcess nats;
  ASSERT_TRUE(nats.Start({NATS_SERVER_PATH, "-a", "127.0.0.1", "-p", std::to_string(natsPort)},
                         ChildProcess::Terminal::kPipes));
  ASSERT_TRUE(nats.WaitForOutput("Server is ready", kWaitMs)) << nats.output();
  EXPECT_EQ(WaitForSample(admin, "didirovu_cluster_connected", 1), 1);
  EXPECT_EQ(Get(admin, "/readyz").status, 200);

  HostRoomClient alice("127.0.0.1", roomd.roomPort());
  std::string error;
  ASSERT_TRUE(alice.Login(3, 1, "alice", kWaitMs, &error)) << error;
  const Answer room = Get(admin, "/api/rooms/3");
  EXPECT_NE(room.body.find("\"name\":\"alice\",\"node\":\"node-a\""), std::string::npos)
      << room.body;
  alice.Logout();

  // SIGKILL gives nats-server no chance to say goodbye, so roomd has to notice the lost connection
  // by itself. It must still end with status 0 on SIGTERM while the link is down.
  nats.Signal(SIGKILL);
  nats.Wait(kWaitMs);
  EXPECT_EQ(WaitForSample(admin, "didirovu_cluster_connected", 0), 0);
  EXPECT_EQ(Get(admin, "/readyz").status, 503);
  roomd.process().Signal(SIGTERM);
  EXPECT_EQ(roomd.process().Wait(kWaitMs), 0);
}
#endif

}  // namespace
