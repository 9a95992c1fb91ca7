// roomd: the reference room server. Serves until SIGINT or SIGTERM.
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
#include "tools/roomd/AuthToken.h"
#include "tools/roomd/RoomServer.h"
#if DIDIROVU_WITH_CLUSTER
#include "tools/roomd/ClusterLink.h"
#include "tools/roomd/ClusterMessage.h"
#endif

namespace {

const char kUsage[] =
    "usage: roomd [--port N] [--bind ADDRESS] [--io-threads N] [--auth-key FILE]\n"
    "             [--tls-cert FILE --tls-key FILE] [LIMIT FLAGS]\n"
    "             [--cluster nats://HOST:PORT[,nats://HOST:PORT...] [--node NAME]\n"
    "              [--heartbeat-ms MS] [--node-timeout-ms MS]]\n"
    "       roomd --help | --version\n"
    "       roomd token --auth-key FILE --room N --user ID [--ttl SECONDS]\n"
    "\n"
    "The reference room server: keeps rooms of members and relays their\n"
    "payloads. Runs until interrupted (SIGINT or SIGTERM).\n"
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
    "  --max-frame BYTES       largest frame from a member (default 1048576)\n"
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
    "                          connection that the server is stopping, give\n"
    "                          those words up to MS ms to be written, exit 0\n"
    "                          (default 2000)\n";

bool ParseNumber(const char* text, long long low, long long high, long long* value) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// The usage text, with this machine's default filled in.
void PrintUsage(FILE* to) { fprintf(to, kUsage, roomd::RoomServer::DefaultIoThreads()); }

// A wrong call: one line, status 2.
int Usage(const std::string& problem) {
  fprintf(stderr, "roomd: %s (roomd --help shows the usage)\n", problem.c_str());
  return 2;
}

// A numeric flag: its range and where the value goes.
struct NumberFlag {
  const char* name;
  long long low;
  long long high;
  std::function<void(long long)> set;
};

// The descriptor limit, raised to the hard limit when it is lower; the
// connection cap must leave room for the process's other descriptors.
void FitConnectionsToDescriptors(roomd::Limits* limits) {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  const rlim_t spare = 32;
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur <= spare) return;
  const size_t fits = static_cast<size_t>(files.rlim_cur - spare);
  fprintf(stderr,
          "roomd: the descriptor limit %llu allows %zu connections (raise it with LimitNOFILE= "
          "in the service unit, whose packaged one sets 65536, or ulimit -n before starting "
          "roomd)\n",
          static_cast<unsigned long long>(files.rlim_cur), fits);
  if (limits->maxConnections > fits) {
    fprintf(stderr, "roomd: --max-connections lowered from %zu to %zu (descriptor limit %llu)\n",
            limits->maxConnections, fits, static_cast<unsigned long long>(files.rlim_cur));
    limits->maxConnections = fits;
  }
}

// roomd token ...: prints a token.
int Token(int argc, char** argv) {
  std::string keyFile;
  long long room = 0;
  long long user = 0;
  long long ttl = 3600;
  bool haveRoom = false;
  bool haveUser = false;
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
    const char* value = argv[++i];
    bool ok = true;
    if (argument == "--auth-key") {
      keyFile = value;
    } else if (argument == "--room") {
      ok = ParseNumber(value, INT32_MIN, INT32_MAX, &room);
      haveRoom = true;
    } else if (argument == "--user") {
      ok = ParseNumber(value, INT32_MIN, INT32_MAX, &user);
      haveUser = true;
    } else {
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
    fprintf(stderr, "roomd: %s\n", error.c_str());
    return 1;
  }
  printf("%s\n", roomd::MintToken(key, static_cast<int32_t>(room), static_cast<int32_t>(user),
                                  static_cast<int64_t>(time(nullptr)) + ttl)
                     .c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "token") return Token(argc, argv);
  roomd::RoomServer::Options options;
  std::string keyFile;
  roomd::Limits& limits = options.limits;
  std::string clusterServers;
  std::string nodeName;
  long long heartbeatMs = 500;
  long long nodeTimeoutMs = 3000;
  const long long kInt = 0x7FFFFFFF;
  int stopFlushMs = 2000;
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
       [&](long long v) { limits.maxFrameBytes = static_cast<uint32_t>(v); }},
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
    if (flag == nullptr && argument != "--bind" && argument != "--auth-key" &&
        argument != "--tls-cert" && argument != "--tls-key" && argument != "--cluster" &&
        argument != "--node") {
      return Usage("unknown argument: " + argument);
    }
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
    flag->set(value);
  }
  if (clusterServers.empty() &&
      (!nodeName.empty() || heartbeatMs != 500 || nodeTimeoutMs != 3000)) {
    return Usage("--node, --heartbeat-ms and --node-timeout-ms need --cluster");
  }
