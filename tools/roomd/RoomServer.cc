#include "tools/roomd/RoomServer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <asio.hpp>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "room/Protocol.h"
#include "tools/roomd/RoomDocuments.h"

namespace roomd {
namespace {

using Frame = std::shared_ptr<const std::vector<uint8_t>>;

const size_t kLengthPrefixBytes = 4;
const size_t kMaxFramesPerWrite = 64;

// A framed packet: length prefix, a fresh 16-byte header, the payload.
Frame MakeFrame(uint8_t msgType, int32_t roomId, int32_t userId, int32_t param, const void* payload,
                size_t payloadLength) {
  auto frame = std::make_shared<std::vector<uint8_t>>(kLengthPrefixBytes + room::kHeaderSize +
                                                      payloadLength);
  uint8_t* at = frame->data();
  room::PutLe32(at, static_cast<uint32_t>(room::kHeaderSize + payloadLength));
  room::PutHeader(at + kLengthPrefixBytes, msgType, roomId, userId, param);
  if (payloadLength != 0) {
    memcpy(at + kLengthPrefixBytes + room::kHeaderSize, payload, payloadLength);
  }
  return frame;
}

// A name as it may appear inside one log line.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
  }
  return out;
}

std::string Describe(const asio::error_code& error) {
  if (error == asio::error::eof) return "the peer closed the connection";
  return error.message();
}

struct Session {
  Session(asio::ip::tcp::socket connected, uint64_t number)
      : socket(std::move(connected)), id(number) {}

  asio::ip::tcp::socket socket;
  const uint64_t id;
  std::string peer;
  bool closed = false;

  bool loggedIn = false;
  int32_t roomId = 0;
  int32_t userId = 0;
  std::string name;

  uint8_t lengthBytes[kLengthPrefixBytes] = {};
  std::vector<uint8_t> packet;

