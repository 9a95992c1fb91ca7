// AdminEndpoint: roomd's HTTP endpoint for the people who run it, off
// unless asked for (--admin ADDR:PORT): /metrics (Prometheus text),
// /healthz, /readyz, /api/rooms, /api/rooms/ID and a status page at /
// (AdminPages.h has what each says).
//
// Built on cpp-httplib's blocking server: a thread that accepts and a small
// pool of its own that answers, so that a scrape never runs on the room's
// io threads. A page reads the counters (atomics, any thread) and the rooms
// (CoreBridge::Rooms, one short hold of the core's lock).
//
// With a token set, every request must carry "Authorization: Bearer TOKEN"
// or gets 401. main.cc requires one for an address other than loopback.
//
// Threads: Start and Stop from the owner's thread; the answers on the
// endpoint's own threads. Stop before the server and the cluster link it
// reads are stopped.
#ifndef DIDIROVU_TOOLS_ROOMD_ADMINENDPOINT_H_
#define DIDIROVU_TOOLS_ROOMD_ADMINENDPOINT_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "tools/roomd/RoomServer.h"

namespace roomd {

class AdminEndpoint {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // numeric
    uint16_t port = 0;                  // 0: a free one
    std::string token;                  // empty: no check
    std::string node;                   // this node's name in /api
    // Null without a cluster; else whether its link is connected now
    // (called on the endpoint's threads).
    std::function<bool()> clusterConnected;
    size_t threads = 4;  // answering at once
  };

  // `server` outlives the endpoint.
  AdminEndpoint(Options options, RoomServer* server);
  // Performs Stop.
  ~AdminEndpoint();
  AdminEndpoint(const AdminEndpoint&) = delete;
  AdminEndpoint& operator=(const AdminEndpoint&) = delete;

  // Binds and starts answering. False, with `error` set, when the address
  // cannot be bound.
  bool Start(std::string* error);
  // The port bound; 0 before Start.
  uint16_t port() const;
  // Stops answering and waits for the endpoint's threads. Idempotent.
  void Stop();

  // Whether `address` (numeric, v4 or v6) is a loopback address.
  static bool IsLoopback(const std::string& address);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_ADMINENDPOINT_H_
