// The shipped transport's link: how frames travel on one TCP (or TLS)
// connection, and the link's own frames beside the room's packets. Every
// frame is a 32-bit little-endian length (kLengthPrefixBytes), then that
// many bytes, 1 to kMaxFrameBytes. A link frame starts with four bytes that
// no room packet starts with: a packet's first byte is its header size (16
// from every sender) and its second a message type, and byte 0 = 0 with a
// second byte of 'T' or 'B' is neither.
//
//  - Token frame, client to server, at most once and only as the very first
//    frame: kTokenMagic, then the token's text (printable ASCII). It proves
//    the identity the following login claims; the room packets themselves
//    stay as they are.
//  - Refusal frame, server to client, just before the server closes a
//    connection on purpose (a member's too): kRefusalMagic, then a reason in
//    plain text, so that a client can say why it was turned away. The text
//    may begin with a close reason's tag in brackets ("[replaced] replaced
//    by a new login of the same user"), for clients that tell reasons apart.
//    A client that knows no tags loses nothing: it ends the link on any
//    refusal frame and shows the text, tag and all.
//
// Header only: shared by the transport and the room server.
#ifndef DIDIROVU_WIRE_LINKFRAMES_H_
#define DIDIROVU_WIRE_LINKFRAMES_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "wire/Endian.h"

namespace link_frames {

// The length before every frame, and the longest frame either side sends
// or accepts (TcpRoomTransport::kMaxFrameBytes, roomd's default limit).
const size_t kLengthPrefixBytes = 4;
const uint32_t kMaxFrameBytes = 1u << 20;

const size_t kMagicBytes = 4;
const uint8_t kTokenMagic[kMagicBytes] = {0x00, 'T', 'O', 'K'};
const uint8_t kRefusalMagic[kMagicBytes] = {0x00, 'B', 'Y', 'E'};

// Longest token text accepted, and longest refusal reason sent.
const size_t kMaxTokenBytes = 512;
const size_t kMaxReasonBytes = 256;

inline bool HasMagic(const uint8_t* body, size_t length, const uint8_t (&magic)[kMagicBytes]) {
  return length >= kMagicBytes && memcmp(body, magic, kMagicBytes) == 0;
}

// A whole frame, length prefix included: `magic` followed by `text`.
inline std::string Encode(const uint8_t (&magic)[kMagicBytes], const std::string& text) {
  std::string frame(kLengthPrefixBytes, '\0');
  wire::PutLe32(reinterpret_cast<uint8_t*>(&frame[0]),
                static_cast<uint32_t>(kMagicBytes + text.size()));
  frame.append(reinterpret_cast<const char*>(magic), kMagicBytes);
  frame += text;
  return frame;
}

// The text after the magic of a frame's body; empty when the body is too
// short to have one.
inline std::string TextOf(const uint8_t* body, size_t length) {
  if (length <= kMagicBytes) return std::string();
  return std::string(reinterpret_cast<const char*>(body) + kMagicBytes, length - kMagicBytes);
}

// Why the server closes a connection on purpose, as the tag of a refusal
// frame's text says. The numbers are TcpRoomTransport::CloseReason's.
enum class CloseReason : int {
  kNone = 0,            // no refusal frame came
  kUnstated = 1,        // a refusal frame without a tag this side knows
  kReplaced = 2,        // a newer login of the same user took the place
  kSlowConsumer = 3,    // too much waited to be written to this client
  kIdle = 4,            // no login, or a frame not finished, in time
  kServerStopping = 5,  // the server is shutting down
  kProtocolError = 6,   // the client broke the wire's rules
  kNotAuthorised = 7,   // the identity was not proven
};

// The tag of `reason` (empty for kNone and kUnstated).
inline const char* TagOf(CloseReason reason) {
  switch (reason) {
    case CloseReason::kReplaced:
      return "replaced";
    case CloseReason::kSlowConsumer:
      return "slow-consumer";
    case CloseReason::kIdle:
      return "idle";
    case CloseReason::kServerStopping:
      return "server-stopping";
    case CloseReason::kProtocolError:
      return "protocol-error";
    case CloseReason::kNotAuthorised:
      return "not-authorised";
    default:
      return "";
  }
}

// A refusal frame's text: `words` after the tag of `reason`, if it has one.
inline std::string TaggedText(CloseReason reason, const std::string& words) {
  const std::string tag = TagOf(reason);
  return tag.empty() ? words : "[" + tag + "] " + words;
}

// The reason a refusal frame's text gives, and its words (the text without
// a known tag). A text without a tag, or with one this side does not know,
// is kUnstated and its words the whole text.
inline CloseReason ReasonOf(const std::string& text, std::string* words) {
  *words = text;
  if (text.empty() || text[0] != '[') return CloseReason::kUnstated;
  const size_t end = text.find("] ");
  if (end == std::string::npos) return CloseReason::kUnstated;
  const std::string tag = text.substr(1, end - 1);
  for (int code = static_cast<int>(CloseReason::kReplaced);
       code <= static_cast<int>(CloseReason::kNotAuthorised); ++code) {
    if (tag == TagOf(static_cast<CloseReason>(code))) {
      *words = text.substr(end + 2);
      return static_cast<CloseReason>(code);
    }
  }
  return CloseReason::kUnstated;
}

}  // namespace link_frames

#endif  // DIDIROVU_WIRE_LINKFRAMES_H_
