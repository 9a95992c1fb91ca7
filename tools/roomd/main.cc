// roomd: the reference room server. Serves until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DIDiroVu/Version.h"
#include "tools/roomd/AddressText.h"
#include "tools/roomd/AdminEndpoint.h"
#include "tools/roomd/AuthToken.h"
#include "tools/roomd/Lock.h"
#include "tools/roomd/Log.h"
#include "tools/roomd/RoomServer.h"
#if DIDIROVU_WITH_CLUSTER
#include "tools/roomd/ClusterLink.h"
#include "tools/roomd/ClusterMessage.h"
#endif

namespace {

// Turns the command line into options, runs the room server with its optional cluster link and
// admin endpoint until a stop signal, and prints a login token instead when the first argument is
// "token". Flags are read and checked together first, then the log is set up, because the later
// steps write through g_log. The stop signals are blocked before the server, link and endpoint are
// started in that order, and the main thread then waits for signals, reloading on SIGHUP. kUsage
// is a printf format with one %zu, which PrintUsage fills, so a literal percent sign in it must be
// doubled.
const char kUsage[] =
    "usage: roomd [--port N] [--bind ADDRESS] [--io-threads N] [--auth-key FILE]\n"
    "             [--tls-cert FILE --tls-key FILE] [--log-format text|json]\n"
    "             [--log-level error|warn|info|debug] [LIMIT FLAGS]\n"
    "             [--admin ADDRESS:PORT [--admin-token FILE]]\n"
    "             [--cluster nats://HOST:PORT[,nats://HOST:PORT...] [--node NAME]\n"
    "              [--heartbeat-ms MS] [--node-timeout-ms MS] [--replay-bytes N]]\n"
    "       roomd --help | --version\n"
    "       roomd token --auth-key FILE --room N --user ID [--ttl SECONDS]\n"
    "\n"
    "The reference room server: keeps rooms of members and relays their\n"
    "payloads. Runs until interrupted (SIGINT or SIGTERM). SIGHUP reads the\n"
    "TLS certificate and key and the token key again: new connections use\n"
    "them, open ones stay; a file that cannot be used is refused (logged)\n"
    "and the one in use kept.\n"
    "\n"
    "  --port N        TCP port to listen on, 0 to 65535 (default 0: a free\n"
    "                  port, printed once listening)\n"
    "  --bind ADDRESS  numeric address to listen on (default 127.0.0.1)\n"
    "  --auth-key FILE identities are proved: a login needs a token for its\n"
    "                  room and user, signed with the key in FILE (at least\n"
    "                  16 bytes; make one with: openssl rand -hex 32 > FILE).\n"
    "                  Without it any client may log in as any user id.\n"
    "  --tls-cert FILE every connection speaks TLS, the server presenting the\n"
    "  --tls-key FILE  certificate chain and private key in these PEM files\n"
    "  --log-format F  text (default) or json: one JSON object per line, with\n"
    "                  time (UTC), level, msg and the event's fields (conn,\n"
    "                  peer, room, user, name, reason, ...), on stderr\n"
    "  --log-level L   error, warn, info (default) or debug (adds every\n"
    "                  accepted connection)\n"
    "  --io-threads N  threads serving the connections, 1 to 256 (default:\n"
    "                  one per processor, at most 8; here %zu)\n"
    "  --cluster URLS  serve the rooms together with every other roomd that\n"
    "                  names the same NATS cluster (comma-separated server\n"
    "                  URLs; reconnects on its own to any of them)\n"
    "  --node NAME     this node's name in the cluster, 1 to 64 of\n"
    "                  [A-Za-z0-9_-], unique (default: roomd-PID)\n"
    "  --heartbeat-ms MS    heartbeat interval (default 500)\n"
    "  --node-timeout-ms MS a node not heard for MS is gone, its members\n"
    "                  with it (default 3000)\n"
    "  --replay-bytes N     per room, the bytes of this node's recent events\n"
    "                  kept to resend to a node that missed them (default\n"
    "                  4194304; past them, a snapshot)\n"
    "  --admin ADDRESS:PORT  serve the admin endpoint over HTTP there (off\n"
    "                  by default): /metrics (Prometheus), /healthz, /readyz,\n"
    "                  /api/rooms, /api/rooms/ID and a status page at /.\n"
    "                  A numeric address, [v6] in brackets; port 0: a free\n"
    "                  one, printed. Loopback unless --admin-token is given\n"
    "  --admin-token FILE    every admin request must carry\n"
    "                  \"Authorization: Bearer TOKEN\" with the token in FILE\n"
    "                  (at least 16 bytes), or gets 401; needed for an\n"
    "                  address other than loopback\n"
    "  --help          show this help\n"
    "  --version       print the version and exit\n"
    "\n"
    "roomd token prints a token for the user in the room, valid for SECONDS\n"
    "(default 3600), to give to that user's client (roomcs chat --token).\n"
    "\n"
    "Limits (what one peer may cost the server):\n"
    "  --max-connections N     connections at once, in total (default 1024;\n"
    "                          lowered to fit the descriptor limit)\n"
    "  --max-per-address N     connections at once from one source address\n"
    "                          (default 64)\n"
    "  --max-members N         members per room (default 512)\n"
    "  --login-timeout MS      a connection must log in within MS ms of its\n"
    "                          accept or its leave (default 10000)\n"
    "  --frame-timeout MS      a frame, once begun, must be whole within MS ms\n"
    "                          (default 30000)\n"
    "  --max-login-frame BYTES largest frame before a login (default 4096)\n"
    "  --max-frame BYTES       largest frame from a member (default 1048576;\n"
    "                          with --cluster 1044480, what a NATS server\n"
    "                          takes by default with the bus's envelope)\n"
    "  --max-pending BYTES     a member with more than this waiting to be\n"
    "                          written, allocations counted, is dropped as a\n"
    "                          slow consumer (default 8388608)\n"
    "  --stall-timeout MS      a member whose frames wait MS ms without a byte\n"
    "                          of them written is dropped as a slow consumer,\n"
    "                          0 for never (default 10000)\n"
    "\n"
    "Flow control (one fast sender goes at the pace its room takes):\n"
    "  --flow-high BYTES       a member whose relayed payloads wait at its\n"
    "                          receivers past BYTES in all, allocations\n"
    "                          counted, is not read from (its TCP window then\n"
    "                          slows it down; default 33554432, 0 for never;\n"
    "                          in a small room at most half of --max-pending\n"
    "                          per receiver)\n"
    "  --flow-low BYTES        until they are under BYTES again (default\n"
    "                          16777216, at most half the high mark)\n"
    "  --keepalive-idle S      TCP keepalive on logged-in connections: first\n"
    "                          probe after S idle seconds, 0 for none\n"
    "                          (default 60)\n"
    "  --keepalive-interval S  seconds between probes (default 10)\n"
    "  --keepalive-count N     unanswered probes before the link counts as\n"
    "                          lost (default 3)\n"
    "  --log-rate N            log lines per second on average (default 20);\n"
    "                          the lines over it are counted, not written\n"
    "  --log-burst N           log lines at once before the rate applies\n"
    "                          (default 100)\n"
    "  --stop-flush MS         on SIGTERM or SIGINT: stop accepting, tell every\n"
    "                          connection that the server is stopping after\n"
    "                          what is still queued for it, give that up to\n"
    "                          MS ms to be written, exit 0 (default 2000)\n";

// Reads a whole decimal number within `low` to `high`, both inclusive. On false *value is
// untouched, so a caller's default survives a bad argument.
bool ParseNumber(const char* text, long long low, long long high, long long* value) {
  char* end = nullptr;
  // strtoll reports overflow only through errno and never clears it, so a stale value from an
  // earlier call would otherwise refuse a good number.
  errno = 0;
  const long long parsed = strtoll(text, &end, 10);
  // An empty text leaves `end` at `text`, and "80x" leaves it at the x; both are refused, as is
  // "0x10", which in base 10 stops after the 0.
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// The usage text, with this machine's default filled in.
void PrintUsage(FILE* to) { fprintf(to, kUsage, roomd::RoomServer::DefaultIoThreads()); }

// A wrong call: one line, status 2.
int Usage(const std::string& problem) {
  // The problem goes in as a %s argument, so a percent sign the user typed is printed as it
  // stands.
  fprintf(stderr, "roomd: %s (roomd --help shows the usage)\n", problem.c_str());
  // Status 2 is kept for a wrong call; a file that cannot be read or a server that does not start
  // gives 1.
  return 2;
}

// Where roomd's log goes once the flags are read: stderr, in the format
// and from the level they ask for.
roomd::LogWriter* g_log = nullptr;

// REQUIRES: g_log set, which main does only after the flags are checked. Faults found before that,
// and those in Token, go to stderr directly.
void Say(roomd::LogLevel level, const std::string& message) {
  g_log->Write(roomd::LogEvent(level, message));
}

// The token key, read again on SIGHUP: the checks (io threads, under the
// core's lock) read it while the signal's thread may replace it.
class AuthKey {
 public:
  // Returns a copy made under the lock, so the caller can go on using its key while Set puts in
  // another.
  std::string Get() EXCLUDES(lock_) {
    roomd::Hold hold(lock_);
    return key_;
  }
  // Swaps rather than assigns: the old key ends up in the parameter, which is destroyed only after
  // `hold`, so it is freed outside the lock.
  void Set(std::string key) EXCLUDES(lock_) {
    roomd::Hold hold(lock_);
    key_.swap(key);
  }

 private:
  roomd::Lock lock_;
  std::string key_ GUARDED_BY(lock_);
};

// A numeric flag: its range and where the value goes.
struct NumberFlag {
  // Matched against the whole argument, so "--port=80" is not taken for "--port".
  const char* name;
  long long low;
  long long high;
  // Called only with a value ParseNumber found within low and high, which is what makes the
  // narrowing casts to int, uint16_t and uint32_t in main's table lossless. Widening a range means
  // checking its cast again.
  std::function<void(long long)> set;
};

// The descriptor limit, raised to the hard limit when it is lower; the
// connection cap must leave room for the process's other descriptors.
void FitConnectionsToDescriptors(roomd::Limits* limits) {
  struct rlimit files;
  // Without a known limit there is nothing to fit to, and maxConnections stays as the flags left
  // it.
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    // Read again because setrlimit may have been refused; the cap below must rest on the limit
    // really in force, not the one asked for.
    getrlimit(RLIMIT_NOFILE, &files);
  }
  // Descriptors held back for what is not a member's connection, such as the listening socket, the
  // standard streams and the log.
  const rlim_t spare = 32;
  // No cap follows from an unlimited count, and the second test keeps the unsigned subtraction
  // below from wrapping round to a huge number.
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur <= spare) return;
  const size_t fits = static_cast<size_t>(files.rlim_cur - spare);
  g_log->Write(roomd::LogEvent(roomd::LogLevel::kInfo, "descriptor limit")
                   .With("descriptors", static_cast<uint64_t>(files.rlim_cur))
                   .With("connections", fits)
                   .With("hint",
                         "raise it with LimitNOFILE= in the service unit (the packaged one "
                         "sets 65536), or ulimit -n before starting roomd"));
  // Only ever lowers the cap. With a limit of 1024 descriptors, 992 connections fit, so
  // --max-connections 1024 becomes 992 while 500 stays 500.
  if (limits->maxConnections > fits) {
    g_log->Write(roomd::LogEvent(roomd::LogLevel::kWarn, "--max-connections lowered")
                     .With("from", limits->maxConnections)
                     .With("to", fits)
                     .With("descriptors", static_cast<uint64_t>(files.rlim_cur)));
    limits->maxConnections = fits;
  }
}

