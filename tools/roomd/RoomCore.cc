/*
 * Cuts the bytes of many connections into length-prefixed frames, admits logins into rooms and
 * relays members' payloads to the rest of their room. Input runs from Received through Consume,
 * HandleFrame and HandlePacket to Login, Leave or Broadcast. Output goes straight into each
 * receiver's outbox or, with deferFanOut_ set, collects in fanOuts_ until TakeFanOuts. A drop
 * parks the connection in closed_, and the entry points that can drop end with Settle, which frees
 * it, so references held further up the stack last until then. Time comes from the callers through
 * now_, and no lock is taken here.
 */
#include "tools/roomd/RoomCore.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "tools/roomd/Outbox.h"
#include "tools/roomd/RoomDocuments.h"
#include "tools/roomd/SenderFlow.h"
#include "wire/LinkFrames.h"
#include "wire/Protocol.h"

namespace roomd {
namespace {

using link_frames::kLengthPrefixBytes;
// A frame buffer larger than this is not kept between frames.
const size_t kKeptFrameCapacity = 64 * 1024;

// A relayed payload's frame keeps its sender's flow alive for as long as
// any receiver holds it, so that the outboxes need only a plain pointer.
struct RelayedFrame {
  std::vector<uint8_t> bytes;
  // Destroyed together with the bytes, when the last queue holding the frame lets go of it.
  SenderFlowPtr sender;
};

// A framed packet: length prefix, a fresh 16-byte header, the payload;
// owning `sender` when one is given.
Frame MakeFrame(uint8_t msgType, int32_t roomId, int32_t userId, int32_t param, const void* payload,
                size_t payloadLength, const SenderFlowPtr& sender = nullptr) {
  // The prefix counts the header and payload but not itself: a 100-byte payload behind the 16-byte
  // header is announced as 116.
  const size_t size = kLengthPrefixBytes + wire::kHeaderSize + payloadLength;
  std::shared_ptr<std::vector<uint8_t>> frame;
  if (sender != nullptr) {
    auto relayed = std::make_shared<RelayedFrame>();
    relayed->bytes.resize(size);
    relayed->sender = sender;
    // The aliasing constructor: the pointer reads as the byte vector but owns the whole
    // RelayedFrame, so receivers see a plain frame while the flow stays alive.
    frame = std::shared_ptr<std::vector<uint8_t>>(relayed, &relayed->bytes);
  } else {
    frame = std::make_shared<std::vector<uint8_t>>(size);
  }
  uint8_t* at = frame->data();
  wire::PutLe32(at, static_cast<uint32_t>(wire::kHeaderSize + payloadLength));
  wire::PutHeader(at + kLengthPrefixBytes, msgType, roomId, userId, param);
  // Frames without a payload pass a null pointer, as Leave does, and memcpy must not be given one
  // even for zero bytes.
  if (payloadLength != 0) {
    memcpy(at + kLengthPrefixBytes + wire::kHeaderSize, payload, payloadLength);
  }
  return frame;
}

// A reason as a refusal frame carries it: one printable line.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Compared as unsigned, since a plain char may be signed and bytes from 0x80 up would then
    // count as control characters. They pass unchanged, so UTF-8 text survives, while "bad\nline"
    // becomes "bad?line".
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
  }
  return out;
}

std::string Ms(int ms) { return std::to_string(ms) + " ms"; }

// A reason's name as a log field's key: "refused: per address" is
// refused_per_address.
std::string FieldName(const char* name) {
  std::string key;
  for (const char* at = name; *at != '\0'; ++at) {
    const char c = *at;
    // Anything but a lower-case letter is a separator, capitals and digits included. A run of
    // separators gives one underscore, and none is put at the front.
    if (c >= 'a' && c <= 'z') {
      key.push_back(c);
    } else if (!key.empty() && key.back() != '_') {
      key.push_back('_');
    }
  }
  return key;
}

}  // namespace

// One peer from Open until it is closed. It may log in, leave and log in again, so the login
// fields describe the current membership only while loggedIn is true.
struct RoomCore::Connection {
  uint64_t id = 0;
  std::string address;
  std::string peer;
  // Set first thing on closing. Find then no longer returns the connection, and a second Drop does
  // nothing.
  bool closed = false;

  // The deadline for logging in, while not logged in.
  Clock::time_point loginDeadline;

  // Framing: the length prefix as it arrives, then the frame's bytes.
  uint8_t prefix[kLengthPrefixBytes] = {};
  // How many prefix bytes have arrived. Consume reads the prefix while this is short of
  // kLengthPrefixBytes and the body after that, then resets it to 0.
  size_t prefixHave = 0;
  bool inFrame = false;  // a byte of the current frame has arrived
  Clock::time_point frameDeadline;
  // The body length announced by the prefix, already checked against the limit in force when the
  // prefix was completed.
  uint32_t frameLength = 0;
  std::vector<uint8_t> body;
  // Frames handled before the current one, so it is 0 during the first. The token rule and the
  // match with a prepared login both depend on that.
  uint64_t framesRead = 0;
  // Kept apart from the text, so that an empty token still counts as one presented. It outlasts a
  // leave, and the next login on this connection uses the same token.
  bool hasToken = false;
  std::string token;

  bool loggedIn = false;
  bool relayed = false;  // served by another node: no broadcast goes to it
  Clock::time_point loggedInAt;
  int32_t roomId = 0;
  int32_t userId = 0;
  std::string name;

  Outbox* outbox = nullptr;  // the owner's
  bool overflowed = false;   // over its outbox's bound: dropped by Settle
};

