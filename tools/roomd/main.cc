// roomd: the reference room server. Serves until SIGINT or SIGTERM.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/roomd/RoomServer.h"

namespace {

const char kUsage[] =
    "usage: roomd [--port N] [--bind ADDRESS]\n"
    "\n"
    "The reference room server: keeps rooms of members and relays their\n"
    "payloads. Runs until interrupted (SIGINT or SIGTERM).\n"
    "\n"
    "  --port N        TCP port to listen on, 0 to 65535 (default 0: a free\n"
    "                  port, printed once listening)\n"
    "  --bind ADDRESS  numeric address to listen on (default 127.0.0.1)\n"
    "  --help          show this help\n";

bool ParsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

int Usage(const char* problem) {
  fprintf(stderr, "roomd: %s\n\n%s", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  roomd::RoomServer::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--port" || argument == "--bind") {
      if (i + 1 >= argc) return Usage((argument + " needs a value").c_str());
      const char* value = argv[++i];
      if (argument == "--bind") {
        options.bindAddress = value;
      } else if (!ParsePort(value, &options.port)) {
        return Usage((std::string("bad port: ") + value).c_str());
      }
      continue;
    }
    return Usage(("unknown argument: " + argument).c_str());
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

  roomd::RoomServer server(options);
  std::string error;
  if (!server.Start(&error)) {
    fprintf(stderr, "roomd: %s\n", error.c_str());
    return 1;
  }
  printf("roomd: listening on %s:%u\n", server.bindAddress().c_str(),
         static_cast<unsigned>(server.port()));
  fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  fprintf(stderr, "roomd: %s, stopping\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  server.Stop();
  return 0;
}
