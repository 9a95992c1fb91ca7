#include "tools/roomd/Listener.h"

#include <errno.h>
#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <memory>
#include <utility>

#include "tools/roomd/AddressText.h"

namespace roomd {
namespace {

// Connections taken at once after an async accept completes.
const int kAcceptsPerTurn = 64;

}  // namespace

Listener::Listener(asio::io_context& io, NextContext next, CoreBridge* bridge,
                   const SessionSettings& settings, ServerCounters* counters)
    : io_(io),
      next_(std::move(next)),
      bridge_(bridge),
      settings_(settings),
      counters_(counters),
      strand_(asio::make_strand(io)),
      acceptor_(strand_),
      retryTimer_(strand_) {}

Listener::~Listener() {
#ifndef _WIN32
  if (reserveFd_ >= 0) ::close(reserveFd_);
#endif
}

bool Listener::Listen(const std::string& bindAddress, uint16_t port, std::string* error) {
  asio::error_code failure;
  const asio::ip::address address = asio::ip::make_address(bindAddress, failure);
  if (failure) {
    *error = "bad address " + bindAddress + ": " + failure.message();
    return false;
  }
  const asio::ip::tcp::endpoint endpoint(address, port);
  acceptor_.open(endpoint.protocol(), failure);
  if (!failure) acceptor_.set_option(asio::socket_base::reuse_address(true), failure);
  if (!failure) acceptor_.bind(endpoint, failure);
  if (!failure) acceptor_.listen(asio::socket_base::max_listen_connections, failure);
  if (failure) {
    *error =
        "cannot listen on " + bindAddress + ":" + std::to_string(port) + ": " + failure.message();
    asio::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  port_ = acceptor_.local_endpoint(failure).port();
  return true;
}

void Listener::Close() {
  asio::error_code ignored;
  acceptor_.close(ignored);
}

void Listener::Start() {
#ifndef _WIN32
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
  asio::post(strand_, [this] { Accept(); });
}

void Listener::Stop() {
  asio::post(strand_, [this] {
    asio::error_code ignored;
    acceptor_.close(ignored);
    retryTimer_.cancel();
  });
}

void Listener::Accept() {
  // The connection's io thread runs its handlers one at a time: that
  // context's executor is its strand.
  acceptor_.async_accept(next_(),
                         [this](const asio::error_code& error, asio::ip::tcp::socket socket) {
                           if (bridge_->stopping()) return;
                           if (error == asio::error::operation_aborted)
                             return;  // closed on purpose
                           if (error) return AcceptFailed(error);
                           Take(std::move(socket));
                           AcceptWaiting();
                           AdmitTaken();
                           Accept();
                         });
}

// Each async accept's completion waits its turn behind every handler
// queued on the listener's io thread (in a big room, a write for each
// member a notice went to): the connections already waiting are taken at
// once, so that the backlog drains at the rate logins come and not one
// per turn, and are admitted together: one hold of the core's lock for
// them all. An error other than "none waiting" is left to the async
// accept that follows (AcceptFailed).
void Listener::AcceptWaiting() {
  asio::error_code failed;
  acceptor_.non_blocking(true, failed);
  for (int i = 0; i < kAcceptsPerTurn && !failed && !bridge_->stopping(); ++i) {
    asio::ip::tcp::socket socket = acceptor_.accept(next_(), failed);
    if (!failed) Take(std::move(socket));
  }
}

void Listener::AcceptFailed(const asio::error_code& error) {
#ifndef _WIN32
  // Out of descriptors: give the reserve to the waiting connection, only
  // to tell it why it is refused, and take the reserve back.
  if ((error == asio::error::no_descriptors || error.value() == ENFILE) && reserveFd_ >= 0) {
    ::close(reserveFd_);
    reserveFd_ = -1;
    asio::ip::tcp::socket spare(io_);
    asio::error_code failed;
    acceptor_.non_blocking(true, failed);
    acceptor_.accept(spare, failed);
    if (!failed) {
      const uint64_t id = ++lastSessionId_;
      counters_->accepted.fetch_add(1, std::memory_order_relaxed);
      counters_->refused.fetch_add(1, std::memory_order_relaxed);
      counters_->Count(Ending::kRefusedDescriptors);
      bridge_->Log(LogEvent(LogLevel::kWarn, "connection refused")
                       .With("reason", "the server is out of descriptors")
                       .With("conn", id),
                   Ending::kRefusedDescriptors);
      RefuseAndClose(spare, "the server is out of descriptors");
    }
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!failed && reserveFd_ >= 0) return Accept();
  }
#endif
  // Anything else: try again shortly, not in a loop.
  bridge_->Log(LogEvent(LogLevel::kError, "accept failed").With("reason", error.message()));
  retryTimer_.expires_after(std::chrono::milliseconds(100));
  retryTimer_.async_wait([this](const asio::error_code& waited) {
    if (!waited && !bridge_->stopping()) Accept();
  });
}

void Listener::Take(asio::ip::tcp::socket socket) {
  asio::error_code ignored;
  const auto remote = socket.remote_endpoint(ignored);
  // A v4 client of a dual-stack listener is written as the v4 address it is.
  const asio::ip::address from = remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()
                                     ? asio::ip::address(asio::ip::make_address_v4(
                                           asio::ip::v4_mapped, remote.address().to_v6()))
                                     : remote.address();
  const std::string address = from.to_string();
  const std::string peer = AddressWithPort(address, remote.port());
  const uint64_t id = ++lastSessionId_;
  counters_->accepted.fetch_add(1, std::memory_order_relaxed);
  CoreBridge::Admission admission;
  admission.session =
      std::make_shared<Session>(std::move(socket), id, settings_, bridge_, counters_);
  admission.session->Prepare();
  admission.address = address;
  admission.peer = peer;
  taken_.push_back(std::move(admission));
}

void Listener::AdmitTaken() {
  if (taken_.empty()) return;
  bridge_->Admit(&taken_);
  for (CoreBridge::Admission& admission : taken_) {
    const SessionPtr& session = admission.session;
    if (!admission.admitted) {
      counters_->refused.fetch_add(1, std::memory_order_relaxed);
      session->TurnAway(admission.refusal);
      continue;
    }
    session->Admitted();
    // From here on the session's own strand.
    asio::post(session->executor(), [session] { session->Begin(); });
  }
  taken_.clear();
}

}  // namespace roomd
