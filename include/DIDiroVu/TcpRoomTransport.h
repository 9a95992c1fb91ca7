/// \file
/// TcpRoomTransport: an IRoomTransport over one TCP connection, for hosts.
/// Shipped as the static library DIDiroVu::TcpTransport (component
/// TcpTransport of the installed package); it needs only the module's public
/// headers, and this header includes no socket or platform header.
///
/// Framing: every packet travels preceded by its length as a 32-bit
/// little-endian integer (4 bytes), then the packet's bytes, nothing else. A
/// frame of 0 bytes or of more than kMaxFrameBytes (1 MiB) is a bad frame: the
/// link counts as lost. So is a refusal frame from the server (a frame outside
/// the room protocol that carries the server's reason), whose reason
/// LastError then gives, and ServerCloseReason as a CloseReason when the
/// server tagged it. Before the first packet the transport may send a token
/// frame of its own (Options::token).
///
/// One transport object serves one link at a time: Connect opens it, Close
/// ends it, and the next Connect opens a new one. The link id the room client
/// passes is not interpreted.
///
/// Threads: each link has one io thread of its own, started by a successful
/// Connect and ended by Close (or by the next Connect, or destruction). It does
/// all reading and writing. Callbacks (the sink given to Connect):
///  - OnReceive once per received packet, in the order of the stream; the
///    bytes stay the transport's and are valid only during the call;
///  - OnClose exactly once when the link is lost (end of stream, a socket
///    error, a bad frame), and never for a link that Close ended;
///  - both only on the link's own io thread, one at a time;
///  - none at all once Close has returned: Close waits for a callback that is
///    running on the io thread to return, also when another thread's Close
///    is already doing so.
/// Close never waits for the thread it runs on: called from inside OnReceive
/// or OnClose it stops all further callbacks of that link without waiting,
/// and the thread is reclaimed by the next Connect or by destruction.
///
/// Ownership: every packet handed to Send becomes the transport's, whatever
/// Send returns, and is released with the global `operator delete` once written
/// or dropped. The sink is borrowed; the transport never deletes it, and it
/// must outlive the link (until Close returns). The host owns the transport,
/// and destroys it only after the room client that uses it.
///
/// Thread-safety: Connect, Close and Send may be called from any threads, Send
/// concurrently with everything; a Close during a Connect makes that Connect
/// fail. The destructor performs Close and must not run on the io thread.
#ifndef DIDIROVU_TCPROOMTRANSPORT_H_
#define DIDIROVU_TCPROOMTRANSPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DIDiroVu/RoomInterfaces.h"

/// An IRoomTransport over one TCP connection; see the file comment.
class TcpRoomTransport : public IRoomTransport {
 public:
  /// Largest frame accepted from the peer (larger ones end the link) and
  /// accepted by Send (larger packets are refused).
  static constexpr uint32_t kMaxFrameBytes = 1u << 20;

  /// Limits of one transport; the defaults suit a host on a LAN or loopback.
  struct Options {
    /// Connect gives up after this long (resolution and TCP handshake).
    int connectTimeoutMs = 5000;
    /// Send refuses (returns 0, dropping the packet) while this many bytes
    /// already wait to be written, so a peer that does not read cannot grow
    /// the host's memory without bound.
    size_t maxPendingSendBytes = 16u << 20;
    /// Close keeps writing what was queued before it for at most this long.
    int closeFlushTimeoutMs = 1000;
    /// Not empty: sent in a token frame as the first frame of every link,
    /// before any packet, to prove the identity the login claims to a server
    /// that checks identities. Printable ASCII, at most 512 bytes.
    std::string token;
    /// TLS: the link is encrypted and the server must present a certificate
    /// that tlsCaFile (PEM) vouches for, issued to tlsServerName (empty: the
    /// host given to the constructor; a name or a numeric address, matched
    /// against the certificate's subjectAltName). A server that fails this
    /// fails Connect. TLS 1.2 at least (Windows: 1.2).
    bool tls = false;
    /// The CA certificates (PEM file) that vouch for the server, with tls.
    /// Set without tls, it fails Connect rather than go unchecked.
    std::string tlsCaFile;
    /// The name the server's certificate must carry, with tls. Set without
    /// tls, it fails Connect rather than go unchecked.
    std::string tlsServerName;
    /// With tls: the system's certificate store vouches for servers too
    /// (tlsCaFile may then be empty).
    bool tlsSystemStore = false;
  };

