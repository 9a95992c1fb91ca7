/*
 * Builds and takes apart length-prefixed packets, and turns asio's asynchronous calls into
 * blocking ones with a time limit. Connect, ReadMore and Accept each start one operation and run
 * their object's own io_context for at most the limit. If the handler has not run by then, they
 * close or cancel and run the context again, so that the handler is done before the locals it
 * refers to are gone. Received bytes gather in received_: ReadMore appends to it, ReadFrame cuts
 * frames from its front and WaitUntilClosed throws them away. Sending has no time limit.
 */
#include "tools/tests/WireConnection.h"

#include <chrono>

#include "tools/roomd/XmlDocument.h"
#include "wire/LinkFrames.h"
#include "wire/Protocol.h"

namespace testing_wire {

std::string EncodePacket(uint8_t msgType, int32_t roomId, int32_t userId, int32_t param,
                         const std::string& payload) {
  std::string packet(wire::kHeaderSize, '\0');
  wire::PutHeader(reinterpret_cast<uint8_t*>(&packet[0]), msgType, roomId, userId, param);
  return packet + payload;
}

// The number is written low byte first: 300 becomes 2C 01 00 00.
std::string LengthPrefix(uint32_t length) {
  std::string prefix(link_frames::kLengthPrefixBytes, '\0');
  wire::PutLe32(reinterpret_cast<uint8_t*>(&prefix[0]), length);
  return prefix;
}

std::string Frame(const std::string& packet) {
  return LengthPrefix(static_cast<uint32_t>(packet.size())) + packet;
}

std::string LoginDocument(const std::string& name) {
  // The NUL is added as a one-character string, because a "\0" literal would be taken as a C
  // string of length zero and add nothing.
  return "<root><user name=\"" + roomd::EscapeXmlAttribute(name) + "\"/></root>" +
         std::string(1, '\0');
}

bool ParseMemberList(const std::string& payload, std::vector<WireMember>* members) {
  const size_t nul = payload.find('\0');
  if (nul != payload.size() - 1) return false;  // exactly one NUL, at the end
  roomd::XmlDocument document;
  std::string error;
  if (!document.Parse(std::string_view(payload.data(), nul), &error)) return false;
  if (document.root().name != "root") return false;
  const roomd::XmlElement* server = document.FindChild(document.root(), "server");
  if (server == nullptr) return false;
  // The list is emptied only once the document has a server element. A bad child found later
  // returns false with the members before it already added, so on false the contents mean nothing.
  members->clear();
  for (size_t child : server->children) {
    const roomd::XmlElement& user = document.elements()[child];
    const std::string* name = user.FindAttribute("name");
    const std::string* id = user.FindAttribute("userid");
    if (user.name != "user" || name == nullptr || id == nullptr) return false;
    members->push_back(WireMember{static_cast<int32_t>(std::stol(*id)), *name});
  }
  return true;
}

WireConnection::WireConnection() : socket_(io_) {}

WireConnection::~WireConnection() { Close(); }

bool WireConnection::Connect(uint16_t port, int timeoutMs) {
  // would_block marks "the handler has not run yet"; the handler overwrites it with the real
  // outcome, and the check after the run tells a timeout by it.
  asio::error_code result = asio::error::would_block;
  asio::error_code ignored;
  socket_.open(asio::ip::tcp::v4(), ignored);
  // The socket is opened by hand above so that this option can be set before the connection is
  // made: TCP settles its window scaling in the handshake.
  if (smallReceiveBuffer_)
    socket_.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
  socket_.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                        [&result](const asio::error_code& error) { result = error; });
  // A context that has run out of work stays stopped and would return at once from the next run;
  // restart makes it usable again for each operation.
  io_.restart();
  io_.run_for(std::chrono::milliseconds(timeoutMs));
  if (result == asio::error::would_block) {
    socket_.close(ignored);
    io_.restart();
    io_.run();
    return false;
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  return !result;
}

bool WireConnection::SendRaw(const std::string& bytes) {
  asio::error_code error;
  asio::write(socket_, asio::buffer(bytes), error);
  return !error;
}

// Appends whatever one read brings to received_. Bytes win over an error, so data that arrives
// just as the read is cancelled is kept. Without bytes, a cancelled read counts as a timeout, and
// another error, such as end of file or a reset, as a close.
WireConnection::ReadResult WireConnection::ReadMore(int timeoutMs) {
  char buffer[65536];
  bool done = false;
  asio::error_code result;
  size_t got = 0;
  socket_.async_read_some(asio::buffer(buffer), [&](const asio::error_code& error, size_t length) {
    done = true;
    result = error;
    got = length;
  });
  io_.restart();
  io_.run_for(std::chrono::milliseconds(timeoutMs));
  if (!done) {
    asio::error_code ignored;
    socket_.cancel(ignored);
    // The cancelled read still has to call its handler, which writes to done, result and got on
    // this stack frame.
    io_.restart();
    io_.run();
  }
  received_.append(buffer, got);
  if (got != 0) return ReadResult::kFrame;
  if (result && result != asio::error::operation_aborted) return ReadResult::kClosed;
  return ReadResult::kTimeout;
}

// A frame that is already whole in received_ is returned without touching the socket, even with a
// limit of 0. On a timeout the part of a frame that came stays in received_ for the next call.
WireConnection::ReadResult WireConnection::ReadFrame(std::string* frame, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (received_.size() >= 4) {
      const uint32_t length = wire::GetLe32(reinterpret_cast<const uint8_t*>(received_.data()));
      // Subtracting from the size, which is at least 4 here, avoids 4 + length wrapping in 32 bits
      // for a huge length. With 02 00 00 00 'a' 'b' 'c' received, 3 >= 2 holds: the frame is "ab"
      // and 'c' stays as the start of the next prefix.
      if (received_.size() - 4 >= length) {
        frame->assign(received_, 4, length);
        received_.erase(0, 4 + static_cast<size_t>(length));
        return ReadResult::kFrame;
      }
    }
    // The time left is worked out anew each round, so a peer sending single bytes cannot stretch
    // the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return ReadResult::kTimeout;
    const ReadResult more = ReadMore(static_cast<int>(left));
    if (more != ReadResult::kFrame) return more;
  }
}

