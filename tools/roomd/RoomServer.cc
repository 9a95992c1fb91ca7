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

#include <algorithm>
#include <array>
#include <asio.hpp>
#if DIDIROVU_WITH_TLS
#include <asio/ssl.hpp>
#endif
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "port/thread_annotations.h"

// How the work is spread over the io threads.
//
// Every connection has a strand of its own (its socket's executor): its
// reads, writes, TLS state and close run one at a time, on whichever io
// thread is free. The accept loop and the deadline timer share one more
// strand. What costs time in a fan-out is the system calls and TLS: a frame
// read once is written to every member, and those writes run side by side,
// each on its connection's strand.
//
// The room logic, RoomCore, stays one object behind one lock (coreLock_):
// what it does per frame (framing, stamping, queueing one shared frame on
// each member's queue) is a small part of a delivery's cost, and one lock
// over all of it keeps the core as the fuzz target drives it, single
// threaded, and keeps its guarantees whole without a second design: a
// room's frames are queued on all its members inside one critical section,
// so every member sees them in the order the core accepted them, and the
// caps, deadlines, slow-consumer drops and the log limit see one state.
//
// The core's Io callbacks run under that lock and touch no socket: they
// record what to do (start a write, close, set keepalive) and the caller
// does it once the lock is released, on the connection's strand. A write in
// flight takes its frames from the core under the lock and writes them
// outside it; one write at a time per connection keeps each queue in order.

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

// What a read takes in at once, one buffer per io thread: an idle
// connection holds no read buffer at all.
uint8_t* ReadChunk() {
  thread_local std::array<uint8_t, kReadChunkBytes> chunk;
  return chunk.data();
}

// A std::mutex the thread-safety analysis knows as a lock.
class CAPABILITY("mutex") CoreLock {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY CoreHold {
 public:
  explicit CoreHold(CoreLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~CoreHold() RELEASE() { lock_.Unlock(); }
  CoreHold(const CoreHold&) = delete;
  CoreHold& operator=(const CoreHold&) = delete;

 private:
  CoreLock& lock_;
};

using Strand = asio::strand<asio::io_context::executor_type>;

// One connection. Everything but `id` and `socket`'s executor belongs to
// the connection's strand.
struct Session {
  Session(asio::ip::tcp::socket connected, uint64_t number)
      : socket(std::move(connected)), id(number) {}

  asio::ip::tcp::socket socket;  // its executor is the connection's strand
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

// What a core callback asked for, done on the connection's strand once the
// core lock is released.
struct Effect {
  enum Kind { kWrite, kClose, kLoggedIn };
  Kind kind;
  SessionPtr session;
  Frame last;  // kClose: the refusal to write first, or null
};

}  // namespace

size_t RoomServer::DefaultIoThreads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::min<size_t>(kMaxDefaultIoThreads, std::max(1u, processors));
}

class RoomServer::Impl : private RoomCore::Io {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)),
        core_(CoreOptions(), this),
        tickInterval_(core_.TickInterval()),
        serverStrand_(asio::make_strand(io_)),
        acceptor_(serverStrand_),
        retryTimer_(serverStrand_),
        tickTimer_(serverStrand_) {}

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
    asio::post(serverStrand_, [this] {
      Accept();
      Tick();
    });
    const size_t count = options_.ioThreads == 0 ? DefaultIoThreads() : options_.ioThreads;
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
    return true;
  }

  void Stop() {
    if (threads_.empty()) return;
    std::vector<SessionPtr> open;
    {
      CoreHold hold(coreLock_);
      stopping_.store(true);
      for (auto& entry : sessions_) open.push_back(std::move(entry.second));
      sessions_.clear();
      for (auto& entry : lingering_) open.push_back(std::move(entry.second));
      lingering_.clear();
      core_.Clear();
    }
    asio::post(serverStrand_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      retryTimer_.cancel();
      tickTimer_.cancel();
    });
    for (const SessionPtr& session : open) {
      asio::post(session->socket.get_executor(), [session] {
        session->closed = true;
        asio::error_code ignored;
        session->socket.close(ignored);
#if DIDIROVU_WITH_TLS
        if (session->lingerTimer != nullptr) session->lingerTimer->cancel();
#endif
      });
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    LogLine("stopped");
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
  // Lines from the core come under the core lock, one at a time.
  void LogLine(const std::string& line) {
    if (options_.log) {
      options_.log(line);
      return;
    }
    fprintf(stderr, "roomd: %s\n", line.c_str());
    fflush(stderr);
  }

  // Runs `call` on the core under its lock, then does what the core's
  // callbacks asked for, outside it. An effect on this thread's own
  // connection runs at once and may call WithCore again.
  template <typename Call>
  void WithCore(Call&& call) EXCLUDES(coreLock_) {
    std::vector<Effect> due;
    {
      CoreHold hold(coreLock_);
      call();
      if (!effects_.empty()) {
        due.assign(std::make_move_iterator(effects_.begin()),
                   std::make_move_iterator(effects_.end()));
        effects_.clear();  // keeps its capacity for the next call
      }
    }
    for (Effect& effect : due) Apply(std::move(effect));
  }

  // On the connection's strand: at once when this thread is on it already
  // (the connection's own read), else queued there.
  void Apply(Effect effect) {
    SessionPtr session = effect.session;
    asio::dispatch(session->socket.get_executor(), [this, effect = std::move(effect)] {
      const SessionPtr& session = effect.session;
      if (session->closed) return;
      switch (effect.kind) {
        case Effect::kWrite:
          if (!session->writeActive) StartWrite(session, 0);
          return;
        case Effect::kClose:
          return Close(session, effect.last);
        case Effect::kLoggedIn:
          return KeepAlive(session);
      }
    });
  }

  // ---- the accept loop and the deadlines, on serverStrand_ ----

  void Accept() {
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](const asio::error_code& error, asio::ip::tcp::socket socket) {
                             if (stopping_.load()) return;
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
        const uint64_t id = ++lastSessionId_;
        WithCore([&]() REQUIRES(coreLock_) {
          core_.Log("connection " + std::to_string(id) +
                    " refused: the server is out of descriptors");
        });
        Refuse(spare, "the server is out of descriptors");
      }
      reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (!failed && reserveFd_ >= 0) return Accept();
    }
