// The Windows TcpRoomTransport (Winsock, Schannel) against the real Linux
// roomd, under Wine, for the MinGW and the MSVC-ABI builds alike.
// run_tls_link_test.sh makes the certificates and tokens, starts the servers
// and checks their logs; this program runs the cases:
//
//   tls_link_test DIR GOOD OTHER_CA EXPIRED PLAIN TOKEN1 TOKEN2 EXPIRED_TOKEN
//
// DIR holds ca.pem (the CA of GOOD's and EXPIRED's certificates) and
// other.pem (OTHER_CA's); GOOD, OTHER_CA and EXPIRED are the ports of TLS
// servers that check tokens, PLAIN that of a plain TCP one. TOKEN1 and
// TOKEN2 prove users 1 and 2 in room 7; EXPIRED_TOKEN proved user 1 there.
//
// Its own small harness, on Win32 primitives (the MSVC-ABI build has no
// compiled C++ library for GoogleTest). Prints one line per case and
// "N passed, N failed"; exits nonzero when a case failed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "DIDiroVu/TcpRoomTransport.h"
#include "wire/Protocol.h"

namespace {

const int32_t kRoomId = 7;
const DWORD kWaitMs = 10000;

int gFailed = 0;
int gPassed = 0;
std::string gCase;

#define CHECK(condition, detail)                                                 \
  do {                                                                           \
    if (!(condition)) {                                                          \
      printf("FAIL %s: %s (line %d): %s\n", gCase.c_str(), #condition, __LINE__, \
             std::string(detail).c_str());                                       \
      fflush(stdout);                                                            \
      return false;                                                              \
    }                                                                            \
  } while (0)

struct Server {
  std::string dir;
  uint16_t good, otherCa, expired, plain;
  std::string token1, token2, expiredToken;
};
Server gServer;

// Records what a link delivers; any thread may wait for it.
class Recorder : public IRoomTransportSink {
 public:
  Recorder() : changed_(CreateEventA(NULL, TRUE, FALSE, NULL)) {
    InitializeCriticalSection(&lock_);
  }
  ~Recorder() {
    DeleteCriticalSection(&lock_);
    CloseHandle(changed_);
  }

  void OnReceive(const uint8_t* packet, uint32_t length, int32_t, int32_t) override {
    // Before the packet is seen, so that a waiter for it sees the Close done.
    if (closeOnReceive != nullptr) {
      closeOnReceive->Close();
      closeReturned = 1;
    }
    EnterCriticalSection(&lock_);
    packets_.push_back(std::string(reinterpret_cast<const char*>(packet), length));
    LeaveCriticalSection(&lock_);
    SetEvent(changed_);
  }
  void OnClose(int32_t) override {
    EnterCriticalSection(&lock_);
    ++closes_;
    LeaveCriticalSection(&lock_);
    SetEvent(changed_);
  }

  // The first packet of `type` after `from` (an index), waiting up to
  // kWaitMs; empty when none came.
  std::string WaitFor(uint8_t type, size_t* from) {
    const ULONGLONG deadline = GetTickCount64() + kWaitMs;
    for (;;) {
      EnterCriticalSection(&lock_);
      ResetEvent(changed_);
      for (; *from < packets_.size(); ++*from) {
        if (packets_[*from].size() >= 2 && static_cast<uint8_t>(packets_[*from][1]) == type) {
          std::string found = packets_[(*from)++];
          LeaveCriticalSection(&lock_);
          return found;
        }
      }
      LeaveCriticalSection(&lock_);
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return std::string();
      WaitForSingleObject(changed_, static_cast<DWORD>(deadline - now));
    }
  }

  bool WaitForClose() {
    const ULONGLONG deadline = GetTickCount64() + kWaitMs;
    while (Closes() == 0 && GetTickCount64() < deadline) WaitForSingleObject(changed_, 100);
    return Closes() != 0;
  }

