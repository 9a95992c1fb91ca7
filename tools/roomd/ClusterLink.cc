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

ClusterState::Options StateOptions(const ClusterLink::Options& options) {
  ClusterState::Options state;
  state.self = options.node;
  state.nodeTimeout = std::chrono::milliseconds(options.nodeTimeoutMs);
  state.snapshotRetry = std::chrono::milliseconds(std::max(options.heartbeatMs * 2, 200));
  return state;
}

}  // namespace

struct ClusterLink::Nats {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  natsSubscription* bus = nullptr;
  natsSubscription* requests = nullptr;
  natsSubscription* replies = nullptr;
};

ClusterLink::ClusterLink(Options options)
    : options_(std::move(options)),
      local_(options_.node, NewIncarnation()),
      remote_([this](const std::string& node) {
        ClusterMessage request;
        request.kind = ClusterMessage::kSnapshotRequest;
        request.node = local_.name();
        request.incarnation = local_.incarnation();
        Queue(SnapshotSubject(node), ReplySubject(local_.name(), local_.incarnation()),
              EncodeClusterMessage(request));
      }),
      state_(StateOptions(options_), &remote_),
      nats_(new Nats) {}

ClusterLink::~ClusterLink() { Stop(); }

std::function<void(const RoomCore::MemberEvent&)> ClusterLink::MemberEvents() {
  return [this](const RoomCore::MemberEvent& event) {
    if (RemoteMembers::IsRemote(event.id)) return;
    ClusterMessage message;
    if (!local_.Stamp(event, &message)) return;
    Queue(RoomSubject(event.roomId), std::string(), EncodeClusterMessage(message));
  };
}

RoomCore::TokenCheck ClusterLink::WrapTokenCheck(RoomCore::TokenCheck inner) {
  return remote_.WrapTokenCheck(std::move(inner));
}

void ClusterLink::Attach(CoreBridge* bridge) {
  bridge_ = bridge;
  bridge->SetRemoteSource(&remote_);
}

void ClusterLink::Log(const std::string& line) {
  if (options_.log) options_.log("cluster: " + line);
}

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
  natsStatus status = natsOptions_Create(&opts);
  if (status == NATS_OK) {
    status = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  }
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(opts, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(opts, 100);
  if (status == NATS_OK) status = natsOptions_SetNoEcho(opts, true);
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
  nats_->options = opts;
  if (status == NATS_OK) {
    status = natsConnection_Connect(&nats_->connection, opts);
    if (status == NATS_OK) connected_.store(true);
    // Not yet connected: the library keeps trying, and subscriptions made
    // meanwhile are sent once it is.
    if (status == NATS_NOT_YET_CONNECTED) status = NATS_OK;
  }
  const auto onBus = [](natsConnection*, natsSubscription*, natsMsg* message, void* self) {
    static_cast<ClusterLink*>(self)->OnBus(natsMsg_GetData(message),
                                           static_cast<size_t>(natsMsg_GetDataLength(message)));
    natsMsg_Destroy(message);
  };
  if (status == NATS_OK) {
    status = natsConnection_Subscribe(&nats_->bus, nats_->connection, BusSubjects().c_str(), onBus,
                                      this);
  }
  if (status == NATS_OK) {
    status = natsConnection_Subscribe(&nats_->replies, nats_->connection,
                                      ReplySubject(local_.name(), local_.incarnation()).c_str(),
                                      onBus, this);
  }
  if (status == NATS_OK) {
    status = natsConnection_Subscribe(
        &nats_->requests, nats_->connection, SnapshotSubject(local_.name()).c_str(),
        [](natsConnection*, natsSubscription*, natsMsg* message, void* self) {
          const char* reply = natsMsg_GetReply(message);
          if (reply != nullptr) static_cast<ClusterLink*>(self)->OnSnapshotRequest(reply);
          natsMsg_Destroy(message);
        },
        this);
  }
  if (status != NATS_OK) {
    *error = std::string("cluster: ") + natsStatus_GetText(status);
    Stop();
    return false;
  }
  running_.store(true);
  publisher_ = std::thread([this] { Publish(); });
  Log("node " + local_.name() + " incarnation " + std::to_string(local_.incarnation()));
  return true;
}

void ClusterLink::OnBus(const void* data, size_t length) {
  ClusterMessage message;
  if (!DecodeClusterMessage(data, length, &message)) return;
  bridge_->WithRemote([&](RoomCore& core, Clock::time_point now) {
    remote_.Use(&core, now);
    state_.Received(message, now);
  });
}

void ClusterLink::OnSnapshotRequest(const std::string& reply) {
  bridge_->WithRemote([&](RoomCore&, Clock::time_point) {
    Queue(reply, std::string(), EncodeClusterMessage(local_.Snapshot()));
  });
}

// Sends the queue in order; heartbeats and the state's tick on their
// interval.
void ClusterLink::Publish() {
  const auto interval = std::chrono::milliseconds(options_.heartbeatMs);
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> hold(queueLock_);
  while (!stopping_) {
    if (std::chrono::steady_clock::now() >= next) {
      next += interval;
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
      queueChanged_.wait_until(hold, next);
      continue;
    }
    std::deque<Outgoing> batch;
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
    stopping_ = true;
  }
  queueChanged_.notify_all();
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