#endif
    // Anything else: try again shortly, not in a loop.
    WithCore([&]() REQUIRES(coreLock_) { core_.Log("accept failed: " + error.message()); });
    retryTimer_.expires_after(std::chrono::milliseconds(100));
    retryTimer_.async_wait([this](const asio::error_code& waited) {
      if (!waited && !stopping_.load()) Accept();
    });
  }

  void Admit(asio::ip::tcp::socket socket) {
    asio::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    const std::string address = remote.address().to_string();
    const std::string peer = address + ":" + std::to_string(remote.port());
    const uint64_t id = ++lastSessionId_;
    std::string refusal;
    auto session = std::make_shared<Session>(std::move(socket), id);
    bool admitted = false;
    {
      CoreHold hold(coreLock_);
      // Stop may have come between the accept and here.
      if (!stopping_.load() && core_.Open(id, address, peer, Clock::now(), &refusal)) {
        sessions_.emplace(id, session);
        admitted = true;
      }
    }
    if (!admitted) {
      // A TLS peer could not read a refusal before its handshake.
      if (tlsContext_ == nullptr && !refusal.empty()) return Refuse(session->socket, refusal);
      session->socket.close(ignored);
      return;
    }
    session->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    session->socket.non_blocking(true, ignored);
    // From here on the connection's own strand.
    asio::post(session->socket.get_executor(), [this, session] {
      if (session->closed) return;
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
    });
  }

  // Writes the refusal frame as far as the socket takes it at once, and
  // closes. What the peer sent is read first, so that the close does not
  // reset the connection before the refusal is read.
  void Refuse(asio::ip::tcp::socket& socket, const std::string& reason) {
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.read_some(asio::buffer(ReadChunk(), kReadChunkBytes), ignored);
    const Frame frame = RoomCore::RefusalFrame(reason);
    socket.write_some(asio::buffer(*frame), ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // The deadlines, on the core's own interval.
  void Tick() {
    tickTimer_.expires_after(tickInterval_);
    tickTimer_.async_wait([this](const asio::error_code& error) {
      if (error || stopping_.load()) return;
      WithCore([&]() REQUIRES(coreLock_) { core_.Tick(Clock::now()); });
      Tick();
    });
  }

  // ---- a connection, on its own strand ----

#if DIDIROVU_WITH_TLS
  void ReadTls(const SessionPtr& session) {
    session->tls->async_read_some(asio::buffer(session->tlsBuffer),
                                  [this, session](const asio::error_code& error, size_t got) {
                                    if (session->closed) return;
                                    if (error) return Lost(session, Describe(error));
                                    WithCore([&]() REQUIRES(coreLock_) {
                                      core_.Received(session->id, session->tlsBuffer.data(), got,
                                                     Clock::now());
                                    });
                                    if (!session->closed) ReadTls(session);
                                  });
  }
#endif

  // Reads wait for readiness and then take what is there into the io
  // thread's buffer.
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
    uint8_t* const chunk = ReadChunk();
    const size_t got = session->socket.read_some(asio::buffer(chunk, kReadChunkBytes), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      return WaitToRead(session);
    }
    if (error) return Lost(session, Describe(error));
    WithCore([&]() REQUIRES(coreLock_) { core_.Received(session->id, chunk, got, Clock::now()); });
    // A close the core asked for has been done by now (on this strand).
    if (!session->closed) WaitToRead(session);
  }

  void Lost(const SessionPtr& session, const std::string& reason) {
    WithCore([&]() REQUIRES(coreLock_) { core_.Lost(session->id, reason, Clock::now()); });
  }

  // Hands what the last write took (`written`, its cost) back to the core
  // and writes the next batch, if any.
  void StartWrite(const SessionPtr& session, size_t written) {
    session->writing.clear();
    session->buffers.clear();
    WithCore([&]() REQUIRES(coreLock_) {
      if (written != 0) core_.Written(session->id, written);
      session->writingCost = core_.TakeOutgoing(session->id, &session->writing, kMaxFramesPerWrite);
    });
    if (session->writing.empty()) {
      session->writeActive = false;
      return;
    }
    session->writeActive = true;
    for (const Frame& frame : session->writing) session->buffers.push_back(asio::buffer(*frame));
    session->OnStream([this, &session](auto& stream) {
      asio::async_write(
          stream, session->buffers, [this, session](const asio::error_code& error, size_t) {
            if (session->closed) return;
            if (error) {
              session->writing.clear();
              const size_t cost = session->writingCost;
              WithCore([&]() REQUIRES(coreLock_) {
                core_.Written(session->id, cost);
                core_.Lost(session->id, "write failed: " + Describe(error), Clock::now());
              });
              return;
            }
            StartWrite(session, session->writingCost);
          });
    });
  }

  // The core has forgotten the connection: close it, writing `last` first
  // when it is set and nothing is being written.
  void Close(const SessionPtr& session, const Frame& last) {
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
    {
      CoreHold hold(coreLock_);
      if (stopping_.load()) {
        asio::error_code ignored;
        session->socket.close(ignored);
        return;
      }
      lingering_.emplace(session->id, session);
    }
    const auto finish = [this, session] {
      {
        CoreHold hold(coreLock_);
        if (lingering_.erase(session->id) == 0) return;
      }
      asio::error_code ignored;
      session->lingerTimer->cancel();
      session->socket.close(ignored);
    };
    session->lingerTimer =
        std::make_unique<asio::steady_timer>(session->socket.get_executor(), kRefusalWriteLimit);
    session->lingerTimer->async_wait([finish](const asio::error_code& error) {
      if (!error) finish();
    });
    asio::async_write(*session->tls, asio::buffer(*last),
                      [finish, last](const asio::error_code&, size_t) { finish(); });
  }
#endif

  void KeepAlive(const SessionPtr& session) {
    if (options_.keepAliveIdleSeconds <= 0) return;
    asio::ip::tcp::socket& socket = session->socket;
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

  // ---- the core's callbacks: under coreLock_, recorded for WithCore ----
  // (The core calls them inside calls made under the lock; the analysis
  // cannot see through the core, so the contract is stated here.)

  void Record(Effect::Kind kind, uint64_t id, const Frame& last,
              bool forget) NO_THREAD_SAFETY_ANALYSIS {
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    effects_.push_back(Effect{kind, found->second, last});
    if (forget) sessions_.erase(found);
  }

  void WriteReady(uint64_t id) override { Record(Effect::kWrite, id, Frame(), false); }

  void CloseConnection(uint64_t id, const Frame& last) override {
    Record(Effect::kClose, id, last, true);
  }

  void LoggedIn(uint64_t id) override { Record(Effect::kLoggedIn, id, Frame(), false); }

  const Options options_;
  CoreLock coreLock_;
  RoomCore core_ GUARDED_BY(coreLock_);
  const Clock::duration tickInterval_;
  asio::io_context io_;
  // The accept loop's and the deadline timer's.
  Strand serverStrand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  asio::steady_timer tickTimer_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  uint16_t port_ = 0;
#if DIDIROVU_WITH_TLS
  std::unique_ptr<asio::ssl::context> tlsContext_;
#else
  const void* tlsContext_ = nullptr;
#endif

  // Read anywhere; set, and checked again before a connection is admitted,
  // under coreLock_.
  std::atomic<bool> stopping_{false};

  // On serverStrand_.
  int reserveFd_ = -1;
  uint64_t lastSessionId_ = 0;

  std::unordered_map<uint64_t, SessionPtr> sessions_ GUARDED_BY(coreLock_);
  // Closed sessions still writing their refusal (TLS only).
  std::unordered_map<uint64_t, SessionPtr> lingering_ GUARDED_BY(coreLock_);
  // What the core's callbacks asked for in the current WithCore.
  std::vector<Effect> effects_ GUARDED_BY(coreLock_);
};

RoomServer::RoomServer(Options options) : impl_(new Impl(std::move(options))) {}

RoomServer::~RoomServer() { Stop(); }

bool RoomServer::Start(std::string* error) { return impl_->Start(error); }

uint16_t RoomServer::port() const { return impl_->port(); }

const std::string& RoomServer::bindAddress() const { return impl_->bindAddress(); }

void RoomServer::Stop() { impl_->Stop(); }

}  // namespace roomd
