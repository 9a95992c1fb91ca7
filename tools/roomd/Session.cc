#include "tools/roomd/Session.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif
#if DIDIROVU_WITH_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "wire/LinkFrames.h"
#include "wire/Protocol.h"

namespace roomd {
namespace {

// A write takes every frame waiting (at most the outbox's bound) and copies
// the small ones into one buffer: a system call gathers at most 64 pieces,
// and a fan-out's frames are some 80 bytes each.
const size_t kCopiedFrameBytes = 512;
// The most frames an idle writer keeps room for.
const size_t kKeptBatchFrames = 64;
// The copy buffer kept between writes; a bigger one goes once the writer
// is idle.
const size_t kKeptGatherBytes = 16 * 1024;
// TLS records are at most 16 KiB.
const size_t kTlsReadBytes = 16 * 1024;
// How long a refusal over TLS, and the close_notify exchange after it, may
// take before the close.
const auto kRefusalWriteLimit = std::chrono::seconds(1);

std::string Describe(const asio::error_code& error) {
  if (error == asio::error::eof) return "the peer closed the connection";
#if DIDIROVU_WITH_TLS
  if (error == asio::ssl::error::stream_truncated) {
    return "the peer hung up without ending TLS (stream truncated, no close_notify)";
  }
#endif
  return error.message();
}

#if DIDIROVU_WITH_TLS
// A failed handshake in words an operator can act on: what the client's
// alert or first bytes mean, and what to change.
std::string HandshakeWords(const asio::error_code& error) {
  if (error == asio::ssl::error::stream_truncated) {
    return "the client hung up during the handshake (some clients do so when they do not trust "
           "this server's certificate: check the client's CA and the name it connects by)";
  }
  if (error.category() != asio::error::get_ssl_category()) return Describe(error);
  switch (ERR_GET_REASON(static_cast<unsigned long>(error.value()))) {
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      return "the client does not trust this server's certificate (no CA it has signed it): "
             "give the client the CA that signed --tls-cert";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      return "the client refused this server's certificate (most often: not issued to the name "
             "the client asked for): issue --tls-cert to the names clients connect by";
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      return "the client says this server's certificate has expired (or its clock is wrong): "
             "renew --tls-cert";
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
      return "the client does not speak TLS 1.2 or later (a plain connection to this TLS port?)";
    default:
      return error.message();
  }
}
#endif

}  // namespace

bool SessionSettings::UsesTls() const {
#if DIDIROVU_WITH_TLS
  return tls != nullptr;
#else
  return false;
#endif
}

uint8_t* IoThreadReadChunk() {
  thread_local std::array<uint8_t, kReadChunkBytes> chunk;
  return chunk.data();
}

void RefuseAndClose(asio::ip::tcp::socket& socket, const std::string& reason) {
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.read_some(asio::buffer(IoThreadReadChunk(), kReadChunkBytes), ignored);
  const Frame frame = RoomCore::RefusalFrame(reason);
  socket.write_some(asio::buffer(*frame), ignored);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

Session::Session(asio::ip::tcp::socket connected, uint64_t id, const SessionSettings& settings,
                 SessionEvents* events, ServerCounters* counters)
    : socket_(std::move(connected)),
      id_(id),
      settings_(settings),
      events_(events),
      counters_(counters),
      outbox_(settings.maxPendingWriteBytes,
              std::make_shared<SenderFlow>(settings.flowHighBytes, settings.flowLowBytes)) {}

Session::~Session() {
  Outbox::Release(&writing_);
  if (admitted_) counters_->open.fetch_sub(1, std::memory_order_relaxed);
}

void Session::Prepare() {
  // Before the first read: nothing is charged to the flow until then.
  outbox_.flow()->SetWake([weak = std::weak_ptr<Session>(shared_from_this())] {
    if (const SessionPtr self = weak.lock()) {
      asio::post(self->executor(), [self] { self->Resume(); });
    }
  });
  outbox_.SetWriterStart([weak = std::weak_ptr<Session>(shared_from_this())] {
    if (const SessionPtr self = weak.lock()) {
      asio::dispatch(self->executor(), [self] {
        if (!self->closed_) self->StartWriting();
      });
    }
  });
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ignored);
}

void Session::Admitted() {
  admitted_ = true;
  counters_->open.fetch_add(1, std::memory_order_relaxed);
}

void Session::TurnAway(const std::string& reason) {
  closed_ = true;
  if (!settings_.UsesTls() && !reason.empty()) return RefuseAndClose(socket_, reason);
  asio::error_code ignored;
  socket_.close(ignored);
}

// Runs `operation` on the stream the room's bytes go through.
template <typename Operation>
void Session::OnStream(Operation&& operation) {
#if DIDIROVU_WITH_TLS
  if (tls_ != nullptr) return operation(*tls_);
#endif
  operation(socket_);
}

void Session::Begin() {
  if (closed_) return;
#if DIDIROVU_WITH_TLS
  if (settings_.tls != nullptr) {
    // The login deadline, counted from the accept, bounds the handshake.
    tlsContext_ = settings_.tls->Get();
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *tlsContext_);
    tls_->async_handshake(
        asio::ssl::stream_base::server, [self = shared_from_this()](const asio::error_code& error) {
          (error ? self->counters_->tlsHandshakeFailures : self->counters_->tlsHandshakes)
              .fetch_add(1, std::memory_order_relaxed);
          if (self->closed_) return;
          if (error) {
            return self->events_->Lost(*self, "TLS handshake failed: " + HandshakeWords(error));
          }
          self->tlsBuffer_.resize(kTlsReadBytes);
          self->ReadTls();
        });
    return;
  }
#endif
  WaitToRead();
}