// roomd token ...: prints a token.
int Token(int argc, char** argv) {
  std::string keyFile;
  long long room = 0;
  long long user = 0;
  long long ttl = 3600;
  // Separate flags, because 0 is a valid room and user number and so cannot stand for "not given".
  bool haveRoom = false;
  bool haveUser = false;
  // Starts at 2, since argv[1] is the word "token" that brought main here.
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (argument != "--auth-key" && argument != "--room" && argument != "--user" &&
        argument != "--ttl") {
      return Usage("unknown argument for token: " + argument);
    }
    if (i + 1 >= argc) return Usage(argument + " needs a value");
    // The next argument is taken as the value whatever it looks like: in "--room --user 5" the
    // value of --room is "--user", which ParseNumber then refuses.
    const char* value = argv[++i];
    bool ok = true;
    if (argument == "--auth-key") {
      keyFile = value;
    } else if (argument == "--room") {
      // Kept to the 32-bit range so that the casts to int32_t given to MintToken lose nothing;
      // negative numbers are accepted.
      ok = ParseNumber(value, INT32_MIN, INT32_MAX, &room);
      haveRoom = true;
    } else if (argument == "--user") {
      ok = ParseNumber(value, INT32_MIN, INT32_MAX, &user);
      haveUser = true;
    } else {
      // At least one second and at most ten years of 365 days (315360000 seconds), which also
      // keeps the sum with the present time far from overflow.
      ok = ParseNumber(value, 1, 10LL * 365 * 86400, &ttl);
    }
    if (!ok) return Usage("bad value for " + argument + ": " + value);
  }
  if (keyFile.empty() || !haveRoom || !haveUser) {
    return Usage("token needs --auth-key FILE, --room N and --user ID");
  }
  std::string key;
  std::string error;
  if (!roomd::ReadAuthKey(keyFile, &key, &error)) {
    // Written straight to stderr, since g_log is still null when main hands over to Token.
    fprintf(stderr, "roomd: %s\n", error.c_str());
    return 1;
  }
  // The expiry is an absolute time in seconds since the epoch: now plus ttl. The token is all that
  // goes to stdout, so a script can capture it as it is.
  printf("%s\n", roomd::MintToken(key, static_cast<int32_t>(room), static_cast<int32_t>(user),
                                  static_cast<int64_t>(time(nullptr)) + ttl)
                     .c_str());
  return 0;
}

