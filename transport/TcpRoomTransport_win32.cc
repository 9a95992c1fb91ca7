// The Windows backend of TcpRoomTransport: Winsock for the connection,
// Schannel (SSPI) for TLS, crypt32 for the certificate checks. It needs no
// library beyond the system's own, so that the MinGW and the MSVC-ABI builds
// compile the same file.
//
// Each link is one non-blocking socket bound to an event (WSAEventSelect)
// and one io thread that waits on that event and on a wake-up event (a
// queued packet, a Close). The thread reads whatever the socket holds,
// delivers every whole frame, and writes what was queued, all in one loop.
//
// TLS is 1.2, verified by hand: Schannel is told not to validate, the
// server's chain is built with the CA file's certificates beside it, one of
// them must appear in it byte for byte (a chain that only the system store
// trusts passes only when the host asked for the system store), and the name
// is matched against the certificate's subjectAltName here rather than by a
// policy check that accepts partial chains and never matches addresses.
#include "DIDiroVu/TcpRoomTransport.h"

#include "transport/LinkLoss.h"
#include "transport/TlsWords.h"
#include "wire/Endian.h"
#include "wire/LinkFrames.h"

#include <stdio.h>
#include <string.h>

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
// clang-format on

#include <atomic>
#include <deque>
#include <new>
#include <utility>

namespace {

struct OperatorDelete {
  void operator()(uint8_t* packet) const { ::operator delete(packet); }
};
using OwnedPacket = std::unique_ptr<uint8_t, OperatorDelete>;

// The public constant states the link's limit for hosts, which never see
// wire/.
static_assert(TcpRoomTransport::kMaxFrameBytes == link_frames::kMaxFrameBytes,
              "the transport's frame limit is the link's");

struct Outgoing {
  OwnedPacket packet;
  uint32_t length;
};

std::string Decimal(unsigned long long value) {
  char text[24];
  snprintf(text, sizeof text, "%llu", value);
  return text;
}

std::string Hex(unsigned long value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

// The system's text for an error code, without its line break; empty when
// it has none.
std::string SystemText(DWORD code) {
  char text[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                code, 0, text, sizeof text, NULL);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  return std::string(text, length);
}

std::string WinsockText(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAECONNABORTED:
      return "connection aborted";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAEADDRNOTAVAIL:
      return "address not available";
    default:
      break;
  }
  const std::string text = SystemText(static_cast<DWORD>(code));
  return (text.empty() ? "Winsock error" : text) + " (" + Decimal(static_cast<unsigned>(code)) +
         ")";
}

std::string SecurityText(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_ILLEGAL_MESSAGE:
      return "the server sent a malformed message or an alert";
    case SEC_E_ALGORITHM_MISMATCH:
      return "no cipher suite in common with the server";
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "no protocol version in common with the server (TLS 1.2 needed)";
    case SEC_E_NO_AUTHENTICATING_AUTHORITY:
      return "no authority could check the server";
    case SEC_E_DECRYPT_FAILURE:
    case SEC_E_MESSAGE_ALTERED:
      return "a record failed to decrypt";
    case SEC_E_INTERNAL_ERROR:
      return "Schannel's internal error";
    // Schannel's own checks, should it make them: the same words as the
    // transport's own.
    case SEC_E_UNTRUSTED_ROOT:
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return "the server's certificate is not signed by a CA this client trusts: set tlsCaFile "
             "to the CA that signed it";
    case SEC_E_CERT_EXPIRED:
    case CERT_E_EXPIRED:
      return tls_words::Expired("the server's certificate", "");
    case CERT_E_CN_NO_MATCH:
    case SEC_E_WRONG_PRINCIPAL:
      return tls_words::WrongName("", "the name asked for");
    default:
      break;
  }
  const std::string text = SystemText(static_cast<DWORD>(status));
  return (text.empty() ? "Schannel error" : text) + " (" + Hex(static_cast<unsigned long>(status)) +
         ")";
}

ULONGLONG Now() { return GetTickCount64(); }

// Milliseconds left until `deadline`, for a wait.
DWORD Left(ULONGLONG deadline) {
  const ULONGLONG now = Now();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// A certificate's subject, for messages.
std::string SubjectOf(PCCERT_CONTEXT certificate) {
  char name[256];
  const DWORD length =
      CertGetNameStringA(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, NULL, name, sizeof name);
  return length > 1 ? "\"" + std::string(name) + "\"" : "(no name)";
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A DNS name of a certificate against the name asked for: equal ignoring
// case, or a wildcard "*.rest" standing for exactly one leftmost label.
bool DnsNameMatches(const std::string& pattern, const std::string& name) {
  const std::string p = Lower(pattern);
  const std::string n = Lower(name);
  if (p.size() > 2 && p[0] == '*' && p[1] == '.') {
    const size_t dot = n.find('.');
    return dot != std::string::npos && dot > 0 && n.compare(dot, std::string::npos, p, 1) == 0;
  }
  return p == n;
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != NULL && *text != 0; ++text) {
    out += *text < 0x80 ? static_cast<char>(*text) : '?';
  }
  return out;
}

// Reads a whole file. False when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* contents) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  contents->clear();
  char chunk[2048];  // below a page: no stack probe
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, chunk, sizeof chunk, &got, NULL) != 0) && got > 0) {
    contents->append(chunk, got);
    if (contents->size() > (4u << 20)) ok = false;
    if (!ok) break;
  }
  CloseHandle(file);
  return ok;
}

