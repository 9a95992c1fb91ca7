// The commands as a user runs them: `roomcs chat` on a pseudo-terminal, the
// failures each command reports, and `roomd` serving until signalled.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/host/HostRoomClient.h"
#include "tools/roomd/AuthToken.h"
#include "tools/roomd/RoomServer.h"
#include "tools/tests/ChildProcess.h"
#include "tools/tests/WireConnection.h"

namespace {

using testing_process::ChildProcess;

// Bounds a single wait, not a whole test. NextPayload, for one, returns as soon as its condition
// holds, so a large value there costs time only when something has gone wrong.
const int kWaitMs = 15000;
const int32_t kRoom = 7;

// The log sink drops every line, so the in-process server adds nothing to the test's output. The
// other options stay at their defaults; TokenSourceTest sets checkToken on top of the result.
roomd::RoomServer::Options QuietServer() {
  roomd::RoomServer::Options options;
  options.log = [](const std::string&) {};
  return options;
}

// Each element is one argument, so a name with a space such as "tty user" needs no quoting. The
// options stand in pairs, which lets a caller append more at the end, as TokenSourceTest does with
// --token-file.
std::vector<std::string> ChatCommand(uint16_t port, int32_t userId, const std::string& name) {
  return {ROOMCS_PATH, "chat",
          "--server",  "127.0.0.1:" + std::to_string(port),
          "--room",    std::to_string(kRoom),
          "--user",    std::to_string(userId),
          "--name",    name};
}

// A member inside the test, to talk with the chat.
class Peer {
 public:
  // The handler is set before Login so that a payload arriving right after the login finds it in
  // place. A constructor cannot use ASSERT_*, which returns from the function, so a failed login
  // is recorded with EXPECT_TRUE and the peer still exists. Tests that need the login check
  // loggedIn() themselves.
  Peer(uint16_t port, int32_t userId, const std::string& name) : client_("127.0.0.1", port) {
    client_.SetPayloadHandler(
        [this](int32_t code, const uint8_t* payload, uint32_t length, int32_t senderId) {
          // The handler and NextPayload share payloads_, so both hold mutex_ while they touch it.
          // The bytes are copied into a string of their own and do not depend on the payload
          // pointer once the handler has returned.
          std::lock_guard<std::mutex> hold(mutex_);
          payloads_.push_back(
              {code, senderId, std::string(reinterpret_cast<const char*>(payload), length)});
          changed_.notify_all();
        });
    std::string error;
    loggedIn_ = client_.Login(kRoom, userId, name, kWaitMs, &error);
    EXPECT_TRUE(loggedIn_) << error;
  }

  bool loggedIn() const { return loggedIn_; }
  HostRoomClient& client() { return client_; }

  // Takes the next notice in the queue, whatever it is, and compares it. Calls must therefore
  // follow the exact order in which notices arrive, with none skipped. The ASSERT leaves only this
  // function, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE. A wrong code or value
  // fails the test but does not stop it.
  void ExpectNotice(uintptr_t code, intptr_t value) {
    RoomNoticeRecord notice{};
    ASSERT_TRUE(client_.NextNotice(&notice, kWaitMs));
    EXPECT_EQ(notice.code, code);
    EXPECT_EQ(notice.value, value);
  }

  struct Payload {
    int32_t code;
    int32_t senderId;
    std::string bytes;
  };
  // Hands out payloads in arrival order. The predicate is tested before waiting, so a payload that
  // came earlier is returned at once, and a spurious wakeup does not end the wait. After kWaitMs
  // with nothing queued it returns false and leaves *payload as it was.
  bool NextPayload(Payload* payload) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                           [this] { return !payloads_.empty(); })) {
      return false;
    }
    *payload = payloads_.front();
    payloads_.erase(payloads_.begin());
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Payload> payloads_;
  bool loggedIn_ = false;
  // Declared last, so it is built after and destroyed before the mutex, the condition variable and
  // the queue. Its payload handler uses all three through the captured this, so moving it up would
  // let the client outlive them.
  HostRoomClient client_;
};

// Gives each test its own running server in the test process. User ids can therefore repeat
// between tests without one login replacing another's. Tests take the port from server_->port()
// rather than assuming one.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<roomd::RoomServer>(QuietServer());
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  // Runs after the test body has returned, so the body's Peer and ChildProcess objects are already
  // gone. The test of a lost connection calls Stop() itself, and there this is the second call.
  void TearDown() override { server_->Stop(); }

  std::unique_ptr<roomd::RoomServer> server_;
};

