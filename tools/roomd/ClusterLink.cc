/*
 * Carries one node's share of a cluster over NATS in three flows. Local member events are stamped,
 * encoded, kept for replays and queued, and the publisher thread sends the queue and adds
 * heartbeats. Messages from other nodes gather in an Inbox and enter the core in batches, through
 * state_ and remote_. Requests from other nodes are answered out of local_, on the subject each
 * request names. The three share the core's lock, so work on them goes through the bridge, and
 * Attach has to come before Start.
 */
#include "tools/roomd/ClusterLink.h"

#include <nats/nats.h>

#include <utility>

namespace roomd {
namespace {

// A new incarnation each start: the wall clock in ns, so that a restarted
// node's is larger than its last one's.
uint64_t NewIncarnation() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

uint64_t WallMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// NATS's default, for a connection that has not yet told the server's.
const size_t kDefaultMaxPayload = 1u << 20;

// The most messages of the bus one call into the core takes: a burst
// pays for the lock and the writers' start once, and a call stays short.
const size_t kMostTaken = 64;

// An unanswered snapshot request is repeated after two heartbeats, but no sooner than 200 ms: a
// heartbeat of 500 ms gives 1000 ms, one of 50 ms gives 200 ms.
ClusterState::Options StateOptions(const ClusterLink::Options& options) {
  ClusterState::Options state;
  state.self = options.node;
  state.nodeTimeout = std::chrono::milliseconds(options.nodeTimeoutMs);
  state.snapshotRetry = std::chrono::milliseconds(std::max(options.heartbeatMs * 2, 200));
  return state;
}

}  // namespace

// Keeps the NATS types out of the header. A pointer is null until Start makes its object and again
// after Stop has destroyed it, which is how Stop knows what is left to free.
struct ClusterLink::Nats {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  natsSubscription* bus = nullptr;
  natsSubscription* requests = nullptr;
  natsSubscription* replies = nullptr;
};

// Connects nothing yet. The initializers depend on the order of the members: local_ is built
// before remote_, and state_ takes the address of remote_. The callbacks given to remote_ also use
// the queue, which is built later, so they may run only once construction is over.
ClusterLink::ClusterLink(Options options)
    : options_(std::move(options)),
      local_(options_.node, NewIncarnation(), options_.replayBytes),
      remote_([this](const std::string& node) {
        ClusterMessage request;
        request.kind = ClusterMessage::kSnapshotRequest;
        request.node = local_.name();
        request.incarnation = local_.incarnation();
        Log("snapshot of " + node + " asked");
        Queue(RequestSubject(node), ReplySubject(local_.name(), local_.incarnation()),
              EncodeClusterMessage(request));
      }),
      state_(StateOptions(options_), &remote_),
      nats_(new Nats) {
  // Lets remote_ look up the stamp of a login on this node by room and user, without knowing
  // LocalNode.
  remote_.SetLocal(local_.name(), [this](int32_t roomId, int32_t userId, uint64_t* hlc) {
    return local_.LoginStamp(roomId, userId, hlc);
  });
  remote_.SetReplayRequest([this](const std::string& node, uint64_t from, uint64_t to) {
    ClusterMessage request;
    request.kind = ClusterMessage::kReplayRequest;
    request.node = local_.name();
    request.incarnation = local_.incarnation();
    request.from = from;
    request.to = to;
    Log("replay of " + node + " " + std::to_string(from) + "-" + std::to_string(to) + " asked");
    // Queued rather than sent, since this runs inside a call into the core. The answer comes back
    // on this incarnation's own reply subject, as for a snapshot.
    Queue(RequestSubject(node), ReplySubject(local_.name(), local_.incarnation()),
          EncodeClusterMessage(request));
  });
  remote_.SetLog([this](const std::string& line) { Log(line); });
}

ClusterLink::~ClusterLink() { Stop(); }

std::function<void(const RoomCore::MemberEvent&)> ClusterLink::MemberEvents() {
  return [this](const RoomCore::MemberEvent& event) {
    // Members of other nodes also raise events in this core. Publishing those would send back to
    // the cluster what was heard from it.
    if (RemoteMembers::IsRemote(event.id)) return;
    ClusterMessage message;
    if (!local_.Stamp(event, &message, WallMs())) return;
    std::string bytes = EncodeClusterMessage(message);
    // Keep has to run before the next line moves the bytes away.
    local_.Keep(message, bytes);
    Queue(RoomSubject(event.roomId), std::string(), std::move(bytes));
  };
}

RoomCore::TokenCheck ClusterLink::WrapTokenCheck(RoomCore::TokenCheck inner) {
  return remote_.WrapTokenCheck(std::move(inner));
}

void ClusterLink::Attach(CoreBridge* bridge) {
  // Start's callbacks and the publisher use this pointer without a null test, so it must be set
  // first.
  bridge_ = bridge;
  bridge->SetRemoteSource(&remote_);
}

void ClusterLink::Log(const std::string& line) {
  // Runs on the library's threads, the publisher's and those calling into the core, so the given
  // function must bear calls from several threads at once. An empty one turns logging off.
  if (options_.log) options_.log("cluster: " + line);
}

// Does no network work, so a caller holding the core's lock is not held up by a slow connection.
// The lock order is the core's, then the queue's.
void ClusterLink::Queue(std::string subject, std::string reply, std::string bytes) {
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    queue_.push_back(Outgoing{std::move(subject), std::move(reply), std::move(bytes)});
  }
  queueChanged_.notify_one();
}