// The DER bytes of every certificate in a PEM text.
std::vector<std::string> PemCertificates(const std::string& pem) {
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  std::vector<std::string> found;
  size_t at = 0;
  for (;;) {
    const size_t begin = pem.find(kBegin, at);
    if (begin == std::string::npos) break;
    const size_t end = pem.find(kEnd, begin);
    if (end == std::string::npos) break;
    at = end + sizeof kEnd - 1;
    const std::string block = pem.substr(begin, at - begin);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, NULL, &size, NULL, NULL) ||
        size == 0) {
      continue;
    }
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(&der[0]), &size,
                             NULL, NULL)) {
      der.resize(size);
      found.push_back(der);
    }
  }
  return found;
}

// The io thread's marker: which link's io thread the calling thread is, in
// a thread-local slot (the Win32 one, which every runtime supports).
INIT_ONCE gSlotOnce = INIT_ONCE_STATIC_INIT;
DWORD gSlot = TLS_OUT_OF_INDEXES;

BOOL CALLBACK AllocateSlot(PINIT_ONCE, PVOID, PVOID*) {
  gSlot = TlsAlloc();
  return TRUE;
}

DWORD IoThreadSlot() {
  InitOnceExecuteOnce(&gSlotOnce, AllocateSlot, NULL, NULL);
  return gSlot;
}

// A lock over an SRW lock, for the link's own state.
class SrwGuard {
 public:
  explicit SrwGuard(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockExclusive(lock_); }
  ~SrwGuard() { ReleaseSRWLockExclusive(lock_); }
  SrwGuard(const SrwGuard&) = delete;
  SrwGuard& operator=(const SrwGuard&) = delete;

 private:
  SRWLOCK* lock_;
};

const ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                              ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// How many reads one turn of the io loop makes before it writes again.
const int kReadsPerTurn = 16;
const size_t kReadBytes = 16 * 1024;

}  // namespace

// One connection: its socket, its TLS context and its io thread. Reads and
// writes run on the io thread only (the handshake on Connect's thread before
// the io thread exists); Queue and Shutdown come from other threads.
class TcpRoomTransport::Link {
 public:
  Link(TcpRoomTransport* owner, IRoomTransportSink* sink, const Options& options)
      : owner_(owner), sink_(sink), options_(options) {
    WSADATA data;
    winsockStarted_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    socketEvent_ = WSACreateEvent();
    wakeEvent_ = CreateEventA(NULL, FALSE, FALSE, NULL);
    SecInvalidateHandle(&credentials_);
    SecInvalidateHandle(&context_);
  }

  // REQUIRES: the io thread was joined (or never started).
  ~Link() {
    CloseSocket();
    if (SecIsValidHandle(&context_)) DeleteSecurityContext(&context_);
    if (SecIsValidHandle(&credentials_)) FreeCredentialsHandle(&credentials_);
    if (socketEvent_ != WSA_INVALID_EVENT) WSACloseEvent(socketEvent_);
    if (wakeEvent_ != NULL) CloseHandle(wakeEvent_);
    if (winsockStarted_) WSACleanup();
  }

