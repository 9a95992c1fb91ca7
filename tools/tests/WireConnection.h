// WireConnection: a raw loopback TCP peer for tests, speaking the framing by
// hand so that it can also speak it wrongly. Every read has a time limit.
//
// WireListener accepts such connections, for tests of a client side.
//
// Thread-safety: one thread per object.
#ifndef DIDIROVU_TOOLS_TESTS_WIRECONNECTION_H_
#define DIDIROVU_TOOLS_TESTS_WIRECONNECTION_H_

#include <stdint.h>

#include <asio.hpp>
#include <memory>
#include <string>
#include <vector>

namespace testing_wire {

// One room packet, decoded.
struct WirePacket {
  uint8_t headerSize = 16;
  uint8_t msgType = 0;
  int32_t roomId = 0;
  int32_t userId = 0;
  int32_t param = 0;
  std::string payload;
};

struct WireMember {
  int32_t userId;
  std::string name;
  bool operator==(const WireMember& other) const {
    return userId == other.userId && name == other.name;
  }
};

// A packet's bytes: a 16-byte header and the payload.
std::string EncodePacket(uint8_t msgType, int32_t roomId, int32_t userId, int32_t param,
                         const std::string& payload);
// A frame's bytes: the 32-bit little-endian length, then `packet`.
std::string Frame(const std::string& packet);
// A length prefix alone, announcing `length` bytes (that may never come).
std::string LengthPrefix(uint32_t length);
// The login request document for `name`, NUL included.
std::string LoginDocument(const std::string& name);
// Reads a login reply's member list; false when it is not one.
bool ParseMemberList(const std::string& payload, std::vector<WireMember>* members);

class WireConnection {
 public:
  enum class ReadResult { kFrame, kClosed, kTimeout };

  WireConnection();
  ~WireConnection();

  bool Connect(uint16_t port, int timeoutMs = 5000);
  // Shrinks the kernel's receive buffer, before Connect.
  void SetSmallReceiveBuffer() { smallReceiveBuffer_ = true; }

  bool SendRaw(const std::string& bytes);
  bool SendFrame(const std::string& packet) { return SendRaw(Frame(packet)); }
  bool SendPacket(uint8_t msgType, int32_t roomId, int32_t userId, int32_t param,
                  const std::string& payload) {
    return SendFrame(EncodePacket(msgType, roomId, userId, param, payload));
  }

  // Reads one whole frame's bytes.
  ReadResult ReadFrame(std::string* frame, int timeoutMs);
  // Reads and decodes one packet; false on a timeout, a close or a packet
  // that is not well formed.
  bool ReadPacket(WirePacket* packet, int timeoutMs);
  // Reads until the peer closes; false when it did not within the limit.
  bool WaitUntilClosed(int timeoutMs);

  // Sends a login and reads its reply. False unless the reply came.
  bool Login(int32_t roomId, int32_t userId, const std::string& name,
             std::vector<WireMember>* members = nullptr, int timeoutMs = 5000);

  void Close();

 private:
  friend class WireListener;
  // Waits for more bytes; kFrame when some came.
  ReadResult ReadMore(int timeoutMs);

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string received_;
  bool smallReceiveBuffer_ = false;
};

class WireListener {
 public:
  WireListener();
  uint16_t port() const { return port_; }
  // Accepts one connection; null when none came in time.
  std::unique_ptr<WireConnection> Accept(int timeoutMs = 5000);
  void Close();

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

}  // namespace testing_wire

#endif  // DIDIROVU_TOOLS_TESTS_WIRECONNECTION_H_