// --admin's ADDRESS:PORT, [v6]:PORT for IPv6.
bool ParseAdminAddress(const std::string& text, std::string* address, uint16_t* port) {
  // The last colon separates the port, so that the colons inside an IPv6 address stay with the
  // host: "[::1]:9090" splits into "[::1]" and "9090".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    // Fewer than three characters means nothing between the brackets, and a missing closing
    // bracket is refused before substr strips both ends.
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string::npos) return false;
  } else if (host.find(':') != std::string::npos) {
    return false;  // a bare v6 address: the port would be ambiguous
  }
  long long value = 0;
  if (!ParseNumber(text.c_str() + colon + 1, 0, 65535, &value)) return false;
  // Large enough for an IPv6 address, the bigger of the two. The converted bytes are not used:
  // inet_pton serves only to prove that the host is numeric, so "localhost:9090" is refused.
  unsigned char bytes[16];
  if (inet_pton(host.find(':') == std::string::npos ? AF_INET : AF_INET6, host.c_str(), bytes) !=
      1) {
    return false;
  }
  *address = host;
  *port = static_cast<uint16_t>(value);
  // Both results are written only once every check has passed, so a refused text leaves the
  // caller's address and port alone.
  return true;
}

// The admin token: the auth key's rules (trimmed, at least 16 bytes), and
// nothing a header could not carry.
bool ReadAdminToken(const std::string& path, std::string* token, std::string* error) {
  if (!roomd::ReadAuthKey(path, token, error)) return false;
  for (const char c : *token) {
    // Accepts 0x21 to 0x7E, the printable ASCII characters without the space, so a line break
    // cannot split the header and a space cannot end the token early.
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      *error = "the token in " + path + " has a space, a control character or a byte past ASCII";
      return false;
    }
  }
  return true;
}