bool ClusterLink::Start(std::string* error) {
  natsOptions* opts = nullptr;
  std::vector<const char*> servers;
  for (const std::string& server : options_.servers) servers.push_back(server.c_str());
  // Each step below runs only while status is still NATS_OK, so the first failure skips the rest
  // and its text is the one reported.
  natsStatus status = natsOptions_Create(&opts);
  if (status == NATS_OK) {
    status = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  }
  // A negative limit means reconnecting is never given up.
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(opts, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(opts, 100);
  // The bus subscription also matches the subjects this node publishes on; without this it would
  // hear its own events and heartbeats.
  if (status == NATS_OK) status = natsOptions_SetNoEcho(opts, true);
  // Each publish is written at once: the client's flusher otherwise waits
  // about a millisecond, which every payload between nodes would pay.
  if (status == NATS_OK) status = natsOptions_SetSendAsap(opts, true);
  if (status == NATS_OK) {
    status = natsOptions_SetRetryOnFailedConnect(
        opts, true,
        [](natsConnection*, void* self) {
          static_cast<ClusterLink*>(self)->connected_.store(true);
          static_cast<ClusterLink*>(self)->Log("connected");
        },
        this);
  }
  if (status == NATS_OK) {
    status = natsOptions_SetDisconnectedCB(
        opts,
        [](natsConnection*, void* self) {
          static_cast<ClusterLink*>(self)->connected_.store(false);
          static_cast<ClusterLink*>(self)->Log("disconnected");
        },
        this);
  }
  if (status == NATS_OK) {
    status = natsOptions_SetReconnectedCB(
        opts,
        [](natsConnection* nc, void* self) {
          char url[256] = "";
          natsConnection_GetConnectedUrl(nc, url, sizeof url);
          static_cast<ClusterLink*>(self)->connected_.store(true);
          static_cast<ClusterLink*>(self)->Log(std::string("reconnected to ") + url);
        },
        this);
  }
  if (status == NATS_OK) {
    status = natsOptions_SetErrorHandler(
        opts,
        [](natsConnection*, natsSubscription*, natsStatus err, void* self) {
          static_cast<ClusterLink*>(self)->Log(std::string("error: ") + natsStatus_GetText(err));
        },
        this);
  }
  // Stored even after a failure, so that Stop frees the options on every path.
  nats_->options = opts;
  if (status == NATS_OK) {
    status = natsConnection_Connect(&nats_->connection, opts);
    // Marks a connection made at once; one made later is marked by the callback given to
    // natsOptions_SetRetryOnFailedConnect.
    if (status == NATS_OK) connected_.store(true);
    // Not yet connected: the library keeps trying, and subscriptions made
    // meanwhile are sent once it is.
    if (status == NATS_NOT_YET_CONNECTED) status = NATS_OK;
  }
  const auto onBus = [](natsConnection*, natsSubscription* subscription, natsMsg* message,
                        void* context) {
    // Messages delivered to the subscription and not yet to this callback:
    // the library calls again for each, on this thread.
    int waiting = 0;
    const bool more =
        natsSubscription_GetPending(subscription, &waiting, nullptr) == NATS_OK && waiting > 0;
    auto* inbox = static_cast<Inbox*>(context);
    inbox->link->OnBus(inbox, natsMsg_GetData(message),
                       static_cast<size_t>(natsMsg_GetDataLength(message)), more);
    natsMsg_Destroy(message);
  };
  if (status == NATS_OK) {
    status = natsConnection_Subscribe(&nats_->bus, nats_->connection, BusSubjects().c_str(), onBus,
                                      &bus_);
  }
  if (status == NATS_OK) {
    // The incarnation in the subject keeps answers meant for an earlier run of this node away from
    // this one.
    status = natsConnection_Subscribe(&nats_->replies, nats_->connection,
                                      ReplySubject(local_.name(), local_.incarnation()).c_str(),
                                      onBus, &replies_);
  }
  if (status == NATS_OK) {
    status = natsConnection_Subscribe(
        &nats_->requests, nats_->connection, RequestSubject(local_.name()).c_str(),
        [](natsConnection*, natsSubscription*, natsMsg* message, void* self) {
          const char* reply = natsMsg_GetReply(message);
          // A request that names no reply subject cannot be answered and is dropped.
          if (reply != nullptr) {
            static_cast<ClusterLink*>(self)->OnRequest(
                natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)),
                reply);
          }
          natsMsg_Destroy(message);
        },
        this);
  }
  if (status != NATS_OK) {
    *error = std::string("cluster: ") + natsStatus_GetText(status);
    // Frees whatever was made before the failure. It also sets stopping_, which nothing clears, so
    // a link is started only once.
    Stop();
    return false;
  }
  running_.store(true);
  // Started last: requests that the callbacks have queued meanwhile leave only now, when the reply
  // subscription exists.
  publisher_ = std::thread([this] { Publish(); });
  Log("node " + local_.name() + " incarnation " + std::to_string(local_.incarnation()));
  return true;
}