// ---- reading ----

#if DIDIROVU_WITH_TLS
void Session::ReadTls() {
  tls_->async_read_some(asio::buffer(tlsBuffer_),
                        [self = shared_from_this()](const asio::error_code& error, size_t got) {
                          if (self->closed_) return;
                          if (error) {
                            // The peer's close_notify: a clean end, to answer.
                            self->peerEnded_ = error == asio::error::eof;
                            return self->events_->Lost(*self, Describe(error));
                          }
                          self->Feed(self->tlsBuffer_.data(), got);
                        });
}
#endif

// Reads wait for readiness and then take what is there into the io
// thread's buffer.
void Session::WaitToRead() {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const asio::error_code& error) {
                       if (self->closed_) return;
                       if (error) return self->events_->Lost(*self, Describe(error));
                       self->ReadAvailable();
                     });
}

void Session::ReadAvailable() {
  asio::error_code error;
  uint8_t* const chunk = IoThreadReadChunk();
  const size_t got = socket_.read_some(asio::buffer(chunk, kReadChunkBytes), error);
  if (error == asio::error::would_block || error == asio::error::try_again) return WaitToRead();
  if (error) return events_->Lost(*this, Describe(error));
  Feed(chunk, got);
}

void Session::Feed(const uint8_t* data, size_t length) {
  SenderFlow& flow = *outbox_.flow();
  for (;;) {
    const size_t taken = events_->Received(*this, data, length);
    // A close the core asked for has been done by now (on this strand).
    if (closed_) return;
    data += taken;
    length -= std::min(taken, length);
    if (flow.Hold()) {
      unfed_.assign(data, data + length);
      return;  // a receiver's Release posts Resume
    }
    if (length == 0) return ReadOn();
  }
}

void Session::ReadOn() {
#if DIDIROVU_WITH_TLS
  if (tls_ != nullptr) return ReadTls();
#endif
  WaitToRead();
}

void Session::Resume() {
  if (closed_) return;
  std::vector<uint8_t> pending;
  pending.swap(unfed_);
  if (pending.empty()) return ReadOn();
  Feed(pending.data(), pending.size());
}

// ---- writing ----

void Session::StartWriting() {
  if (!writeActive_) WriteNext(0);
}

