// How the server writes a network address with its port: HOST:PORT, with an
// IPv6 address in brackets ([::1]:5555) so that the port stands apart.
//
// Header only: for the listener, the command and the tests.
#ifndef DIDIROVU_TOOLS_ROOMD_ADDRESSTEXT_H_
#define DIDIROVU_TOOLS_ROOMD_ADDRESSTEXT_H_

#include <stdint.h>

#include <string>

namespace roomd {

// `address` as written by inet_ntop (or a host name), then `port`.
inline std::string AddressWithPort(const std::string& address, uint16_t port) {
  const bool bare6 = address.find(':') != std::string::npos && address.front() != '[';
  return (bare6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_ADDRESSTEXT_H_