// With 100 messages waiting, the first 63 calls only collect, the 64th hands over 64, and the last
// hands over the other 36. Each subscription has its own Inbox, so `taken` needs no lock.
void ClusterLink::OnBus(Inbox* inbox, const void* data, size_t length, bool more) {
  ClusterMessage message;
  // A message that does not decode is skipped, but the test below still runs, so those taken
  // before it are not stranded when it is the last one waiting.
  if (DecodeClusterMessage(data, length, &message)) inbox->taken.push_back(std::move(message));
  if ((more && inbox->taken.size() < kMostTaken) || inbox->taken.empty()) return;
  bridge_->WithRemote([&](RoomCore& core, Clock::time_point now) {
    // Comes before Received, because state_ acts on the core through remote_.
    remote_.Use(&core, now);
    for (const ClusterMessage& taken : inbox->taken) {
      // Every login heard moves the clock past it: a login here after it
      // is later by the stamps.
      local_.clock().Observe(taken.hlc);
      for (const ClusterMember& member : taken.members) local_.clock().Observe(member.hlc);
      state_.Received(taken, now);
    }
  });
  inbox->taken.clear();
}

void ClusterLink::OnRequest(const void* data, size_t length, const std::string& reply) {
  ClusterMessage request;
  if (!DecodeClusterMessage(data, length, &request)) return;
  if (request.kind == ClusterMessage::kSnapshotRequest) {
    int64_t max = natsConnection_GetMaxPayload(nats_->connection);
    // Falls back to the default while the connection has no limit to report.
    const size_t limit = max > 0 ? static_cast<size_t>(max) : kDefaultMaxPayload;
    // The snapshot is taken and its parts queued within one call into the core, so an event
    // stamped later is queued behind them.
    bridge_->WithRemote([&](RoomCore&, Clock::time_point) {
      std::vector<std::string> parts = EncodeSnapshotChunks(local_.Snapshot(), limit);
      if (parts.size() > 1) {
        Log("a snapshot for " + request.node + " in " + std::to_string(parts.size()) + " parts");
      }
      for (std::string& part : parts) Queue(reply, std::string(), std::move(part));
    });
  } else if (request.kind == ClusterMessage::kReplayRequest) {
    bridge_->WithRemote([&](RoomCore&, Clock::time_point) {
      std::vector<std::string> events;
      // Built on a heartbeat, so the end mark carries the leading fields a heartbeat of this
      // moment would.
      ClusterMessage end = local_.Heartbeat();
      end.kind = ClusterMessage::kReplayEnd;
      end.from = request.from;
      end.to = request.to;
      end.complete = local_.Replay(request.from, request.to, &events);
      // Only a whole range is worth sending: the asker needs a snapshot
      // otherwise.
      if (end.complete) {
        for (std::string& event : events) Queue(reply, std::string(), std::move(event));
      }
      // Goes last and on the same subject, after the events it closes. When the range is not whole
      // it goes alone, with `complete` false.
      Queue(reply, std::string(), EncodeClusterMessage(end));
    });
  }
}