// The output is kept as a plain pointer and must outlive this object. The log bucket starts full,
// so a burst is allowed from the beginning.
RoomCore::RoomCore(Options options, Output* output)
    : options_(std::move(options)), output_(output) {
  limiter_.tokens = static_cast<double>(options_.limits.logBurst);
}

// Defined here because destroying the map's unique_ptrs needs the complete Connection type, which
// only this file has.
RoomCore::~RoomCore() = default;

// Estimates the memory one receiver's queued frame takes, with the shared bytes charged in full to
// each receiver.
size_t RoomCore::FrameCost(size_t frameBytes) {
  // glibc's malloc hands out chunks in 16-byte steps with an 8-byte header
  // (32 bytes at least); other allocators are alike. A queued frame is a
  // vector's bytes, one block holding the vector and its shared count
  // (make_shared; a relayed payload's also holds its sender's flow), and a
  // shared pointer and the flow's pointer in a queue.
  const auto chunk = [](size_t bytes) {
    // Adds the 8-byte header and rounds up to 16: 104 bytes cost 112, 105 cost 128, and 10 are
    // raised to the minimum of 32.
    return std::max<size_t>(32, (bytes + 8 + 15) & ~size_t{15});
  };
  return chunk(frameBytes) +
         chunk(sizeof(std::vector<uint8_t>) + sizeof(SenderFlowPtr) + 2 * sizeof(void*) + 8) +
         sizeof(Outbox::Queued);
}

