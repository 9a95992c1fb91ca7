#include "tools/roomd/CoreBridge.h"

#include <stdint.h>

#include <iterator>
#include <thread>
#include <utility>

namespace roomd {
namespace {

// A hold of the core's lock that counts the times it had to wait, the
// figure that says how much the io threads serialise on the core.
class SCOPED_CAPABILITY CoreHold {
 public:
  CoreHold(Lock& lock, ServerCounters* counters) ACQUIRE(lock) : lock_(lock) {
    if (lock_.TryAcquire()) return;
    if (counters != nullptr) counters->coreLockWaits.fetch_add(1, std::memory_order_relaxed);
    lock_.Acquire();
  }
  ~CoreHold() RELEASE() { lock_.Release(); }
  CoreHold(const CoreHold&) = delete;
  CoreHold& operator=(const CoreHold&) = delete;

 private:
  Lock& lock_;
};

}  // namespace

CoreBridge::CoreBridge(RoomCore::Options options, asio::io_context& io)
    : counters_(options.counters),
      loginRules_{options.limits.maxLoginFrameBytes, options.checkToken},
      core_(std::move(options), this),
      tickInterval_(core_.TickInterval()),
      tickStrand_(asio::make_strand(io)),
      tickTimer_(tickStrand_) {
  CoreHold hold(lock_, counters_);
  core_.SetDeferredFanOut(deferred_);
}

CoreBridge::~CoreBridge() = default;

void CoreBridge::Start() {
  asio::post(tickStrand_, [this] { Tick(); });
}

template <typename Call>
void CoreBridge::WithCore(Call&& call) {
  std::vector<Effect> due;
  std::vector<RoomCore::FanOut> fanOuts;
  std::vector<SessionPtr> released;
  uint64_t epoch = 0;
  {
    CoreHold hold(lock_, counters_);
    call();
    if (!effects_.empty()) {
      due.assign(std::make_move_iterator(effects_.begin()),
                 std::make_move_iterator(effects_.end()));
      effects_.clear();  // keeps its capacity for the next call
    }
    core_.TakeFanOuts(&fanOuts);
    if (!fanOuts.empty()) {
      epoch = nextEpoch_++;
      Hold epochs(epochLock_);
      outstanding_.insert(epoch);
    }
    Bury(&released);
  }
  if (!fanOuts.empty()) FanOut(&fanOuts, epoch);
  if (!due.empty()) Apply(&due);
}

void CoreBridge::Bury(std::vector<SessionPtr>* released) {
  if (graveyard_.empty()) return;
  uint64_t oldest = UINT64_MAX;
  {
    Hold epochs(epochLock_);
    if (!outstanding_.empty()) oldest = *outstanding_.begin();
  }
  while (!graveyard_.empty() && graveyard_.front().epoch <= oldest) {
    released->push_back(std::move(graveyard_.front().session));
    graveyard_.pop_front();
  }
}

// Each fan-out waits for its room's turn (the fan-outs handed out before it
// in that room, by other threads), puts its frame into every target's
// outbox and passes the turn on; writers found idle are started once the
// turn is passed. The turns are handed out under the core's lock, in one
// order, and a thread waits only for turns handed out before its own: the
// oldest is always free to go.
void CoreBridge::FanOut(std::vector<RoomCore::FanOut>* fanOuts, uint64_t epoch) {
  std::vector<uint64_t> over;
  std::vector<const Outbox*> idle;
  for (RoomCore::FanOut& fanOut : *fanOuts) {
    while (fanOut.turn->serving.load(std::memory_order_acquire) != fanOut.ticket) {
      std::this_thread::yield();
    }
    const Clock::time_point now = Clock::now();
    size_t refused = 0;
    for (const RoomCore::FanOutTarget& target : *fanOut.targets) {
      if (target.id == fanOut.except) continue;
      switch (target.outbox->Add(fanOut.frame, fanOut.sender, now)) {
        case Outbox::Added::kQueued:
          break;
        case Outbox::Added::kStartWriting:
          idle.push_back(target.outbox);
          break;
        case Outbox::Added::kOverLimit:
          ++refused;
          over.push_back(target.id);
          break;
      }
    }
    if (fanOut.sender != nullptr && refused != 0) fanOut.sender->Release(fanOut.cost * refused);
    fanOut.turn->serving.store(fanOut.ticket + 1, std::memory_order_release);
    for (const Outbox* outbox : idle) outbox->StartWriter();
    idle.clear();
  }
  {
    Hold epochs(epochLock_);
    outstanding_.erase(outstanding_.find(epoch));
  }
  // Closed ones among them are ignored by the core.
  if (!over.empty()) {
    WithCore([&]() REQUIRES(lock_) { core_.Overflowed(over, Clock::now()); });
  }
}

// On the sessions' strands: at once when this thread is on one already (a
// session's own read), else queued there. The effects of one strand go
// together, in their order, as one handler: a payload from another node
// (the cluster link's thread, on no strand) that finds a hundred writers
// idle posts once per io thread, not once per writer.
void CoreBridge::Apply(std::vector<Effect>* due) {
  while (!due->empty()) {
    const asio::any_io_executor strand = due->front().session->executor();
    std::vector<Effect> group;
    std::vector<Effect> rest;
    for (Effect& effect : *due) {
      (effect.session->executor() == strand ? group : rest).push_back(std::move(effect));
    }
    due->swap(rest);
    asio::dispatch(strand, [group = std::move(group)] {
      for (const Effect& effect : group) {
        Session& session = *effect.session;
        if (session.closed()) continue;
        switch (effect.kind) {
          case Effect::kWrite:
            session.StartWriting();
            break;
          case Effect::kClose:
            session.Close(effect.last, effect.flush);
            break;
          case Effect::kLoggedIn:
            session.KeepAlive();
            break;
        }
      }
    });
  }
}

void CoreBridge::Admit(std::vector<Admission>* batch) {
  const Clock::time_point now = Clock::now();
  CoreHold hold(lock_, counters_);
  for (Admission& admission : *batch) {
    // Stop may have come between the accept and here.
    if (stopping_.load()) return;
    const SessionPtr& session = admission.session;
    admission.admitted = core_.Open(session->id(), admission.address, admission.peer,
                                    &session->outbox(), now, &admission.refusal);
    if (admission.admitted) sessions_.emplace(session->id(), session);
  }
}

void CoreBridge::SetRemoteSource(RemoteSource* source) {
  CoreHold hold(lock_, counters_);
  remote_ = source;
  // Its outboxes are filled and drained under the lock.
  deferred_ = source == nullptr;
  core_.SetDeferredFanOut(deferred_);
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
    CoreHold hold(lock_, counters_);
    stopping_.store(true);
    for (auto& entry : sessions_) open.push_back(std::move(entry.second));
    sessions_.clear();
    for (auto& entry : lingering_) open.push_back(std::move(entry.second));
    lingering_.clear();
    // Fan-outs still under way hold their outboxes: the caller keeps these
    // until the io threads are joined.
    for (Buried& buried : graveyard_) open.push_back(std::move(buried.session));
    graveyard_.clear();
    core_.Clear();
  }
  asio::post(tickStrand_, [this] { tickTimer_.cancel(); });
  return open;
}

