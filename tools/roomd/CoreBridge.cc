#include "tools/roomd/CoreBridge.h"

#include <iterator>
#include <utility>

namespace roomd {

CoreBridge::CoreBridge(RoomCore::Options options, asio::io_context& io)
    : counters_(options.counters),
      core_(std::move(options), this),
      tickInterval_(core_.TickInterval()),
      tickStrand_(asio::make_strand(io)),
      tickTimer_(tickStrand_) {}

CoreBridge::~CoreBridge() = default;

void CoreBridge::Start() {
  asio::post(tickStrand_, [this] { Tick(); });
}

template <typename Call>
void CoreBridge::WithCore(Call&& call) {
  std::vector<Effect> due;
  {
    Hold hold(lock_);
    call();
    if (!effects_.empty()) {
      due.assign(std::make_move_iterator(effects_.begin()),
                 std::make_move_iterator(effects_.end()));
      effects_.clear();  // keeps its capacity for the next call
    }
  }
  for (Effect& effect : due) Apply(std::move(effect));
}

// On the session's strand: at once when this thread is on it already (the
// session's own read), else queued there.
void CoreBridge::Apply(Effect effect) {
  const asio::any_io_executor strand = effect.session->executor();
  asio::dispatch(strand, [effect = std::move(effect)] {
    Session& session = *effect.session;
    if (session.closed()) return;
    switch (effect.kind) {
      case Effect::kWrite:
        return session.StartWriting();
      case Effect::kClose:
        return session.Close(effect.last);
      case Effect::kLoggedIn:
        return session.KeepAlive();
    }
  });
}

bool CoreBridge::Admit(const SessionPtr& session, const std::string& address,
                       const std::string& peer, std::string* refusal) {
  Hold hold(lock_);
  // Stop may have come between the accept and here.
  if (stopping_.load()) return false;
  if (!core_.Open(session->id(), address, peer, &session->outbox(), Clock::now(), refusal)) {
    return false;
  }
  sessions_.emplace(session->id(), session);
  return true;
}

void CoreBridge::SetRemoteSource(RemoteSource* source) {
  Hold hold(lock_);
  remote_ = source;
}

void CoreBridge::WithRemote(const std::function<void(RoomCore&, Clock::time_point)>& call) {
  WithCore([&]() REQUIRES(lock_) {
    if (!stopping_.load()) call(core_, Clock::now());
  });
}

void CoreBridge::Log(const LogEvent& event, Ending ending) {
  WithCore([&]() REQUIRES(lock_) { core_.Log(event, ending); });
}

std::vector<SessionPtr> CoreBridge::Stop() {
  std::vector<SessionPtr> open;
  {
    Hold hold(lock_);
    stopping_.store(true);
    for (auto& entry : sessions_) open.push_back(std::move(entry.second));
    sessions_.clear();
    for (auto& entry : lingering_) open.push_back(std::move(entry.second));
    lingering_.clear();
    core_.Clear();
  }
  asio::post(tickStrand_, [this] { tickTimer_.cancel(); });
  return open;
}

RoomCore::View CoreBridge::Rooms() {
  Hold hold(lock_);
  RoomCore::View view = core_.Snapshot();
  if (remote_ != nullptr) {
    for (RoomCore::RoomView& room : view.rooms) {
      for (RoomCore::MemberView& member : room.members) {
        if (member.connection >= RemoteSource::kFirstRemoteId) {
          member.node = remote_->NodeOf(member.connection);
        }
      }
    }
  }
  return view;
}

void CoreBridge::Farewell() {
  WithCore([&]() REQUIRES(lock_) { core_.DropAllForStop(); });
}

bool CoreBridge::FarewellsWritten() {
  Hold hold(lock_);
  return lingering_.empty();
}

// The deadlines, on the core's own interval.
void CoreBridge::Tick() {
  tickTimer_.expires_after(tickInterval_);
  tickTimer_.async_wait([this](const asio::error_code& error) {
    if (error || stopping_.load()) return;
    WithCore([&]() REQUIRES(lock_) { core_.Tick(Clock::now()); });
    Tick();
  });
}

// ---- SessionEvents ----

size_t CoreBridge::Received(Session& session, const uint8_t* data, size_t length) {
  size_t taken = 0;
  WithCore(
      [&]() REQUIRES(lock_) { taken = core_.Received(session.id(), data, length, Clock::now()); });
  return taken;
}

void CoreBridge::Lost(Session& session, const std::string& reason) {
  WithCore([&]() REQUIRES(lock_) { core_.Lost(session.id(), reason, Clock::now()); });
}

bool CoreBridge::Linger(const SessionPtr& session) {
  Hold hold(lock_);
  if (stopping_.load()) return false;
  lingering_.emplace(session->id(), session);
  return true;
}

bool CoreBridge::EndLinger(uint64_t id) {
  Hold hold(lock_);
  return lingering_.erase(id) != 0;
}

// ---- RoomCore::Output ----

void CoreBridge::WriteReady(uint64_t id) {
  const auto found = sessions_.find(id);
  if (found != sessions_.end()) {
    effects_.push_back(Effect{Effect::kWrite, found->second, Frame()});
  } else if (remote_ != nullptr && id >= RemoteSource::kFirstRemoteId) {
    remote_->WriteReady(id);
  }
}

void CoreBridge::CloseConnection(uint64_t id, const Frame& last) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) {
    if (remote_ != nullptr && id >= RemoteSource::kFirstRemoteId) remote_->Closed(id);
    return;
  }
  // Nothing more goes out but `last`, from now on.
  found->second->outbox().Close();
  effects_.push_back(Effect{Effect::kClose, std::move(found->second), last});
  sessions_.erase(found);
}

void CoreBridge::LoggedIn(uint64_t id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return;
  effects_.push_back(Effect{Effect::kLoggedIn, found->second, Frame()});
  // Counted here, not in the core, which also logs the other nodes' members in.
  if (counters_ != nullptr) counters_->logins.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace roomd