// Gives back what the last write took (`written`, its cost) and writes the
// next batch, if any: one write at a time keeps the outbox's order.
void Session::WriteNext(size_t written) {
  Outbox::Release(&writing_);
  buffers_.clear();
  writingCost_ = outbox_.Take(written, &writing_, std::numeric_limits<size_t>::max(),
                              written != 0 ? Clock::now() : Clock::time_point());
  if (writing_.empty()) {
    writeActive_ = false;
    if (ending_ != nullptr) return FinishEnding();
    if (gather_.capacity() > kKeptGatherBytes) std::vector<uint8_t>().swap(gather_);
    if (writing_.capacity() > kKeptBatchFrames) std::vector<Outbox::Queued>().swap(writing_);
    if (buffers_.capacity() > kKeptBatchFrames) std::vector<asio::const_buffer>().swap(buffers_);
    return;
  }
  writeActive_ = true;
  // Runs of small frames go out of one copy each, big frames as they are;
  // gather_ is sized first so that no pointer into it moves.
  size_t copied = 0;
  for (const Outbox::Queued& queued : writing_) {
    if (queued.frame->size() <= kCopiedFrameBytes) copied += queued.frame->size();
  }
  gather_.clear();
  gather_.reserve(copied);
  size_t runStart = 0;
  for (const Outbox::Queued& queued : writing_) {
    const std::vector<uint8_t>& frame = *queued.frame;
    if (frame.size() <= kCopiedFrameBytes) {
      gather_.insert(gather_.end(), frame.begin(), frame.end());
      continue;
    }
    if (gather_.size() != runStart) {
      buffers_.push_back(asio::buffer(gather_.data() + runStart, gather_.size() - runStart));
      runStart = gather_.size();
    }
    buffers_.push_back(asio::buffer(frame));
  }
  if (gather_.size() != runStart) {
    buffers_.push_back(asio::buffer(gather_.data() + runStart, gather_.size() - runStart));
  }
  OnStream([this](auto& stream) {
    asio::async_write(stream, buffers_,
                      [self = shared_from_this()](const asio::error_code& error, size_t) {
                        if (self->closed_ && self->ending_ == nullptr) {
                          return Outbox::Release(&self->writing_);
                        }
                        if (error) {
                          Outbox::Release(&self->writing_);
                          if (self->ending_ != nullptr) return self->AbandonEnding();
                          self->outbox_.Take(self->writingCost_, &self->writing_, 0, Clock::now());
                          return self->events_->Lost(*self, "write failed: " + Describe(error));
                        }
                        self->CountWritten();
                        self->WriteNext(self->writingCost_);
                      });
  });
}

// What the batch just written held, by lane, into this io thread's slot.
void Session::CountWritten() {
  uint64_t frames[kLanes] = {};
  size_t bytes[kLanes] = {};
  for (const Outbox::Queued& queued : writing_) {
    const std::vector<uint8_t>& frame = *queued.frame;
    const size_t type = link_frames::kLengthPrefixBytes + wire::kOffsetMsgType;
    const int lane = frame.size() >= link_frames::kLengthPrefixBytes + wire::kHeaderSize &&
                             frame[type] == wire::MSG_DATA_PAYLOAD
                         ? static_cast<int>(Lane::kData)
                         : static_cast<int>(Lane::kControl);
    ++frames[lane];
    bytes[lane] += frame.size();
  }
  for (int lane = 0; lane < kLanes; ++lane) {
    if (frames[lane] != 0) {
      counters_->traffic.CountOut(static_cast<Lane>(lane), frames[lane], bytes[lane]);
    }
  }
}

// ---- the end ----

void Session::Close(const Frame& last, bool flushQueued) {
  if (closed_) return;
  closed_ = true;
  if (!flushQueued) outbox_.Close();
  // A farewell waits for the write under way, and is written as any write
  // (the socket's buffer may be full when no write is under way); a stop
  // also waits for the queue.
  if (last != nullptr || (flushQueued && (writeActive_ || !outbox_.Idle()))) {
    return BeginEnding(last, flushQueued);
  }
  outbox_.Close();
  CloseSocket(last);
}

void Session::BeginEnding(const Frame& last, bool flushQueued) {
  const SessionPtr self = shared_from_this();
  if (!events_->Linger(self)) {
    outbox_.Close();
    asio::error_code ignored;
    socket_.close(ignored);
    return;
  }
  ending_ = std::make_unique<Ending>(Ending{last});
  if (!flushQueued) {
    endingTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), kRefusalWriteLimit);
    endingTimer_->async_wait([self](const asio::error_code& error) {
      if (!error && self->ending_ != nullptr) self->AbandonEnding();
    });
  }
  if (!writeActive_) WriteNext(0);
}

