// `roomcs demo`: a room server on loopback and three members in one room,
// through the real module and the TCP transport, with a timeline of what
// each member saw.
#ifndef DIDIROVU_TOOLS_ROOMCS_DEMO_H_
#define DIDIROVU_TOOLS_ROOMCS_DEMO_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace roomcs {

struct DemoOptions {
  int32_t roomId = 7;
  // Longest wait for any one step before the demo counts it as failed.
  int64_t stepTimeoutMs = 15000;
  // Room servers already running (HOST, PORT): member i logs in at server
  // i modulo their count, so members of one room sit on different servers
  // of a cluster. Empty: the demo starts a room server of its own.
  std::vector<std::pair<std::string, uint16_t>> servers;
};

// Prints the timeline to stdout. Returns 0 when every notice and payload
// arrived as expected, 1 otherwise.
int RunDemo(const DemoOptions& options);

}  // namespace roomcs

#endif  // DIDIROVU_TOOLS_ROOMCS_DEMO_H_