TEST_F(ChatTest, LoginMessagesMembersAndQuitOnAPseudoTerminal) {
  // The peer logs in before the chat starts. That makes it the first of the two members the chat
  // lists, and lets it receive the notice of user 2 joining.
  Peer peer(server_->port(), 1, "peer");
  ASSERT_TRUE(peer.loggedIn());

  ChildProcess chat;
  ASSERT_TRUE(chat.Start(ChatCommand(server_->port(), 2, "tty user"),
                         ChildProcess::Terminal::kPseudoTerminal));
  ASSERT_TRUE(chat.WaitForOutput("connecting to 127.0.0.1:", kWaitMs)) << chat.output();
  ASSERT_TRUE(chat.WaitForOutput("logged in to room 7; 2 members: peer (1), tty user (2)", kWaitMs))
      << chat.output();
  ASSERT_NO_FATAL_FAILURE(peer.ExpectNotice(NOTIFY_USER_JOINED, 2));

  // A typed line reaches the room as a control payload from the chat's user.
  ASSERT_TRUE(chat.Write("hello room\r"));
  Peer::Payload payload;
  ASSERT_TRUE(peer.NextPayload(&payload));
  EXPECT_EQ(payload.code, EVT_CTRL_PAYLOAD);
  EXPECT_EQ(payload.senderId, 2);
  EXPECT_EQ(payload.bytes, "hello room");

  // The others' messages show with their names.
  ASSERT_EQ(peer.client().SendControl("hi tty", 6), 1);
  EXPECT_TRUE(chat.WaitForOutput("<peer> hi tty", kWaitMs)) << chat.output();

  // Joins and leaves show as they happen.
  {
    // The block ends this peer's life, and its destruction is what takes user 3 out of the room.
    // The "left" line is therefore awaited after the closing brace.
    Peer third(server_->port(), 3, "third");
    ASSERT_TRUE(third.loggedIn());
    EXPECT_TRUE(chat.WaitForOutput("* third (3) joined", kWaitMs)) << chat.output();
  }
  EXPECT_TRUE(chat.WaitForOutput("* third (3) left", kWaitMs)) << chat.output();

  // A terminal's Enter key sends \r, so lines typed on the pseudo-terminal end with it. The tests
  // that use pipes end theirs with \n.
  ASSERT_TRUE(chat.Write("/who\r"));
  EXPECT_TRUE(chat.WaitForOutput("members of room 7:", kWaitMs)) << chat.output();
  EXPECT_TRUE(chat.WaitForOutput("1  peer", kWaitMs)) << chat.output();
  EXPECT_TRUE(chat.WaitForOutput("2  tty user  (you)", kWaitMs)) << chat.output();

  ASSERT_TRUE(chat.Write("/quit\r"));
  EXPECT_TRUE(chat.WaitForOutput("logged out", kWaitMs)) << chat.output();
  EXPECT_EQ(chat.Wait(kWaitMs), 0) << chat.output();
  // These notices have been queuing in the peer's client since the third member joined. Only the
  // join of user 2 was taken earlier, so the rest must come out as 3 joined, 3 left and, after
  // /quit, 2 left.
  ASSERT_NO_FATAL_FAILURE(peer.ExpectNotice(NOTIFY_USER_JOINED, 3));
  ASSERT_NO_FATAL_FAILURE(peer.ExpectNotice(NOTIFY_USER_LEFT, 3));
  ASSERT_NO_FATAL_FAILURE(peer.ExpectNotice(NOTIFY_USER_LEFT, 2));
}

// A member who leaves and comes back under another name before the chat reads
// the leave is shown leaving by the name it had. The chat is stopped
// meanwhile so that both changes are in its table before it looks.
TEST_F(ChatTest, AMemberLeavesUnderTheNameItHad) {
  ChildProcess chat;
  ASSERT_TRUE(
      chat.Start(ChatCommand(server_->port(), 2, "watcher"), ChildProcess::Terminal::kPipes));
  ASSERT_TRUE(chat.WaitForOutput("logged in", kWaitMs)) << chat.output();
  // Held by pointer so that the test can end this member at a chosen moment, while the chat is
  // stopped, rather than at the end of a scope.
  auto first = std::make_unique<Peer>(server_->port(), 3, "first name");
  ASSERT_TRUE(first->loggedIn());
  ASSERT_TRUE(chat.WaitForOutput("* first name (3) joined", kWaitMs)) << chat.output();

  chat.Signal(SIGSTOP);
  // The first member has to be gone before the second logs in. Both use user id 3, and a login
  // while the first was still connected would replace it instead of giving a plain leave followed
  // by a join.
  first.reset();
  Peer second(server_->port(), 3, "second name");
  ASSERT_TRUE(second.loggedIn());
  // Both changes are on their way to the chat once this member saw them.
  Peer witness(server_->port(), 4, "witness");
  ASSERT_TRUE(witness.loggedIn());
  chat.Signal(SIGCONT);

  // By now id 3 belongs to "second name". A chat that looked the name up only when printing would
  // write "second name (3) left", and this wait would time out.
  EXPECT_TRUE(chat.WaitForOutput("* first name (3) left", kWaitMs)) << chat.output();
  EXPECT_TRUE(chat.WaitForOutput("* second name (3) joined", kWaitMs)) << chat.output();
  chat.CloseInput();
  EXPECT_EQ(chat.Wait(kWaitMs), 0) << chat.output();
}

