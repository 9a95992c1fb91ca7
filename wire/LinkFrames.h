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
//    connection that is not (or no longer) a member's: kRefusalMagic, then a
//    reason in plain text, so that a client can say why it was turned away.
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

}  // namespace link_frames

#endif  // DIDIROVU_WIRE_LINKFRAMES_H_
