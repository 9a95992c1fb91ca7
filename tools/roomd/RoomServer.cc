#include "tools/roomd/RoomServer.h"

#include <stdio.h>

#include <algorithm>
#include <asio.hpp>
#if DIDIROVU_WITH_TLS
#include <asio/ssl.hpp>
#endif
#include <thread>
#include <utility>
#include <vector>

#include "tools/roomd/CoreBridge.h"
#include "tools/roomd/Listener.h"
#include "tools/roomd/Session.h"

// How the work is spread over the io threads.
//
// Each io thread runs an io_context of its own, and each connection is
// given to one of them as it is accepted (in turn): its reads, writes, TLS
// state and close run on that thread, one at a time (the context's
// executor is the connection's strand). One context shared by every thread
// made each handler and each post take the context's one queue lock, which
// is what held a fan-out and the logins to a few threads' worth however
// many there were. The accept loop and the deadline timer run on strands
// of the first context. What costs time in a fan-out is the system calls
// and TLS: a frame read once is put into every member's outbox by the
// core, and the writes run side by side, each on its connection's thread,
// each taking its frames from its own outbox without the core's lock.

namespace roomd {

size_t RoomServer::DefaultIoThreads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::min<size_t>(kMaxDefaultIoThreads, std::max(1u, processors));
}

class RoomServer::Impl {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)),
        settings_(Settings(options_)),
        ios_(MakeContexts(options_)),
        bridge_(CoreOptions(), *ios_.front()),
        listener_(
            *ios_.front(), [this]() -> asio::io_context& { return NextContext(); }, &bridge_,
            settings_, &counters_) {}

  bool Start(std::string* error) {
    if (started_) {
      *error = "already started";
      return false;
    }
    if (!listener_.Listen(options_.bindAddress, options_.port, error)) return false;
    if (!SetUpTls(error)) {
      listener_.Close();
      return false;
    }
    started_ = true;
    if (!options_.checkToken) {
      LogLine(LogEvent(LogLevel::kWarn,
                       "identities are unchecked: any client may log in as any user id (see "
                       "--auth-key)"));
    }
    listener_.Start();
    bridge_.Start();
    for (const auto& io : ios_) {
      // Kept running while it serves no connection yet; let go by Stop.
      work_.push_back(asio::make_work_guard(*io));
      threads_.emplace_back([context = io.get()] { context->run(); });
    }
    return true;
  }

  void Shutdown(int flushMs) {
    if (threads_.empty()) return;
    listener_.Stop();
    bridge_.Farewell();
    // The farewells go out on the sessions' strands; over TLS each lingers
    // until written (at most 1 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(flushMs);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (!bridge_.FarewellsWritten() && std::chrono::steady_clock::now() < deadline);
    Stop();
  }

  void Stop() {
    if (threads_.empty()) return;
    const std::vector<SessionPtr> open = bridge_.Stop();
    listener_.Stop();
    for (const SessionPtr& session : open) {
      asio::post(session->executor(), [session] { session->CloseNow(); });
    }
    // Each context ends once what it still holds (the closes just posted,
    // writes under way) is done.
    work_.clear();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    LogLine(LogEvent(LogLevel::kInfo, "stopped"));
  }

  uint16_t port() const { return listener_.port(); }
  const std::string& bindAddress() const { return options_.bindAddress; }
  ServerCounters::Snapshot counters() const { return counters_.Read(); }
  CoreBridge& bridge() { return bridge_; }

 private:
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(const Options& options) {
    const size_t count = options.ioThreads == 0 ? DefaultIoThreads() : options.ioThreads;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    // One thread runs each: the hint lets it skip what sharing would cost.
    for (size_t i = 0; i < count; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    return contexts;
  }

  // The context the next accepted connection is served on (the listener's
  // strand calls it, one call at a time).
  asio::io_context& NextContext() {
    asio::io_context& next = *ios_[nextContext_];
    nextContext_ = (nextContext_ + 1) % ios_.size();
    return next;
  }

  static SessionSettings Settings(const Options& options) {
    SessionSettings settings;
    settings.keepAliveIdleSeconds = options.keepAliveIdleSeconds;
    settings.keepAliveIntervalSeconds = options.keepAliveIntervalSeconds;
    settings.keepAliveCount = options.keepAliveCount;
    settings.maxPendingWriteBytes = options.limits.maxPendingWriteBytes;
    settings.flowHighBytes = options.limits.flowHighBytes;
    settings.flowLowBytes = options.limits.flowLowBytes;
    return settings;
  }

  RoomCore::Options CoreOptions() {
    RoomCore::Options core;
    core.limits = options_.limits;
    core.checkToken = options_.checkToken;
    core.log = [this](const LogEvent& event) { LogLine(event); };
    core.logLevel = options_.logLevel;
    core.memberEvents = options_.memberEvents;
    core.counters = &counters_;
    return core;
  }

  bool SetUpTls(std::string* error) {
    if (options_.tlsCertFile.empty() && options_.tlsKeyFile.empty()) return true;
    if (options_.tlsCertFile.empty() || options_.tlsKeyFile.empty()) {
      *error = "TLS needs both a certificate and a key";
      return false;
    }
#if DIDIROVU_WITH_TLS
    TlsContextSlot::Context context = LoadTls(error);
    if (context == nullptr) return false;
    tlsSlot_.Set(std::move(context));
    settings_.tls = &tlsSlot_;
    return true;
#else
    *error = "this build has no TLS";
    return false;
#endif
  }

#if DIDIROVU_WITH_TLS
  // A server context from the certificate chain and key files as they are
  // now; null, with `error` set, when they cannot be used together.
  TlsContextSlot::Context LoadTls(std::string* error) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    asio::error_code failure;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                         failure);
    context->use_certificate_chain_file(options_.tlsCertFile, failure);
    if (failure) {
      *error = "cannot use the certificate " + options_.tlsCertFile + ": " + failure.message();
      return nullptr;
    }
    context->use_private_key_file(options_.tlsKeyFile, asio::ssl::context::pem, failure);
    if (failure) {
      *error = "cannot use the key " + options_.tlsKeyFile + ": " + failure.message();
      return nullptr;
    }
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
      *error = "the key " + options_.tlsKeyFile + " is not the certificate " +
               options_.tlsCertFile + "'s";
      return nullptr;
    }
    return context;
  }
