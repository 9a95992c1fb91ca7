#include "DIDiroVu/TcpRoomTransport.h"

#include "transport/LinkLoss.h"
#include "transport/TlsWords.h"
#include "wire/Endian.h"
#include "wire/LinkFrames.h"

#include <string.h>

#include <asio.hpp>
#if DIDIROVU_WITH_TLS
#include <openssl/x509v3.h>
#include <asio/ssl.hpp>
#endif
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace {

struct OperatorDelete {
  void operator()(uint8_t* packet) const { ::operator delete(packet); }
};
using OwnedPacket = std::unique_ptr<uint8_t, OperatorDelete>;

struct Outgoing {
  uint8_t prefix[link_frames::kLengthPrefixBytes];
  OwnedPacket packet;
  uint32_t length;
};

// The public constant states the link's limit for hosts, which never see
// wire/.
static_assert(TcpRoomTransport::kMaxFrameBytes == link_frames::kMaxFrameBytes,
              "the transport's frame limit is the link's");

std::string Describe(const asio::error_code& error) {
  if (error == asio::error::eof) return "the peer closed the connection";
  return error.message();
}

}  // namespace

// One connection: its io_context, socket and io thread. Reads and writes run
// on the io thread only; Queue and Shutdown come from other threads.
class TcpRoomTransport::Link {
 public:
  Link(TcpRoomTransport* owner, IRoomTransportSink* sink, const Options& options)
      : owner_(owner), sink_(sink), options_(options), socket_(io_) {}