// This node's name in the admin endpoint's answers: the cluster's name for
// it, else the host's.
std::string LocalNodeName(const std::string& clusterName) {
  // Filled only in a cluster: main refuses --node without --cluster, and gives a cluster node a
  // default name when it has none.
  if (!clusterName.empty()) return clusterName;
  char host[256] = "";
  // The buffer starts out all zero and the last byte is withheld from gethostname, so the name is
  // terminated even when it was cut short.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "roomd";
  return host;
}

// SIGHUP: each of the TLS files and the token key read again, each kept as
// it was when its new file cannot be used.
void Reload(roomd::RoomServer& server, const std::string& certFile, const std::string& keyFile,
            AuthKey& authKey) {
  using roomd::LogEvent;
  using roomd::LogLevel;
  std::string error;
  // The TLS and token key parts are independent: a refused certificate is logged and the key below
  // is still read.
  if (!certFile.empty()) {
    if (server.ReloadTls(&error)) {
      g_log->Write(
          LogEvent(LogLevel::kInfo, "reloaded").With("what", "tls").With("file", certFile));
    } else {
      g_log->Write(LogEvent(LogLevel::kError, "reload refused, the TLS certificate in use is kept")
                       .With("what", "tls")
                       .With("reason", error));
    }
  }
  if (!keyFile.empty()) {
    // Read into a local first, so that a file that cannot be used never touches the key in
    // `authKey`.
    std::string key;
    if (roomd::ReadAuthKey(keyFile, &key, &error)) {
      // Takes effect at the next token check, because checkToken calls Get anew each time.
      authKey.Set(key);
      g_log->Write(
          LogEvent(LogLevel::kInfo, "reloaded").With("what", "auth key").With("file", keyFile));
    } else {
      g_log->Write(LogEvent(LogLevel::kError, "reload refused, the token key in use is kept")
                       .With("what", "auth key")
                       .With("reason", error));
    }
  }
  // Says so in the log, since otherwise a SIGHUP without either file would pass with no sign that
  // it arrived.
  if (certFile.empty() && keyFile.empty()) {
    g_log->Write(
        LogEvent(LogLevel::kInfo, "SIGHUP: nothing to reload (no --tls-cert, no --auth-key)"));
  }
}

}  // namespace