  // Connects on the calling thread within the time limit (resolution aside),
  // TLS handshake and checks included. False, with `error` set, when it did
  // not connect.
  bool Open(const std::string& host, uint16_t port, std::string* error) {
    const ULONGLONG deadline = Now() + static_cast<ULONGLONG>(options_.connectTimeoutMs);
    if (!winsockStarted_ || socketEvent_ == WSA_INVALID_EVENT || wakeEvent_ == NULL) {
      *error = "cannot start Winsock";
      return false;
    }
    // A CA or a name without tls would leave the server unchecked on a plain
    // link while the host believes it verified.
    if (!options_.tls && (!options_.tlsCaFile.empty() || !options_.tlsServerName.empty())) {
      *error = "tlsCaFile or tlsServerName is set but tls is not: nothing would check the server";
      return false;
    }
    if (options_.tls && !SetUpTls(error)) return false;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // A numeric address is taken as it is, without asking any resolver.
    hints.ai_flags = AI_NUMERICHOST;
    const std::string service = Decimal(port);
    addrinfo* found = NULL;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
      hints.ai_flags = 0;
      const int failed = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      if (failed != 0) {
        *error = "cannot resolve " + host + ": " + WinsockText(failed);
        return false;
      }
    }
    bool connected = false;
    for (addrinfo* at = found; at != NULL && !connected; at = at->ai_next) {
      connected = ConnectTo(at, deadline, error);
    }
    freeaddrinfo(found);
    if (!connected) return false;
    BOOL noDelay = TRUE;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof noDelay);
    if (options_.tls) {
      const std::string name = options_.tlsServerName.empty() ? host : options_.tlsServerName;
      std::string why;
      if (!Handshake(name, deadline, &why) || !CheckServer(name, &why)) {
        *error = aborted_.load() ? "connect interrupted by Close" : "TLS handshake failed: " + why;
        CloseSocket();
        return false;
      }
    }
    return true;
  }

  // Makes a connect in progress give up now. Any thread.
  void AbortConnect() {
    aborted_.store(true);
    SetEvent(wakeEvent_);
  }

  bool StartIoThread() {
    thread_ = CreateThread(NULL, 0, &Link::ThreadMain, this, 0, &threadId_);
    return thread_ != NULL;
  }

  int32_t Queue(OwnedPacket packet, uint32_t length) {
    bool wake = false;
    {
      SrwGuard hold(&outLock_);
      if (closed_ || lost_) return 0;
      const size_t frameBytes = static_cast<size_t>(length) + 4;
      if (pendingBytes_ + frameBytes > options_.maxPendingSendBytes) return 0;
      wake = outbox_.empty();
      Outgoing item;
      item.packet = std::move(packet);
      item.length = length;
      outbox_.push_back(std::move(item));
      pendingBytes_ += frameBytes;
    }
    if (wake) SetEvent(wakeEvent_);
    return 1;
  }

  // From any thread but the io thread: no more callbacks, flush (with
  // close_notify over TLS), close, join.
  void Shutdown() {
    closing_.store(true);
    {
      SrwGuard hold(&outLock_);
      closed_ = true;
    }
    if (thread_ == NULL) return;
    flushing_.store(true);
    SetEvent(wakeEvent_);
    if (WaitForSingleObject(thread_, static_cast<DWORD>(options_.closeFlushTimeoutMs)) !=
        WAIT_OBJECT_0) {
      // A peer that does not read must not hold Close up: give up the flush.
      aborted_.store(true);
      SetEvent(wakeEvent_);
    }
    Join();
  }

  // From inside a callback on the io thread: no more callbacks, no waiting.
  // The thread flushes and closes once the callback returns, then ends.
  void ShutdownFromIoThread() {
    closing_.store(true);
    {
      SrwGuard hold(&outLock_);
      closed_ = true;
    }
    flushing_.store(true);
  }

  void Join() {
    if (thread_ == NULL) return;
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = NULL;
  }

  bool IsIoThread() const { return thread_ != NULL && GetCurrentThreadId() == threadId_; }
  bool OwnedBy(const TcpRoomTransport* owner) const { return owner_ == owner; }

  // The link whose io thread the calling thread is, if any.
  static const Link* Current() {
    const DWORD slot = IoThreadSlot();
    return slot == TLS_OUT_OF_INDEXES ? nullptr : static_cast<const Link*>(TlsGetValue(slot));
  }

 private:
  static DWORD WINAPI ThreadMain(void* self) {
    const DWORD slot = IoThreadSlot();
    if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, self);
    static_cast<Link*>(self)->Run();
    return 0;
  }

  // ---- Connecting ----------------------------------------------------------

  bool ConnectTo(const addrinfo* address, ULONGLONG deadline, std::string* error) {
    CloseSocket();
    socket_ = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (socket_ == INVALID_SOCKET) {
      *error = WinsockText(WSAGetLastError());
      return false;
    }
    // Also makes the socket non-blocking.
    if (WSAEventSelect(socket_, socketEvent_, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
      *error = WinsockText(WSAGetLastError());
      return false;
    }
    if (connect(socket_, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) {
      return true;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      *error = WinsockText(WSAGetLastError());
      return false;
    }
    for (;;) {
      WSANETWORKEVENTS events;
      const int waited = WaitNetwork(deadline, &events);
      if (waited <= 0) {
        *error = waited < 0 ? "connect interrupted by Close" : "connect timed out";
        return false;
      }
      if (events.lNetworkEvents & FD_CONNECT) {
        const int failed = events.iErrorCode[FD_CONNECT_BIT];
        if (failed == 0) return true;
        *error = WinsockText(failed);
        return false;
      }
    }
  }

  // Waits until the socket may have news (its event fired, which this
  // resets), `deadline` passes or Close aborts: 1, 0, -1.
  int WaitNetwork(ULONGLONG deadline, WSANETWORKEVENTS* events) {
    memset(events, 0, sizeof *events);
    if (aborted_.load()) return -1;
    WSAEVENT waitFor[2] = {socketEvent_, wakeEvent_};
    const DWORD result = WSAWaitForMultipleEvents(2, waitFor, FALSE, Left(deadline), FALSE);
    if (aborted_.load()) return -1;
    if (result == WSA_WAIT_TIMEOUT) return Left(deadline) == 0 ? 0 : 1;
    WSAEnumNetworkEvents(socket_, socketEvent_, events);
    return 1;
  }

  // Blocking sends and receives for the handshake and the close, within
  // `deadline`.
  bool SendAll(const uint8_t* data, size_t length, ULONGLONG deadline, std::string* error) {
    while (length > 0) {
      const int chunk = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
      const int sent = send(socket_, reinterpret_cast<const char*>(data), chunk, 0);
      if (sent > 0) {
        data += sent;
        length -= static_cast<size_t>(sent);
        continue;
      }
      if (WSAGetLastError() != WSAEWOULDBLOCK) {
        *error = "write failed: " + WinsockText(WSAGetLastError());
        return false;
      }
      WSANETWORKEVENTS events;
      const int waited = WaitNetwork(deadline, &events);
      if (waited <= 0) {
        *error = waited < 0 ? "interrupted by Close" : "timed out";
        return false;
      }
    }
    return true;
  }

  // Appends what arrives to `into`: false at end of stream, an error or the
  // deadline.
  bool ReceiveSome(std::vector<uint8_t>* into, ULONGLONG deadline, std::string* error) {
    for (;;) {
      const int got = ReceiveInto(into);
      if (got > 0) return true;
      if (got == 0) {
        *error = "the server closed the connection";
        return false;
      }
      if (WSAGetLastError() != WSAEWOULDBLOCK) {
        *error = WinsockText(WSAGetLastError());
        return false;
      }
      WSANETWORKEVENTS events;
      const int waited = WaitNetwork(deadline, &events);
      if (waited <= 0) {
        *error = waited < 0 ? "interrupted by Close" : "timed out";
        return false;
      }
    }
  }

  // One recv, appended to `into` (on the heap: a frame of this size on the
  // stack would need the runtime's stack probe). recv's result.
  int ReceiveInto(std::vector<uint8_t>* into) {
    const size_t had = into->size();
    into->resize(had + kReadBytes);
    const int got =
        recv(socket_, reinterpret_cast<char*>(into->data() + had), static_cast<int>(kReadBytes), 0);
    into->resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
    return got;
  }

  // ---- TLS -------------------------------------------------------------------

  bool SetUpTls(std::string* error) {
    if (!options_.tlsCaFile.empty() || !options_.tlsSystemStore) {
      std::string pem;
      if (!ReadWholeFile(options_.tlsCaFile, &pem)) {
        *error = "cannot use the CA file " + options_.tlsCaFile + ": it cannot be read";
        return false;
      }
      authorities_ = PemCertificates(pem);
      if (authorities_.empty()) {
        *error = "cannot use the CA file " + options_.tlsCaFile + ": it holds no certificate";
        return false;
      }
    }
    SCHANNEL_CRED wanted = {};
    wanted.dwVersion = SCHANNEL_CRED_VERSION;
    wanted.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // The server is checked here (CheckServer), not by Schannel.
    wanted.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    const SECURITY_STATUS status =
        AcquireCredentialsHandleA(NULL, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, NULL,
                                  &wanted, NULL, NULL, &credentials_, &expiry);
    if (status != SEC_E_OK) {
      SecInvalidateHandle(&credentials_);
      *error = "cannot set up TLS: " + SecurityText(status);
      return false;
    }
    return true;
  }

  bool Handshake(const std::string& name, ULONGLONG deadline, std::string* error) {
    // Server name indication for a name, not for an address.
    in6_addr address;
    const bool numeric = inet_pton(AF_INET, name.c_str(), &address) == 1 ||
                         inet_pton(AF_INET6, name.c_str(), &address) == 1;
    char* target = numeric ? NULL : const_cast<char*>(name.c_str());
    std::vector<uint8_t>& in = cipherIn_;
    in.clear();
    bool first = true;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    for (;;) {
      SecBuffer inBuffers[2] = {};
      inBuffers[0].BufferType = SECBUFFER_TOKEN;
      inBuffers[0].pvBuffer = in.data();
      inBuffers[0].cbBuffer = static_cast<ULONG>(in.size());
      inBuffers[1].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
      SecBuffer outBuffer = {0, SECBUFFER_TOKEN, NULL};
      SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
      ULONG attributes = 0;
      status = InitializeSecurityContextA(&credentials_, first ? NULL : &context_, target,
                                          kContextRequest, 0, 0, first ? NULL : &inDesc, 0,
                                          &context_, &outDesc, &attributes, NULL);
      first = false;
      if (outBuffer.pvBuffer != NULL) {
        const bool sent =
            outBuffer.cbBuffer == 0 ||
            SendAll(static_cast<uint8_t*>(outBuffer.pvBuffer), outBuffer.cbBuffer, deadline, error);
        FreeContextBuffer(outBuffer.pvBuffer);
        if (!sent) return false;
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (!ReceiveSome(&in, deadline, error)) return false;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED &&
          status != SEC_I_INCOMPLETE_CREDENTIALS) {
        *error = SecurityText(status);
        return false;
      }
      // What the call did not consume stays for the next.
      if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0 &&
          inBuffers[1].cbBuffer <= in.size()) {
        in.erase(in.begin(), in.end() - inBuffers[1].cbBuffer);
      } else {
        in.clear();
      }
      if (status == SEC_E_OK) break;
      if (in.empty() && status == SEC_I_CONTINUE_NEEDED && !ReceiveSome(&in, deadline, error)) {
        return false;
      }
    }
    const SECURITY_STATUS sized =
        QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (sized != SEC_E_OK) {
      *error = SecurityText(sized);
      return false;
    }
    return true;
  }

  // The server's certificate: vouched for by the CA file (or the system
  // store, when asked), valid now, and issued to `name`.
  bool CheckServer(const std::string& name, std::string* error) {
    PCCERT_CONTEXT server = NULL;
    if (QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server) != SEC_E_OK ||
        server == NULL) {
      *error = "the server presented no certificate";
      return false;
    }
    const bool trusted = CheckChain(server, error) && CheckName(server, name, error);
    CertFreeCertificateContext(server);
    return trusted;
  }

  bool IsAuthority(PCCERT_CONTEXT certificate) const {
    for (const std::string& der : authorities_) {
      if (der.size() == certificate->cbCertEncoded &&
          memcmp(der.data(), certificate->pbCertEncoded, der.size()) == 0) {
        return true;
      }
    }
    return false;
  }

  bool CheckChain(PCCERT_CONTEXT server, std::string* error) {
    // The chain is built from what the server sent and the CA file; the
    // system store takes part as it always does, which is why trust is
    // decided here, not by the chain's verdict.
    HCERTSTORE candidates = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, NULL);
    if (candidates == NULL) {
      *error = "cannot check the server's certificate: " + SystemText(GetLastError());
      return false;
    }
    for (const std::string& der : authorities_) {
      CertAddEncodedCertificateToStore(candidates, X509_ASN_ENCODING,
                                       reinterpret_cast<const BYTE*>(der.data()),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, NULL);
    }
    if (server->hCertStore != NULL) {
      PCCERT_CONTEXT sent = NULL;
      while ((sent = CertEnumCertificatesInStore(server->hCertStore, sent)) != NULL) {
        CertAddCertificateContextToStore(candidates, sent, CERT_STORE_ADD_ALWAYS, NULL);
      }
    }
    CERT_CHAIN_PARA parameters = {};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT chain = NULL;
    const bool built =
        CertGetCertificateChain(NULL, server, NULL, candidates, &parameters, 0, NULL, &chain) &&
        chain != NULL && chain->cChain > 0;
    bool ok = false;
    if (!built) {
      *error = "cannot build the server's certificate chain: " + SystemText(GetLastError());
    } else {
      ok = Trusted(server, chain->rgpChain[0], chain->TrustStatus.dwErrorStatus, error);
    }
    if (chain != NULL) CertFreeCertificateChain(chain);
    CertCloseStore(candidates, 0);
    return ok;
  }

  bool Trusted(PCCERT_CONTEXT server, const CERT_SIMPLE_CHAIN* chain, DWORD chainStatus,
               std::string* error) {
    // Not known without a revocation list, which a room's private CA lacks.
    const DWORD unknownRevocation =
        CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    const DWORD count = chain->cElement;
    DWORD anchor = count;
    for (DWORD i = 0; i < count && anchor == count; ++i) {
      if (IsAuthority(chain->rgpElement[i]->pCertContext)) anchor = i;
    }
    if (anchor == count && options_.tlsSystemStore && count > 0 &&
        (chainStatus & ~unknownRevocation) == 0) {
      anchor = count - 1;
    }
    if (anchor == count) {
      *error =
          count == 1 && CertCompareCertificateName(X509_ASN_ENCODING, &server->pCertInfo->Subject,
                                                   &server->pCertInfo->Issuer)
              ? tls_words::SelfSigned(options_.tlsCaFile)
              : tls_words::NotSigned(options_.tlsCaFile, options_.tlsSystemStore);
      return false;
    }
    // Every certificate from the server's up to the one trusted must be in
    // force and soundly signed.
    for (DWORD i = 0; i <= anchor; ++i) {
      const CERT_CHAIN_ELEMENT* element = chain->rgpElement[i];
      PCCERT_CONTEXT certificate = element->pCertContext;
      const std::string which = i == 0 ? std::string("the server's certificate")
                                       : "the CA certificate " + SubjectOf(certificate);
      const LONG time = CertVerifyTimeValidity(NULL, certificate->pCertInfo);
      const DWORD status = element->TrustStatus.dwErrorStatus &
                           ~(unknownRevocation | CERT_TRUST_IS_UNTRUSTED_ROOT |
                             CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_TIME_NESTED);
      if (time > 0 || (status & CERT_TRUST_IS_NOT_TIME_VALID)) {
        *error = tls_words::Expired(which, "");
        return false;
      }
      if (time < 0) {
        *error = tls_words::NotYetValid(which, "");
        return false;
      }
      if (status & CERT_TRUST_IS_REVOKED) {
        *error = which + " is revoked";
        return false;
      }
      if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
        *error = which + " has a signature that does not verify";
        return false;
      }
      if (status != 0) {
        *error = which + " is not valid (chain status " + Hex(status) + ")";
        return false;
      }
    }
    return true;
  }

  // RFC 6125 style: the subjectAltName's DNS names or IP addresses; the
  // common name only for a DNS name and a certificate without that
  // extension.
  bool CheckName(PCCERT_CONTEXT server, const std::string& name, std::string* error) {
    uint8_t address[16];
    size_t addressBytes = 0;
    if (inet_pton(AF_INET, name.c_str(), address) == 1) {
      addressBytes = 4;
    } else if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
      addressBytes = 16;
    }
    const CERT_INFO* info = server->pCertInfo;
    const PCERT_EXTENSION extension =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    bool matched = false;
    std::string issued;  // what it is issued to, for the error
    if (extension != NULL) {
      CERT_ALT_NAME_INFO* names = NULL;
      DWORD size = 0;
      if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                              extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, NULL, &names,
                              &size) &&
          names != NULL) {
        for (DWORD i = 0; i < names->cAltEntry; ++i) {
          const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
          std::string issuedTo;
          if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
            issuedTo = Narrow(entry.pwszDNSName);
            if (addressBytes == 0 && !matched) matched = DnsNameMatches(issuedTo, name);
          } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
            char text[64] = {};
            const DWORD bytes = entry.IPAddress.cbData;
            if ((bytes == 4 || bytes == 16) &&
                inet_ntop(bytes == 4 ? AF_INET : AF_INET6, entry.IPAddress.pbData, text,
                          sizeof text) != NULL) {
              issuedTo = text;
            }
            if (addressBytes != 0 && !matched) {
              matched = bytes == addressBytes &&
                        memcmp(entry.IPAddress.pbData, address, addressBytes) == 0;
            }
          }
          if (issuedTo.empty()) continue;
          if (!issued.empty()) issued += " or ";
          issued += issuedTo;
        }
        LocalFree(names);
      }
    } else if (addressBytes == 0) {
      char common[256];
      const DWORD length =
          CertGetNameStringA(server, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME),
                             common, sizeof common);
      matched = length > 1 && DnsNameMatches(common, name);
      if (length > 1) issued = common;
    }
    if (!matched) *error = tls_words::WrongName(issued, name);
    return matched;
  }

  // Encrypts `plain` into records appended to `out`.
  bool Encrypt(const uint8_t* plain, size_t length, std::vector<uint8_t>* out) {
    while (length > 0) {
      const size_t chunk = length < sizes_.cbMaximumMessage ? length : sizes_.cbMaximumMessage;
      const size_t start = out->size();
      out->resize(start + sizes_.cbHeader + chunk + sizes_.cbTrailer);
      uint8_t* record = out->data() + start;
      memcpy(record + sizes_.cbHeader, plain, chunk);
      SecBuffer buffers[4] = {};
      buffers[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record};
      buffers[1] = {static_cast<ULONG>(chunk), SECBUFFER_DATA, record + sizes_.cbHeader};
      buffers[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes_.cbHeader + chunk};
      buffers[3].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
      if (status != SEC_E_OK) {
        out->resize(start);
        return false;
      }
      out->resize(start + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      plain += chunk;
      length -= chunk;
    }
    return true;
  }

  enum class Decrypted { kMore, kPeerClosed, kFailed };

  // Decrypts every whole record in cipherIn_ into in_. kMore: wants more
  // bytes; kPeerClosed: the server's close_notify came.
  Decrypted Decrypt(std::string* error) {
    while (!cipherIn_.empty()) {
      SecBuffer buffers[4] = {};
      buffers[0] = {static_cast<ULONG>(cipherIn_.size()), SECBUFFER_DATA, cipherIn_.data()};
      for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, NULL);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::kMore;
      if (status == SEC_I_CONTEXT_EXPIRED) return Decrypted::kPeerClosed;
      if (status == SEC_I_RENEGOTIATE) {
        *error = "the server asked to renegotiate";
        return Decrypted::kFailed;
      }
      if (status != SEC_E_OK) {
        *error = SecurityText(status);
        return Decrypted::kFailed;
      }
      const SecBuffer* data = NULL;
      const SecBuffer* extra = NULL;
      for (const SecBuffer& buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA) data = &buffer;
        if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0) extra = &buffer;
      }
      // Wine hands the server's close_notify over as a record of no bytes
      // rather than as the context's end; no server sends empty records.
      if (data == NULL || data->cbBuffer == 0) return Decrypted::kPeerClosed;
      const uint8_t* bytes = static_cast<const uint8_t*>(data->pvBuffer);
      in_.insert(in_.end(), bytes, bytes + data->cbBuffer);
      if (extra != NULL && extra->cbBuffer <= cipherIn_.size()) {
        cipherIn_.erase(cipherIn_.begin(), cipherIn_.end() - extra->cbBuffer);
      } else {
        cipherIn_.clear();
      }
    }
    return Decrypted::kMore;
  }

  // ---- The io thread -----------------------------------------------------------

  void Run() {
    ULONGLONG flushDeadline = 0;
    for (;;) {
      if (aborted_.load()) break;
      if (flushing_.load() && flushDeadline == 0) {
        flushDeadline = Now() + static_cast<ULONGLONG>(options_.closeFlushTimeoutMs);
      }
      if (!WriteWhatIsQueued()) break;
      if (flushing_.load() && wire_.empty() && OutboxEmpty()) {
        FinishClose(flushDeadline);
        break;
      }
      if (!ReadWhatArrived()) break;
      // A Close from inside a callback set flushing_ on this thread: go
      // round once more without waiting.
      if (flushing_.load() && flushDeadline == 0) continue;
      if (flushing_.load() && Now() >= flushDeadline) break;
      WSAEVENT waitFor[2] = {socketEvent_, wakeEvent_};
      WSAWaitForMultipleEvents(2, waitFor, FALSE,
                               flushing_.load() ? Left(flushDeadline) : WSA_INFINITE, FALSE);
      WSANETWORKEVENTS events;
      WSAEnumNetworkEvents(socket_, socketEvent_, &events);
    }
    CloseSocket();
  }

  bool OutboxEmpty() {
    SrwGuard hold(&outLock_);
    return outbox_.empty();
  }

  // Moves what is queued onto the wire (framed, and encrypted over TLS) when
  // the wire is idle, then writes until the socket takes no more. False
  // when the link was lost.
  bool WriteWhatIsQueued() {
    for (;;) {
      if (wire_.empty() && !TakeQueued()) {
        return Lost("write failed: a record could not be encrypted");
      }
      if (wire_.empty()) return true;
      while (wireSent_ < wire_.size()) {
        const size_t left = wire_.size() - wireSent_;
        const int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
        const int sent =
            send(socket_, reinterpret_cast<const char*>(wire_.data() + wireSent_), chunk, 0);
        if (sent > 0) {
          wireSent_ += static_cast<size_t>(sent);
          continue;
        }
        if (WSAGetLastError() == WSAEWOULDBLOCK) return true;
        return Lost("write failed: " + WinsockText(WSAGetLastError()));
      }
      wire_.clear();
      // Do not keep a large batch's buffer for the life of the link.
      if (wire_.capacity() > 4 * kReadBytes) std::vector<uint8_t>().swap(wire_);
      SrwGuard hold(&outLock_);
      pendingBytes_ -= wireFrameBytes_;
      wireFrameBytes_ = 0;
    }
  }

  // Takes every queued packet onto the idle wire: framed, and encrypted
  // over TLS. False when the encryption failed.
  bool TakeQueued() {
    std::deque<Outgoing> taken;
    {
      SrwGuard hold(&outLock_);
      taken.swap(outbox_);
    }
    if (taken.empty()) return true;
    plain_.clear();
    std::vector<uint8_t>& framed = options_.tls ? plain_ : wire_;
    size_t frameBytes = 0;
    for (const Outgoing& item : taken) {
      uint8_t prefix[4];
      wire::PutLe32(prefix, item.length);
      framed.insert(framed.end(), prefix, prefix + 4);
      framed.insert(framed.end(), item.packet.get(), item.packet.get() + item.length);
      frameBytes += static_cast<size_t>(item.length) + 4;
    }
    wireSent_ = 0;
    wireFrameBytes_ = frameBytes;
    const bool encrypted = !options_.tls || Encrypt(plain_.data(), plain_.size(), &wire_);
    if (plain_.capacity() > 4 * kReadBytes) std::vector<uint8_t>().swap(plain_);
    return encrypted;
  }

  // Reads what the socket holds (a bounded number of times) and delivers
  // every whole frame. False when the link ended.
  bool ReadWhatArrived() {
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      const int got = ReceiveInto(options_.tls ? &cipherIn_ : &in_);
      if (got == 0) return Lost("the peer closed the connection");
      if (got < 0) {
        if (WSAGetLastError() == WSAEWOULDBLOCK) return true;
        return Lost(WinsockText(WSAGetLastError()));
      }
      if (options_.tls) {
        std::string why;
        const Decrypted result = Decrypt(&why);
        if (result == Decrypted::kFailed) return Lost("TLS: " + why);
        if (!DeliverWholeFrames()) return false;
        if (result == Decrypted::kPeerClosed) return Lost("the peer closed the connection");
      } else if (!DeliverWholeFrames()) {
        return false;
      }
    }
    return true;
  }

  // Hands each whole frame in in_ to the sink, in order. False when the link
  // ended meanwhile (a bad frame, a refusal); after a Close nothing more is
  // delivered.
  bool DeliverWholeFrames() {
    size_t start = 0;
    bool alive = true;
    while (!closing_.load()) {
      const size_t have = in_.size() - start;
      if (have < 4) break;
      const uint8_t* at = in_.data() + start;
      const uint32_t length = wire::GetLe32(at);
      if (length == 0 || length > kMaxFrameBytes) {
        alive = Lost("bad frame: length " + Decimal(length));
        break;
      }
      if (have - 4 < length) break;
      start += size_t{4} + length;
      const uint8_t* packet = at + 4;
      if (link_frames::HasMagic(packet, length, link_frames::kRefusalMagic)) {
        alive = Lost(link_loss::OfRefusal(packet, length));
        break;
      }
      sink_->OnReceive(packet, length, 0, 0);
    }
    if (closing_.load()) start = in_.size();
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(start));
    if (in_.empty() && in_.capacity() > 4 * kReadBytes) std::vector<uint8_t>().swap(in_);
    return alive;
  }

  // The end of a Close: close_notify over TLS, then the end of our stream,
  // then what the server still sends until it closes too (so that the
  // socket is not reset under the server's last read), within `deadline`.
  void FinishClose(ULONGLONG deadline) {
    std::string ignored;
    if (options_.tls) {
      DWORD type = SCHANNEL_SHUTDOWN;
      SecBuffer control = {sizeof type, SECBUFFER_TOKEN, &type};
      SecBufferDesc controlDesc = {SECBUFFER_VERSION, 1, &control};
      if (ApplyControlToken(&context_, &controlDesc) == SEC_E_OK) {
        SecBuffer out = {0, SECBUFFER_TOKEN, NULL};
        SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        InitializeSecurityContextA(&credentials_, &context_, NULL, kContextRequest, 0, 0, NULL, 0,
                                   &context_, &outDesc, &attributes, NULL);
        if (out.pvBuffer != NULL) {
          if (out.cbBuffer > 0) {
            SendAll(static_cast<uint8_t*>(out.pvBuffer), out.cbBuffer, deadline, &ignored);
          }
          FreeContextBuffer(out.pvBuffer);
        }
      }
    }
    shutdown(socket_, SD_SEND);
    std::vector<uint8_t> drained;
    while (ReceiveSome(&drained, deadline, &ignored)) drained.clear();
  }

  // Always false, so that callers can return it.
  bool Lost(const std::string& reason) {
    {
      SrwGuard hold(&outLock_);
      lost_ = true;
      outbox_.clear();
    }
    CloseSocket();
    if (closing_.load()) return false;
    owner_->OnLinkLost(this, reason);
    sink_->OnClose(0);
    return false;
  }

  void CloseSocket() {
    if (socket_ == INVALID_SOCKET) return;
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

  TcpRoomTransport* const owner_;
  IRoomTransportSink* const sink_;
  const Options options_;

  bool winsockStarted_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  WSAEVENT socketEvent_ = WSA_INVALID_EVENT;
  HANDLE wakeEvent_ = NULL;  // auto-reset: a queued packet, a Close
  HANDLE thread_ = NULL;
  DWORD threadId_ = 0;

  // TLS: the CA file's certificates (DER), the credentials and the context.
  std::vector<std::string> authorities_;
  CredHandle credentials_;
  CtxtHandle context_;
  SecPkgContext_StreamSizes sizes_ = {};

  // Set by a Close that gives up (or interrupts a connect): stop now.
  std::atomic<bool> aborted_{false};
  // Set by Close: no callback may start from now on.
  std::atomic<bool> closing_{false};
  // Set by Close: write what is queued, close, end.
  std::atomic<bool> flushing_{false};

  // The io thread's own state (the handshake's before it starts).
  std::vector<uint8_t> cipherIn_;  // received, not yet decrypted
  std::vector<uint8_t> in_;        // received bytes of frames not yet delivered
  std::vector<uint8_t> plain_;     // a batch of frames before encryption
  std::vector<uint8_t> wire_;      // bytes to write, wireSent_ of them written
  size_t wireSent_ = 0;
  size_t wireFrameBytes_ = 0;  // the frame bytes (as counted in pendingBytes_) on the wire

  // Shared with Queue's callers.
  SRWLOCK outLock_ = SRWLOCK_INIT;
  std::deque<Outgoing> outbox_;
  size_t pendingBytes_ = 0;
  bool closed_ = false;
  bool lost_ = false;
};