  // The io thread has ended by now (Shutdown or ShutdownFromIoThread came
  // first); joined here when no Close did, and never by itself.
  ~Link() {
    if (!thread_.joinable()) return;
    if (OnItsOwnThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // Connects on the calling thread, running the io_context for at most the
  // time limit. False, with `error` set, when it did not connect.
  bool Open(const std::string& host, uint16_t port, std::string* error) {
    // A CA or a name without tls would leave the server unchecked on a plain
    // link while the host believes it verified.
    if (!options_.tls && (!options_.tlsCaFile.empty() || !options_.tlsServerName.empty())) {
      *error = "tlsCaFile or tlsServerName is set but tls is not: nothing would check the server";
      return false;
    }
    if (options_.tls && !SetUpTls(host, error)) return false;
    asio::error_code parseError;
    const asio::ip::address address = asio::ip::make_address(host, parseError);
    if (!parseError) {
      socket_.async_connect(asio::ip::tcp::endpoint(address, port),
                            [this](const asio::error_code& result) { Connected(result); });
    } else {
      resolver_.emplace(io_);
      resolver_->async_resolve(
          host, std::to_string(port),
          [this](const asio::error_code& result, asio::ip::tcp::resolver::results_type found) {
            if (result) {
              connectResult_ = result;
              return;
            }
            asio::async_connect(socket_, found,
                                [this](const asio::error_code& connected,
                                       const asio::ip::tcp::endpoint&) { Connected(connected); });
          });
    }
    io_.run_for(std::chrono::milliseconds(options_.connectTimeoutMs));
    if (connectResult_ == asio::error::would_block) {
      *error = aborted_.load() ? "connect interrupted by Close" : "connect timed out";
    } else if (connectResult_) {
      *error = (tlsFailed_ ? "TLS handshake failed: " : "") +
               (verifyFailure_.empty() ? connectResult_.message() : verifyFailure_);
    }
    if (connectResult_) {
      asio::error_code ignored;
      socket_.close(ignored);
      if (resolver_) resolver_->cancel();
      return false;
    }
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    io_.restart();
    return true;
  }

  // The TCP connect's outcome; over TLS the handshake follows, within the
  // same time limit.
  void Connected(const asio::error_code& result) {
#if DIDIROVU_WITH_TLS
    if (!result && tls_ != nullptr) {
      tls_->async_handshake(asio::ssl::stream_base::client,
                            [this](const asio::error_code& handshake) {
                              if (handshake) tlsFailed_ = true;
                              connectResult_ = handshake;
                            });
      return;
    }
#endif
    connectResult_ = result;
  }

  bool SetUpTls(const std::string& host, std::string* error) {
#if DIDIROVU_WITH_TLS
    tlsContext_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    asio::error_code failure;
    tlsContext_->set_options(asio::ssl::context::default_workarounds |
                                 asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                                 asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                             failure);
    if (options_.tlsSystemStore) tlsContext_->set_default_verify_paths(failure);
    if (!failure && (!options_.tlsCaFile.empty() || !options_.tlsSystemStore)) {
      tlsContext_->load_verify_file(options_.tlsCaFile, failure);
    }
    if (failure) {
      *error = "cannot use the CA file " + options_.tlsCaFile + ": " + failure.message();
      return false;
    }
    tlsContext_->set_verify_mode(asio::ssl::verify_peer);
    const std::string name = options_.tlsServerName.empty() ? host : options_.tlsServerName;
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *tlsContext_);
    checkedName_ = name;
    asio::error_code notAddress;
    asio::ip::make_address(name, notAddress);
    SSL* const ssl = tls_->native_handle();
    // OpenSSL matches the name (subjectAltName; a wildcard only as a whole
    // left-most label) or the address, and says which failed.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (notAddress) {
      SSL_set1_host(ssl, name.c_str());
      // Server name indication, for a name (not an address).
      SSL_set_tlsext_host_name(ssl, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    }
    tls_->set_verify_callback([this](bool preverified, asio::ssl::verify_context& context) {
      NoteVerification(preverified, context.native_handle());
      return preverified;
    });
    return true;
#else
    (void)host;
    *error = "this build of the transport has no TLS";
    return false;
#endif
  }

#if DIDIROVU_WITH_TLS
  // During the handshake: the first thing the check of the server's
  // certificate chain found wrong, in words with the fix.
  void NoteVerification(bool preverified, X509_STORE_CTX* store) {
    X509* const certificate = X509_STORE_CTX_get_current_cert(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    if (preverified || !verifyFailure_.empty() || certificate == nullptr) return;
    const std::string which =
        depth == 0 ? "the server's certificate" : "the CA certificate " + SubjectOf(certificate);
    switch (X509_STORE_CTX_get_error(store)) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        verifyFailure_ = tls_words::NotSigned(options_.tlsCaFile, options_.tlsSystemStore);
        break;
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        verifyFailure_ = tls_words::SelfSigned(options_.tlsCaFile);
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
        verifyFailure_ = tls_words::Expired(which, TimeText(X509_get0_notAfter(certificate)));
        break;
      case X509_V_ERR_CERT_NOT_YET_VALID:
        verifyFailure_ = tls_words::NotYetValid(which, TimeText(X509_get0_notBefore(certificate)));
        break;
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        verifyFailure_ = tls_words::WrongName(NamesOf(certificate), checkedName_);
        break;
      default:
        verifyFailure_ = which + " is not accepted: " +
                         X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
        break;
    }
  }

  static std::string SubjectOf(X509* certificate) {
    char line[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof line);
    return line;
  }

  static std::string TimeText(const ASN1_TIME* time) {
    std::string text;
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) return text;
    if (time != nullptr && ASN1_TIME_print(out, time) == 1) {
      char* data = nullptr;
      const long length = BIO_get_mem_data(out, &data);
      if (length > 0) text.assign(data, static_cast<size_t>(length));
    }
    BIO_free(out);
    return text;
  }

  // The certificate's subjectAltName names and addresses, joined by " or ".
  static std::string NamesOf(X509* certificate) {
    std::string names;
    auto* entries = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (entries == nullptr) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(entries); ++i) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries, i);
      std::string name;
      if (entry->type == GEN_DNS) {
        const ASN1_STRING* dns = entry->d.dNSName;
        name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                    static_cast<size_t>(ASN1_STRING_length(dns)));
      } else if (entry->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
        const int length = ASN1_STRING_length(ip);
        const unsigned char* bytes = ASN1_STRING_get0_data(ip);
        if (length == 4) {
          name = asio::ip::address_v4(
                     asio::ip::address_v4::bytes_type{{bytes[0], bytes[1], bytes[2], bytes[3]}})
                     .to_string();
        } else if (length == 16) {
          asio::ip::address_v6::bytes_type six;
          memcpy(six.data(), bytes, 16);
          name = asio::ip::address_v6(six).to_string();
        }
      }
      if (name.empty()) continue;
      if (!names.empty()) names += " or ";
      names += name;
    }
    GENERAL_NAMES_free(entries);
    return names;
  }