  std::deque<Frame> outbox;
  std::vector<Frame> writing;
  std::vector<asio::const_buffer> buffers;
  size_t pendingBytes = 0;
  bool writeActive = false;
  bool overflowed = false;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace

class RoomServer::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)), acceptor_(io_), retryTimer_(io_) {}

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
    started_ = true;
    Accept();
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      stopping_ = true;
      asio::error_code ignored;
      acceptor_.close(ignored);
      retryTimer_.cancel();
      for (auto& entry : sessions_) {
        entry.second->closed = true;
        entry.second->socket.close(ignored);
      }
      sessions_.clear();
      rooms_.clear();
      Log("stopped");
    });
    thread_.join();
  }

  uint16_t port() const { return port_; }
  const std::string& bindAddress() const { return options_.bindAddress; }

 private:
  void Log(const std::string& line) {
    if (options_.log) {
      options_.log(line);
      return;
    }
    fprintf(stderr, "roomd: %s\n", line.c_str());
    fflush(stderr);
  }

  static std::string Who(const Session& session) {
    std::string who = "connection " + std::to_string(session.id);
    if (session.loggedIn) {
      who += " (room " + std::to_string(session.roomId) + " user " +
             std::to_string(session.userId) + " \"" + Printable(session.name) + "\")";
    }
    return who;
  }

  void Accept() {
    acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
      if (stopping_) return;
      if (error) {
        // Out of descriptors and the like: try again shortly, not in a loop.
        Log("accept failed: " + error.message());
        retryTimer_.expires_after(std::chrono::milliseconds(100));
        retryTimer_.async_wait([this](const asio::error_code& waited) {
          if (!waited && !stopping_) Accept();
        });
        return;
      }
      auto session = std::make_shared<Session>(std::move(socket), ++lastSessionId_);
      asio::error_code ignored;
      const auto remote = session->socket.remote_endpoint(ignored);
      session->peer = remote.address().to_string() + ":" + std::to_string(remote.port());
      session->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      sessions_.emplace(session->id, session);
      Log("connection " + std::to_string(session->id) + " from " + session->peer);
      ReadLength(session);
      Accept();
    });
  }

  void ReadLength(const SessionPtr& session) {
    asio::async_read(session->socket, asio::buffer(session->lengthBytes),
                     [this, session](const asio::error_code& error, size_t) {
                       OnLengthRead(session, error);
                       DropOverflowed();
                     });
  }

  void OnLengthRead(const SessionPtr& session, const asio::error_code& error) {
    if (session->closed) return;
    if (error) return ReadFailed(session, error);
    const uint32_t length = room::GetLe32(session->lengthBytes);
    if (length > options_.maxFrameBytes) {
      return Drop(session, "frame of " + std::to_string(length) + " bytes, over the limit of " +
                               std::to_string(options_.maxFrameBytes));
    }
    if (length < room::kHeaderSize) {
      return Drop(session, "packet of " + std::to_string(length) +
                               " bytes, shorter than its 16-byte header");
    }
    session->packet.resize(length);
    ReadPacket(session);
  }

  void ReadPacket(const SessionPtr& session) {
    asio::async_read(session->socket, asio::buffer(session->packet),
                     [this, session](const asio::error_code& error, size_t) {
                       OnPacketRead(session, error);
                       DropOverflowed();
                     });
  }

  void OnPacketRead(const SessionPtr& session, const asio::error_code& error) {
    if (session->closed) return;
    if (error) return ReadFailed(session, error);
    HandlePacket(session);
    if (session->closed) return;
    // Keep no large buffer for the life of the connection.
    if (session->packet.capacity() > 64 * 1024) std::vector<uint8_t>().swap(session->packet);
    ReadLength(session);
  }

  void HandlePacket(const SessionPtr& session) {
    const std::vector<uint8_t>& packet = session->packet;
    const uint32_t length = static_cast<uint32_t>(packet.size());
    if (!room::IsWellFormed(packet.data(), length)) {
      return Drop(session, "header size " + std::to_string(packet[room::kOffsetHeaderSize]) +
                               " past the packet's length " + std::to_string(length));
    }
    const uint8_t headerSize = packet[room::kOffsetHeaderSize];
    const uint8_t msgType = packet[room::kOffsetMsgType];
    const uint8_t* payload = packet.data() + headerSize;
    const size_t payloadLength = length - headerSize;
    if (!session->loggedIn) {
      if (msgType != room::MSG_JOIN) {
        return Drop(session, "message type " + std::to_string(msgType) + " before a login");
      }
      return Login(session, room::GetLe32Signed(packet.data() + room::kOffsetRoomId),
                   room::GetLe32Signed(packet.data() + room::kOffsetUserId), payload,
                   payloadLength);
    }
    switch (msgType) {
      case room::MSG_JOIN:
        return Drop(session, "a second login on one connection");
      case room::MSG_LEAVE:
        return Leave(session);
      case room::MSG_CTRL_PAYLOAD:
      case room::MSG_DATA_PAYLOAD: {
        const int32_t param = room::GetLe32Signed(packet.data() + room::kOffsetParam);
        Broadcast(
            session->roomId, session.get(),
            MakeFrame(msgType, session->roomId, session->userId, param, payload, payloadLength));
        return;
      }
      default:
        return Drop(session, "unexpected message type " + std::to_string(msgType));
    }
  }

  void Login(const SessionPtr& session, int32_t roomId, int32_t userId, const uint8_t* payload,
             size_t payloadLength) {
    std::string name;
    std::string error;
    if (!ReadLoginRequest(payload, payloadLength, &name, &error)) return Drop(session, error);

    std::map<int32_t, SessionPtr>& members = rooms_[roomId];
    // The reply lists the members by id, the joiner in its place and a
    // member it replaces left out.
    std::vector<MemberEntry> list;
    list.reserve(members.size() + 1);
    for (const auto& member : members) {
      if (member.first != userId) list.push_back(MemberEntry{member.first, member.second->name});
    }
    const auto place =
        std::lower_bound(list.begin(), list.end(), userId,
                         [](const MemberEntry& entry, int32_t id) { return entry.userId < id; });
    list.insert(place, MemberEntry{userId, name});
    const std::string reply = BuildJoinReply(list);
    if (room::kHeaderSize + reply.size() > options_.maxFrameBytes) {
      if (members.empty()) rooms_.erase(roomId);
      return Drop(session, "room " + std::to_string(roomId) + " is full");
    }

    const auto existing = members.find(userId);
    if (existing != members.end()) {
      const SessionPtr replaced = existing->second;
      Log(Who(*replaced) + " replaced by connection " + std::to_string(session->id));
      Drop(replaced, "replaced by a new login of the same user");
    }

    session->loggedIn = true;
    session->roomId = roomId;
    session->userId = userId;
    session->name = name;
    rooms_[roomId][userId] = session;
    Enqueue(session,
            MakeFrame(room::MSG_JOIN_REPLY, roomId, userId, 0, reply.data(), reply.size()));
    const std::string notice = BuildJoinNotice(name);
    Broadcast(roomId, session.get(),
              MakeFrame(room::MSG_JOIN, roomId, userId, 0, notice.data(), notice.size()));
    Log(Who(*session) + " logged in, members: " + std::to_string(list.size()));
  }

  void Leave(const SessionPtr& session) {
    Log(Who(*session) + " left");
    const int32_t roomId = session->roomId;
    const int32_t userId = session->userId;
    Enqueue(session, MakeFrame(room::MSG_LEAVE_ACK, roomId, userId, 0, nullptr, 0));
    RemoveMember(*session);
    Broadcast(roomId, nullptr, MakeFrame(room::MSG_LEAVE, roomId, userId, 0, nullptr, 0));
  }

  // Takes a logged-in session out of its room and logs it out.
  void RemoveMember(Session& session) {
    if (!session.loggedIn) return;
    session.loggedIn = false;
    const auto found = rooms_.find(session.roomId);
    if (found == rooms_.end()) return;
    const auto member = found->second.find(session.userId);
    if (member != found->second.end() && member->second.get() == &session) {
      found->second.erase(member);
    }
    if (found->second.empty()) rooms_.erase(found);
  }

  // Closes a connection. A member is announced to the others as gone.
  void Drop(const SessionPtr& session, const std::string& reason) {
    if (session->closed) return;
    Log(Who(*session) + " dropped: " + reason);
    Close(session);
  }

  // A read ended. A connection that is no member's (never logged in, or
  // logged out) just closes; a member's is dropped.
  void ReadFailed(const SessionPtr& session, const asio::error_code& error) {
    if (!session->loggedIn) {
      Log(Who(*session) + " closed: " + Describe(error));
      return Close(session);
    }
    Drop(session, Describe(error));
  }

  void Close(const SessionPtr& session) {
    session->closed = true;
    asio::error_code ignored;
    session->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    session->socket.close(ignored);
    session->outbox.clear();
    const bool wasMember = session->loggedIn;
    const int32_t roomId = session->roomId;
    const int32_t userId = session->userId;
    RemoveMember(*session);
    sessions_.erase(session->id);
    if (wasMember) {
      Broadcast(roomId, nullptr, MakeFrame(room::MSG_MEMBER_GONE, roomId, userId, 0, nullptr, 0));
    }
  }

  // Queues `frame` for every member of the room but `except`.
  void Broadcast(int32_t roomId, const Session* except, const Frame& frame) {
    const auto found = rooms_.find(roomId);
    if (found == rooms_.end()) return;
    for (const auto& member : found->second) {
      if (member.second.get() != except) Enqueue(member.second, frame);
    }
  }

  // Queues one frame. A session over the write limit is only marked here and
  // dropped by DropOverflowed, so that no drop changes a room while it is
  // being walked.
  void Enqueue(const SessionPtr& session, const Frame& frame) {
    if (session->closed || session->overflowed) return;
    session->pendingBytes += frame->size();
    if (session->pendingBytes > options_.maxPendingWriteBytes) {
      session->overflowed = true;
      overflowed_.push_back(session->id);
      return;
    }
    session->outbox.push_back(frame);
    if (!session->writeActive) StartWrite(session);
  }

  void DropOverflowed() {
    while (!overflowed_.empty()) {
      const uint64_t id = overflowed_.front();
      overflowed_.pop_front();
      const auto found = sessions_.find(id);
      if (found == sessions_.end()) continue;
      Drop(found->second, "slow consumer: more than " +
                              std::to_string(options_.maxPendingWriteBytes) +
                              " bytes waiting to be written");
    }
  }

  void StartWrite(const SessionPtr& session) {
    session->writeActive = true;
    session->writing.clear();
    session->buffers.clear();
    while (!session->outbox.empty() && session->writing.size() < kMaxFramesPerWrite) {
      session->writing.push_back(std::move(session->outbox.front()));
      session->outbox.pop_front();
      session->buffers.push_back(asio::buffer(*session->writing.back()));
    }
    asio::async_write(session->socket, session->buffers,
                      [this, session](const asio::error_code& error, size_t written) {
                        if (session->closed) return;
                        session->pendingBytes -= written;
                        session->writing.clear();
                        if (error) {
                          Drop(session, "write failed: " + Describe(error));
                          return DropOverflowed();
                        }
                        if (session->outbox.empty()) {
                          session->writeActive = false;
                        } else {
                          StartWrite(session);
                        }
                      });
  }

  const Options options_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  std::thread thread_;
  bool started_ = false;
  uint16_t port_ = 0;

  // The io thread's own state.
  bool stopping_ = false;
  uint64_t lastSessionId_ = 0;
  std::unordered_map<uint64_t, SessionPtr> sessions_;
  std::map<int32_t, std::map<int32_t, SessionPtr>> rooms_;
  std::deque<uint64_t> overflowed_;
};

RoomServer::RoomServer(Options options) : impl_(new Impl(std::move(options))) {}

RoomServer::~RoomServer() { Stop(); }

bool RoomServer::Start(std::string* error) { return impl_->Start(error); }

uint16_t RoomServer::port() const { return impl_->port(); }

const std::string& RoomServer::bindAddress() const { return impl_->bindAddress(); }

void RoomServer::Stop() { impl_->Stop(); }

}  // namespace roomd