#endif

 public:
  bool ReloadTls(std::string* error) {
#if DIDIROVU_WITH_TLS
    if (settings_.tls == nullptr) {
      *error = "the server does not speak TLS";
      return false;
    }
    TlsContextSlot::Context context = LoadTls(error);
    if (context == nullptr) return false;
    tlsSlot_.Set(std::move(context));
    return true;
#else
    *error = "this build has no TLS";
    return false;
#endif
  }

 private:
  // Every event, past the core's rate limit where it went through the core.
  // Events from the core come under the core lock, one at a time.
  void LogLine(const LogEvent& event) {
    if (static_cast<int>(event.level) > static_cast<int>(options_.logLevel)) return;
    if (options_.logEvent) return options_.logEvent(event);
    if (options_.log) return options_.log(event.Text());
    static LogWriter standardError(stderr, LogFormat::kText, LogLevel::kDebug);
    standardError.Write(event);
  }

  const Options options_;
  // Outlive ios_: a session an io_context still holds counts itself out
  // when it is destroyed with it.
  ServerCounters counters_;
#if DIDIROVU_WITH_TLS
  TlsContextSlot tlsSlot_;
#endif
  SessionSettings settings_;
  // One per io thread (at least one); the listener's and the timer's
  // strands are on the first.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  size_t nextContext_ = 0;  // on the listener's strand
  CoreBridge bridge_;
  Listener listener_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

RoomServer::RoomServer(Options options) : impl_(new Impl(std::move(options))) {}

RoomServer::~RoomServer() { Stop(); }

bool RoomServer::Start(std::string* error) { return impl_->Start(error); }

uint16_t RoomServer::port() const { return impl_->port(); }

const std::string& RoomServer::bindAddress() const { return impl_->bindAddress(); }

ServerCounters::Snapshot RoomServer::counters() const { return impl_->counters(); }

void RoomServer::Stop() { impl_->Stop(); }
void RoomServer::Shutdown(int flushMs) { impl_->Shutdown(flushMs); }
bool RoomServer::ReloadTls(std::string* error) { return impl_->ReloadTls(error); }

CoreBridge& RoomServer::bridge() { return impl_->bridge(); }

}  // namespace roomd