#endif

  // Runs `operation` on the stream the room's bytes go through.
  template <typename Operation>
  void OnStream(Operation&& operation) {
#if DIDIROVU_WITH_TLS
    if (tls_ != nullptr) return operation(*tls_);
#endif
    operation(socket_);
  }

  // Makes a connect in progress give up now. Any thread.
  void AbortConnect() {
    aborted_.store(true);
    io_.stop();
  }

  void StartIoThread() {
    asio::post(io_, [this] { Read(); });
    thread_ = std::thread([this] {
      io_.run();
      std::lock_guard<std::mutex> hold(doneMutex_);
      threadDone_ = true;
      doneChanged_.notify_all();
    });
  }

  int32_t Queue(OwnedPacket packet, uint32_t length) {
    bool kick = false;
    {
      std::lock_guard<std::mutex> hold(outMutex_);
      if (closed_ || lost_) return 0;
      const size_t frameBytes = static_cast<size_t>(length) + 4;
      if (pendingBytes_ + frameBytes > options_.maxPendingSendBytes) return 0;
      Outgoing item;
      wire::PutLe32(item.prefix, length);
      item.packet = std::move(packet);
      item.length = length;
      outbox_.push_back(std::move(item));
      pendingBytes_ += frameBytes;
      kick = !writeScheduled_;
      writeScheduled_ = true;
    }
    if (kick) asio::post(io_, [this] { WriteNext(); });
    return 1;
  }

  // From any thread but the io thread: no more callbacks, flush, close, join.
  // Holds no lock while it waits, so that a thread ended from outside in the
  // middle of it leaves nothing that the next Close would wait for.
  void Shutdown() {
    closing_.store(true);
    {
      std::lock_guard<std::mutex> hold(outMutex_);
      closed_ = true;
    }
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      flushing_ = true;
      WriteNext();
    });
    {
      std::unique_lock<std::mutex> hold(doneMutex_);
      doneChanged_.wait_for(hold, std::chrono::milliseconds(options_.closeFlushTimeoutMs),
                            [this] { return threadDone_; });
    }
    // A peer that does not read must not hold Close up: give up the flush.
    io_.stop();
    thread_.join();
  }

  // From inside a callback on the io thread: no more callbacks, no waiting.
  void ShutdownFromIoThread() {
    closing_.store(true);
    {
      std::lock_guard<std::mutex> hold(outMutex_);
      closed_ = true;
    }
    asio::error_code ignored;
    socket_.close(ignored);
  }

  // Waits until the io thread has run its last callback and left its loop,
  // for a Close on another thread than the one shutting the link down.
  // REQUIRES: the io thread was started (every link that was up).
  void WaitForThreadEnd() {
    std::unique_lock<std::mutex> hold(doneMutex_);
    doneChanged_.wait(hold, [this] { return threadDone_; });
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // True on this link's own io thread, which must never wait for itself.
  bool OnItsOwnThread() const { return thread_.get_id() == std::this_thread::get_id(); }

  // The link whose callback the calling thread is inside, if any.
  static thread_local const Link* tInsideCallback;

 private:
  // Reading: each read takes whatever the socket holds, up to the buffer's
  // size, and every whole frame in it is delivered before the next read.
  // A room sends many small frames back to back; a read per frame (or two,
  // its length and its bytes) would cost a system call and a trip through
  // the event loop each.
  void Read() {
    if (inEnd_ == inCapacity_) Reserve(inEnd_ - inStart_ + 1);
    OnStream([this](auto& stream) { ReadFrom(stream); });
  }

  template <typename Stream>
  void ReadFrom(Stream& stream) {
    stream.async_read_some(asio::buffer(in_.get() + inEnd_, inCapacity_ - inEnd_),
                           [this](const asio::error_code& error, size_t got) {
                             // Cancelled for the close_notify exchange.
                             if (error && tlsShutdown_) return;
                             if (error) return Lost(Describe(error));
                             if (closing_.load()) return;
                             inEnd_ += got;
                             if (DeliverWholeFrames()) Read();
                           });
  }

  // Hands each whole frame in the buffer to the sink, in order. False when
  // the link ended meanwhile (a bad frame, a refusal, a Close from inside a
  // callback): nothing more is read or delivered.
  bool DeliverWholeFrames() {
    for (;;) {
      const size_t have = inEnd_ - inStart_;
      if (have < 4) break;
      const uint8_t* at = in_.get() + inStart_;
      const uint32_t length = wire::GetLe32(at);
      if (length == 0 || length > kMaxFrameBytes) {
        Lost("bad frame: length " + std::to_string(length));
        return false;
      }
      if (have - 4 < length) {
        // The rest is still to come: make room for the whole frame.
        Reserve(size_t{4} + length);
        return true;
      }
      inStart_ += size_t{4} + length;
      const uint8_t* packet = at + 4;
      if (link_frames::HasMagic(packet, length, link_frames::kRefusalMagic)) {
        Lost(link_loss::OfRefusal(packet, length));
        return false;
      }
      tInsideCallback = this;
      sink_->OnReceive(packet, length, 0, 0);
      tInsideCallback = nullptr;
      if (closing_.load()) return false;
    }
    if (inStart_ == inEnd_) {
      inStart_ = inEnd_ = 0;
      // Do not keep a large frame's buffer for the life of the link.
      if (inCapacity_ > kReadBytes) {
        in_.reset();
        inCapacity_ = 0;
      }
    }
    return true;
  }

  // Makes room for `bytes` from inStart_ on: moves what is unread to the
  // front and grows the buffer when that is not enough. Allocated on the
  // first read and not cleared, so that an idle link holds no touched pages
  // beyond what it received.
  void Reserve(size_t bytes) {
    const size_t have = inEnd_ - inStart_;
    if (inCapacity_ - inStart_ >= bytes && inEnd_ < inCapacity_) return;
    const size_t capacity = std::max(kReadBytes, bytes);
    if (capacity > inCapacity_) {
      std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
      if (have != 0) memcpy(grown.get(), in_.get() + inStart_, have);
      in_ = std::move(grown);
      inCapacity_ = capacity;
    } else if (inStart_ != 0) {
      memmove(in_.get(), in_.get() + inStart_, have);
    }
    inStart_ = 0;
    inEnd_ = have;
  }

  // Starts writing what is queued, unless a write is in flight; once all is
  // written while flushing, closes.
  void WriteNext() {
    if (writeInFlight_) return;
    {
      std::lock_guard<std::mutex> hold(outMutex_);
      if (outbox_.empty() || lost_) {
        writeScheduled_ = false;
        outbox_.clear();
      } else {
        writing_.swap(outbox_);
      }
    }
    if (writing_.empty()) {
      if (flushing_) FinishFlush();
      return;
    }
    buffers_.clear();
    for (const Outgoing& item : writing_) {
      buffers_.push_back(asio::buffer(item.prefix, sizeof item.prefix));
      buffers_.push_back(asio::buffer(item.packet.get(), item.length));
    }
    writeInFlight_ = true;
    OnStream([this](auto& stream) { WriteTo(stream); });
  }

  template <typename Stream>
  void WriteTo(Stream& stream) {
    asio::async_write(stream, buffers_, [this](const asio::error_code& error, size_t written) {
      writeInFlight_ = false;
      writing_.clear();
      {
        std::lock_guard<std::mutex> hold(outMutex_);
        pendingBytes_ -= written;
      }
      if (error) {
        if (flushing_) return FinishFlush();
        return Lost("write failed: " + Describe(error));
      }
      WriteNext();
    });
  }

  // Over TLS: close_notify, then the server's within what is left of the
  // flush's time (Shutdown stops the io thread at its end); then the TCP
  // close. The read waiting meanwhile is cancelled: the shutdown reads the
  // server's answer itself.
  void FinishFlush() {
    asio::error_code ignored;
#if DIDIROVU_WITH_TLS
    if (tls_ != nullptr && !tlsShutdown_) {
      tlsShutdown_ = true;
      socket_.cancel(ignored);
      tls_->async_shutdown([this](const asio::error_code&) { FinishFlush(); });
      return;
    }
#endif
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void Lost(const std::string& reason) {
    if (lostHandled_) return;
    lostHandled_ = true;
    {
      std::lock_guard<std::mutex> hold(outMutex_);
      lost_ = true;
      outbox_.clear();
    }
    asio::error_code ignored;
    socket_.close(ignored);
    if (closing_.load()) return;
    owner_->OnLinkLost(this, reason);
    tInsideCallback = this;
    sink_->OnClose(0);
    tInsideCallback = nullptr;
  }

  TcpRoomTransport* const owner_;
  IRoomTransportSink* const sink_;
  const Options options_;

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::optional<asio::ip::tcp::resolver> resolver_;
#if DIDIROVU_WITH_TLS
  std::unique_ptr<asio::ssl::context> tlsContext_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
#endif
  bool tlsFailed_ = false;
  std::string checkedName_;    // the name the server's certificate must carry
  std::string verifyFailure_;  // why the handshake found it wanting, in words
  bool tlsShutdown_ = false;   // on the io thread: close_notify is under way
  asio::error_code connectResult_ = asio::error::would_block;
  std::atomic<bool> aborted_{false};
  std::thread thread_;

  // Set by Close: no callback may start from now on.
  std::atomic<bool> closing_{false};

  // The io thread's own state. What was read and not yet delivered lies in
  // in_[inStart_, inEnd_).
  static constexpr size_t kReadBytes = 16 * 1024;
  std::unique_ptr<uint8_t[]> in_;
  size_t inCapacity_ = 0;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  std::deque<Outgoing> writing_;
  std::vector<asio::const_buffer> buffers_;
  bool writeInFlight_ = false;
  bool flushing_ = false;
  bool lostHandled_ = false;

  // Shared with Queue's callers.
  std::mutex outMutex_;
  std::deque<Outgoing> outbox_;
  size_t pendingBytes_ = 0;
  bool writeScheduled_ = false;
  bool closed_ = false;
  bool lost_ = false;

  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
  bool threadDone_ = false;
};

// A C++11 host that odr-uses the constant needs its definition here.
constexpr uint32_t TcpRoomTransport::kMaxFrameBytes;

thread_local const TcpRoomTransport::Link* TcpRoomTransport::Link::tInsideCallback = nullptr;

TcpRoomTransport::TcpRoomTransport(std::string host, uint16_t port)
    : TcpRoomTransport(std::move(host), port, Options()) {}

TcpRoomTransport::TcpRoomTransport(std::string host, uint16_t port, Options options)
    : host_(std::move(host)), port_(port), options_(options) {}

TcpRoomTransport::~TcpRoomTransport() {
  Close();
  ReapRetired();
}

int32_t TcpRoomTransport::Connect(IRoomTransportSink* sink, int32_t, int32_t) {
  Close();
  ReapRetired();
  if (sink == nullptr) return 0;
  auto link = std::make_shared<Link>(this, sink, options_);
  uint64_t closesBefore = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closesBefore = closeCount_;
    connecting_ = link;
  }
  std::string error;
  const bool opened = link->Open(host_, port_, &error);
  std::lock_guard<std::mutex> hold(mutex_);
  connecting_.reset();
  if (opened && closeCount_ == closesBefore) {
    link_ = link;
    status_ = LinkStatus::kUp;
    lastError_.clear();
    if (!options_.token.empty()) {
      // Ahead of everything the room client sends.
      const std::string& token = options_.token;
      const uint32_t length = static_cast<uint32_t>(link_frames::kMagicBytes + token.size());
      OwnedPacket frame(static_cast<uint8_t*>(::operator new(length)));
      memcpy(frame.get(), link_frames::kTokenMagic, link_frames::kMagicBytes);
      memcpy(frame.get() + link_frames::kMagicBytes, token.data(), token.size());
      link->Queue(std::move(frame), length);
    }
    // Under the lock, so that a Close cannot meet a link without its thread.
    link->StartIoThread();
    return 1;
  }
  if (opened) error = "connect interrupted by Close";
  status_ = LinkStatus::kConnectFailed;
  // An IPv6 address in brackets, so that the port stands apart.
  const bool bare6 = host_.find(':') != std::string::npos;
  lastError_ = "connect to " + (bare6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) +
               ": " + error;
  return 0;
}