// On a terminal, a line from the room does not break the line being typed:
// it is wiped, the incoming line printed, and what was typed drawn again.
TEST_F(ChatTest, RedrawsTheTypedLineUnderIncomingLines) {
  Peer peer(server_->port(), 1, "peer");
  ASSERT_TRUE(peer.loggedIn());
  ChildProcess chat;
  ASSERT_TRUE(chat.Start(ChatCommand(server_->port(), 2, "typist"),
                         ChildProcess::Terminal::kPseudoTerminal));
  // Typing starts only after the chat has printed its hint about /quit, so that its startup lines
  // do not fall between the echoed characters matched below.
  ASSERT_TRUE(chat.WaitForOutput("/quit leaves", kWaitMs)) << chat.output();
  ASSERT_NO_FATAL_FAILURE(peer.ExpectNotice(NOTIFY_USER_JOINED, 2));

  // A mistyped character rubbed out, then half a line.
  ASSERT_TRUE(chat.Write("hax\x7flf"));
  // The echo of a deletion is three characters: \b steps back onto the x, a space overwrites it,
  // and \b steps back again. The "lf" then lands where the x was.
  ASSERT_TRUE(chat.WaitForOutput("hax\b \blf", kWaitMs)) << chat.output();
  // 12 is the length of the text without its terminating zero.
  ASSERT_EQ(peer.client().SendControl("interruption", 12), 1);
  // \r goes to the start of the line and \x1b[K erases from there to its end, which wipes the
  // typed "half". The message follows on a line of its own, and "half" is drawn again below it.
  EXPECT_TRUE(chat.WaitForOutput("\r\x1b[K<peer> interruption\r\nhalf", kWaitMs)) << chat.output();

  // Completes the line begun before the interruption. The payload must be "half and the rest",
  // which shows that the redraw changed only the screen and not the text collected so far.
  ASSERT_TRUE(chat.Write(" and the rest\r"));
  Peer::Payload payload;
  ASSERT_TRUE(peer.NextPayload(&payload));
  EXPECT_EQ(payload.bytes, "half and the rest");

  // Ctrl-C leaves the room as /quit does.
  ASSERT_TRUE(chat.Write("\x03"));
  EXPECT_TRUE(chat.WaitForOutput("logged out", kWaitMs)) << chat.output();
  EXPECT_EQ(chat.Wait(kWaitMs), 0) << chat.output();
}

// The token's sources besides --token, against a server that checks tokens.
struct TokenSourceCase {
  // Becomes the end of the test's name, so it may hold only letters, digits and underscores, as
  // googletest requires.
  const char* label;
  bool inFile;         // the token in --token-file, else in DIDIROVU_TOKEN
  bool rightUser;      // a token for the chat's user, else for another
  const char* saying;  // in the chat's output
};

class TokenSourceTest : public ::testing::TestWithParam<TokenSourceCase> {};

