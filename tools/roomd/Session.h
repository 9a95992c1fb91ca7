// Session: one connection of roomd. It reads the connection's bytes and
// hands them to the core (through SessionEvents), holds its reading back
// while its relayed payloads wait at its receivers past the high-water mark
// (SenderFlow.h), writes what the core put into its Outbox, speaks TLS when the server does, sets
// keepalive once its peer logged in, and closes, writing a last refusal when asked to.
//
// Threads: everything but id(), outbox() and the Begin* calls runs on the
// connection's strand (its socket's executor: the io_context of the one io
// thread the connection was given to), one handler at a time. The bridge reaches a session only by
// posting (or dispatching) onto that strand.
#ifndef DIDIROVU_TOOLS_ROOMD_SESSION_H_
#define DIDIROVU_TOOLS_ROOMD_SESSION_H_

#include <stddef.h>
#include <stdint.h>

#include <asio.hpp>
#if DIDIROVU_WITH_TLS
#include <asio/ssl.hpp>
#endif
#include <memory>
#include <string>
#include <vector>

#include "tools/roomd/Lock.h"
#include "tools/roomd/LoginReader.h"
#include "tools/roomd/Outbox.h"
#include "tools/roomd/RoomCore.h"
#include "tools/roomd/ServerCounters.h"

namespace roomd {

class Session;
using SessionPtr = std::shared_ptr<Session>;

// What a session reports, on its strand: the bridge to the core.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // Bytes read, in stream order. Returns how many the core took: fewer
  // than `length` when the session's flow went past its high-water mark
  // (the rest is handed in again once it is woken).
  virtual size_t Received(Session& session, const uint8_t* data, size_t length) = 0;
  // Reading or writing failed (`reason` says how).
  virtual void Lost(Session& session, const std::string& reason) = 0;
  // A closed session still writing its refusal (TLS) is held here, so that
  // Stop can end it; false when the server is stopping (close at once).
  virtual bool Linger(const SessionPtr& session) = 0;
  // The refusal is written or its time is up: false when Stop already took
  // the session (and closes it).
  virtual bool EndLinger(uint64_t id) = 0;
};

#if DIDIROVU_WITH_TLS
// The TLS context new connections take: replaced whole by a reload (a
// context is not changed once sessions use it), while each session keeps
// the one it began with. Any thread.
class TlsContextSlot {
 public:
  using Context = std::shared_ptr<asio::ssl::context>;
  Context Get() EXCLUDES(lock_) {
    Hold hold(lock_);
    return context_;
  }
  void Set(Context context) EXCLUDES(lock_) {
    Hold hold(lock_);
    context_.swap(context);
  }

 private:
  Lock lock_;
  Context context_ GUARDED_BY(lock_);
};
#endif

// What every session of a server shares.
struct SessionSettings {
#if DIDIROVU_WITH_TLS
  TlsContextSlot* tls = nullptr;  // null: plain TCP
#endif
  // TCP keepalive once logged in: the first probe after this many idle
  // seconds (0: none), then one every interval, lost after `count`.
  int keepAliveIdleSeconds = 60;
  int keepAliveIntervalSeconds = 10;
  int keepAliveCount = 3;
  size_t maxPendingWriteBytes = 0;  // the outbox's bound
  // The session's SenderFlow marks (high 0: never held back).
  size_t flowHighBytes = 0;
  size_t flowLowBytes = 0;
  bool UsesTls() const;
};

// What a read takes in at once, one buffer per io thread: an idle
// connection holds no read buffer at all.
const size_t kReadChunkBytes = 64 * 1024;
uint8_t* IoThreadReadChunk();

