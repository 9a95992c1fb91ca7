// ClusterLink: one roomd node's link to the other nodes of its cluster
// over NATS (core publish/subscribe, at most once; the order and the
// recovery are ClusterState's). It publishes this node's members' events
// (RoomCore::Options::memberEvents, stamped by LocalNode, kept for replays)
// and heartbeats, answers snapshot requests (in parts that each fit the
// servers' largest message) and replay requests, and feeds what the other nodes publish
// through ClusterState into the core as RemoteMembers.
//
// Use: construct it, put MemberEvents() and WrapTokenCheck() into the
// server's options, Attach the server's bridge before the server starts,
// Start after; Stop before the server stops. It outlives the server.
//
// Threads: the NATS library's (a connection's, one per subscription),
// which enter the core through CoreBridge::WithRemote; a publisher thread
// of its own that sends what the core's calls queued, in their order, and
// the heartbeats, and ticks the state. Under the core's lock: LocalNode,
// ClusterState, RemoteMembers. The queue has a lock of its own, taken
// inside the core's.
#ifndef DIDIROVU_TOOLS_ROOMD_CLUSTERLINK_H_
#define DIDIROVU_TOOLS_ROOMD_CLUSTERLINK_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/roomd/ClusterState.h"
#include "tools/roomd/CoreBridge.h"
#include "tools/roomd/RemoteMembers.h"
#include "tools/roomd/RoomCore.h"

namespace roomd {

class ClusterLink {
 public:
  struct Options {
    std::vector<std::string> servers;  // nats://HOST:PORT
    std::string node;                  // ValidNodeName
    int heartbeatMs = 500;
    int nodeTimeoutMs = 3000;
    size_t replayBytes = 4u << 20;  // per room
    std::function<void(const std::string&)> log;
  };

  explicit ClusterLink(Options options);
  ~ClusterLink();
  ClusterLink(const ClusterLink&) = delete;
  ClusterLink& operator=(const ClusterLink&) = delete;

  std::function<void(const RoomCore::MemberEvent&)> MemberEvents();
  RoomCore::TokenCheck WrapTokenCheck(RoomCore::TokenCheck inner);
  void Attach(CoreBridge* bridge);

  // Connects (retrying in the background while no listed server answers,
  // and reconnecting to any of them after), subscribes and starts the
  // publisher. False, with `error` set, when the library refuses.
  bool Start(std::string* error);
  // Stops publishing, closes the connection and waits for the library's
  // threads (one link per process: it closes the library). Idempotent.
  void Stop();

  // Whether the link is connected to a NATS server now (any thread).
  bool connected() const { return connected_.load(); }

 private:
  struct Outgoing {
    std::string subject;
    std::string reply;
    std::string bytes;
  };
  struct Nats;
  // What one subscription's thread has taken and not yet given the core:
  // the messages already waiting behind one go in with it, in one call.
  struct Inbox {
    ClusterLink* link;
    std::vector<ClusterMessage> taken;
  };

  void Queue(std::string subject, std::string reply, std::string bytes);
  void Publish();
  // On `inbox`'s subscription's thread: `data` decoded and taken; given
  // to the core with those taken before it unless `more` wait behind it.
  void OnBus(Inbox* inbox, const void* data, size_t length, bool more);
  void OnRequest(const void* data, size_t length, const std::string& reply);
  void Log(const std::string& line);

  const Options options_;
  CoreBridge* bridge_ = nullptr;
  // Under the core's lock.
  LocalNode local_;
  RemoteMembers remote_;
  ClusterState state_;

  std::mutex queueLock_;
  std::condition_variable queueChanged_;
  std::deque<Outgoing> queue_;
  bool stopping_ = false;

  std::unique_ptr<Nats> nats_;
  Inbox bus_{this, {}};
  Inbox replies_{this, {}};
  std::thread publisher_;
  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_CLUSTERLINK_H_
