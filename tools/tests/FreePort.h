// A loopback port for a server a test starts itself (nats-server, an admin
// endpoint) that must be told its port before it binds.
//
// The port is not taken from the system's ephemeral range: a port the
// system picked for a socket bound to 0 is free only until the next
// outgoing connection of any process on the machine takes it, and tests run
// in parallel connect all the time. Below that range only a listener can
// hold a port, so each candidate is checked by binding it; processes start
// at offsets spread by their id, so parallel tests rarely try the same one.
#ifndef DIDIROVU_TOOLS_TESTS_FREEPORT_H_
#define DIDIROVU_TOOLS_TESTS_FREEPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace testing_process {

// Returns a port nothing listens on now, or 0 when none is found.
// Thread-safe.
inline uint16_t FreePort() {
  // [kFirst, kFirst + kCount) lies below Linux's default ephemeral range
  // (32768 up) and above the registered ports most daemons use.
  const int kFirst = 20000;
  const int kCount = 12000;
  static std::atomic<int> next{static_cast<int>((static_cast<unsigned>(getpid()) * 613u) % kCount)};
  for (int tries = 0; tries < 200; ++tries) {
    const uint16_t port = static_cast<uint16_t>(kFirst + next.fetch_add(1) % kCount);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace testing_process

#endif  // DIDIROVU_TOOLS_TESTS_FREEPORT_H_
