// Little-endian loads and stores: every multi-byte field the room and its
// link put on the wire is little-endian, written and read byte by byte
// whatever the host's byte order.
//
// Each touches exactly the four bytes at `at`; the caller has checked that
// they are there (a packet of at least kHeaderSize bytes, a four-byte
// length prefix).
#ifndef DIDIROVU_WIRE_ENDIAN_H_
#define DIDIROVU_WIRE_ENDIAN_H_

#include <stdint.h>

namespace wire {

inline void PutLe32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t GetLe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// Two's complement, without relying on implementation-defined conversion.
inline int32_t GetLe32Signed(const uint8_t* at) {
  const uint32_t raw = GetLe32(at);
  return raw <= 0x7FFFFFFFu ? static_cast<int32_t>(raw) : -static_cast<int32_t>(~raw) - 1;
}

}  // namespace wire

#endif  // DIDIROVU_WIRE_ENDIAN_H_