RoomCore::View CoreBridge::Rooms() {
  CoreHold hold(lock_, counters_);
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
  WithCore([&]() REQUIRES(lock_) {
    farewell_ = true;
    core_.DropAllForStop();
  });
}

bool CoreBridge::FarewellsWritten() {
  CoreHold hold(lock_, counters_);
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
  // The login's document and token are read here, on the session's
  // strand, so that the core's lock is not held for them.
  LoginReader& reader = session.loginReader();
  const PreparedLogin* const prepared = reader.Ahead(data, length, loginRules_);
  size_t taken = 0;
  WithCore([&]() REQUIRES(lock_) {
    taken = core_.Received(session.id(), data, length, Clock::now(), prepared);
  });
  reader.Taken(taken);
  return taken;
}

void CoreBridge::Lost(Session& session, const std::string& reason) {
  WithCore([&]() REQUIRES(lock_) { core_.Lost(session.id(), reason, Clock::now()); });
}

bool CoreBridge::Linger(const SessionPtr& session) {
  CoreHold hold(lock_, counters_);
  if (stopping_.load()) return false;
  lingering_.emplace(session->id(), session);
  return true;
}

bool CoreBridge::EndLinger(uint64_t id) {
  CoreHold hold(lock_, counters_);
  return lingering_.erase(id) != 0;
}

// ---- RoomCore::Output ----

void CoreBridge::WriteReady(uint64_t id) {
  const auto found = sessions_.find(id);
  if (found != sessions_.end()) {
    effects_.push_back(Effect{Effect::kWrite, found->second, Frame(), false});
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
  // Nothing more goes out but `last`, from now on; at a stop, what is
  // queued goes first.
  if (!farewell_) found->second->outbox().Close();
  if (deferred_) graveyard_.push_back(Buried{found->second, nextEpoch_});
  effects_.push_back(Effect{Effect::kClose, std::move(found->second), last, farewell_});
  sessions_.erase(found);
}

void CoreBridge::LoggedIn(uint64_t id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return;
  effects_.push_back(Effect{Effect::kLoggedIn, found->second, Frame(), false});
  // Counted here, not in the core, which also logs the other nodes' members in.
  if (counters_ != nullptr) counters_->logins.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace roomd
