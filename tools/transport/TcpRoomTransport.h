// TcpRoomTransport: an IRoomTransport over one TCP connection, for hosts.
//
// Framing: every packet travels preceded by its length as a 32-bit
// little-endian integer. A frame of 0 bytes or of more than kMaxFrameBytes is
// a bad frame: the link counts as lost. So is a refusal frame from the server
// (transport/LinkFrames.h), whose reason LastError then gives.
//
// One transport object serves one link at a time: Connect opens it, Close
// ends it, and the next Connect opens a new one. The link id the room client
// passes is not interpreted.
//
// Callbacks (the sink given to Connect):
//  - OnReceive once per received packet, in the order of the stream;
//  - OnClose exactly once when the link is lost (end of stream, a socket
//    error, a bad frame), and never for a link that Close ended;
//  - both only on the link's own io thread, one at a time;
//  - none at all once Close has returned: Close waits for a callback that is
//    running on the io thread to return, also when another thread's Close
//    is already doing so.
// Because Close waits for the io thread, it must not be called from inside
// OnReceive or OnClose. (If it is anyway, it stops all further callbacks
// without waiting, and the thread is reclaimed by the next Connect or by
// destruction.)
//
// Ownership: every packet handed to Send becomes the transport's, whatever
// Send returns, and is released with `::operator delete(packet)` once written
// or dropped. The sink is borrowed; the transport never deletes it.
//
// Thread-safety: Connect, Close and Send may be called from any threads, Send
// concurrently with everything; a Close during a Connect makes that Connect
// fail. The destructor performs Close and must not run on the io thread.
#ifndef DIDIROVU_TOOLS_TRANSPORT_TCPROOMTRANSPORT_H_
#define DIDIROVU_TOOLS_TRANSPORT_TCPROOMTRANSPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DIDiroVu/RoomInterfaces.h"

class TcpRoomTransport : public IRoomTransport {
 public:
  // Largest frame accepted from the peer (larger ones end the link) and
  // accepted by Send (larger packets are refused).
  static constexpr uint32_t kMaxFrameBytes = 1u << 20;

  struct Options {
    // Connect gives up after this long (resolution and TCP handshake).
    int connectTimeoutMs = 5000;
    // Send refuses (returns 0, dropping the packet) while this many bytes
    // already wait to be written, so a peer that does not read cannot grow
    // the host's memory without bound.
    size_t maxPendingSendBytes = 16u << 20;
    // Close keeps writing what was queued before it for at most this long.
    int closeFlushTimeoutMs = 1000;
    // Not empty: sent in a token frame (transport/LinkFrames.h) as the first
    // frame of every link, before any packet, to prove the identity the
    // login claims to a server that checks identities. Printable ASCII, at
    // most link_frames::kMaxTokenBytes.
    std::string token;
    // TLS: the link is encrypted and the server must present a certificate
    // that tlsCaFile (PEM) vouches for, issued to tlsServerName (empty: the
    // host given to the constructor). A server that fails this fails
    // Connect. Builds without TLS (MinGW) fail every Connect with it set.
    bool tls = false;
    std::string tlsCaFile;
    std::string tlsServerName;
  };

  // What became of the latest link, for a host's messages.
  enum class LinkStatus {
    kNone,           // never connected
    kConnectFailed,  // the latest Connect failed
    kUp,             // connected
    kLost,           // lost (the peer closed it, an error, a bad frame); stays so
                     // after a Close
    kClosed,         // ended by Close while it was up
  };

  // `host` is a numeric address or a name to resolve; `port` the TCP port.
  TcpRoomTransport(std::string host, uint16_t port);
  TcpRoomTransport(std::string host, uint16_t port, Options options);
  ~TcpRoomTransport();
  TcpRoomTransport(const TcpRoomTransport&) = delete;
  TcpRoomTransport& operator=(const TcpRoomTransport&) = delete;

  // Ends any current link, then connects synchronously, waiting at most
  // connectTimeoutMs. Returns 1 when the link is up; `sink` then receives the
  // callbacks described above until the link is lost or closed.
  int32_t Connect(IRoomTransportSink* sink, int32_t linkId, int32_t reserved) override;

  // Queues one packet for writing and returns 1; returns 0 (releasing the
  // packet) when no link is up, the packet is empty or larger than
  // kMaxFrameBytes, or too much is waiting already.
  int32_t Send(uint8_t* packet, uint32_t length, int32_t linkId, int32_t reserved,
               int32_t flags) override;

  // Flushes what was queued (bounded by closeFlushTimeoutMs), closes the
  // connection and waits for the io thread. Without a link it does nothing
  // beyond waiting for another thread's Close. Safe to call any number of
  // times.
  void Close() override;

  LinkStatus Status() const;
  // A description of the latest failure (connect error, loss reason); empty
  // when there was none.
  std::string LastError() const;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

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

  // Serialises Close calls, so that each returns only once the io thread is
  // gone. Taken before mutex_, never while holding it.
  std::mutex closeMutex_;
  // Guards everything below.
  mutable std::mutex mutex_;
  std::shared_ptr<Link> link_;        // the link that is up
  std::shared_ptr<Link> connecting_;  // the link Connect is opening
  uint64_t closeCount_ = 0;           // Close calls so far
  std::vector<std::shared_ptr<Link>> retired_;
  LinkStatus status_ = LinkStatus::kNone;
  std::string lastError_;
};

#endif  // DIDIROVU_TOOLS_TRANSPORT_TCPROOMTRANSPORT_H_