// The frame is taken out of received_ before its header is checked, so a malformed packet is used
// up and the next call reads the one after it.
bool WireConnection::ReadPacket(WirePacket* packet, int timeoutMs) {
  std::string frame;
  if (ReadFrame(&frame, timeoutMs) != ReadResult::kFrame) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  wire::Header header;
  if (!wire::ReadHeader(bytes, static_cast<uint32_t>(frame.size()), &header)) return false;
  packet->headerSize = header.headerSize;
  packet->msgType = header.msgType;
  packet->roomId = header.roomId;
  packet->userId = header.userId;
  packet->param = header.param;
  // The payload starts where the header itself says it ends, not at a fixed 16.
  packet->payload = frame.substr(packet->headerSize);
  return true;
}

// Arriving bytes are dropped together with frames still unread in received_, so read what matters
// before calling this. The limit covers the whole wait, not each read.
bool WireConnection::WaitUntilClosed(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    const ReadResult result = ReadMore(static_cast<int>(left));
    if (result == ReadResult::kClosed) return true;
    if (result == ReadResult::kTimeout) return false;
    received_.clear();
  }
}

// The very next packet has to be the join reply; another type in front of it makes the login fail.
// The caller's list is replaced only on success, since the reply is parsed into a local one.
bool WireConnection::Login(int32_t roomId, int32_t userId, const std::string& name,
                           std::vector<WireMember>* members, int timeoutMs) {
  if (!SendPacket(wire::MSG_JOIN, roomId, userId, 0, LoginDocument(name))) return false;
  WirePacket reply;
  if (!ReadPacket(&reply, timeoutMs) || reply.msgType != wire::MSG_JOIN_REPLY) return false;
  std::vector<WireMember> list;
  if (!ParseMemberList(reply.payload, &list)) return false;
  if (members != nullptr) *members = list;
  return true;
}

void WireConnection::Close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

WireListener::WireListener() : acceptor_(io_) {
  // Port 0 lets the system pick a free port, which can be read back only after bind.
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

std::unique_ptr<WireConnection> WireListener::Accept(int timeoutMs) {
  auto connection = std::make_unique<WireConnection>();
  bool done = false;
  asio::error_code result;
  // The accepted socket is made on the new connection's io_context, since that is the context its
  // later reads run. Being declared after connection, it is also destroyed before that context on
  // a failed return.
  asio::ip::tcp::socket accepted(connection->io_);
  acceptor_.async_accept(accepted, [&](const asio::error_code& error) {
    done = true;
    result = error;
  });
  io_.restart();
  io_.run_for(std::chrono::milliseconds(timeoutMs));
  if (!done) {
    asio::error_code ignored;
    acceptor_.cancel(ignored);
    io_.restart();
    io_.run();
  }
  // A cancelled accept sets done too, in the second run, so result is what tells it from a
  // connection that came at the last moment.
  if (!done || result) return nullptr;
  connection->socket_ = std::move(accepted);
  return connection;
}

void WireListener::Close() {
  asio::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace testing_wire