// Sends the queue in order; heartbeats and the state's tick on their
// interval.
void ClusterLink::Publish() {
  const auto interval = std::chrono::milliseconds(options_.heartbeatMs);
  // The first heartbeat is due at once.
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> hold(queueLock_);
  while (!stopping_) {
    if (std::chrono::steady_clock::now() >= next) {
      // Counted from the due time, not from now, so delays do not add up: a beat due at 500 ms and
      // run at 530 still puts the next at 1000.
      next += interval;
      // Queue, called below, takes this same lock, and the core's lock must be taken before it,
      // not inside it.
      hold.unlock();
      bridge_->WithRemote([&](RoomCore& core, Clock::time_point now) {
        remote_.Use(&core, now);
        state_.Tick(now);
        Queue(HeartbeatSubject(), std::string(), EncodeClusterMessage(local_.Heartbeat()));
      });
      hold.lock();
      continue;
    }
    if (queue_.empty()) {
      // Ends on a new entry, on Stop or when the heartbeat is due; the loop tests all three again,
      // so a spurious wake does no harm.
      queueChanged_.wait_until(hold, next);
      continue;
    }
    std::deque<Outgoing> batch;
    // Takes the whole queue at once, so that sending runs without the lock and Queue is not
    // blocked by the network.
    batch.swap(queue_);
    hold.unlock();
    for (const Outgoing& out : batch) {
      if (out.reply.empty()) {
        natsConnection_Publish(nats_->connection, out.subject.c_str(), out.bytes.data(),
                               static_cast<int>(out.bytes.size()));
      } else {
        natsConnection_PublishRequest(nats_->connection, out.subject.c_str(), out.reply.c_str(),
                                      out.bytes.data(), static_cast<int>(out.bytes.size()));
      }
    }
    hold.lock();
  }
}

void ClusterLink::Stop() {
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    // Set under the lock, so the publisher cannot test it, miss the notification and then sleep.
    // Entries still queued are not sent.
    stopping_ = true;
  }
  queueChanged_.notify_all();
  // The publisher uses the connection, so it has to end before the connection is destroyed below.
  if (publisher_.joinable()) publisher_.join();
  running_.store(false);
  connected_.store(false);
  if (nats_ == nullptr) return;
  for (natsSubscription** sub : {&nats_->bus, &nats_->replies, &nats_->requests}) {
    if (*sub != nullptr) {
      natsSubscription_Unsubscribe(*sub);
      natsSubscription_Destroy(*sub);
      *sub = nullptr;
    }
  }
  if (nats_->connection != nullptr) {
    natsConnection_Close(nats_->connection);
    natsConnection_Destroy(nats_->connection);
    nats_->connection = nullptr;
  }
  if (nats_->options != nullptr) {
    natsOptions_Destroy(nats_->options);
    nats_->options = nullptr;
    // A subscription's thread may still be in a callback: wait for the
    // library's threads to end, so that none enters the bridge after this.
    nats_CloseAndWait(2000);
  }
}

}  // namespace roomd