// Returns 0 after a requested stop, --help or --version, 1 when something could not be read or
// started, and 2 for a wrong call. The locals' order matters: the log, the link, the server and
// the admin endpoint are declared so that each is destroyed before what it uses.
int main(int argc, char** argv) {
  // Recognised only as the first argument; later on the line "token" is an unknown argument.
  if (argc >= 2 && std::string(argv[1]) == "token") return Token(argc, argv);
  roomd::RoomServer::Options options;
  std::string keyFile;
  // An alias into `options`, so what the flag table writes through it is already in place when the
  // server is built from `options`.
  roomd::Limits& limits = options.limits;
  std::string clusterServers;
  std::string nodeName;
  long long heartbeatMs = 500;
  long long nodeTimeoutMs = 3000;
  // -1 stands for "not given": 0 is a value the flag accepts, and ClusterLink's own default
  // applies when it is left out.
  long long replayBytes = -1;
  // Records the flag itself rather than its value, because a cluster changes the default of
  // --max-frame but not a size the user chose.
  bool maxFrameGiven = false;
  const long long kInt = 0x7FFFFFFF;
  int stopFlushMs = 2000;
  std::string adminAt;
  std::string adminTokenFile;
  roomd::LogFormat logFormat = roomd::LogFormat::kText;
  roomd::LogLevel logLevel = roomd::LogLevel::kInfo;
  // The setters capture main's locals by reference, so they may run only while these are alive. A
  // flag added here is parsed, range-checked and reported by the loop below with no further code.
  const std::vector<NumberFlag> numbers = {
      {"--port", 0, 65535, [&](long long v) { options.port = static_cast<uint16_t>(v); }},
      {"--stop-flush", 0, 600000, [&](long long v) { stopFlushMs = static_cast<int>(v); }},
      {"--io-threads", 1, 256, [&](long long v) { options.ioThreads = static_cast<size_t>(v); }},
      {"--max-connections", 1, kInt,
       [&](long long v) { limits.maxConnections = static_cast<size_t>(v); }},
      {"--max-per-address", 1, kInt,
       [&](long long v) { limits.maxConnectionsPerAddress = static_cast<size_t>(v); }},
      {"--max-members", 1, kInt,
       [&](long long v) { limits.maxMembersPerRoom = static_cast<size_t>(v); }},
      {"--login-timeout", 1, kInt,
       [&](long long v) { limits.loginTimeoutMs = static_cast<int>(v); }},
      {"--frame-timeout", 1, kInt,
       [&](long long v) { limits.frameTimeoutMs = static_cast<int>(v); }},
      {"--max-login-frame", 16, 1 << 20,
       [&](long long v) { limits.maxLoginFrameBytes = static_cast<uint32_t>(v); }},
      {"--max-frame", 16, 1 << 30,
       [&](long long v) {
         limits.maxFrameBytes = static_cast<uint32_t>(v);
         maxFrameGiven = true;
       }},
      {"--max-pending", 1024, 1LL << 40,
       [&](long long v) { limits.maxPendingWriteBytes = static_cast<size_t>(v); }},
      {"--stall-timeout", 0, 3600000,
       [&](long long v) { limits.stallTimeoutMs = static_cast<int>(v); }},
      {"--flow-high", 0, 1LL << 40,
       [&](long long v) { limits.flowHighBytes = static_cast<size_t>(v); }},
      {"--flow-low", 1, 1LL << 40,
       [&](long long v) { limits.flowLowBytes = static_cast<size_t>(v); }},
      {"--keepalive-idle", 0, 86400,
       [&](long long v) { options.keepAliveIdleSeconds = static_cast<int>(v); }},
      {"--keepalive-interval", 1, 3600,
       [&](long long v) { options.keepAliveIntervalSeconds = static_cast<int>(v); }},
      {"--keepalive-count", 1, 100,
       [&](long long v) { options.keepAliveCount = static_cast<int>(v); }},
      {"--log-rate", 1, 1000000,
       [&](long long v) { limits.logLinesPerSecond = static_cast<double>(v); }},
      {"--log-burst", 1, 1000000, [&](long long v) { limits.logBurst = static_cast<size_t>(v); }},
      {"--heartbeat-ms", 10, 60000, [&](long long v) { heartbeatMs = v; }},
      {"--node-timeout-ms", 50, 3600000, [&](long long v) { nodeTimeoutMs = v; }},
      {"--replay-bytes", 0, 1LL << 40, [&](long long v) { replayBytes = v; }},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (argument == "--version") {
      printf("roomd %s\n", DIDIROVU_VERSION_STRING);
      return 0;
    }
    const NumberFlag* flag = nullptr;
    for (const NumberFlag& candidate : numbers) {
      if (argument == candidate.name) flag = &candidate;
    }
    // After this test a null `flag` means one of the text flags named here. Each of them needs a
    // branch below that ends in continue, since the code after those branches uses `flag` without
    // checking it.
    if (flag == nullptr && argument != "--bind" && argument != "--auth-key" &&
        argument != "--tls-cert" && argument != "--tls-key" && argument != "--cluster" &&
        argument != "--node" && argument != "--admin" && argument != "--admin-token" &&
        argument != "--log-format" && argument != "--log-level") {
      return Usage("unknown argument: " + argument);
    }
    // Every flag but --help, -h and --version takes a value, so a flag at the end of the line is
    // refused here, before argv is read past its last argument.
    if (i + 1 >= argc) return Usage(argument + " needs a value");
    const char* text = argv[++i];
    if (argument == "--bind") {
      options.bindAddress = text;
      continue;
    }
    if (argument == "--auth-key") {
      keyFile = text;
      continue;
    }
    if (argument == "--admin" || argument == "--admin-token") {
      (argument == "--admin" ? adminAt : adminTokenFile) = text;
      continue;
    }
    if (argument == "--log-format") {
      if (!roomd::ParseLogFormat(text, &logFormat)) {
        return Usage(std::string("--log-format takes text or json, not ") + text);
      }
      continue;
    }
    if (argument == "--log-level") {
      if (!roomd::ParseLogLevel(text, &logLevel)) {
        return Usage(std::string("--log-level takes error, warn, info or debug, not ") + text);
      }
      continue;
    }
    if (argument == "--cluster" || argument == "--node") {
      (argument == "--cluster" ? clusterServers : nodeName) = text;
      continue;
    }
    if (argument == "--tls-cert" || argument == "--tls-key") {
      (argument == "--tls-cert" ? options.tlsCertFile : options.tlsKeyFile) = text;
      continue;
    }
    long long value = 0;
    if (!ParseNumber(text, flag->low, flag->high, &value)) {
      if (argument == "--port") return Usage(std::string("bad port: ") + text);
      return Usage(argument + " takes " + std::to_string(flag->low) + " to " +
                   std::to_string(flag->high) + ", not " + text);
    }
    // Runs once per occurrence, so when a flag is repeated the last value wins.
    flag->set(value);
  }
  // The two intervals count as given when they differ from their defaults, so the 500 and 3000
  // here must be changed together with the initial values above.
  if (clusterServers.empty() &&
      (!nodeName.empty() || heartbeatMs != 500 || nodeTimeoutMs != 3000)) {
    return Usage("--node, --heartbeat-ms and --node-timeout-ms need --cluster");
  }
  if (clusterServers.empty() && replayBytes >= 0) return Usage("--replay-bytes needs --cluster");
  // A member's payload crosses to the other nodes as one NATS message, and
  // NATS servers take at most 1 MiB by default: a bigger frame would be
  // accepted here and never reach the rest of the room.
  const uint32_t kClusterFrameBytes = (1u << 20) - 4096;
  // Lowers the default only: 1048576 less 4096 is 1044480 bytes, leaving room for the envelope
  // within 1 MiB.
  if (!clusterServers.empty() && !maxFrameGiven) limits.maxFrameBytes = kClusterFrameBytes;
  // A warning and not a refusal, since the NATS servers may have been set up to take bigger
  // messages.
  if (!clusterServers.empty() && limits.maxFrameBytes > kClusterFrameBytes) {
    fprintf(stderr,
            "roomd: --max-frame %u is more than NATS servers take by default (1 MiB with "
            "its envelope): raise their max_payload, or frames that big reach no other node\n",
            static_cast<unsigned>(limits.maxFrameBytes));
  }
#if DIDIROVU_WITH_CLUSTER
  std::vector<std::string> servers;
  if (!clusterServers.empty()) {
    size_t from = 0;
    while (from <= clusterServers.size()) {
      // find gives npos when no comma is left; min turns that into the end of the text, so the
      // last URL needs no case of its own.
      const size_t comma = std::min(clusterServers.find(',', from), clusterServers.size());
      const std::string url = clusterServers.substr(from, comma - from);
      if (url.compare(0, 7, "nats://") != 0 || url.size() == 7) {
        return Usage("--cluster takes nats://HOST:PORT URLs separated by commas, not \"" + url +
                     "\"");
      }
      servers.push_back(url);
      from = comma + 1;
    }
    // Stored back into nodeName because the link's options and the admin endpoint's node name both
    // read it later.
    if (nodeName.empty()) nodeName = "roomd-" + std::to_string(getpid());
    if (!roomd::ValidNodeName(nodeName)) {
      return Usage("--node takes 1 to 64 of A-Z a-z 0-9 _ -, not \"" + nodeName + "\"");
    }
    // Equal values are refused too: with 500 and 500 a node could be counted as gone just as its
    // next heartbeat was due.
    if (nodeTimeoutMs <= heartbeatMs) return Usage("--node-timeout-ms must exceed --heartbeat-ms");
  }
#else
  if (!clusterServers.empty()) {
    fprintf(stderr, "roomd: --cluster: this roomd was built without the cluster (no libnats)\n");
    return 2;
  }
#endif
  roomd::LogWriter log(stderr, logFormat, logLevel);
  // From here on Say, FitConnectionsToDescriptors and Reload may be used. `log` is a local of main
  // and is declared before the server and the link, whose callbacks refer to it, so it outlives
  // them.
  g_log = &log;
  options.logLevel = logLevel;
  options.logEvent = [&log](const roomd::LogEvent& event) { log.Write(event); };
  roomd::AdminEndpoint::Options admin;
  if (!adminTokenFile.empty() && adminAt.empty()) return Usage("--admin-token needs --admin");
  if (!adminAt.empty()) {
    if (!ParseAdminAddress(adminAt, &admin.address, &admin.port)) {
      return Usage("--admin takes ADDRESS:PORT (a numeric address, [v6] in brackets), not \"" +
                   adminAt + "\"");
    }
    // Checked before anything is started, so that an endpoint reachable from other machines never
    // opens without a token.
    if (adminTokenFile.empty() && !roomd::AdminEndpoint::IsLoopback(admin.address)) {
      return Usage("--admin " + adminAt +
                   " is not a loopback address: give --admin-token FILE too, so that only who "
                   "has the token may ask");
    }
    if (!adminTokenFile.empty()) {
      std::string error;
      if (!ReadAdminToken(adminTokenFile, &admin.token, &error)) {
        fprintf(stderr, "roomd: --admin-token: %s\n", error.c_str());
        return 1;
      }
    }
  }
  // Has to follow the flags, since it lowers what --max-connections set, and come before the
  // server, which is built with the result.
  FitConnectionsToDescriptors(&limits);
  // Shared, because the checkToken function keeps its own reference to the key while this thread
  // replaces the key on SIGHUP.
  const auto authKey = std::make_shared<AuthKey>();
  if (!keyFile.empty()) {
    std::string key;
    std::string error;
    if (!roomd::ReadAuthKey(keyFile, &key, &error)) {
      Say(roomd::LogLevel::kError, error);
      return 1;
    }
    authKey->Set(key);
    // Set only with --auth-key; otherwise checkToken stays as Options has it. The key is copied
    // out by Get, so its lock is not held while the token is verified.
    options.checkToken = [authKey](const std::string& token, int32_t roomId, int32_t userId,
                                   std::string* why) {
      return roomd::VerifyToken(authKey->Get(), token, roomId, userId,
                                static_cast<int64_t>(time(nullptr)), why);
    };
  }

  // Block the stop signals before any thread starts, so that only sigwait
  // below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // SIGHUP must be blocked as well: its default action ends the process. One that arrives during
  // the start stays pending until the sigwait loop takes it.
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that vanishes must not kill the server with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

#if DIDIROVU_WITH_CLUSTER
  // Declared before the server, so that it outlives it.
  std::unique_ptr<roomd::ClusterLink> cluster;
  if (!servers.empty()) {
    roomd::ClusterLink::Options link;
    link.servers = servers;
    link.node = nodeName;
    link.heartbeatMs = static_cast<int>(heartbeatMs);
    link.nodeTimeoutMs = static_cast<int>(nodeTimeoutMs);
    // Overrides the link's own default only when the flag was given; 0 is passed on as a real
    // value.
    if (replayBytes >= 0) link.replayBytes = static_cast<size_t>(replayBytes);
    // The link hands over plain text, so the level is chosen by content: a line containing "error"
    // in lower case is a warning, any other is information.
    link.log = [&log](const std::string& line) {
      log.Write(roomd::LogEvent(
          line.find("error") != std::string::npos ? roomd::LogLevel::kWarn : roomd::LogLevel::kInfo,
          line));
    };
    cluster = std::make_unique<roomd::ClusterLink>(link);
    // Both hooks must be in `options` before the server is constructed from it. WrapTokenCheck is
    // given the check set above, so it has to come after the --auth-key step.
    options.memberEvents = cluster->MemberEvents();
    options.checkToken = cluster->WrapTokenCheck(options.checkToken);
  }
#endif
  roomd::RoomServer server(options);
  std::string error;
#if DIDIROVU_WITH_CLUSTER
  // Needs the constructed server for its bridge, and comes before Start so that the link is
  // attached when the first connection can arrive.
  if (cluster) cluster->Attach(&server.bridge());
#endif
  if (!server.Start(&error)) {
    Say(roomd::LogLevel::kError, error);
    return 1;
  }
#if DIDIROVU_WITH_CLUSTER
  if (cluster && !cluster->Start(&error)) {
    Say(roomd::LogLevel::kError, error);
    // The server is already running at this point, so it is stopped before main returns.
    server.Stop();
    return 1;
  }
#endif
  // Prints the address and port the server reports rather than the options, so that with --port 0
  // the user learns which port was chosen.
  printf("roomd: listening on %s%s\n",
         roomd::AddressWithPort(server.bindAddress(), server.port()).c_str(),
         options.tlsCertFile.empty() ? "" : " (TLS)");
  // Declared after the server and the link, so that it stops before both.
  std::unique_ptr<roomd::AdminEndpoint> endpoint;
  if (!adminAt.empty()) {
    admin.node = LocalNodeName(nodeName);
#if DIDIROVU_WITH_CLUSTER
    if (cluster) {
      // A plain pointer is enough: the endpoint that calls it is stopped, and destroyed, before
      // the link is.
      roomd::ClusterLink* link = cluster.get();
      admin.clusterConnected = [link] { return link->connected(); };
    }
#endif
    endpoint = std::make_unique<roomd::AdminEndpoint>(admin, &server);
    if (!endpoint->Start(&error)) {
      fprintf(stderr, "roomd: %s\n", error.c_str());
#if DIDIROVU_WITH_CLUSTER
      // Undoes the start in reverse, the link before the server, as the normal stop at the end
      // does.
      if (cluster) cluster->Stop();
#endif
      server.Stop();
      return 1;
    }
    printf("roomd: admin endpoint on http://%s/%s\n",
           roomd::AddressWithPort(admin.address, endpoint->port()).c_str(),
           admin.token.empty() ? "" : " (bearer token required)");
  }
  // stdout is fully buffered when it is a pipe or a file, and main now blocks in sigwait; without
  // the flush a program waiting for the port would not see these lines.
  fflush(stdout);

  int received = 0;
  // Only SIGHUP goes round again; SIGINT, SIGTERM or a failing sigwait ends the loop. Reloads run
  // here on the main thread, so two never overlap.
  while (sigwait(&stopSignals, &received) == 0 && received == SIGHUP) {
    Reload(server, options.tlsCertFile, keyFile, *authKey);
  }
  g_log->Write(roomd::LogEvent(roomd::LogLevel::kInfo, "stopping")
                   .With("signal", received == SIGINT ? "SIGINT" : "SIGTERM"));
  // The endpoint goes first because it answers from the server and the link, so both must still be
  // running while it can be asked.
  if (endpoint) endpoint->Stop();
#if DIDIROVU_WITH_CLUSTER
  if (cluster) cluster->Stop();
#endif
  // Shutdown, unlike the Stop of the failed starts, gives queued frames up to stopFlushMs to be
  // written; --stop-flush 0 leaves no such time.
  server.Shutdown(stopFlushMs);
  return 0;
}