// A C++11 host that odr-uses the constant needs its definition here.
constexpr uint32_t TcpRoomTransport::kMaxFrameBytes;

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
    if (link->StartIoThread()) {
      link_ = link;
      status_ = LinkStatus::kUp;
      lastError_.clear();
      return 1;
    }
    error = "cannot start the io thread";
  } else if (opened) {
    error = "connect interrupted by Close";
  }
  status_ = LinkStatus::kConnectFailed;
  // An IPv6 address in brackets, so that the port stands apart.
  const bool bare6 = host_.find(':') != std::string::npos;
  lastError_ =
      "connect to " + (bare6 ? "[" + host_ + "]" : host_) + ":" + Decimal(port_) + ": " + error;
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
  const Link* self = Link::Current();
  if (self != nullptr && self->OwnedBy(this)) {
    // On an io thread of ours: waiting for it would wait for this very call.
    // Stop the callbacks; the thread flushes, closes and is joined later.
    // (Another transport's io thread closes this one as any thread does.)
    std::lock_guard<std::mutex> hold(mutex_);
    ++closeCount_;
    if (link_ != nullptr && link_.get() == self) {
      link_->ShutdownFromIoThread();
      retired_.push_back(std::move(link_));
      link_.reset();
      if (status_ != LinkStatus::kLost) status_ = LinkStatus::kClosed;
    }
    return;
  }
  std::lock_guard<std::mutex> closing(closeMutex_);
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++closeCount_;
    if (connecting_ != nullptr) connecting_->AbortConnect();
    link.swap(link_);
    // A link lost before this Close stays reported as lost.
    if (link != nullptr && status_ != LinkStatus::kLost) status_ = LinkStatus::kClosed;
  }
  if (link != nullptr) link->Shutdown();
}

void TcpRoomTransport::ReapRetired() {
  std::vector<std::shared_ptr<Link>> retired;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    retired.swap(retired_);
  }
  for (const auto& link : retired) {
    if (link->IsIoThread()) {
      // A Connect from a callback: this thread cannot join itself.
      std::lock_guard<std::mutex> hold(mutex_);
      retired_.push_back(link);
      continue;
    }
    link->Join();
  }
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
