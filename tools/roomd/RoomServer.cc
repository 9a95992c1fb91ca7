#include "tools/roomd/RoomServer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <asio.hpp>
#if DIDIROVU_WITH_TLS
#include <asio/ssl.hpp>
#endif
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace roomd {
namespace {

const size_t kMaxFramesPerWrite = 64;
const size_t kReadChunkBytes = 64 * 1024;
// TLS records are at most 16 KiB.
const size_t kTlsReadBytes = 16 * 1024;
// How long a refusal over TLS may take to write before the close.
const auto kRefusalWriteLimit = std::chrono::seconds(1);

std::string Describe(const asio::error_code& error) {
  if (error == asio::error::eof) return "the peer closed the connection";
  return error.message();
}

struct Session {
  Session(asio::ip::tcp::socket connected, uint64_t number)
      : socket(std::move(connected)), id(number) {}

  asio::ip::tcp::socket socket;
  const uint64_t id;
  bool closed = false;

  std::vector<Frame> writing;
  std::vector<asio::const_buffer> buffers;
  size_t writingCost = 0;
  bool writeActive = false;

#if DIDIROVU_WITH_TLS
  // Over TLS: the stream on the socket, a buffer for what it decrypts, and
  // the limit on writing a last refusal.
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
  std::vector<uint8_t> tlsBuffer;
  std::unique_ptr<asio::steady_timer> lingerTimer;
#endif

  // Runs `operation` on the stream the room's bytes go through.
  template <typename Operation>
  void OnStream(Operation&& operation) {
#if DIDIROVU_WITH_TLS
    if (tls != nullptr) return operation(*tls);
#endif
    operation(socket);
  }
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace

class RoomServer::Impl : private RoomCore::Io {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)),
        core_(CoreOptions(), this),
        acceptor_(io_),
        retryTimer_(io_),
        tickTimer_(io_) {}

  ~Impl() override {
#ifndef _WIN32
    if (reserveFd_ >= 0) ::close(reserveFd_);
#endif
  }

  bool Start(std::string* error) {
    if (started_) {
      *error = "already started";
      return false;
    }
    asio::error_code failure;
    const asio::ip::address address = asio::ip::make_address(options_.bindAddress, failure);
    if (failure) {
      *error = "bad address " + options_.bindAddress + ": " + failure.message();
      return false;
    }
    const asio::ip::tcp::endpoint endpoint(address, options_.port);
    acceptor_.open(endpoint.protocol(), failure);
    if (!failure) acceptor_.set_option(asio::socket_base::reuse_address(true), failure);
    if (!failure) acceptor_.bind(endpoint, failure);
    if (!failure) acceptor_.listen(asio::socket_base::max_listen_connections, failure);
    if (failure) {
      *error = "cannot listen on " + options_.bindAddress + ":" + std::to_string(options_.port) +
               ": " + failure.message();
      asio::error_code ignored;
      acceptor_.close(ignored);
      return false;
    }
    port_ = acceptor_.local_endpoint(failure).port();
    if (!SetUpTls(error)) {
      asio::error_code ignored;
      acceptor_.close(ignored);
      return false;
    }
#ifndef _WIN32
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
    started_ = true;
    if (!options_.checkToken) {
      LogLine("identities are unchecked: any client may log in as any user id (see --auth-key)");
    }
    Accept();
    Tick();
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      stopping_ = true;
      asio::error_code ignored;
      acceptor_.close(ignored);
      retryTimer_.cancel();
      tickTimer_.cancel();
      for (auto& entry : sessions_) {
        entry.second->closed = true;
        entry.second->socket.close(ignored);
      }
      sessions_.clear();
      for (auto& entry : lingering_) entry.second->socket.close(ignored);
      lingering_.clear();
      core_.Clear();
      LogLine("stopped");
    });
    thread_.join();
  }

  uint16_t port() const { return port_; }
  const std::string& bindAddress() const { return options_.bindAddress; }

 private:
  RoomCore::Options CoreOptions() {
    RoomCore::Options core;
    core.limits = options_.limits;
    core.checkToken = options_.checkToken;
    core.log = [this](const std::string& line) { LogLine(line); };
    return core;
  }

  bool SetUpTls(std::string* error) {
    if (options_.tlsCertFile.empty() && options_.tlsKeyFile.empty()) return true;
    if (options_.tlsCertFile.empty() || options_.tlsKeyFile.empty()) {
      *error = "TLS needs both a certificate and a key";
      return false;
    }
#if DIDIROVU_WITH_TLS
    tlsContext_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    asio::error_code failure;
    tlsContext_->set_options(asio::ssl::context::default_workarounds |
                                 asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                                 asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                                 asio::ssl::context::single_dh_use,
                             failure);
    tlsContext_->use_certificate_chain_file(options_.tlsCertFile, failure);
    if (failure) {
      *error = "cannot use the certificate " + options_.tlsCertFile + ": " + failure.message();
      return false;
    }
    tlsContext_->use_private_key_file(options_.tlsKeyFile, asio::ssl::context::pem, failure);
    if (failure) {
      *error = "cannot use the key " + options_.tlsKeyFile + ": " + failure.message();
      return false;
    }
    return true;
#else
    *error = "this build has no TLS";
    return false;
#endif
  }

  // Every line, past the core's rate limit where it went through the core.
  void LogLine(const std::string& line) {
    if (options_.log) {
      options_.log(line);
      return;
    }
    fprintf(stderr, "roomd: %s\n", line.c_str());
    fflush(stderr);
  }

  void Accept() {
    acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
      if (stopping_) return;
      if (error) return AcceptFailed(error);
      Admit(std::move(socket));
      Accept();
    });
  }

  void AcceptFailed(const asio::error_code& error) {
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
        core_.Log("connection " + std::to_string(++lastSessionId_) +
                  " refused: the server is out of descriptors");
        Refuse(spare, "the server is out of descriptors");
      }
      reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (!failed && reserveFd_ >= 0) return Accept();
    }