#if DIDIROVU_WITH_CLUSTER
  std::vector<std::string> servers;
  if (!clusterServers.empty()) {
    size_t from = 0;
    while (from <= clusterServers.size()) {
      const size_t comma = std::min(clusterServers.find(',', from), clusterServers.size());
      const std::string url = clusterServers.substr(from, comma - from);
      if (url.compare(0, 7, "nats://") != 0 || url.size() == 7) {
        return Usage("--cluster takes nats://HOST:PORT URLs separated by commas, not \"" + url +
                     "\"");
      }
      servers.push_back(url);
      from = comma + 1;
    }
    if (nodeName.empty()) nodeName = "roomd-" + std::to_string(getpid());
    if (!roomd::ValidNodeName(nodeName)) {
      return Usage("--node takes 1 to 64 of A-Z a-z 0-9 _ -, not \"" + nodeName + "\"");
    }
    if (nodeTimeoutMs <= heartbeatMs) return Usage("--node-timeout-ms must exceed --heartbeat-ms");
  }
#else
  if (!clusterServers.empty()) {
    fprintf(stderr, "roomd: --cluster: this roomd was built without the cluster (no libnats)\n");
    return 2;
  }
#endif
  FitConnectionsToDescriptors(&limits);
  if (!keyFile.empty()) {
    std::string key;
    std::string error;
    if (!roomd::ReadAuthKey(keyFile, &key, &error)) {
      fprintf(stderr, "roomd: %s\n", error.c_str());
      return 1;
    }
    options.checkToken = [key](const std::string& token, int32_t roomId, int32_t userId,
                               std::string* why) {
      return roomd::VerifyToken(key, token, roomId, userId, static_cast<int64_t>(time(nullptr)),
                                why);
    };
  }

  // Block the stop signals before any thread starts, so that only sigwait
  // below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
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
    link.log = [](const std::string& line) {
      fprintf(stderr, "roomd: %s\n", line.c_str());
      fflush(stderr);
    };
    cluster = std::make_unique<roomd::ClusterLink>(link);
    options.memberEvents = cluster->MemberEvents();
    options.checkToken = cluster->WrapTokenCheck(options.checkToken);
  }
#endif
  roomd::RoomServer server(options);
  std::string error;
#if DIDIROVU_WITH_CLUSTER
  if (cluster) cluster->Attach(&server.bridge());
#endif
  if (!server.Start(&error)) {
    fprintf(stderr, "roomd: %s\n", error.c_str());
    return 1;
  }
#if DIDIROVU_WITH_CLUSTER
  if (cluster && !cluster->Start(&error)) {
    fprintf(stderr, "roomd: %s\n", error.c_str());
    server.Stop();
    return 1;
  }
#endif
  printf("roomd: listening on %s%s\n",
         roomd::AddressWithPort(server.bindAddress(), server.port()).c_str(),
         options.tlsCertFile.empty() ? "" : " (TLS)");
  fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  fprintf(stderr, "roomd: %s, stopping\n", received == SIGINT ? "SIGINT" : "SIGTERM");
#if DIDIROVU_WITH_CLUSTER
  if (cluster) cluster->Stop();
#endif
  server.Shutdown(stopFlushMs);
  return 0;
}
