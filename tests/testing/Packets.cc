/*
 * Builds binary room packets and reads their fields back. A packet is a 16-byte header with
 * little-endian integers at offsets 4, 8 and 12, followed by the payload. The reply and join
 * builders make a small XML document and wrap it through MakePacket, while the SentPacket readers
 * use the same offsets in reverse.
 */
#include "tests/testing/Packets.h"

#include <string.h>

namespace {

void PutLe32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

int32_t GetLe32(const std::vector<uint8_t>& bytes, size_t at) {
  // Too few bytes give 0, which cannot be told apart from a field that holds 0.
  if (bytes.size() < at + 4) return 0;
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  return static_cast<int32_t>(value);
}

// Needed because names go inside double-quoted attributes, where a raw quote would end the value
// early.
std::string Escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

const uint8_t kJoin = 1;
const uint8_t kJoinReply = 2;

}  // namespace

std::vector<uint8_t> MakePacket(uint8_t msgType, int32_t userId, const std::string& payload,
                                bool withNul, int32_t roomId, int32_t param) {
  // The extra byte for withNul is already zero from the fill, so nothing writes it later.
  std::vector<uint8_t> bytes(16 + payload.size() + (withNul ? 1 : 0), 0);
  bytes[0] = 16;
  bytes[1] = msgType;
  PutLe32(&bytes, 4, static_cast<uint32_t>(roomId));
  PutLe32(&bytes, 8, static_cast<uint32_t>(userId));
  PutLe32(&bytes, 12, static_cast<uint32_t>(param));
  if (!payload.empty()) memcpy(bytes.data() + 16, payload.data(), payload.size());
  return bytes;
}

std::vector<uint8_t> MakeReply(const std::vector<std::pair<int32_t, std::string>>& members) {
  std::string document = "<root><server>";
  for (const auto& member : members) {
    // The pair {7, "A&B"} gives name="A&amp;B" and userid="7". An empty list leaves an empty
    // server element.
    document += "<user name=\"" + Escape(member.second) + "\" userid=\"" +
                std::to_string(member.first) + "\"/>";
  }
  document += "</server></root>";
  return MakePacket(kJoinReply, 0, document, true);
}

std::vector<uint8_t> MakeJoin(int32_t userId, const std::string& name) {
  return MakePacket(kJoin, userId, "<root><user name=\"" + Escape(name) + "\"/></root>", true);
}

int32_t SentPacket::RoomId() const { return GetLe32(bytes, 4); }
int32_t SentPacket::UserId() const { return GetLe32(bytes, 8); }
int32_t SentPacket::Param() const { return GetLe32(bytes, 12); }
// A packet of 16 bytes or fewer yields an empty string.
std::string SentPacket::Payload() const {
  return bytes.size() > 16 ? std::string(bytes.begin() + 16, bytes.end()) : std::string();
}