// The writer is idle: what had to go out before the farewell is written.
void Session::FinishEnding() {
  const Frame last = ending_->last;
  outbox_.Close();
  bool overTls = false;
#if DIDIROVU_WITH_TLS
  overTls = tls_ != nullptr;
#endif
  if (last != nullptr && !overTls) {
    // Written as any write, still within the ending's limit; then closed.
    const SessionPtr self = shared_from_this();
    asio::async_write(socket_, asio::buffer(*last), [self, last](const asio::error_code&, size_t) {
      if (self->ending_ == nullptr) return;  // abandoned or closed meanwhile
      self->ending_.reset();
      if (self->endingTimer_ != nullptr) self->endingTimer_->cancel();
      asio::error_code ignored;
      self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
      self->events_->EndLinger(self->id_);
    });
    return;
  }
  ending_.reset();
  if (endingTimer_ != nullptr) endingTimer_->cancel();
  // Over TLS a farewell's linger goes on in LingerOverTls, which ends it.
  bool lingersOn = false;
#if DIDIROVU_WITH_TLS
  lingersOn = overTls && (last != nullptr || peerEnded_);
#endif
  CloseSocket(last);
  if (!lingersOn) events_->EndLinger(id_);
}

// The writes did not finish in time, or failed: close without a farewell.
void Session::AbandonEnding() {
  ending_.reset();
  if (endingTimer_ != nullptr) endingTimer_->cancel();
  outbox_.Close();
  asio::error_code ignored;
  socket_.close(ignored);
  events_->EndLinger(id_);
}

void Session::CloseSocket(const Frame& last) {
  asio::error_code ignored;
#if DIDIROVU_WITH_TLS
  if (tls_ != nullptr) {
    // A refusal, or the answer to the peer's close_notify, ends with ours.
    if (!writeActive_ && (last != nullptr || peerEnded_)) return LingerOverTls(last);
    socket_.close(ignored);
    return;
  }
#endif
  if (last != nullptr && !writeActive_) {
    // Not a member's: nothing else is on its way to it.
    socket_.write_some(asio::buffer(*last), ignored);
  }
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

#if DIDIROVU_WITH_TLS
// Writes the refusal (if any) through TLS, then close_notify, waits for the
// peer's, and closes; all within kRefusalWriteLimit.
void Session::LingerOverTls(const Frame& last) {
  const SessionPtr self = shared_from_this();
  if (!events_->Linger(self)) {
    asio::error_code ignored;
    socket_.close(ignored);
    return;
  }
  const auto finish = [self] {
    if (!self->events_->EndLinger(self->id_)) return;
    asio::error_code ignored;
    self->lingerTimer_->cancel();
    self->socket_.close(ignored);
  };
  lingerTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), kRefusalWriteLimit);
  lingerTimer_->async_wait([finish](const asio::error_code& error) {
    if (!error) finish();
  });
  const auto shutdown = [self, finish] {
    // A read may still wait for the peer's bytes: the shutdown reads them
    // itself. Its handler sees closed_ and does nothing.
    asio::error_code ignored;
    self->socket_.cancel(ignored);
    self->tls_->async_shutdown([finish](const asio::error_code&) { finish(); });
  };
  if (last == nullptr) return shutdown();
  asio::async_write(*tls_, asio::buffer(*last),
                    [finish, shutdown, last](const asio::error_code& error, size_t) {
                      if (error) return finish();
                      shutdown();
                    });
}
#endif

void Session::CloseNow() {
  closed_ = true;
  ending_.reset();
  if (endingTimer_ != nullptr) endingTimer_->cancel();
  outbox_.Close();
  asio::error_code ignored;
  socket_.close(ignored);
#if DIDIROVU_WITH_TLS
  if (lingerTimer_ != nullptr) lingerTimer_->cancel();
#endif
}

void Session::KeepAlive() {
  if (settings_.keepAliveIdleSeconds <= 0) return;
  asio::error_code ignored;
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef __linux__
  const int fd = socket_.native_handle();
  const int idle = settings_.keepAliveIdleSeconds;
  const int interval = std::max(1, settings_.keepAliveIntervalSeconds);
  const int count = std::max(1, settings_.keepAliveCount);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

}  // namespace roomd
