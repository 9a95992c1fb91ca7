// Decoding references and line ends; escaping for writing.
#include "xml/Text.h"

#include <string.h>

namespace xml {
namespace {

// Writes the code point as one to four bytes without checking its range, so the caller must pass a
// valid one; Decode relies on the parser's Reference having applied IsXmlChar. For example, 0x20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// ScanName passes i = 0 when the first byte is not ASCII, so the stricter start test applies only
// then. Invalid UTF-8 simply ends the name, leaving the caller to refuse the byte it stops at.
size_t ScanNameFrom(const unsigned char* s, size_t avail, size_t i) {
  while (i < avail) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if ((kChars.bits[c] & (i == 0 ? kNameStartBit : kNameBit)) == 0) break;
      ++i;
    } else {
      uint32_t cp = 0;
      size_t k = DecodeUtf8(s + i, avail - i, &cp);
      if (k == 0 || !(i == 0 ? IsNameStartCode(cp) : IsNameCode(cp))) break;
      i += k;
    }
  }
  return i;
}

// Ordinary bytes are copied in runs: s[run, i) is flushed before each replacement. Output is never
// scanned again, so "&amp;lt;" yields "&lt;" and not "<".
void Decode(const char* s, size_t n, Mode mode, std::string* out) {
  size_t run = 0;  // start of the bytes not yet appended
  size_t i = 0;
  while (i < n) {
    char c = s[i];
    bool special = c == '\r' || (c == '&' && mode != Mode::kCData) ||
                   (mode == Mode::kAttr && (c == '\t' || c == '\n'));
    if (!special) {
      ++i;
      continue;
    }
    out->append(s + run, i - run);
    if (c == '&') {
      size_t semi = i + 1;
      while (semi < n && s[semi] != ';') ++semi;
      const char* ref = s + i + 1;
      size_t len = semi - i - 1;
      if (len > 0 && ref[0] == '#') {
        bool hex = len > 1 && ref[1] == 'x';
        uint32_t cp = 0;
        // For "&#x41;" ref is "#x41" and k starts at 2: 4, then 4 * 16 + 1 = 65, which is 'A'.
        for (size_t k = hex ? 2 : 1; k < len; ++k) {
          char d = ref[k];
          uint32_t digit = d >= '0' && d <= '9'   ? uint32_t(d - '0')
                           : d >= 'a' && d <= 'f' ? uint32_t(d - 'a' + 10)
                                                  : uint32_t(d - 'A' + 10);
          cp = cp * (hex ? 16 : 10) + digit;
          if (cp > 0x10FFFF) cp = 0x110000;  // not reached: the parser refused it
        }
        AppendUtf8(cp, out);
      } else if (len == 3 && memcmp(ref, "amp", 3) == 0) {
        out->push_back('&');
      } else if (len == 2 && memcmp(ref, "lt", 2) == 0) {
        out->push_back('<');
      } else if (len == 2 && memcmp(ref, "gt", 2) == 0) {
        out->push_back('>');
      } else if (len == 4 && memcmp(ref, "quot", 4) == 0) {
        out->push_back('"');
      } else {
        out->push_back('\'');  // "apos", the only one left
      }
      i = semi + 1;
    } else if (c == '\r') {
      out->push_back(mode == Mode::kAttr ? ' ' : '\n');
      ++i;
      // A CR LF pair counts as one line end, so it gives one LF, or one space in an attribute
      // value. A CR written as "&#13;" takes the reference branch and stays a CR.
      if (i < n && s[i] == '\n') ++i;
    } else {
      out->push_back(' ');
      ++i;
    }
    run = i;
  }
  out->append(s + run, n - run);
}

// Works bytewise: UTF-8 sequences pass through unchanged, since every byte replaced here is ASCII.
void AppendEscaped(const char* s, size_t n, bool attr, std::string* out) {
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      // Escaping this everywhere also keeps "]]>", which the parser refuses in character data, out
      // of written text.
      case '>':
        rep = "&gt;";
        break;
      case '\r':
        rep = "&#13;";
        break;
      case '"':
        if (attr) rep = "&quot;";
        break;
      case '\'':
        if (attr) rep = "&apos;";
        break;
      case '\t':
        if (attr) rep = "&#9;";
        break;
      case '\n':
        if (attr) rep = "&#10;";
        break;
      default:
        break;
    }
    if (rep == nullptr) continue;
    out->append(s + run, i - run);
    out->append(rep);
    run = i + 1;
  }
  out->append(s + run, n - run);
}

}  // namespace xml