// Writes the refusal frame for `reason` as far as the socket takes it at
// once, and closes. What the peer sent is read first, so that the close
// does not reset the connection before the refusal is read.
void RefuseAndClose(asio::ip::tcp::socket& socket, const std::string& reason);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::ip::tcp::socket connected, uint64_t id, const SessionSettings& settings,
          SessionEvents* events, ServerCounters* counters);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint64_t id() const { return id_; }
  // Filled by the core (any thread, under its lock), emptied by the writer.
  Outbox& outbox() { return outbox_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Prepare: from the listener's strand, before the core is given the
  // session: from then on a stop may close it on its own strand, so nothing
  // there may be set up later. Admitted: from the listener's strand once the
  // core took it, counts it open. Then Begin, posted onto its strand, starts
  // the TLS handshake or the first read.
  void Prepare();
  void Admitted();
  void Begin();
  // Not admitted (from the listener's strand): refused for `reason`, or
  // closed without a word when it is empty or over TLS (a TLS peer could
  // not read a refusal before its handshake).
  void TurnAway(const std::string& reason);

  // ---- on the strand ----
  bool closed() const { return closed_; }
  // Its first login, read ahead of the core (SessionEvents::Received).
  LoginReader& loginReader() { return loginReader_; }
  // The outbox said kStartWriting.
  void StartWriting();
  // The core forgot the connection: close it, writing `last` first when it
  // is set; over TLS then close_notify (also in answer to the peer's). A
  // write under way is finished first, so that `last` never cuts into a
  // frame; with `flushQueued` (the server stopping) so is everything still
  // queued. Bounded: within kRefusalWriteLimit, or with `flushQueued`
  // until RoomServer's Stop; the session lingers (SessionEvents::Linger)
  // meanwhile.
  void Close(const Frame& last, bool flushQueued = false);
  // The peer logged in.
  void KeepAlive();
  // The server stops: close without a word.
  void CloseNow();

 private:
  template <typename Operation>
  void OnStream(Operation&& operation);
  void WaitToRead();
  void ReadAvailable();
  // Hands `data` to the core and reads on, or keeps what the core did not
  // take and stops reading until the flow wakes it (Resume).
  void Feed(const uint8_t* data, size_t length);
  void ReadOn();
  void Resume();
#if DIDIROVU_WITH_TLS
  void ReadTls();
  void LingerOverTls(const Frame& last);
#endif
  void WriteNext(size_t written);
  void CountWritten();
  // A close waiting for writes (Close): starts the wait, and ends it once
  // the writer is idle or the limit is reached.
  void BeginEnding(const Frame& last, bool flushQueued);
  void FinishEnding();
  void AbandonEnding();
  void CloseSocket(const Frame& last);

  asio::ip::tcp::socket socket_;  // its executor is the connection's strand
  const uint64_t id_;
  const SessionSettings& settings_;
  SessionEvents* const events_;
  ServerCounters* const counters_;
  Outbox outbox_;
  bool admitted_ = false;  // counted in counters_->open

  // On the strand.
  bool closed_ = false;
  bool writeActive_ = false;
  std::vector<Outbox::Queued> writing_;
  std::vector<asio::const_buffer> buffers_;
  // The small frames of the write under way, copied into one piece.
  std::vector<uint8_t> gather_;
  size_t writingCost_ = 0;
  // Read and not yet taken by the core, while its flow holds it back.
  std::vector<uint8_t> unfed_;
  LoginReader loginReader_;
  // A close that waits for the writer (Close): the frame to write last,
  // and the limit of a close that does not flush.
  struct Ending {
    Frame last;
  };
  std::unique_ptr<Ending> ending_;
  std::unique_ptr<asio::steady_timer> endingTimer_;
#if DIDIROVU_WITH_TLS
  // Over TLS: the stream on the socket, a buffer for what it decrypts, and
  // the limit on writing a last refusal.
  TlsContextSlot::Context tlsContext_;  // outlives tls_, which uses it
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  std::vector<uint8_t> tlsBuffer_;
  std::unique_ptr<asio::steady_timer> lingerTimer_;
  bool peerEnded_ = false;  // the peer sent close_notify
#endif
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_SESSION_H_