int32_t TcpRoomTransport::Send(uint8_t* packet, uint32_t length, int32_t, int32_t, int32_t) {
  OwnedPacket owned(packet);
  if (packet == nullptr || length == 0 || length > kMaxFrameBytes) return 0;
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    link = link_;
  }
  if (link == nullptr) return 0;
  return link->Queue(std::move(owned), length);
}

void TcpRoomTransport::Close() {
  // The link whose callback this thread is inside, if any: its io thread is
  // this very thread and is never waited for.
  const Link* inside = Link::tInsideCallback;
  std::shared_ptr<Link> link;
  std::vector<std::shared_ptr<Link>> others;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++closeCount_;
    if (inside != nullptr && link_ != nullptr && link_.get() == inside) {
      // Stop the callbacks and leave the thread to be joined later.
      link_->ShutdownFromIoThread();
      retired_.push_back(std::move(link_));
      link_.reset();
      if (status_ != LinkStatus::kLost) status_ = LinkStatus::kClosed;
      return;
    }
    if (connecting_ != nullptr) connecting_->AbortConnect();
    link.swap(link_);
    // A link lost before this Close stays reported as lost.
    if (link != nullptr && status_ != LinkStatus::kLost) status_ = LinkStatus::kClosed;
    others = closing_;
    if (link != nullptr) closing_.push_back(link);
  }
  if (link != nullptr) link->Shutdown();
  // Links other Closes are shutting down: this Close too returns only once
  // their io threads have run their last callback.
  for (const auto& other : others) {
    if (other.get() != inside) other->WaitForThreadEnd();
  }
  if (link != nullptr) {
    std::lock_guard<std::mutex> hold(mutex_);
    closing_.erase(std::find(closing_.begin(), closing_.end(), link));
  }
}