#endif
    // Anything else: try again shortly, not in a loop.
    core_.Log("accept failed: " + error.message());
    retryTimer_.expires_after(std::chrono::milliseconds(100));
    retryTimer_.async_wait([this](const asio::error_code& waited) {
      if (!waited && !stopping_) Accept();
    });
  }

  void Admit(asio::ip::tcp::socket socket) {
    asio::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    const std::string address = remote.address().to_string();
    const std::string peer = address + ":" + std::to_string(remote.port());
    const uint64_t id = ++lastSessionId_;
    std::string refusal;
    if (!core_.Open(id, address, peer, Clock::now(), &refusal)) {
      // A TLS peer could not read a refusal before its handshake.
      if (tlsContext_ == nullptr) return Refuse(socket, refusal);
      socket.close(ignored);
      return;
    }
    auto session = std::make_shared<Session>(std::move(socket), id);
    session->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    session->socket.non_blocking(true, ignored);
    sessions_.emplace(id, session);
#if DIDIROVU_WITH_TLS
    if (tlsContext_ != nullptr) {
      // The login deadline, counted from the accept, bounds the handshake.
      session->tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(session->socket,
                                                                                 *tlsContext_);
      session->tls->async_handshake(
          asio::ssl::stream_base::server, [this, session](const asio::error_code& error) {
            if (session->closed) return;
            if (error) {
              return Lost(session, "TLS handshake failed: " + error.message());
            }
            session->tlsBuffer.resize(kTlsReadBytes);
            ReadTls(session);
          });
      return;
    }
#endif
    WaitToRead(session);
  }

#if DIDIROVU_WITH_TLS
  void ReadTls(const SessionPtr& session) {
    session->tls->async_read_some(asio::buffer(session->tlsBuffer),
                                  [this, session](const asio::error_code& error, size_t got) {
                                    if (session->closed) return;
                                    if (error) return Lost(session, Describe(error));
                                    core_.Received(session->id, session->tlsBuffer.data(), got,
                                                   Clock::now());
                                    if (!session->closed) ReadTls(session);
                                  });
  }
