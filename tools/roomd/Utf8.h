// UTF-8 checking for text roomd writes out (log lines, the admin
// endpoint's JSON): a member's name is whatever bytes its client sent.
#ifndef DIDIROVU_TOOLS_ROOMD_UTF8_H_
#define DIDIROVU_TOOLS_ROOMD_UTF8_H_

#include <stddef.h>
#include <stdint.h>

namespace roomd {

// The length (1 to 4) of the valid UTF-8 sequence at `at`, of which `left`
// bytes may be read (at least 1), or 0 when the bytes there are not one:
// overlong forms, surrogates and values past U+10FFFF are not.
inline size_t Utf8Length(const unsigned char* at, size_t left) {
  const unsigned char lead = at[0];
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t value;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((at[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (at[i] & 0x3F);
  }
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_UTF8_H_