// Starts a server of its own instead of using ChatTest's, because the token check has to be among
// the options the server is built with.
TEST_P(TokenSourceTest, ProvesTheIdentity) {
  const TokenSourceCase& c = GetParam();
  const std::string key = "a key for the token source tests";
  roomd::RoomServer::Options options = QuietServer();
  // The key is captured by value, so the check keeps its own copy and does not depend on this
  // function's variable. The time is read anew at each call, so expiry is judged at the moment of
  // the login.
  options.checkToken = [key](const std::string& token, int32_t roomId, int32_t userId,
                             std::string* error) {
    return roomd::VerifyToken(key, token, roomId, userId, time(nullptr), error);
  };
  roomd::RoomServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  // ChatCommand logs in as user 2, so a token for user 5 is the wrong one. Key, room and lifetime
  // (600 seconds from now) are right in both cases, which leaves the user as the only ground for
  // refusal.
  const std::string token = roomd::MintToken(key, kRoom, c.rightUser ? 2 : 5, time(nullptr) + 600);
  std::vector<std::string> command = ChatCommand(server.port(), 2, "holder");
  // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char directory[] = "/tmp/roomcs-token-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/token";
  if (c.inFile) {
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The token is followed by a newline, as a file written by an editor or by a redirected
    // command would have. The chat must not take the newline as part of the token.
    fprintf(file, "%s\n", token.c_str());
    fclose(file);
    command.insert(command.end(), {"--token-file", path});
  } else {
    // Set in the test's own environment, from which the child inherits it.
    setenv("DIDIROVU_TOKEN", token.c_str(), 1);
  }
  ChildProcess chat;
  const bool started = chat.Start(command, ChildProcess::Terminal::kPipes);
  // Cleared before the result of Start is asserted, so that a failed start cannot leave the
  // variable set for later tests in this process. Where the token is in a file, nothing was set
  // and this does nothing.
  unsetenv("DIDIROVU_TOKEN");
  ASSERT_TRUE(started);
  EXPECT_TRUE(chat.WaitForOutput(c.saying, kWaitMs)) << chat.output();
  // After an accepted login, the end of input is what makes the chat log out and exit 0. A refused
  // chat ends by itself with 1.
  chat.CloseInput();
  EXPECT_EQ(chat.Wait(kWaitMs), c.rightUser ? 0 : 1) << chat.output();
  // In the environment cases the file was never created, and the failure of unlink is ignored. The
  // file has to go first because rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(directory);
  server.Stop();
}

// Crosses the two sources with a right and a wrong user. The refusal names both ids: 5 from the
// token and 2 from the chat's command line.
INSTANTIATE_TEST_SUITE_P(
    Sources, TokenSourceTest,
    ::testing::Values(TokenSourceCase{"File", true, true, "logged in"},
                      TokenSourceCase{"Environment", false, true, "logged in"},
                      TokenSourceCase{"FileForAnotherUser", true, false,
                                      "token refused: a token for user 5, not user 2"},
                      TokenSourceCase{"EnvironmentForAnotherUser", false, false,
                                      "token refused: a token for user 5, not user 2"}),
    [](const ::testing::TestParamInfo<TokenSourceCase>& info) { return info.param.label; });

TEST_F(ChatTest, EndOfInputLogsOut) {
  Peer peer(server_->port(), 1, "peer");
  ChildProcess chat;
  ASSERT_TRUE(chat.Start(ChatCommand(server_->port(), 2, "piped"), ChildProcess::Terminal::kPipes));
  ASSERT_TRUE(chat.WaitForOutput("logged in", kWaitMs)) << chat.output();
  chat.Write("last words\n");
  // Closed straight after the line is written, so the chat may find the line and the end of input
  // together. It must still send the line before it leaves.
  chat.CloseInput();
  EXPECT_EQ(chat.Wait(kWaitMs), 0) << chat.output();
  // Read after the chat has exited. The peer's queue keeps the payload, so nothing is lost by
  // waiting for the exit status first.
  Peer::Payload payload;
  ASSERT_TRUE(peer.NextPayload(&payload));
  EXPECT_EQ(payload.bytes, "last words");
}

TEST_F(ChatTest, SaysSoAndFailsWhenTheConnectionIsLost) {
  ChildProcess chat;
  ASSERT_TRUE(
      chat.Start(ChatCommand(server_->port(), 2, "lonely"), ChildProcess::Terminal::kPipes));
  ASSERT_TRUE(chat.WaitForOutput("logged in", kWaitMs)) << chat.output();
  // Stops the server under a logged-in chat. The chat did not choose to leave, so it must exit 1,
  // where /quit, Ctrl-C and end of input give 0.
  server_->Stop();
  EXPECT_TRUE(chat.WaitForOutput("the connection to the room was lost", kWaitMs)) << chat.output();
  EXPECT_EQ(chat.Wait(kWaitMs), 1) << chat.output();
}

// A newer login of the same user ends the chat, and the chat says why.
TEST_F(ChatTest, SaysWhyTheServerClosedTheConnection) {
  ChildProcess chat;
  ASSERT_TRUE(
      chat.Start(ChatCommand(server_->port(), 2, "elsewhere"), ChildProcess::Terminal::kPipes));
  ASSERT_TRUE(chat.WaitForOutput("logged in", kWaitMs)) << chat.output();
  // User id 2 is the chat's own id, so this login replaces the chat's instead of adding a member.
  Peer newer(server_->port(), 2, "newer");
  ASSERT_TRUE(newer.loggedIn());
  EXPECT_TRUE(chat.WaitForOutput(
      "the server closed the connection: you logged in again elsewhere, and the newer login "
      "took this one's place (connection lost: closed by the server: replaced by a new login of "
      "the same user)",
      kWaitMs))
      << chat.output();
  EXPECT_EQ(chat.Wait(kWaitMs), 1) << chat.output();
}