void TcpRoomTransport::ReapRetired() {
  std::vector<std::shared_ptr<Link>> retired;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    retired.swap(retired_);
  }
  std::vector<std::shared_ptr<Link>> kept;
  for (auto& link : retired) {
    // A Connect inside a callback: that link's thread is this one.
    if (link->OnItsOwnThread()) {
      kept.push_back(std::move(link));
    } else {
      link->Join();
    }
  }
  if (kept.empty()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& link : kept) retired_.push_back(std::move(link));
}

void TcpRoomTransport::OnLinkLost(const Link* link, const std::string& reason) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (link_.get() != link) return;
  status_ = LinkStatus::kLost;
  lastError_ = "connection lost: " + reason;
}

TcpRoomTransport::LinkStatus TcpRoomTransport::Status() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return status_;
}

std::string TcpRoomTransport::LastError() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return link_loss::TextOf(lastError_);
}

// The wire's numbers are the public ones.
static_assert(static_cast<int>(TcpRoomTransport::CloseReason::kNotAuthorised) ==
                  static_cast<int>(link_frames::CloseReason::kNotAuthorised),
              "close reasons out of step");

TcpRoomTransport::CloseReason TcpRoomTransport::ServerCloseReason() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<CloseReason>(link_loss::ReasonOf(lastError_));
}