  /// What became of the latest link, for a host's messages.
  enum class LinkStatus {
    kNone,           ///< never connected
    kConnectFailed,  ///< the latest Connect failed
    kUp,             ///< connected
    kLost,           ///< lost (the peer closed it, an error, a bad frame); stays so
                     /// after a Close
    kClosed,         ///< ended by Close while it was up
  };

  /// `host` is a numeric address or a name to resolve; `port` the TCP port.
  TcpRoomTransport(std::string host, uint16_t port);
  /// The same, with limits other than the defaults.
  TcpRoomTransport(std::string host, uint16_t port, Options options);
  ~TcpRoomTransport();
  TcpRoomTransport(const TcpRoomTransport&) = delete;
  TcpRoomTransport& operator=(const TcpRoomTransport&) = delete;

  /// Ends any current link, then connects synchronously, waiting at most
  /// connectTimeoutMs. Returns 1 when the link is up; `sink` then receives the
  /// callbacks described above until the link is lost or closed.
  int32_t Connect(IRoomTransportSink* sink, int32_t linkId, int32_t reserved) override;

  /// Queues one packet for writing and returns 1; returns 0 (releasing the
  /// packet) when no link is up, the packet is empty or larger than
  /// kMaxFrameBytes, or too much is waiting already.
  int32_t Send(uint8_t* packet, uint32_t length, int32_t linkId, int32_t reserved,
               int32_t flags) override;

  /// Flushes what was queued (bounded by closeFlushTimeoutMs), closes the
  /// connection and waits for the io thread. Without a link it does nothing
  /// beyond waiting for another thread's Close. Safe to call any number of
  /// times.
  void Close() override;

  /// What became of the latest link.
  LinkStatus Status() const;
  /// A description of the latest failure (connect error, loss reason); empty
  /// when there was none.
  std::string LastError() const;

  /// The host given to the constructor.
  const std::string& host() const { return host_; }
  /// The port given to the constructor.
  uint16_t port() const { return port_; }

  /// Why the server ended the latest link, as its refusal frame said.
  enum class CloseReason {
    kNone,            ///< no refusal frame ended the latest link (or it is up)
    kUnstated,        ///< a refusal frame without a known reason (see LastError)
    kReplaced,        ///< a newer login of the same user took its place
    kSlowConsumer,    ///< the host read too slowly: too much waited for it
    kIdle,            ///< no login, or a frame not finished, in the server's time
    kServerStopping,  ///< the server is shutting down
    kProtocolError,   ///< the server saw something the wire does not allow
    kNotAuthorised,   ///< the login's identity was not proven (no or a bad token)
  };

  /// Why the server ended the latest link; kNone while it is up, after a
  /// Connect, and when the link ended any other way. Any thread; meant for
  /// the host's message once OnClose (or NOTIFY_DISCONNECTED) came.
  CloseReason ServerCloseReason() const;

 private:
  class Link;
  friend class Link;

  // From a link's io thread: records the loss when `link` is still current.
  void OnLinkLost(const Link* link, const std::string& reason);
  // Joins io threads left over from a Close on their own thread.
  void ReapRetired();

  const std::string host_;
  const uint16_t port_;
  const Options options_;

  // No longer taken: a Close holds no lock while it waits for an io thread
  // (closing_ below). Kept for the layout hosts have compiled.
  std::mutex closeMutex_;
  // Guards everything below.
  mutable std::mutex mutex_;
  std::shared_ptr<Link> link_;        // the link that is up
  std::shared_ptr<Link> connecting_;  // the link Connect is opening
  uint64_t closeCount_ = 0;           // Close calls so far
  std::vector<std::shared_ptr<Link>> retired_;
  LinkStatus status_ = LinkStatus::kNone;
  // LastError's text; after a NUL, the server's close reason when it gave
  // one (transport/LinkLoss.h).
  std::string lastError_;
  // Links a Close is shutting down, so that a concurrent Close waits for
  // their io threads too.
  std::vector<std::shared_ptr<Link>> closing_;
};

#endif  // DIDIROVU_TCPROOMTRANSPORT_H_