// SIGTERM and SIGINT: roomd stops accepting, tells every member the server
// is stopping, and exits 0 within its flush time.
class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, TellsEveryMemberAndExitsZero) {
  ChildProcess roomd;
  // Port 0 lets the system pick a free port, so tests do not collide. The real number has to be
  // read from what roomd prints.
  ASSERT_TRUE(roomd.Start({ROOMD_PATH, "--port", "0", "--stop-flush", "3000"},
                          ChildProcess::Terminal::kPipes));
  ASSERT_TRUE(roomd.WaitForOutput("listening on", kWaitMs)) << roomd.output();
  // Output can arrive in pieces. A line end is awaited as well, because text cut off inside the
  // port number would still match the expression below and give a wrong port.
  ASSERT_TRUE(roomd.WaitForOutput("\n", kWaitMs)) << roomd.output();
  std::smatch match;
  // A named copy is needed because match keeps iterators into the string it searched. The string
  // must stay alive and unchanged until match[1] has been read.
  const std::string output = roomd.output();
  ASSERT_TRUE(std::regex_search(output, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
      << output;
  const auto port = static_cast<uint16_t>(std::stoi(match[1].str()));
  Peer first(port, 1, "first");
  Peer second(port, 2, "second");
  ASSERT_TRUE(first.loggedIn() && second.loggedIn());
  ASSERT_NO_FATAL_FAILURE(first.ExpectNotice(NOTIFY_USER_JOINED, 2));

  const auto start = std::chrono::steady_clock::now();
  roomd.Signal(GetParam());
  EXPECT_EQ(roomd.Wait(kWaitMs), 0) << roomd.output();
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  // Nothing lingers over plain TCP: well inside the flush time.
  EXPECT_LT(tookMs, 3000);
  for (Peer* peer : {&first, &second}) {
    RoomNoticeRecord notice{};
    bool disconnected = false;
    // Other notices may be queued ahead, such as the other member leaving, so they are passed over
    // until the disconnect. If nothing comes within kWaitMs the loop ends with the flag still
    // false, and the check below fails.
    while (!disconnected && peer->client().NextNotice(&notice, kWaitMs)) {
      disconnected = notice.code == NOTIFY_DISCONNECTED;
    }
    EXPECT_TRUE(disconnected);
    // A disconnect alone could also be a broken connection. The close reason shows that the member
    // was told the server is stopping.
    EXPECT_EQ(peer->client().transport().ServerCloseReason(),
              TcpRoomTransport::CloseReason::kServerStopping)
        << peer->client().transport().LastError();
  }
  EXPECT_NE(roomd.output().find("reason=\"the server is stopping\""), std::string::npos)
      << roomd.output();
  // The listener is closed: nothing more is accepted.
  testing_wire::WireConnection late;
  EXPECT_FALSE(late.Connect(port, 1000));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

// At start roomd says how many connections its descriptor limit allows
// (raised to the hard limit it inherits, 32 kept for its own) and how to
// raise it.
TEST(RoomdStartTest, SaysWhatItsDescriptorLimitAllowsAndHowToRaiseIt) {
  struct rlimit files;
  // roomd inherits the limits of this process, so the hard limit read here is the one it starts
  // with.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // The expected text needs a finite number, and at 32 or below nothing is left for connections:
  // the unsigned subtraction would give 0 or wrap round to a huge value.
  if (files.rlim_max == RLIM_INFINITY || files.rlim_max <= 32) GTEST_SKIP() << "no finite limit";
  ChildProcess roomd;
  ASSERT_TRUE(roomd.Start({ROOMD_PATH, "--port", "0"}, ChildProcess::Terminal::kPipes));
  ASSERT_TRUE(roomd.WaitForOutput("listening on", kWaitMs)) << roomd.output();
  const std::string limit = std::to_string(files.rlim_max);
  // With a hard limit of 4096, for example, the line must say descriptors=4096 connections=4064.
  const std::string fits = std::to_string(files.rlim_max - 32);
  EXPECT_NE(roomd.output().find("descriptor limit descriptors=" + limit + " connections=" + fits +
                                " hint=\"raise it with LimitNOFILE="),
            std::string::npos)
      << roomd.output();
  EXPECT_NE(roomd.output().find("ulimit -n"), std::string::npos) << roomd.output();
  roomd.Signal(SIGTERM);
  EXPECT_EQ(roomd.Wait(kWaitMs), 0) << roomd.output();
}

TEST(ChatFailureTest, ReportsAnUnreachableServer) {
  uint16_t port = 0;
  {
    // Borrows a free port and gives it back when the block ends, so the chat is pointed at a port
    // where nobody is listening any more.
    testing_wire::WireListener listener;
    port = listener.port();
  }
  ChildProcess chat;
  ASSERT_TRUE(chat.Start(ChatCommand(port, 2, "nobody"), ChildProcess::Terminal::kPipes));
  EXPECT_EQ(chat.Wait(kWaitMs), 1) << chat.output();
  EXPECT_NE(chat.output().find("login failed: cannot reach the room server"), std::string::npos)
      << chat.output();
}

TEST(ChatFailureTest, ReportsALoginThatIsNeverAnswered) {
  // Connections complete in the listen backlog, but nobody ever answers.
  testing_wire::WireListener silent;
  ChildProcess chat;
  ASSERT_TRUE(chat.Start(ChatCommand(silent.port(), 2, "waiting"), ChildProcess::Terminal::kPipes));
  // Waits longer than kWaitMs because the chat exits only once its own login timeout has passed,
  // and that has to happen before the test gives up.
  EXPECT_EQ(chat.Wait(30000), 1) << chat.output();
  EXPECT_NE(chat.output().find("did not answer the login"), std::string::npos) << chat.output();
}

TEST_F(ChatTest, ReportsALoginTheServerRefuses) {
  // The server drops a login whose name is too long.
  ChildProcess chat;
  // 300 characters exceed what the server accepts for a name. The chat itself passes the name on,
  // so the failure shows up as a connection closed during the login and not as a bad argument.
  ASSERT_TRUE(chat.Start(ChatCommand(server_->port(), 2, std::string(300, 'n')),
                         ChildProcess::Terminal::kPipes));
  EXPECT_EQ(chat.Wait(30000), 1) << chat.output();
  EXPECT_NE(chat.output().find("the room server closed the connection during the login"),
            std::string::npos)
      << chat.output();
}

// One run of a program: its arguments, the exit status it must give and the texts its output must
// contain. In this table 2 stands for a call that is refused as given.
struct ArgumentCase {
  const char* label;
  std::vector<std::string> arguments;  // after the program
  int status;
  std::vector<std::string> saying;  // each must appear in the output
};

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentTest, ExitsWithItsStatusAndSaysWhy) {
  const ArgumentCase& c = GetParam();
  std::vector<std::string> command = {ROOMCS_PATH};
  // "@roomd" is a marker for this test and is not passed on: it selects roomd instead of roomcs,
  // and the remaining arguments follow. The size is checked first because the NoCommand case has
  // no arguments to look at.
  if (c.arguments.size() > 0 && c.arguments[0] == "@roomd") {
    command = {ROOMD_PATH};
    command.insert(command.end(), c.arguments.begin() + 1, c.arguments.end());
  } else {
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
  }
  ChildProcess process;
  ASSERT_TRUE(process.Start(command, ChildProcess::Terminal::kPipes));
  EXPECT_EQ(process.Wait(kWaitMs), c.status) << process.output();
  // The output must hold exactly one newline. In the NoCommand case, for example, both "no command
  // given" and "usage:" have to stand on that one line.
  if (c.status == 2) {
    // A wrong call is told in one line, not buried in the usage.
    EXPECT_EQ(std::count(process.output().begin(), process.output().end(), '\n'), 1)
        << process.output();
  }
  for (const std::string& text : c.saying) {
    EXPECT_NE(process.output().find(text), std::string::npos) << "missing \"" << text << "\" in\n"
                                                              << process.output();
  }
}

// A chat call that lacks only --name, so that a case can add the name and one mistake. The cases
// built on it are expected to fail on their arguments, before the server address matters.
const std::vector<std::string> kChatBase = {"chat",   "--server", "127.0.0.1:1", "--room", "1",
                                            "--user", "1"};

// Puts the extra arguments after the base ones, so an option may appear twice. With "--user bob"
// added, the call holds "--user 1" and then "--user bob", and the chat must complain about the
// second.
std::vector<std::string> Chat(std::vector<std::string> more) {
  std::vector<std::string> arguments = kChatBase;
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// The numeric cases sit at or past a limit: 65536 is one more than the highest port, 65535, and
// 2147483648 is one more than the largest signed 32-bit number. /dev/null reads as an empty file,
// which gives a token file without a token. The two cases with status 1 are well-formed roomd
// calls that fail on what they name, a key file or an address, and are not held to a single line
// of output.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentTest,
    ::testing::Values(
        ArgumentCase{"NoCommand", {}, 2, {"no command given", "usage:"}},
        ArgumentCase{"UnknownCommand", {"dance"}, 2, {"unknown command: dance"}},
        ArgumentCase{
            "Help",
            {"--help"},
            0,
            {"roomcs demo", "roomcs chat", "roomcs --version", "--room N", "--server HOST:PORT",
             "--user ID", "--name NAME", "--connect-timeout MS", "/who", "/quit"}},
        ArgumentCase{"ChatHelp",
                     {"chat", "--help"},
                     0,
                     {"--server HOST:PORT", "--token-file FILE", "DIDIROVU_TOKEN"}},
        ArgumentCase{"DemoHelp", {"demo", "--help"}, 0, {"roomcs demo"}},
        ArgumentCase{"DemoUnknownArgument", {"demo", "--fast"}, 2, {"unknown argument"}},
        ArgumentCase{"DemoBadRoom", {"demo", "--room", "x"}, 2, {"bad room id: x"}},
        ArgumentCase{"ChatWithoutName", Chat({}), 2, {"chat needs --name NAME"}},
        ArgumentCase{"ChatWithoutServer",
                     {"chat", "--room", "1", "--user", "1", "--name", "n"},
                     2,
                     {"chat needs --server HOST:PORT"}},
        ArgumentCase{"ChatServerWithoutPort",
                     Chat({"--name", "n", "--server", "localhost"}),
                     2,
                     {"bad server (expected HOST:PORT): localhost"}},
        ArgumentCase{"ChatPortOutOfRange",
                     Chat({"--name", "n", "--server", "localhost:70000"}),
                     2,
                     {"bad server"}},
        ArgumentCase{
            "ChatUserNotANumber", Chat({"--name", "n", "--user", "bob"}), 2, {"bad user id: bob"}},
        ArgumentCase{"ChatRoomPast32Bits",
                     Chat({"--name", "n", "--room", "2147483648"}),
                     2,
                     {"bad room id: 2147483648"}},
        ArgumentCase{"ChatEmptyName", Chat({"--name", ""}), 2, {"the name must not be empty"}},
        ArgumentCase{"ChatValueMissing", Chat({"--name"}), 2, {"--name needs a value"}},
        ArgumentCase{"ChatTlsNameWithoutCa",
                     Chat({"--name", "n", "--tls-name", "rooms.example"}),
                     2,
                     {"--tls-name needs --tls-ca FILE"}},
        ArgumentCase{"ChatTokenTwice",
                     Chat({"--name", "n", "--token", "t", "--token-file", "/dev/null"}),
                     2,
                     {"--token and --token-file exclude each other"}},
        ArgumentCase{"ChatTokenFileMissing",
                     Chat({"--name", "n", "--token-file", "/nonexistent/token"}),
                     2,
                     {"cannot read the token file /nonexistent/token"}},
        ArgumentCase{"ChatTokenFileEmpty",
                     Chat({"--name", "n", "--token-file", "/dev/null"}),
                     2,
                     {"the token file /dev/null holds no token"}},
        ArgumentCase{"ChatUnknownOption",
                     Chat({"--name", "n", "--colour", "red"}),
                     2,
                     {"unknown argument for chat: --colour"}},
        ArgumentCase{"Version", {"--version"}, 0, {"roomcs " PROJECT_VERSION_TEXT "\n"}},
        ArgumentCase{
            "RoomdVersion", {"@roomd", "--version"}, 0, {"roomd " PROJECT_VERSION_TEXT "\n"}},
        ArgumentCase{
            "RoomdHelp",
            {"@roomd", "--help"},
            0,
            {"--port N", "--bind ADDRESS", "--auth-key FILE", "--max-per-address N",
             "--login-timeout MS", "--log-rate N", "roomd token", "--version", "--stop-flush MS"}},
        ArgumentCase{
            "RoomdBadLimit", {"@roomd", "--login-timeout", "0"}, 2, {"--login-timeout takes 1 to"}},
        ArgumentCase{"RoomdMissingKey",
                     {"@roomd", "--auth-key", "/nonexistent/key"},
                     1,
                     {"cannot read the key file /nonexistent/key"}},
        ArgumentCase{"RoomdTokenWithoutUser",
                     {"@roomd", "token", "--auth-key", "k", "--room", "1"},
                     2,
                     {"token needs --auth-key FILE, --room N and --user ID"}},
        ArgumentCase{"RoomdBadPort", {"@roomd", "--port", "http"}, 2, {"bad port: http"}},
        ArgumentCase{"RoomdPortOutOfRange", {"@roomd", "--port", "65536"}, 2, {"bad port"}},
        ArgumentCase{"RoomdUnknownArgument", {"@roomd", "--daemon"}, 2, {"unknown argument"}},
        ArgumentCase{"RoomdBadAddress",
                     {"@roomd", "--bind", "not-an-address"},
                     1,
                     {"bad address not-an-address"}}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) {
      // The label becomes part of the test's name, so it must be unique in the table and made of
      // letters, digits and underscores.
      return std::string(info.param.label);
    });

// The token a user gets from `roomd token` logs in at a `roomd --auth-key`.
TEST(RoomdTest, MintsTokensItAccepts) {
  char directory[] = "/tmp/roomd-key-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  // Minting and serving are two separate processes that share nothing but this file, so a token is
  // accepted only if both read the same key from it.
  const std::string keyFile = std::string(directory) + "/key";
  FILE* file = fopen(keyFile.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("0123456789abcdef0123456789abcdef\n", file);
  fclose(file);

  ChildProcess mint;
  ASSERT_TRUE(mint.Start({ROOMD_PATH, "token", "--auth-key", keyFile, "--room", "3", "--user", "4"},
                         ChildProcess::Terminal::kPipes));
  ASSERT_EQ(mint.Wait(kWaitMs), 0) << mint.output();
  // The command prints the token as a line. The newline is stripped because the token is handed to
  // the client as it stands.
  std::string token = mint.output();
  while (!token.empty() && token.back() == '\n') token.pop_back();
  // rfind with position 0 can match only at the very start, so this is a prefix test. The 3 and
  // the 4 are the room and user given to the command.
  ASSERT_EQ(token.rfind("v1.3.4.", 0), 0u) << token;

  ChildProcess roomd;
  ASSERT_TRUE(roomd.Start({ROOMD_PATH, "--port", "0", "--auth-key", keyFile},
                          ChildProcess::Terminal::kPipes));
  ASSERT_TRUE(roomd.WaitForOutput("listening on", kWaitMs)) << roomd.output();
  ASSERT_TRUE(roomd.WaitForOutput("\n", kWaitMs)) << roomd.output();
  std::smatch match;
  const std::string output = roomd.output();
  ASSERT_TRUE(std::regex_search(output, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
      << output;
  // With a key, roomd must not print this warning. The test below, which starts it without one,
  // expects to see it.
  EXPECT_EQ(output.find("identities are unchecked"), std::string::npos);
  TcpRoomTransport::Options options;
  options.token = token;
  HostRoomClient client("127.0.0.1", static_cast<uint16_t>(std::stoi(match[1].str())), options);
  std::string error;
  // Room 3 and user 4 must be the ones the token was minted for.
  EXPECT_TRUE(client.Login(3, 4, "four", kWaitMs, &error)) << error;
  // A successful login alone would prove little, since a server without a key accepts it too. This
  // log entry shows that the token was really checked.
  EXPECT_TRUE(roomd.WaitForOutput("token=valid", kWaitMs)) << roomd.output();
  client.Logout();
  roomd.Signal(SIGTERM);
  EXPECT_EQ(roomd.Wait(kWaitMs), 0) << roomd.output();
  unlink(keyFile.c_str());
  rmdir(directory);
}

TEST(RoomdTest, ServesOnThePortItPrintsUntilSignalled) {
  ChildProcess roomd;
  ASSERT_TRUE(roomd.Start({ROOMD_PATH, "--port", "0"}, ChildProcess::Terminal::kPipes));
  ASSERT_TRUE(roomd.WaitForOutput("listening on", kWaitMs)) << roomd.output();
  ASSERT_TRUE(roomd.WaitForOutput("\n", kWaitMs)) << roomd.output();
  std::smatch match;
  const std::string output = roomd.output();
  ASSERT_TRUE(std::regex_search(output, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
      << output;
  EXPECT_NE(output.find("identities are unchecked"), std::string::npos) << output;
  const uint16_t port = static_cast<uint16_t>(std::stoi(match[1].str()));

  // Uses the tests' own wire-level connection instead of HostRoomClient, so the login is checked
  // without the client library in between.
  testing_wire::WireConnection member;
  ASSERT_TRUE(member.Connect(port));
  std::vector<testing_wire::WireMember> members;
  ASSERT_TRUE(member.Login(3, 4, "over the wire", &members));
  // The list includes the member itself, and nobody else is in the room.
  EXPECT_EQ(members, (std::vector<testing_wire::WireMember>{{4, "over the wire"}}));
  EXPECT_TRUE(roomd.WaitForOutput("logged in room=3 user=4 name=\"over the wire\"", kWaitMs))
      << roomd.output();

  roomd.Signal(SIGTERM);
  EXPECT_EQ(roomd.Wait(kWaitMs), 0) << roomd.output();
  EXPECT_NE(roomd.output().find("stopping signal=SIGTERM"), std::string::npos) << roomd.output();
  EXPECT_TRUE(member.WaitUntilClosed(kWaitMs));
}

}  // namespace
