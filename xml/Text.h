// The characters of XML text as the facility reads and writes them: classes
// of ASCII bytes, UTF-8 sequences, XML names, the decoding of references and
// line ends, and the escaping that makes written text parse back.
//
// Internal to the facility (xml/), and read by the room's documents
// (room/Documents.cc) for what XML text can carry. The scanners are inline:
// the parser calls them for every byte.
#ifndef DIDIROVU_XML_TEXT_H_
#define DIDIROVU_XML_TEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace xml {

// Classes of bytes. A byte from 0x80 up is only kWideBit: it starts or
// continues a UTF-8 sequence, which the scanners decode on their slow path.
enum : uint8_t {
  kNameStartBit = 1,
  kNameBit = 2,
  kSpaceBit = 4,
  kTextBit = 8,   // stands for itself in character data
  kAttrBit = 16,  // stands for itself in an attribute value (either quote)
  kWideBit = 32
};

struct CharTable {
  uint8_t bits[256];
};

constexpr CharTable MakeCharTable() {
  CharTable t{};
  for (int c = 0; c < 128; ++c) {
    uint8_t b = 0;
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || c == '_' || c == ':') b |= kNameStartBit | kNameBit;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') b |= kNameBit;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') b |= kSpaceBit;
    bool printable = c >= 0x20;  // 0x7F is an XML Char
    if ((printable || c == '\t' || c == '\n') && c != '<' && c != '&' && c != ']') b |= kTextBit;
    if (printable && c != '<' && c != '&' && c != '"' && c != '\'') b |= kAttrBit;
    t.bits[c] = b;
  }
  for (int c = 128; c < 256; ++c) t.bits[c] = kWideBit;
  return t;
}

inline constexpr CharTable kChars = MakeCharTable();

inline bool IsSpace(unsigned char c) { return (kChars.bits[c] & kSpaceBit) != 0; }

// Length of the UTF-8 sequence at s[0, avail) with its code point in *cp, or
// 0 when it is not valid UTF-8 (truncated, overlong, a surrogate, beyond
// U+10FFFF). REQUIRES: avail > 0.
inline size_t DecodeUtf8(const unsigned char* s, size_t avail, uint32_t* cp) {
  unsigned char c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (avail < 2 || (s[1] & 0xC0) != 0x80) return 0;
    *cp = (uint32_t(c & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (avail < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
    uint32_t v = (uint32_t(c & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) {
      return 0;
    }
    uint32_t v = (uint32_t(c & 0x07) << 18) | (uint32_t(s[1] & 0x3F) << 12) |
                 (uint32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

inline bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the XML character (an XML Char in UTF-8) at s[0, avail), or 0
// when none starts there. REQUIRES: avail > 0.
inline size_t XmlCharLength(const unsigned char* s, size_t avail) {
  uint32_t cp = 0;
  size_t k = DecodeUtf8(s, avail, &cp);
  return k != 0 && IsXmlChar(cp) ? k : 0;
}

// True when s[0, n) is text an XML document can carry: UTF-8 of XML Chars.
inline bool IsXmlText(const char* s, size_t n) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    if ((kChars.bits[u[i]] & (kTextBit | kAttrBit | kSpaceBit)) != 0) {
      ++i;  // ASCII that stands for itself somewhere, or white space
      continue;
    }
    size_t k = XmlCharLength(u + i, n - i);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

// NameStartChar beyond ASCII.
inline bool IsNameStartCode(uint32_t c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

// NameChar beyond ASCII.
inline bool IsNameCode(uint32_t c) {
  return IsNameStartCode(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// ScanName past its ASCII start: from s[i] on, where i bytes of a Name (or
// none) were taken. Out of line: names beyond ASCII are rare.
size_t ScanNameFrom(const unsigned char* s, size_t avail, size_t i);

// Length of the longest Name at the start of s[0, avail); 0 when none.
inline size_t ScanName(const unsigned char* s, size_t avail) {
  if (avail == 0) return 0;
  size_t i = 0;
  // The common case, an ASCII name, takes one table look-up per byte.
  if ((kChars.bits[s[0]] & kNameStartBit) != 0) {
    i = 1;
    while (i < avail && (kChars.bits[s[i]] & kNameBit) != 0) ++i;
    if (i == avail || s[i] < 0x80) return i;
  } else if (s[0] < 0x80) {
    return 0;
  }
  return ScanNameFrom(s, avail, i);
}

enum class Mode { kText, kCData, kAttr };

// Appends the character data that raw s[0, n) stands for: references
// replaced (not in CDATA), line ends made "\n", and in an attribute value
// each white space character made a space. REQUIRES: the parser accepted
// s[0, n) in `mode`, so every reference is complete and valid.
void Decode(const char* s, size_t n, Mode mode, std::string* out);

// Appends s[0, n) escaped so that parsing gives it back: & < > always, " and
// ' in attribute values, and the white space that parsing would normalize
// (CR anywhere; tab and LF in attribute values) as character references.
void AppendEscaped(const char* s, size_t n, bool attr, std::string* out);

}  // namespace xml

#endif  // DIDIROVU_XML_TEXT_H_