Frame RoomCore::RefusalFrame(const std::string& reason) {
  // Cut before it is made printable. Printable replaces byte for byte, so the text stays within
  // kMaxReasonBytes.
  const std::string bytes = link_frames::Encode(
      link_frames::kRefusalMagic, Printable(reason.substr(0, link_frames::kMaxReasonBytes)));
  return std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

// How often Tick should run: an eighth of the shortest timeout, kept between 10 and 1000 ms.
// Timeouts of 10000, 8000 and 4000 ms give 500 ms, so a deadline is noticed soon after it passes.
Clock::duration RoomCore::TickInterval() const {
  int shortest = std::min(options_.limits.loginTimeoutMs, options_.limits.frameTimeoutMs);
  // A stall timeout of 0 or less means the check is off, and must not pull the interval down to
  // its minimum.
  if (options_.limits.stallTimeoutMs > 0)
    shortest = std::min(shortest, options_.limits.stallTimeoutMs);
  return std::chrono::milliseconds(std::min(1000, std::max(10, shortest / 8)));
}

// Returns null for an unknown id and for a connection already closed, so callers can pass ids that
// have gone stale.
RoomCore::Connection* RoomCore::Find(uint64_t id) {
  const auto found = connections_.find(id);
  if (found == connections_.end() || found->second->closed) return nullptr;
  return found->second.get();
}

LogEvent RoomCore::About(LogLevel level, const std::string& message, const Connection& connection,
                         const std::string& reason) {
  LogEvent event(level, message);
  // Room, user and name appear only while the connection is logged in, so a line about a member
  // has to be built before RemoveMember clears that flag.
  if (connection.loggedIn) {
    event.With("room", connection.roomId)
        .With("user", connection.userId)
        .With("name", connection.name);
  }
  if (!reason.empty()) event.With("reason", reason);
  event.With("conn", connection.id).With("peer", connection.peer);
  return event;
}

// Admits a connection or fills in `refusal` and returns false, leaving nothing stored under the
// id. The total limit is tested before the per-address one.
bool RoomCore::Open(uint64_t id, const std::string& address, const std::string& peer,
                    Outbox* outbox, Clock::time_point now, std::string* refusal) {
  now_ = now;
  const Limits& limits = options_.limits;
  // The lookup creates a zero entry for a new address. A refusal erases it again below, so refused
  // addresses don't pile up in the map.
  size_t& fromAddress = perAddress_[address];
  if (connections_.size() >= limits.maxConnections) {
    *refusal = "the server is full (" + std::to_string(limits.maxConnections) + " connections)";
  } else if (fromAddress >= limits.maxConnectionsPerAddress) {
    *refusal = "too many connections from " + address + " (" +
               std::to_string(limits.maxConnectionsPerAddress) + ")";
  } else {
    ++fromAddress;
    auto connection = std::make_unique<Connection>();
    connection->id = id;
    connection->address = address;
    connection->peer = peer;
    connection->outbox = outbox;
    connection->loginDeadline = now + std::chrono::milliseconds(limits.loginTimeoutMs);
    connections_.emplace(id, std::move(connection));
    if (!Quiet(LogLevel::kDebug)) {
      Emit(About(LogLevel::kDebug, "connection opened", *connections_.at(id)));
    }
    return true;
  }
  // Repeats the first test to tell which limit refused. Neither refusing branch changes the number
  // of connections, so the answer is the same.
  const Ending why = connections_.size() >= limits.maxConnections ? Ending::kRefusedServerFull
                                                                  : Ending::kRefusedPerAddress;
  if (fromAddress == 0) perAddress_.erase(address);
  Count(why);
  Emit(LogEvent(LogLevel::kWarn, "connection refused")
           .With("reason", *refusal)
           .With("conn", id)
           .With("peer", peer),
       why);
  return false;
}

// Returns how many bytes were used. Fewer than `length` means the sender's flow is over its bound,
// and the caller has to offer the rest again later. For a connection that is gone all bytes count
// as used, so nothing is offered again.
size_t RoomCore::Received(uint64_t id, const uint8_t* data, size_t length, Clock::time_point now,
                          const PreparedLogin* prepared) {
  now_ = now;
  Connection* connection = Find(id);
  // Visible to Login only during this call, then cleared so that no later frame can use it.
  prepared_ = prepared;
  const size_t taken = connection != nullptr ? Consume(*connection, data, length) : length;
  prepared_ = nullptr;
  // Runs after Consume has returned, because it may free the very connection Consume was working
  // on.
  Settle();
  return taken;
}

// A resumable parser: prefix and body may arrive split anywhere, and one read may hold several
// frames. It stops early when a frame closes the connection, discarding the remaining bytes, or
// when the flow is over its bound, leaving them to the caller.
size_t RoomCore::Consume(Connection& connection, const uint8_t* data, size_t length) {
  const Limits& limits = options_.limits;
  const size_t given = length;
  const SenderFlow* const flow = connection.outbox->flow().get();
  while (length != 0 && !connection.closed) {
    if (connection.prefixHave < kLengthPrefixBytes) {
      // The deadline is set by a frame's first byte and not moved by later ones, so sending a byte
      // now and then doesn't extend it.
      if (!connection.inFrame) {
        connection.inFrame = true;
        connection.frameDeadline = now_ + std::chrono::milliseconds(limits.frameTimeoutMs);
      }
      const size_t take = std::min(kLengthPrefixBytes - connection.prefixHave, length);
      memcpy(connection.prefix + connection.prefixHave, data, take);
      connection.prefixHave += take;
      data += take;
      length -= take;
      // The prefix is still incomplete; what came is stored and the next call goes on from there.
      if (connection.prefixHave < kLengthPrefixBytes) return given;
      const uint32_t frameLength = wire::GetLe32(connection.prefix);
      // Chosen when the prefix is complete. The frame before it has been handled by then, so a
      // packet right behind a login in the same read already gets the larger limit.
      const uint32_t cap = connection.loggedIn ? limits.maxFrameBytes : limits.maxLoginFrameBytes;
      if (frameLength > cap) {
        Drop(connection,
             "frame of " + std::to_string(frameLength) + " bytes, over the limit of " +
                 std::to_string(cap) + (connection.loggedIn ? "" : " before a login"),
             link_frames::CloseReason::kProtocolError);
        return given;
      }
      // Only a lower bound common to both kinds of frame: a token frame may be shorter than a
      // packet header, so HandleFrame makes the header check once it knows the kind.
      if (frameLength < link_frames::kMagicBytes) {
        Drop(connection,
             "packet of " + std::to_string(frameLength) + " bytes, shorter than its 16-byte header",
             link_frames::CloseReason::kProtocolError);
        return given;
      }
      connection.frameLength = frameLength;
      connection.body.clear();
      continue;
    }
    // The buffer grows with what arrives, at most doubling what it holds.
    const size_t take = std::min<size_t>(connection.frameLength - connection.body.size(), length);
    connection.body.insert(connection.body.end(), data, data + take);
    data += take;
    length -= take;
    if (connection.body.size() < connection.frameLength) return given;
    // The framing state is reset before the frame is handled, while the body stays in place
    // because the handlers read from it.
    connection.inFrame = false;
    connection.prefixHave = 0;
    HandleFrame(connection);
    // Counted after handling, so that handlers see the frame's own index. The connection still
    // exists even if HandleFrame dropped it, since closed_ holds it until Settle.
    ++connection.framesRead;
    if (connection.body.capacity() > kKeptFrameCapacity) {
      // clear() would keep the capacity, so swapping with an empty vector is what gives a large
      // buffer's memory back.
      std::vector<uint8_t>().swap(connection.body);
    }
    // Tested only between whole frames. If 1000 bytes were given and 300 are still unread, 700 is
    // returned; with nothing left over, the full count is.
    if (flow != nullptr && flow->Over()) return given - length;
  }
  return given;
}

void RoomCore::HandleFrame(Connection& connection) {
  const uint8_t* bytes = connection.body.data();
  const uint32_t length = connection.frameLength;
  if (options_.counters != nullptr) {
    // A token frame is ruled out by its magic, because its byte at the message type's offset is
    // not a type and could equal MSG_DATA_PAYLOAD by chance.
    const bool data = length >= wire::kHeaderSize &&
                      bytes[wire::kOffsetMsgType] == wire::MSG_DATA_PAYLOAD &&
                      !link_frames::HasMagic(bytes, length, link_frames::kTokenMagic);
    options_.counters->traffic.CountIn(data ? Lane::kData : Lane::kControl,
                                       kLengthPrefixBytes + length);
  }
  if (link_frames::HasMagic(bytes, length, link_frames::kTokenMagic)) {
    // Being first means at most one token per connection, and always ahead of the login that needs
    // it.
    if (connection.framesRead != 0)
      return Drop(connection, "a token frame after the first frame",
                  link_frames::CloseReason::kProtocolError);
    if (length - link_frames::kMagicBytes > link_frames::kMaxTokenBytes) {
      return Drop(connection,
                  "a token longer than " + std::to_string(link_frames::kMaxTokenBytes) + " bytes",
                  link_frames::CloseReason::kProtocolError);
    }
    connection.hasToken = true;
    connection.token = link_frames::TextOf(bytes, length);
    return;
  }
  if (length < wire::kHeaderSize) {
    return Drop(connection,
                "packet of " + std::to_string(length) + " bytes, shorter than its 16-byte header",
                link_frames::CloseReason::kProtocolError);
  }
  HandlePacket(connection, bytes, length);
}

// Before a login only MSG_JOIN is accepted; after one it is refused and leave and payload packets
// are allowed.
void RoomCore::HandlePacket(Connection& connection, const uint8_t* packet, uint32_t length) {
  wire::Header header;
  if (!wire::ReadHeader(packet, length, &header)) {
    return Drop(connection,
                "header size " + std::to_string(packet[wire::kOffsetHeaderSize]) +
                    " past the packet's length " + std::to_string(length),
                link_frames::CloseReason::kProtocolError);
  }
  const uint8_t msgType = header.msgType;
  // Starts where the packet's own header size says, so a header longer than 16 bytes is skipped
  // whole. MakeFrame writes a fresh one, and extra header bytes are not relayed.
  const uint8_t* payload = packet + header.headerSize;
  const size_t payloadLength = length - header.headerSize;
  if (!connection.loggedIn) {
    if (msgType != wire::MSG_JOIN) {
      return Drop(connection, "message type " + std::to_string(msgType) + " before a login",
                  link_frames::CloseReason::kProtocolError);
    }
    return Login(connection, header.roomId, header.userId, payload, payloadLength);
  }
  switch (msgType) {
    case wire::MSG_JOIN:
      return Drop(connection, "a second login on one connection",
                  link_frames::CloseReason::kProtocolError);
    case wire::MSG_LEAVE:
      return Leave(connection);
    case wire::MSG_CTRL_PAYLOAD:
    case wire::MSG_DATA_PAYLOAD: {
      const SenderFlowPtr& flow = connection.outbox->flow();
      if (flow != nullptr) {
        // Half its bound at each receiver, at most: a receiver that keeps
        // up is never made a slow consumer by one sender alone.
        const auto room = rooms_.find(connection.roomId);
        // The sender is in the room itself, hence the minus one. With 8 MiB allowed per receiver
        // and 4 members, the flow is fitted to 3 x 4 MiB = 12 MiB. Alone in the room, a sender
        // still gets one receiver's share.
        const size_t receivers = room == rooms_.end() ? 0 : room->second.size() - 1;
        flow->Fit(std::max<size_t>(1, receivers) * (options_.limits.maxPendingWriteBytes / 2));
      }
      Broadcast(connection.roomId, &connection,
                MakeFrame(msgType, connection.roomId, connection.userId, header.param, payload,
                          payloadLength, flow),
                flow.get());
      // The payload pointer leads into the connection's frame buffer, which the next frame
      // overwrites, so it holds only for the duration of the callback.
      Tell(MemberEvent::kPayload, connection, msgType, header.param, payload, payloadLength);
      return;
    }
    default:
      return Drop(connection, "unexpected message type " + std::to_string(msgType),
                  link_frames::CloseReason::kProtocolError);
  }
}

// Makes every check that can refuse before it changes anything, so a refused login leaves the room
// and a member it would have replaced untouched.
void RoomCore::Login(Connection& connection, int32_t roomId, int32_t userId, const uint8_t* payload,
                     size_t payloadLength) {
  // Read ahead off the lock when it is this frame's (the same verdicts
  // the reads below would give).
  const PreparedLogin* const ahead =
      prepared_ != nullptr && prepared_->frame == connection.framesRead &&
              prepared_->roomId == roomId && prepared_->userId == userId
          ? prepared_
          : nullptr;
  std::string error;
  if (options_.checkToken) {
    if (!connection.hasToken) {
      return Drop(connection, "a login without a token (identities are checked)",
                  Ending::kTokenRefused);
    }
    // The verdict counts only for the token this connection presented. If it was not checked
    // ahead, or was for another token, checkToken is called now.
    if (ahead != nullptr && ahead->tokenChecked && ahead->token == connection.token) {
      if (!ahead->tokenValid) {
        return Drop(connection, "token refused: " + ahead->tokenError, Ending::kTokenRefused);
      }
    } else if (!options_.checkToken(connection.token, roomId, userId, &error)) {
      return Drop(connection, "token refused: " + error, Ending::kTokenRefused);
    }
  }
  std::string name;
  if (ahead != nullptr) {
    if (!ahead->documentRead) return Drop(connection, ahead->error);
    name = ahead->name;
  } else if (!ReadLoginRequest(payload, payloadLength, &name, &error)) {
    return Drop(connection, error);
  }

  const auto found = rooms_.find(roomId);
  const size_t count = found == rooms_.end() ? 0 : found->second.size();
  // A user already in the room takes over a place instead of needing one: with a limit of 50 and
  // 50 members, user 7 may log in again while a 51st user is refused.
  const bool replacing = found != rooms_.end() && found->second.count(userId) != 0;
  if (!replacing && count >= options_.limits.maxMembersPerRoom) {
    return Drop(
        connection,
        "room " + std::to_string(roomId) + " is full (" + std::to_string(count) + " members)",
        Ending::kRoomFull);
  }
  // The reply lists the members by id, the joiner in its place and a member
  // it replaces left out: the room's roster with the joiner put in.
  const MemberRoster none;
  // Looked up only for an existing room, because operator[] would otherwise leave an empty roster
  // behind after a refusal.
  const MemberRoster& roster = found != rooms_.end() ? rosters_[roomId] : none;
  // The reply has to fit in one frame, so long names can fill a room before the member limit does.
  if (wire::kHeaderSize + roster.ReplySizeWith(userId, name) > options_.limits.maxFrameBytes) {
    return Drop(connection,
                "room " + std::to_string(roomId) + " is full (its member list over " +
                    std::to_string(options_.limits.maxFrameBytes) + " bytes)",
                Ending::kRoomFull);
  }

  if (replacing) {
    Connection& replaced = *found->second.at(userId);
    LogEvent replacedBy = About(LogLevel::kInfo, "replaced by a new login", replaced);
    replacedBy.With("by", connection.id);
    if (options_.checkToken) replacedBy.With("identity", "proved");
    Emit(replacedBy);
    // Removes the old member and announces it gone before the joiner is in the room, so the joiner
    // doesn't get that notice. If it was the only member, the room and roster are erased, and
    // `found` and `roster` must not be used after this.
    Drop(replaced, "replaced by a new login of the same user", Ending::kReplaced);
  }

  connection.loggedIn = true;
  connection.loggedInAt = now_;
  connection.roomId = roomId;
  connection.userId = userId;
  connection.name = name;
  // Looked up again by id, which also creates the room if it is new or was just emptied by the
  // replacement.
  rooms_[roomId][userId] = &connection;
  // The receiver lists cached for the room are built from rooms_, so each change of members must
  // be followed by this call.
  roomFanOuts_[roomId].Changed();
  MemberRoster& members = rosters_[roomId];
  members.Put(userId, name);
  output_->LoggedIn(connection.id);
  Tell(MemberEvent::kJoined, connection);
  const std::string reply = members.Reply();
  // Queued before the join is broadcast, so the member list comes ahead of frames sent to the room
  // after this login.
  EnqueueInRoom(connection, roomId,
                MakeFrame(wire::MSG_JOIN_REPLY, roomId, userId, 0, reply.data(), reply.size()));
  const std::string notice = ahead != nullptr ? ahead->notice : BuildJoinNotice(name);
  Broadcast(roomId, &connection,
            MakeFrame(wire::MSG_JOIN, roomId, userId, 0, notice.data(), notice.size()));
  if (Quiet(LogLevel::kInfo)) return;
  LogEvent loggedIn = About(LogLevel::kInfo, "logged in", connection);
  if (options_.checkToken || connection.hasToken) {
    // "unchecked" marks a token that was presented while no checker is configured.
    loggedIn.With("token", options_.checkToken ? "valid" : "unchecked");
  }
  Emit(loggedIn.With("members", members.size()));
}

// Ends the membership but keeps the connection open, so the same peer can log in again.
void RoomCore::Leave(Connection& connection) {
  Emit(About(LogLevel::kInfo, "left", connection));
  Tell(MemberEvent::kLeft, connection);
  const int32_t roomId = connection.roomId;
  const int32_t userId = connection.userId;
  // Before RemoveMember, which forgets the room's turn if this was its last member; the
  // acknowledgement still belongs to that turn.
  EnqueueInRoom(connection, roomId, MakeFrame(wire::MSG_LEAVE_ACK, roomId, userId, 0, nullptr, 0));
  RemoveMember(connection);
  // Logged out, it must log in again in time like a new connection.
  connection.loginDeadline = now_ + std::chrono::milliseconds(options_.limits.loginTimeoutMs);
  // The leaver is out of the room by now, so there is no one to exclude. In an emptied room
  // Broadcast finds nothing and returns.
  Broadcast(roomId, nullptr, MakeFrame(wire::MSG_LEAVE, roomId, userId, 0, nullptr, 0));
}

// Takes the connection out of its room and deletes a room left empty with its roster and fan-out
// state. A second call does nothing. roomId and userId keep their values.
void RoomCore::RemoveMember(Connection& connection) {
  if (!connection.loggedIn) return;
  connection.loggedIn = false;
  const auto found = rooms_.find(connection.roomId);
  if (found == rooms_.end()) return;
  const auto member = found->second.find(connection.userId);
  // The entry is erased only if it is this connection's own, so another login under the same user
  // id would not be removed by mistake.
  if (member != found->second.end() && member->second == &connection) {
    found->second.erase(member);
    rosters_[connection.roomId].Remove(connection.userId);
    const auto fanOut = roomFanOuts_.find(connection.roomId);
    if (fanOut != roomFanOuts_.end()) fanOut->second.Changed();
  }
  if (found->second.empty()) {
    rooms_.erase(found);
    rosters_.erase(connection.roomId);
    // Its fan-outs handed out keep their turn; a room of this id made
    // again starts one of its own (no member of the old one is waiting
    // for a frame of it: each one's leave or close came after them).
    roomFanOuts_.erase(connection.roomId);
  }
}

namespace {

// What a peer is told for a drop counted as `ending`.
link_frames::CloseReason TellOf(Ending ending) {
  switch (ending) {
    case Ending::kSlowConsumer:
    case Ending::kStalled:
      return link_frames::CloseReason::kSlowConsumer;
    case Ending::kLoginTimeout:
    case Ending::kFrameTimeout:
      return link_frames::CloseReason::kIdle;
    case Ending::kProtocol:
      return link_frames::CloseReason::kProtocolError;
    case Ending::kTokenRefused:
      return link_frames::CloseReason::kNotAuthorised;
    case Ending::kReplaced:
      return link_frames::CloseReason::kReplaced;
    default:
      return link_frames::CloseReason::kUnstated;
  }
}

// How a drop told as `tell` is counted (kCount: not counted).
Ending EndingOf(link_frames::CloseReason tell) {
  switch (tell) {
    case link_frames::CloseReason::kSlowConsumer:
      return Ending::kSlowConsumer;
    case link_frames::CloseReason::kIdle:
      return Ending::kLoginTimeout;
    case link_frames::CloseReason::kProtocolError:
      return Ending::kProtocol;
    case link_frames::CloseReason::kNotAuthorised:
      return Ending::kTokenRefused;
    case link_frames::CloseReason::kReplaced:
      return Ending::kReplaced;
    default:
      return Ending::kCount;
  }
}

}  // namespace

// Counts, logs and closes, in that order, because the log line needs the member's fields. The
// connection object lives on until Settle, so callers may still touch it but should return soon.
void RoomCore::Drop(Connection& connection, const std::string& reason, Ending ending,
                    link_frames::CloseReason tell) {
  if (connection.closed) return;
  Count(ending);
  // What the server chose, or a member's link that ended, is no warning.
  const bool expected = ending == Ending::kLinkLost || ending == Ending::kReplaced ||
                        tell == link_frames::CloseReason::kServerStopping;
  Emit(About(expected ? LogLevel::kInfo : LogLevel::kWarn, "dropped", connection, reason), ending);
  CloseQuietly(connection, reason, true, tell);
}

// For a drop known by how it is counted; what the peer is told follows from that.
void RoomCore::Drop(Connection& connection, const std::string& reason, Ending ending) {
  Drop(connection, reason, ending, TellOf(ending));
}

// For a drop known by what the peer is told. kServerStopping has no ending, so those drops are not
// counted.
void RoomCore::Drop(Connection& connection, const std::string& reason,
                    link_frames::CloseReason tell) {
  Drop(connection, reason, EndingOf(tell), tell);
}

// Called when the link itself has ended. A member's loss is counted and announced to its room; for
// anyone else there is only a log line.
void RoomCore::Lost(uint64_t id, const std::string& reason, Clock::time_point now) {
  now_ = now;
  Connection* connection = Find(id);
  if (connection != nullptr) {
    // A connection that is no member's just closes; a member's is dropped.
    if (connection->loggedIn) {
      Drop(*connection, reason, Ending::kLinkLost);
    } else {
      // Matches the 20 characters of that phrase as a prefix, so details may follow it.
      const bool tlsFailed = reason.compare(0, 20, "TLS handshake failed") == 0;
      Emit(About(tlsFailed ? LogLevel::kWarn : LogLevel::kInfo, "closed", *connection, reason));
      CloseQuietly(*connection, reason, false);
    }
  }
  Settle();
}

// The one way a connection leaves connections_ while the server runs. Its order matters: mark
// closed, report the member while its details stand, remove it from the room, then tell the room.
void RoomCore::CloseQuietly(Connection& connection, const std::string& how, bool tellPeer,
                            link_frames::CloseReason why) {
  connection.closed = true;
  const bool wasMember = connection.loggedIn;
  const int32_t roomId = connection.roomId;
  const int32_t userId = connection.userId;
  if (wasMember) Tell(MemberEvent::kGone, connection);
  RemoveMember(connection);
  const auto counted = perAddress_.find(connection.address);
  // The entry goes with the address's last connection, so the map holds only addresses in use.
  if (counted != perAddress_.end() && --counted->second == 0) perAddress_.erase(counted);
  // A peer that is no member's is told why; a member only when the server
  // closes on purpose (a tagged reason): otherwise its link may be what
  // failed, and its room hears MSG_MEMBER_GONE.
  const bool tell = tellPeer && (!wasMember || why != link_frames::CloseReason::kUnstated);
  output_->CloseConnection(connection.id,
                           tell ? RefusalFrame(link_frames::TaggedText(why, how)) : Frame());
  const auto entry = connections_.find(connection.id);
  if (entry != connections_.end()) {
    // Ownership moves to closed_ instead of ending here, because callers up the stack still hold
    // references to this connection.
    closed_.push_back(std::move(entry->second));
    connections_.erase(entry);
  }
  if (wasMember) {
    // Comes after removal, so the closed connection is not among the receivers. It may push others
    // over their limit; they are only marked and wait for Settle.
    Broadcast(roomId, nullptr, MakeFrame(wire::MSG_MEMBER_GONE, roomId, userId, 0, nullptr, 0));
  }
}

// Records a frame to be written later, with the list of its receivers. Null `targets` means the
// whole room; an `except` of 0 excludes no one.
void RoomCore::HandOut(int32_t roomId, uint64_t except, const Frame& frame, SenderFlow* sender,
                       size_t cost, std::shared_ptr<const std::vector<FanOutTarget>> targets) {
  RoomFanOut& room = roomFanOuts_[roomId];
  if (room.turn == nullptr) room.turn = std::make_shared<RoomTurn>();
  if (targets == nullptr) {
    // Built once and shared by the room's fan-outs until its members change. Those already handed
    // out keep the list they were given.
    if (room.targets == nullptr) {
      auto members = std::make_shared<std::vector<FanOutTarget>>();
      const auto found = rooms_.find(roomId);
      if (found != rooms_.end()) {
        members->reserve(found->second.size());
        for (const auto& member : found->second) {
          if (member.second->relayed) continue;
          members->push_back(FanOutTarget{member.second->id, member.second->outbox});
        }
      }
      room.targets = std::move(members);
    }
    targets = room.targets;
  }
  fanOuts_.push_back(
      FanOut{room.turn, room.turn->issued++, frame, sender, cost, except, std::move(targets)});
}

// Sends to one member in the room's order. If it skipped the turn while fan-outs are deferred, a
// login's reply could overtake or trail the room's other frames.
void RoomCore::EnqueueInRoom(Connection& connection, int32_t roomId, const Frame& frame) {
  if (!deferFanOut_) {
    Enqueue(connection, frame);
    return;
  }
  // In the room's turn, after the room's frames handed out before it.
  HandOut(roomId, 0, frame, nullptr, 0,
          std::make_shared<const std::vector<FanOutTarget>>(
              1, FanOutTarget{connection.id, connection.outbox}));
}

// Appends to `out` in the order handed out and leaves fanOuts_ empty, so each fan-out is taken
// once.
void RoomCore::TakeFanOuts(std::vector<FanOut>* out) {
  for (FanOut& fanOut : fanOuts_) out->push_back(std::move(fanOut));
  fanOuts_.clear();
}

// Takes the ids of receivers found over their write limit outside this class and drops them as
// Enqueue's own would be. Ids already gone or already marked are skipped, so repeats do no harm.
void RoomCore::Overflowed(const std::vector<uint64_t>& ids, Clock::time_point now) {
  now_ = now;
  for (const uint64_t id : ids) {
    Connection* connection = Find(id);
    if (connection == nullptr || connection->overflowed) continue;
    connection->overflowed = true;
    overflowed_.push_back(id);
  }
  Settle();
}

// The mark is read when a room's receiver lists are built, so it has to be set before the
// connection logs in.
void RoomCore::SetRelayed(uint64_t id) {
  Connection* connection = Find(id);
  if (connection == nullptr) return;
  connection->relayed = true;
  anyRelayed_ = true;
}

void RoomCore::Broadcast(int32_t roomId, const Connection* except, const Frame& frame,
                         SenderFlow* sender) {
  const auto found = rooms_.find(roomId);
  if (found == rooms_.end()) return;
  // True only if `except` really is a member here, so that `receivers` equals the number the walk
  // below will reach.
  const bool senderInRoom = except != nullptr && except->loggedIn && except->roomId == roomId;
  size_t receivers = found->second.size() - (senderInRoom ? 1 : 0);
  // The other nodes' members get this from their own nodes: with some in
  // the cluster, the walk is over this node's own members, kept per room
  // (in a room spread over three nodes, a third of it).
  const std::vector<Connection*>* local = nullptr;
  if (anyRelayed_) {
    RoomFanOut& room = roomFanOuts_[roomId];
    // Rebuilt on the first broadcast after a change of members, then reused.
    if (!room.localKnown) {
      room.local.clear();
      for (const auto& member : found->second) {
        if (!member.second->relayed) room.local.push_back(member.second);
      }
      room.localKnown = true;
    }
    local = &room.local;
    receivers = local->size() - (senderInRoom && !except->relayed ? 1 : 0);
  }
  // The sender is charged once for the whole room, ahead of the first
  // receiver's write, and given back what was not queued: one update of
  // its shared count per frame instead of one per receiver.
  const size_t cost = sender != nullptr ? FrameCost(frame->size()) : 0;
  if (sender != nullptr) sender->Charge(cost * receivers);
  if (deferFanOut_) {
    // Nothing is released here, since it is not yet known who will take the frame; the cost per
    // receiver travels with the fan-out.
    return HandOut(roomId, senderInRoom ? except->id : 0, frame, sender, cost, nullptr);
  }
  size_t queued = 0;
  if (local != nullptr) {
    // Enqueue changes no room (a drop waits for Settle): the list holds.
    for (Connection* member : *local) {
      if (member != except && Enqueue(*member, frame, sender)) ++queued;
    }
  } else {
    for (const auto& member : found->second) {
      if (member.second != except && Enqueue(*member.second, frame, sender)) ++queued;
    }
  }
  if (sender != nullptr && queued != receivers) sender->Release(cost * (receivers - queued));
}

// A connection over the write limit is only marked here and dropped by
// Settle, so that no drop changes a room while it is being walked.
bool RoomCore::Enqueue(Connection& connection, const Frame& frame, SenderFlow* sender) {
  // A connection already over its limit gets nothing more while it waits to be dropped, and its id
  // is not listed twice.
  if (connection.closed || connection.overflowed) return false;
  switch (connection.outbox->Add(frame, sender, now_)) {
    case Outbox::Added::kQueued:
      return true;
    case Outbox::Added::kStartWriting:
      // The frame is queued in this case too; the output must also learn that this connection has
      // something to write.
      output_->WriteReady(connection.id);
      return true;
    case Outbox::Added::kOverLimit:
      connection.overflowed = true;
      overflowed_.push_back(connection.id);
      return false;
  }
  return false;
}

// Drops connections past a deadline, for at most one reason each: the login deadline is tested
// first, then the unfinished frame, then the stall.
void RoomCore::Tick(Clock::time_point now) {
  now_ = now;
  struct Late {
    Connection* connection;
    std::string reason;
    Ending why;
  };
  // Gathered first and dropped after the walk, because Drop erases from the map being walked. The
  // pointers hold, as dropped connections stay in closed_ until Settle.
  std::vector<Late> late;
  const auto stall = std::chrono::milliseconds(std::max(0, options_.limits.stallTimeoutMs));
  for (const auto& entry : connections_) {
    Connection& connection = *entry.second;
    if (!connection.loggedIn && now >= connection.loginDeadline) {
      late.push_back(Late{&connection,
                          "no login within " + Ms(options_.limits.loginTimeoutMs) +
                              (connection.inFrame ? " (a frame begun and not finished)" : ""),
                          Ending::kLoginTimeout});
    } else if (connection.inFrame && now >= connection.frameDeadline) {
      late.push_back(Late{&connection,
                          "a frame not finished within " + Ms(options_.limits.frameTimeoutMs),
                          Ending::kFrameTimeout});
    } else if (stall.count() != 0 && connection.outbox->Stalled(now, stall)) {
      late.push_back(Late{&connection,
                          "slow consumer: nothing written for " +
                              Ms(options_.limits.stallTimeoutMs) + " while frames waited",
                          Ending::kStalled});
    }
  }
  for (const Late& entry : late) Drop(*entry.connection, entry.reason, entry.why);
  // Report suppressed lines even when no new line comes to carry them.
  if (limiter_.suppressed != 0) Emit(LogEvent());
  Settle();
}

// Carries out the drops that were put off, then frees what was closed. No reference to a closed
// connection may be used after it.
void RoomCore::Settle() {
  // A drop broadcasts to the room and can push further members over their limit, which adds to
  // this queue. It ends because a connection is marked only once.
  while (!overflowed_.empty()) {
    const uint64_t id = overflowed_.front();
    overflowed_.pop_front();
    Connection* connection = Find(id);
    if (connection == nullptr) continue;
    Drop(*connection,
         "slow consumer: more than " + std::to_string(options_.limits.maxPendingWriteBytes) +
             " bytes of queued frames waiting to be written",
         Ending::kSlowConsumer);
  }
  closed_.clear();
}

void RoomCore::Log(const LogEvent& event, Ending ending) { Emit(event, ending); }

// kCount stands for an ending that is not counted.
void RoomCore::Count(Ending ending) {
  if (options_.counters != nullptr && ending != Ending::kCount) options_.counters->Count(ending);
}

// The event carries pointers to the connection's name and payload, not copies, so they hold only
// during the callback.
void RoomCore::Tell(MemberEvent::Kind kind, const Connection& connection, uint8_t msgType,
                    int32_t param, const uint8_t* payload, size_t payloadLength) {
  if (!options_.memberEvents) return;
  options_.memberEvents(MemberEvent{kind, connection.id, connection.roomId, connection.userId,
                                    &connection.name, msgType, param, payload, payloadLength});
}

// A token bucket: logBurst lines at once, logLinesPerSecond on average. An
// empty line only reports what was suppressed, when it may.
void RoomCore::Refill() {
  const Limits& limits = options_.limits;
  const double elapsed = std::chrono::duration<double>(now_ - limiter_.refilled).count();
  // With a burst of 20 and 5 lines a second, an empty bucket holds 10 tokens after 2 seconds and
  // 20, not 50, after 10. Time that stands still or runs back adds nothing.
  if (elapsed > 0) {
    limiter_.tokens = std::min(static_cast<double>(limits.logBurst),
                               limiter_.tokens + elapsed * limits.logLinesPerSecond);
    limiter_.refilled = now_;
  }
}

// Lets a caller skip building a line that would not be written. It takes no token, and on false
// the caller goes on to Emit. A line below the log level is not counted as suppressed.
bool RoomCore::Quiet(LogLevel level) {
  if (!options_.log || static_cast<int>(level) > static_cast<int>(options_.logLevel)) return true;
  Refill();
  if (limiter_.tokens >= 1) return false;
  // What Emit would have counted.
  ++limiter_.suppressed;
  return true;
}

void RoomCore::Emit(const LogEvent& event, Ending ending) {
  const bool reportOnly = event.message.empty();
  if (!reportOnly && static_cast<int>(event.level) > static_cast<int>(options_.logLevel)) return;
  const Limits& limits = options_.limits;
  Refill();
  if (limiter_.tokens < 1) {
    if (!reportOnly) ++limiter_.suppressed;
    // Tallied by ending as well, so the later report can say what kind of drops and refusals the
    // hidden lines were about.
    if (ending != Ending::kCount) ++limiter_.suppressedEndings[static_cast<int>(ending)];
    return;
  }
  // The report goes out ahead of the line that found a token, and takes no token itself.
  if (limiter_.suppressed != 0) {
    const uint64_t count = limiter_.suppressed;
    limiter_.suppressed = 0;
    // What the hidden lines reported, so that a burst of refusals or drops
    // is not hidden with them.
    char rate[32];
    snprintf(rate, sizeof rate, "%g", limits.logLinesPerSecond);
    LogEvent report(LogLevel::kWarn, "log lines suppressed");
    report.With("suppressed", count).With("rate_per_second", std::string(rate));
    // The rate was formatted as text to get the short %g form; this marks the field just added as
    // a number, so it must directly follow that With.
    report.fields.back().number = true;
    for (int i = 0; i < kEndings; ++i) {
      uint64_t& tally = limiter_.suppressedEndings[i];
      if (tally == 0) continue;
      report.With(FieldName(EndingName(static_cast<Ending>(i))), tally);
      tally = 0;
    }
    if (options_.log) options_.log(report);
  }
  if (reportOnly) return;
  limiter_.tokens -= 1;
  if (options_.log) options_.log(event);
}

size_t RoomCore::bufferedBytes() const {
  size_t total = 0;
  // Counts capacity and not size, because a buffer of up to kKeptFrameCapacity is kept between
  // frames and takes memory even when empty.
  for (const auto& entry : connections_) total += entry.second->body.capacity();
  return total;
}

// Connections and queued bytes include peers that are not logged in; the rooms list members only.
RoomCore::View RoomCore::Snapshot() {
  View view;
  view.connections = connections_.size();
  for (const auto& entry : connections_) view.queuedBytes += entry.second->outbox->pendingCost();
  view.rooms.reserve(rooms_.size());
  for (const auto& room : rooms_) {
    RoomView shown;
    shown.roomId = room.first;
    shown.members.reserve(room.second.size());
    for (const auto& member : room.second) {
      MemberView one;
      one.userId = member.first;
      one.name = member.second->name;
      one.connection = member.second->id;
      one.since = member.second->loggedInAt;
      shown.members.push_back(std::move(one));
    }
    view.rooms.push_back(std::move(shown));
  }
  return view;
}

void RoomCore::DropAllForStop() {
  // Ids are copied first because Drop erases from connections_, which would break a walk over it.
  std::vector<uint64_t> open;
  for (const auto& entry : connections_) open.push_back(entry.first);
  for (const uint64_t id : open) {
    Connection* connection = Find(id);
    if (connection != nullptr) {
      // This reason is a stated one, so members are told too, unlike on a lost link.
      Drop(*connection, "the server is stopping", link_frames::CloseReason::kServerStopping);
    }
  }
  Settle();
}

// Discards all state at once, with no notice to peers, rooms, counters or the log. The maps go
// together, because rooms_ and the fan-out state hold plain pointers to the connections and their
// outboxes.
void RoomCore::Clear() {
  connections_.clear();
  perAddress_.clear();
  rooms_.clear();
  rosters_.clear();
  roomFanOuts_.clear();
  fanOuts_.clear();
  overflowed_.clear();
  closed_.clear();
}

}  // namespace roomd