  int Closes() {
    EnterCriticalSection(&lock_);
    const int closes = closes_;
    LeaveCriticalSection(&lock_);
    return closes;
  }

  size_t Count() {
    EnterCriticalSection(&lock_);
    const size_t count = packets_.size();
    LeaveCriticalSection(&lock_);
    return count;
  }

  // Set: OnReceive closes this transport from the io thread.
  TcpRoomTransport* closeOnReceive = nullptr;
  volatile LONG closeReturned = 0;

 private:
  CRITICAL_SECTION lock_;
  HANDLE changed_;
  std::vector<std::string> packets_;
  int closes_ = 0;
};

TcpRoomTransport::Options Tls(const std::string& ca, const std::string& name,
                              const std::string& token) {
  TcpRoomTransport::Options options;
  options.tls = true;
  options.tlsCaFile = gServer.dir + "\\" + ca;
  options.tlsServerName = name;
  options.token = token;
  options.connectTimeoutMs = 5000;
  return options;
}

// A packet with the room header; the transport owns it once sent.
bool SendPacket(TcpRoomTransport& link, uint8_t type, int32_t userId, const std::string& body) {
  const uint32_t length = wire::kHeaderSize + static_cast<uint32_t>(body.size());
  uint8_t* packet = static_cast<uint8_t*>(::operator new(length));
  wire::PutHeader(packet, type, kRoomId, userId, 0);
  memcpy(packet + wire::kHeaderSize, body.data(), body.size());
  return link.Send(packet, length, 0, 0, 0) == 1;
}

bool SendLogin(TcpRoomTransport& link, int32_t userId, const char* name) {
  return SendPacket(link, wire::MSG_JOIN, userId,
                    std::string("<root><user name=\"") + name + "\"/></root>");
}

std::string Body(const std::string& packet) {
  return packet.size() < wire::kHeaderSize ? std::string() : packet.substr(wire::kHeaderSize);
}

// ---- Cases -------------------------------------------------------------------------

// Two members over TLS with the right CA, one by address and one by name:
// both log in, payloads cross on both lanes, and both leave cleanly.
bool LogsInAndExchanges() {
  Recorder annSink, bobSink;
  TcpRoomTransport ann("127.0.0.1", gServer.good, Tls("ca.pem", "", gServer.token1));
  TcpRoomTransport bob("localhost", gServer.good, Tls("ca.pem", "", gServer.token2));
  const ULONGLONG start = GetTickCount64();
  CHECK(ann.Connect(&annSink, 0, 0) == 1, ann.LastError());
  const ULONGLONG second = GetTickCount64();
  CHECK(bob.Connect(&bobSink, 0, 0) == 1, bob.LastError());
  printf("  connect with the TLS handshake: %llu ms the first, %llu ms the second\n",
         second - start, GetTickCount64() - second);
  size_t annAt = 0, bobAt = 0;
  CHECK(SendLogin(ann, 1, "ann"), "send");
  CHECK(!annSink.WaitFor(wire::MSG_JOIN_REPLY, &annAt).empty(), ann.LastError());
  CHECK(SendLogin(bob, 2, "bob"), "send");
  CHECK(!bobSink.WaitFor(wire::MSG_JOIN_REPLY, &bobAt).empty(), bob.LastError());
  CHECK(!annSink.WaitFor(wire::MSG_JOIN, &annAt).empty(), "ann saw no join of bob");

  // Large enough for several TLS records.
  std::string bulk(100000, 'x');
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>('a' + i % 26);
  CHECK(SendPacket(ann, wire::MSG_CTRL_PAYLOAD, 1, "control from ann"), "send");
  CHECK(SendPacket(ann, wire::MSG_DATA_PAYLOAD, 1, bulk), "send");
  CHECK(SendPacket(bob, wire::MSG_DATA_PAYLOAD, 2, "data from bob"), "send");
  size_t from = bobAt;
  CHECK(Body(bobSink.WaitFor(wire::MSG_CTRL_PAYLOAD, &from)) == "control from ann", "control");
  from = bobAt;
  CHECK(Body(bobSink.WaitFor(wire::MSG_DATA_PAYLOAD, &from)) == bulk, "data");
  from = annAt;
  CHECK(Body(annSink.WaitFor(wire::MSG_DATA_PAYLOAD, &from)) == "data from bob", "data");

  // A clean logout each: leave, the acknowledgement, Close (close_notify).
  CHECK(SendPacket(bob, wire::MSG_LEAVE, 2, ""), "send");
  CHECK(!bobSink.WaitFor(wire::MSG_LEAVE_ACK, &bobAt).empty(), bob.LastError());
  bob.Close();
  CHECK(bob.Status() == TcpRoomTransport::LinkStatus::kClosed, bob.LastError());
  CHECK(SendPacket(ann, wire::MSG_LEAVE, 1, ""), "send");
  CHECK(!annSink.WaitFor(wire::MSG_LEAVE_ACK, &annAt).empty(), ann.LastError());
  ann.Close();
  CHECK(annSink.Closes() == 0 && bobSink.Closes() == 0, "OnClose after Close");
  return true;
}

// Connect fails over TLS, saying why in words.
struct Refusal {
  const char* name;
  const char* host;
  uint16_t Server::*port;
  const char* ca;
  const char* serverName;
  const char* expected;  // in LastError
};

bool ConnectIsRefused(const Refusal& refusal) {
  Recorder sink;
  TcpRoomTransport link(refusal.host, gServer.*refusal.port,
                        Tls(refusal.ca, refusal.serverName, gServer.token1));
  CHECK(link.Connect(&sink, 0, 0) == 0, "connected");
  CHECK(link.Status() == TcpRoomTransport::LinkStatus::kConnectFailed, link.LastError());
  CHECK(link.LastError().find(refusal.expected) != std::string::npos, link.LastError());
  printf("  %s\n", link.LastError().c_str());
  return true;
}

// The TLS link comes up, but the login is refused with the server's reason.
bool LoginIsRefused(const std::string& token, int32_t userId, const char* expected) {
  Recorder sink;
  TcpRoomTransport link("127.0.0.1", gServer.good, Tls("ca.pem", "", token));
  CHECK(link.Connect(&sink, 0, 0) == 1, link.LastError());
  CHECK(SendLogin(link, userId, "ann"), "send");
  CHECK(sink.WaitForClose(), "no loss");
  CHECK(sink.Count() == 0, "a packet came");
  CHECK(link.Status() == TcpRoomTransport::LinkStatus::kLost, link.LastError());
  CHECK(link.LastError().find(expected) != std::string::npos, link.LastError());
  CHECK(link.ServerCloseReason() == TcpRoomTransport::CloseReason::kNotAuthorised,
        "not the close reason not authorised");
  printf("  %s\n", link.LastError().c_str());
  return true;
}

// A member replaced by a newer login of the same user learns why.
bool ReplacedMemberLearnsWhy() {
  Recorder firstSink;
  Recorder secondSink;
  TcpRoomTransport first("127.0.0.1", gServer.good, Tls("ca.pem", "", gServer.token1));
  TcpRoomTransport second("127.0.0.1", gServer.good, Tls("ca.pem", "", gServer.token1));
  CHECK(first.Connect(&firstSink, 0, 0) == 1, first.LastError());
  CHECK(SendLogin(first, 1, "ann"), "send");
  size_t at = 0;
  CHECK(!firstSink.WaitFor(wire::MSG_JOIN_REPLY, &at).empty(), first.LastError());
  CHECK(first.ServerCloseReason() == TcpRoomTransport::CloseReason::kNone, "a reason while up");
  CHECK(second.Connect(&secondSink, 0, 0) == 1, second.LastError());
  CHECK(SendLogin(second, 1, "ann again"), "send");
  CHECK(firstSink.WaitForClose(), "the replaced link was not lost");
  CHECK(first.ServerCloseReason() == TcpRoomTransport::CloseReason::kReplaced, first.LastError());
  CHECK(
      first.LastError().find("closed by the server: replaced by a new login") != std::string::npos,
      first.LastError());
  printf("  %s\n", first.LastError().c_str());
  second.Close();
  return true;
}

// Close from inside OnReceive returns at once and ends the callbacks; the
// next Connect (plain TCP here) works.
bool CloseFromTheIoThread(bool tls) {
  Recorder sink;
  TcpRoomTransport::Options options =
      tls ? Tls("ca.pem", "", gServer.token1) : TcpRoomTransport::Options();
  TcpRoomTransport link("127.0.0.1", tls ? gServer.good : gServer.plain, options);
  sink.closeOnReceive = &link;
  CHECK(link.Connect(&sink, 0, 0) == 1, link.LastError());
  size_t at = 0;
  CHECK(SendLogin(link, 1, "ann"), "send");
  CHECK(!sink.WaitFor(wire::MSG_JOIN_REPLY, &at).empty(), link.LastError());
  CHECK(sink.closeReturned == 1, "Close inside OnReceive did not return");
  CHECK(link.Status() == TcpRoomTransport::LinkStatus::kClosed, link.LastError());
  CHECK(SendPacket(link, wire::MSG_CTRL_PAYLOAD, 1, "late") == false, "Send after Close");
  Sleep(200);
  CHECK(sink.Count() == 1 && sink.Closes() == 0, "a callback after Close");
  Recorder again;
  CHECK(link.Connect(&again, 0, 0) == 1, link.LastError());
  link.Close();
  return true;
}

// One transport's io thread closes another transport: an ordinary Close,
// which ends that link and waits for its thread.
bool CloseOfAnotherFromAnIoThread() {
  Recorder sink, otherSink;
  TcpRoomTransport link("127.0.0.1", gServer.plain);
  TcpRoomTransport other("127.0.0.1", gServer.plain);
  CHECK(other.Connect(&otherSink, 0, 0) == 1, other.LastError());
  sink.closeOnReceive = &other;
  CHECK(link.Connect(&sink, 0, 0) == 1, link.LastError());
  size_t at = 0;
  CHECK(SendLogin(link, 1, "ann"), "send");
  CHECK(!sink.WaitFor(wire::MSG_JOIN_REPLY, &at).empty(), link.LastError());
  CHECK(sink.closeReturned == 1, "Close did not return");
  CHECK(other.Status() == TcpRoomTransport::LinkStatus::kClosed, other.LastError());
  CHECK(!SendPacket(other, wire::MSG_CTRL_PAYLOAD, 2, "late"), "Send after Close");
  CHECK(link.Status() == TcpRoomTransport::LinkStatus::kUp, link.LastError());
  link.Close();
  return true;
}

// Plain TCP: the frames and the caps are those of every build.
bool PlainLinkAndCaps() {
  Recorder sink;
  TcpRoomTransport::Options options;
  options.maxPendingSendBytes = 1000;
  TcpRoomTransport link("127.0.0.1", gServer.plain, options);
  uint8_t* none = static_cast<uint8_t*>(::operator new(1));
  CHECK(link.Send(none, 1, 0, 0, 0) == 0, "Send without a link");
  CHECK(link.Connect(&sink, 0, 0) == 1, link.LastError());
  size_t at = 0;
  CHECK(SendLogin(link, 1, "ann"), "send");
  CHECK(!sink.WaitFor(wire::MSG_JOIN_REPLY, &at).empty(), link.LastError());
  uint8_t* tooLarge = static_cast<uint8_t*>(::operator new(TcpRoomTransport::kMaxFrameBytes + 1));
  CHECK(link.Send(tooLarge, TcpRoomTransport::kMaxFrameBytes + 1, 0, 0, 0) == 0, "oversized");
  CHECK(!SendPacket(link, wire::MSG_CTRL_PAYLOAD, 1, std::string(2000, 'x')), "over the cap");
  link.Close();
  CHECK(link.Status() == TcpRoomTransport::LinkStatus::kClosed, link.LastError());
  // A refused connect, in words: nothing listens on port 1 (privileged).
  TcpRoomTransport nowhere("127.0.0.1", 1);
  CHECK(nowhere.Connect(&sink, 0, 0) == 0, "connected to port 1");
  CHECK(nowhere.LastError().find("refused") != std::string::npos, nowhere.LastError());
  return true;
}

void Run(const char* name, bool (*body)()) {
  gCase = name;
  const bool ok = body();
  ok ? ++gPassed : ++gFailed;
  printf("%s %s\n", ok ? "ok  " : "FAIL", name);
  fflush(stdout);
}

const Refusal kRefusals[] = {
    {"a certificate from another CA", "127.0.0.1", &Server::otherCa, "ca.pem", "",
     "is not signed by the CA in tlsCaFile"},
    {"a certificate for another name", "127.0.0.1", &Server::good, "ca.pem", "elsewhere.example",
     "the certificate is for 127.0.0.1 or localhost, not elsewhere.example: set tlsServerName "
     "to 127.0.0.1"},
    {"a certificate for another address", "localhost", &Server::good, "ca.pem", "127.0.0.2",
     "the certificate is for 127.0.0.1 or localhost, not 127.0.0.2"},
    {"an expired certificate", "127.0.0.1", &Server::expired, "ca.pem", "",
     "the server's certificate has expired: the server needs a new one"},
    {"a CA file that does not exist", "127.0.0.1", &Server::good, "missing.pem", "",
     "cannot use the CA file"},
    {"TLS to a plain TCP server", "127.0.0.1", &Server::plain, "ca.pem", "",
     "TLS handshake failed"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    fprintf(stderr,
            "usage: tls_link_test DIR GOOD OTHER_CA EXPIRED PLAIN TOKEN1 TOKEN2 EXPIRED_TOKEN\n");
    return 2;
  }
  gServer.dir = argv[1];
  gServer.good = static_cast<uint16_t>(atoi(argv[2]));
  gServer.otherCa = static_cast<uint16_t>(atoi(argv[3]));
  gServer.expired = static_cast<uint16_t>(atoi(argv[4]));
  gServer.plain = static_cast<uint16_t>(atoi(argv[5]));
  gServer.token1 = argv[6];
  gServer.token2 = argv[7];
  gServer.expiredToken = argv[8];

  Run("TLS with the right CA: login, both lanes, clean logout", LogsInAndExchanges);
  for (const Refusal& refusal : kRefusals) {
    gCase = refusal.name;
    const bool ok = ConnectIsRefused(refusal);
    ok ? ++gPassed : ++gFailed;
    printf("%s %s\n", ok ? "ok  " : "FAIL", refusal.name);
  }
  Run("a wrong token",
      [] { return LoginIsRefused(gServer.token2, 1, "refused by the server: token refused"); });
  Run("an expired token", [] {
    return LoginIsRefused(gServer.expiredToken, 1, "refused by the server: token refused");
  });
  Run("a member replaced by a newer login", ReplacedMemberLearnsWhy);
  Run("Close from the io thread, TLS", [] { return CloseFromTheIoThread(true); });
  Run("Close from the io thread, plain TCP", [] { return CloseFromTheIoThread(false); });
  Run("Close of another transport from an io thread", CloseOfAnotherFromAnIoThread);
  Run("plain TCP, frames and caps", PlainLinkAndCaps);
  printf("%d passed, %d failed\n", gPassed, gFailed);
  return gFailed == 0 ? 0 : 1;
}