#endif

  // Writes the refusal frame as far as the socket takes it at once, and
  // closes. What the peer sent is read first, so that the close does not
  // reset the connection before the refusal is read.
  void Refuse(asio::ip::tcp::socket& socket, const std::string& reason) {
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.read_some(asio::buffer(scratch_), ignored);
    const Frame frame = RoomCore::RefusalFrame(reason);
    socket.write_some(asio::buffer(*frame), ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Reads wait for readiness and then take what is there into one buffer of
  // the io thread's: an idle connection holds no read buffer at all.
  void WaitToRead(const SessionPtr& session) {
    session->socket.async_wait(asio::socket_base::wait_read,
                               [this, session](const asio::error_code& error) {
                                 if (session->closed) return;
                                 if (error) return Lost(session, Describe(error));
                                 ReadAvailable(session);
                               });
  }

  void ReadAvailable(const SessionPtr& session) {
    asio::error_code error;
    const size_t got = session->socket.read_some(asio::buffer(scratch_), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      return WaitToRead(session);
    }
    if (error) return Lost(session, Describe(error));
    core_.Received(session->id, scratch_.data(), got, Clock::now());
    if (!session->closed) WaitToRead(session);
  }

  void Lost(const SessionPtr& session, const std::string& reason) {
    core_.Lost(session->id, reason, Clock::now());
  }

  void WriteReady(uint64_t id) override {
    const auto found = sessions_.find(id);
    if (found != sessions_.end() && !found->second->writeActive) StartWrite(found->second);
  }

  void StartWrite(const SessionPtr& session) {
    session->writing.clear();
    session->buffers.clear();
    session->writingCost = core_.TakeOutgoing(session->id, &session->writing, kMaxFramesPerWrite);
    if (session->writing.empty()) {
      session->writeActive = false;
      return;
    }
    session->writeActive = true;
    for (const Frame& frame : session->writing) session->buffers.push_back(asio::buffer(*frame));
    session->OnStream([this, &session](auto& stream) {
      asio::async_write(stream, session->buffers,
                        [this, session](const asio::error_code& error, size_t) {
                          if (session->closed) return;
                          core_.Written(session->id, session->writingCost);
                          session->writing.clear();
                          if (error) return Lost(session, "write failed: " + Describe(error));
                          StartWrite(session);
                        });
    });
  }

  void CloseConnection(uint64_t id, const Frame& last) override {
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    const SessionPtr session = found->second;
    sessions_.erase(found);
    session->closed = true;
    asio::error_code ignored;
#if DIDIROVU_WITH_TLS
    if (session->tls != nullptr) {
      if (last != nullptr && !session->writeActive) return LingerOverTls(session, last);
      session->socket.close(ignored);
      return;
    }
#endif
    if (last != nullptr && !session->writeActive) {
      // Not a member's: nothing else is on its way to it.
      session->socket.write_some(asio::buffer(*last), ignored);
    }
    session->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    session->socket.close(ignored);
  }

#if DIDIROVU_WITH_TLS
  // Writes the refusal through TLS, then closes; within kRefusalWriteLimit.
  void LingerOverTls(const SessionPtr& session, const Frame& last) {
    lingering_.emplace(session->id, session);
    const auto finish = [this, session] {
      if (lingering_.erase(session->id) == 0) return;
      asio::error_code ignored;
      session->lingerTimer->cancel();
      session->socket.close(ignored);
    };
    session->lingerTimer = std::make_unique<asio::steady_timer>(io_, kRefusalWriteLimit);
    session->lingerTimer->async_wait([finish](const asio::error_code& error) {
      if (!error) finish();
    });
    asio::async_write(*session->tls, asio::buffer(*last),
                      [finish, last](const asio::error_code&, size_t) { finish(); });
  }
#endif

  void LoggedIn(uint64_t id) override {
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || options_.keepAliveIdleSeconds <= 0) return;
    asio::ip::tcp::socket& socket = found->second->socket;
    asio::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef __linux__
    const int fd = socket.native_handle();
    const int idle = options_.keepAliveIdleSeconds;
    const int interval = std::max(1, options_.keepAliveIntervalSeconds);
    const int count = std::max(1, options_.keepAliveCount);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
  }

  // The deadlines, on the core's own interval.
  void Tick() {
    tickTimer_.expires_after(core_.TickInterval());
    tickTimer_.async_wait([this](const asio::error_code& error) {
      if (error || stopping_) return;
      core_.Tick(Clock::now());
      Tick();
    });
  }

  const Options options_;
  RoomCore core_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  asio::steady_timer tickTimer_;
  std::thread thread_;
  bool started_ = false;
  uint16_t port_ = 0;
  int reserveFd_ = -1;
#if DIDIROVU_WITH_TLS
  std::unique_ptr<asio::ssl::context> tlsContext_;
#else
  const void* tlsContext_ = nullptr;
#endif

  // The io thread's own state.
  bool stopping_ = false;
  uint64_t lastSessionId_ = 0;
  std::unordered_map<uint64_t, SessionPtr> sessions_;
  // Closed sessions still writing their refusal (TLS only).
  std::unordered_map<uint64_t, SessionPtr> lingering_;
  std::array<uint8_t, kReadChunkBytes> scratch_;
};

RoomServer::RoomServer(Options options) : impl_(new Impl(std::move(options))) {}

RoomServer::~RoomServer() { Stop(); }

bool RoomServer::Start(std::string* error) { return impl_->Start(error); }

uint16_t RoomServer::port() const { return impl_->port(); }

const std::string& RoomServer::bindAddress() const { return impl_->bindAddress(); }

void RoomServer::Stop() { impl_->Stop(); }

}  // namespace roomd
