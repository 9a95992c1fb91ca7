// CMarkup: parser, tree and navigation. The contract is in Markup.h.
//
// Storage: SetDoc copies the text into one buffer, and every name, text run
// and attribute value is an (offset, length) into it. A run that holds
// references or line ends keeps its raw form and is decoded only when read,
// so a parse decodes nothing it is not asked for. Nodes and attributes live
// in two vectors and link by index: a parse makes a few allocations however
// many elements the document has. AddElem and SetAttrib append their names
// and values, already in literal form, to the same buffer.
//
// Text is read as UTF-8; bytes that are not valid UTF-8 anywhere in the
// document make it ill-formed, as they do for libxml2.
#include "room/Markup.h"

#include <string.h>

#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

const uint32_t kNone = 0xFFFFFFFFu;

// Offsets are 32-bit to keep nodes small; this bounds the buffer.
const size_t kMaxBuffer = 0xFFFFFF00u;

// Up to this many attributes on one element, duplicates are found by a plain
// scan; past it, by a hash set, so that no element makes the check quadratic.
const size_t kLinearDuplicateScan = 16;

enum Kind : uint8_t { kElement, kText, kCData };

struct Node {
  uint32_t parent;  // kNone for the document element
  uint32_t next;    // next sibling
  uint32_t first_child;
  uint32_t last_child;
  uint32_t first_attr;  // elements only
  uint32_t last_attr;
  uint32_t off;  // element: its name; text and CDATA: the content
  uint32_t len;
  Kind kind;
  bool raw;  // content still holds references or line ends to decode
};

struct Attr {
  uint32_t name_off;
  uint32_t name_len;
  uint32_t value_off;
  uint32_t value_len;
  uint32_t next;
  bool raw;  // value still holds references or white space to normalize
};

// Classes of ASCII bytes.
enum : uint8_t {
  kNameStartBit = 1,
  kNameBit = 2,
  kSpaceBit = 4,
  kTextBit = 8,  // stands for itself in character data
  kAttrBit = 16  // stands for itself in an attribute value (either quote)
};

struct CharTable {
  uint8_t bits[128];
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
  return t;
}

constexpr CharTable kChars = MakeCharTable();

inline bool IsSpace(unsigned char c) { return c < 0x80 && (kChars.bits[c] & kSpaceBit) != 0; }

// Length of the UTF-8 sequence at s[0, avail) with its code point in *cp, or
// 0 when it is not valid UTF-8 (truncated, overlong, a surrogate, beyond
// U+10FFFF). REQUIRES: avail > 0.
size_t DecodeUtf8(const unsigned char* s, size_t avail, uint32_t* cp) {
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

bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// NameStartChar beyond ASCII.
bool IsNameStartCode(uint32_t c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

// NameChar beyond ASCII.
bool IsNameCode(uint32_t c) {
  return IsNameStartCode(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// Length of the longest Name at the start of s[0, avail); 0 when none.
size_t ScanName(const unsigned char* s, size_t avail) {
  size_t i = 0;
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

bool IsValidName(const char* name) {
  if (name == nullptr) return false;
  size_t n = strlen(name);
  return n > 0 && n < kMaxBuffer && ScanName(reinterpret_cast<const unsigned char*>(name), n) == n;
}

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

enum class Mode { kText, kCData, kAttr };

// Appends the character data that raw s[0, n) stands for: references
// replaced (not in CDATA), line ends made "\n", and in an attribute value
// each white space character made a space. REQUIRES: the parser accepted
// s[0, n) in `mode`, so every reference is complete and valid.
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
      if (i < n && s[i] == '\n') ++i;
    } else {
      out->push_back(' ');
      ++i;
    }
    run = i;
  }
  out->append(s + run, n - run);
}

// Appends s[0, n) escaped so that parsing gives it back: & < > always, " and
// ' in attribute values, and the white space that parsing would normalize
// (CR anywhere; tab and LF in attribute values) as character references.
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

// Makes room for `more` elements without giving up geometric growth, so that
// a later push_back cannot throw.
template <typename T>
void ReserveMore(std::vector<T>* v, size_t more) {
  if (v->capacity() - v->size() >= more) return;
  size_t want = v->size() + more;
  size_t doubled = v->capacity() * 2;
  v->reserve(doubled > want ? doubled : want);
}

}  // namespace

struct CMarkup::Tree {
  std::string buf;
  std::vector<Node> nodes;
  std::vector<Attr> attrs;
  uint32_t root = kNone;
  uint32_t level = kNone;  // element whose inside is the level; kNone: the document
  uint32_t current = kNone;

  // Empties the document and resets the position; keeps the capacity for the
  // next parse unless `release`.
  void Clear(bool release) noexcept {
    if (release) {
      std::string().swap(buf);
      std::vector<Node>().swap(nodes);
      std::vector<Attr>().swap(attrs);
    } else {
      buf.clear();
      nodes.clear();
      attrs.clear();
    }
    root = level = current = kNone;
  }

  // Reserves for the text in the buffer as many nodes and attributes as it
  // can hold, a node per '<' and one after each, an attribute per '=', so
  // that the parse never grows the vectors: that costs more than counting.
  void Reserve() {
    nodes.reserve(2 * CountOf('<') + 1);
    attrs.reserve(CountOf('='));
  }

  size_t CountOf(char c) const {
    size_t count = 0;
    const char* end = buf.data() + buf.size();
    for (const char* p = buf.data(); p != end; ++p, ++count) {
      p = static_cast<const char*>(memchr(p, c, size_t(end - p)));
      if (p == nullptr) break;
    }
    return count;
  }

  bool NameIs(uint32_t off, uint32_t len, const char* name, size_t name_len) const {
    return len == name_len && memcmp(buf.data() + off, name, len) == 0;
  }

  // The attribute of element `node` named name[0, name_len), or kNone.
  uint32_t FindAttr(uint32_t node, const char* name, size_t name_len) const {
    for (uint32_t a = nodes[node].first_attr; a != kNone; a = attrs[a].next) {
      if (NameIs(attrs[a].name_off, attrs[a].name_len, name, name_len)) return a;
    }
    return kNone;
  }

  // Appends the decoded content of text or CDATA node `node`.
  void AppendContent(uint32_t node, std::string* out) const {
    const Node& n = nodes[node];
    const char* s = buf.data() + n.off;
    if (n.raw) {
      Decode(s, n.len, n.kind == kCData ? Mode::kCData : Mode::kText, out);
    } else {
      out->append(s, n.len);
    }
  }

  // Appends s[0, n) to the buffer; its offset in *off. False when the buffer
  // would outgrow the offsets. May throw std::bad_alloc.
  bool Store(const char* s, size_t n, uint32_t* off) {
    if (n > kMaxBuffer - buf.size()) return false;
    *off = uint32_t(buf.size());
    buf.append(s, n);
    return true;
  }

  // Links the new node `node` into the level `parent` (kNone: the document)
  // after sibling `after`, or at the end when `after` is kNone.
  void Link(uint32_t node, uint32_t parent, uint32_t after) {
    nodes[node].parent = parent;
    if (parent == kNone) {
      root = node;
      return;
    }
    Node& p = nodes[parent];
    if (after == kNone) after = p.last_child;
    if (after == kNone) {
      p.first_child = node;
    } else {
      nodes[node].next = nodes[after].next;
      nodes[after].next = node;
    }
    if (p.last_child == after) p.last_child = node;
  }

  class Parser;
};

namespace {

Node MakeNode(Kind kind, uint32_t off, uint32_t len, bool raw) {
  Node n;
  n.parent = n.next = n.first_child = n.last_child = n.first_attr = n.last_attr = kNone;
  n.off = off;
  n.len = len;
  n.kind = kind;
  n.raw = raw;
  return n;
}

}  // namespace

// One pass over the document held in a tree's buffer, building its nodes.
// Iterative: open elements are the chain of parents from `open_`, so the
// machine stack does not grow with the input. Every read checks `n_`.
// Throws std::bad_alloc when memory runs out.
class CMarkup::Tree::Parser {
 public:
  explicit Parser(Tree* tree)
      : t_(*tree),
        s_(reinterpret_cast<const unsigned char*>(tree->buf.data())),
        n_(tree->buf.size()) {}

  bool Run() {
    if (n_ >= 3 && s_[0] == 0xEF && s_[1] == 0xBB && s_[2] == 0xBF) p_ = 3;
    if (At("<?xml", 5) && p_ + 5 < n_ && IsSpace(s_[p_ + 5]) && !XmlDecl()) return false;
    if (!Misc()) return false;
    // The document element; a DOCTYPE, or anything else, fails here.
    if (!At("<", 1) || At("</", 2) || At("<!", 2) || At("<?", 2) || !StartTag()) return false;
    while (depth_ > 0) {
      if (p_ >= n_) return false;
      if (s_[p_] != '<') {
        if (!Text()) return false;
      } else if (At("</", 2)) {
        if (!EndTag()) return false;
      } else if (At("<!--", 4)) {
        if (!Comment()) return false;
      } else if (At("<![CDATA[", 9)) {
        if (!CData()) return false;
      } else if (At("<!", 2)) {
        return false;
      } else if (At("<?", 2)) {
        if (!Pi()) return false;
      } else if (!StartTag()) {
        return false;
      }
    }
    return Misc() && p_ == n_;
  }

 private:
  bool At(const char* literal, size_t len) const {
    return n_ - p_ >= len && memcmp(s_ + p_, literal, len) == 0;
  }

  bool SkipSpace() {
    size_t start = p_;
    while (p_ < n_ && IsSpace(s_[p_])) ++p_;
    return p_ != start;
  }

  // Steps over one character that is not ASCII; false unless it is valid
  // UTF-8 for an XML Char.
  bool SkipWideChar() {
    uint32_t cp = 0;
    size_t k = DecodeUtf8(s_ + p_, n_ - p_, &cp);
    if (k == 0 || !IsXmlChar(cp)) return false;
    p_ += k;
    return true;
  }

  // Steps over one character that may stand in a comment, PI or CDATA.
  bool SkipChar() {
    unsigned char c = s_[p_];
    if (c >= 0x80) return SkipWideChar();
    if (c < 0x20 && !IsSpace(c)) return false;
    ++p_;
    return true;
  }

  bool Name(uint32_t* off, uint32_t* len) {
    size_t k = ScanName(s_ + p_, n_ - p_);
    if (k == 0) return false;
    *off = uint32_t(p_);
    *len = uint32_t(k);
    p_ += k;
    return true;
  }

  // Misc*: white space, comments and PIs around the document element.
  bool Misc() {
    for (;;) {
      SkipSpace();
      if (At("<!--", 4)) {
        if (!Comment()) return false;
      } else if (At("<?", 2)) {
        if (!Pi()) return false;
      } else {
        return true;
      }
    }
  }

  bool Eq() {
    SkipSpace();
    if (!At("=", 1)) return false;
    ++p_;
    SkipSpace();
    return true;
  }

  // A quoted value of the XML declaration; its content in [*begin, *end).
  bool DeclValue(size_t* begin, size_t* end) {
    if (p_ >= n_ || (s_[p_] != '"' && s_[p_] != '\'')) return false;
    unsigned char quote = s_[p_++];
    *begin = p_;
    while (p_ < n_ && s_[p_] != quote) ++p_;
    if (p_ >= n_) return false;
    *end = p_++;
    return true;
  }

  // At "<?xml" and white space. Version 1.x only; the encoding, when named,
  // must be UTF-8, the one this parser reads.
  bool XmlDecl() {
    p_ += 5;
    SkipSpace();
    size_t b = 0, e = 0;
    if (!At("version", 7)) return false;
    p_ += 7;
    if (!Eq() || !DeclValue(&b, &e)) return false;
    if (e - b < 3 || s_[b] != '1' || s_[b + 1] != '.') return false;
    for (size_t i = b + 2; i < e; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
    }
    bool space = SkipSpace();
    if (space && At("encoding", 8)) {
      p_ += 8;
      if (!Eq() || !DeclValue(&b, &e)) return false;
      static const char kUtf8[] = "utf-8";
      if (e - b != 5) return false;
      for (size_t i = 0; i < 5; ++i) {
        unsigned char c = s_[b + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != kUtf8[i]) return false;
      }
      space = SkipSpace();
    }
    if (space && At("standalone", 10)) {
      p_ += 10;
      if (!Eq() || !DeclValue(&b, &e)) return false;
      bool yes = e - b == 3 && memcmp(s_ + b, "yes", 3) == 0;
      bool no = e - b == 2 && memcmp(s_ + b, "no", 2) == 0;
      if (!yes && !no) return false;
      SkipSpace();
    }
    if (!At("?>", 2)) return false;
    p_ += 2;
    return true;
  }

  // At "<!--". No "--" inside.
  bool Comment() {
    p_ += 4;
    while (p_ < n_) {
      if (s_[p_] == '-' && p_ + 1 < n_ && s_[p_ + 1] == '-') {
        if (p_ + 2 < n_ && s_[p_ + 2] == '>') {
          p_ += 3;
          return true;
        }
        return false;
      }
      if (!SkipChar()) return false;
    }
    return false;
  }

  // At "<?". The target may not be "xml" in any case: the declaration was
  // taken at the start, if anywhere.
  bool Pi() {
    p_ += 2;
    uint32_t off = 0, len = 0;
    if (!Name(&off, &len)) return false;
    if (len == 3 && (s_[off] | 0x20) == 'x' && (s_[off + 1] | 0x20) == 'm' &&
        (s_[off + 2] | 0x20) == 'l') {
      return false;
    }
    if (!SkipSpace() && !At("?>", 2)) return false;
    while (p_ < n_) {
      if (At("?>", 2)) {
        p_ += 2;
        return true;
      }
      if (!SkipChar()) return false;
    }
    return false;
  }

  // At "<![CDATA[".
  bool CData() {
    p_ += 9;
    size_t start = p_;
    bool raw = false;
    while (p_ < n_) {
      if (At("]]>", 3)) {
        if (p_ > start) AddContent(kCData, start, raw);
        p_ += 3;
        return true;
      }
      if (s_[p_] == '\r') raw = true;
      if (!SkipChar()) return false;
    }
    return false;
  }

  // At '&': a predefined entity or a character reference to an XML Char.
  bool Reference() {
    ++p_;
    if (p_ < n_ && s_[p_] == '#') {
      ++p_;
      bool hex = p_ < n_ && s_[p_] == 'x';
      if (hex) ++p_;
      uint32_t cp = 0;
      size_t digits = 0;
      for (; p_ < n_; ++p_, ++digits) {
        unsigned char d = s_[p_];
        uint32_t v;
        if (d >= '0' && d <= '9') {
          v = d - '0';
        } else if (hex && d >= 'a' && d <= 'f') {
          v = d - 'a' + 10;
        } else if (hex && d >= 'A' && d <= 'F') {
          v = d - 'A' + 10;
        } else {
          break;
        }
        cp = cp * (hex ? 16 : 10) + v;
        if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range, cannot wrap
      }
      if (digits == 0 || p_ >= n_ || s_[p_] != ';') return false;
      ++p_;
      return IsXmlChar(cp);
    }
    uint32_t off = 0, len = 0;
    if (!Name(&off, &len) || p_ >= n_ || s_[p_] != ';') return false;
    ++p_;
    const void* name = s_ + off;
    return (len == 3 && memcmp(name, "amp", 3) == 0) || (len == 2 && memcmp(name, "lt", 2) == 0) ||
           (len == 2 && memcmp(name, "gt", 2) == 0) || (len == 4 && memcmp(name, "quot", 4) == 0) ||
           (len == 4 && memcmp(name, "apos", 4) == 0);
  }

  // Character data up to the next '<' (or the end, which the caller fails).
  bool Text() {
    size_t start = p_;
    bool raw = false;
    while (p_ < n_) {
      unsigned char c = s_[p_];
      if (c < 0x80 && (kChars.bits[c] & kTextBit) != 0) {
        ++p_;
      } else if (c == '<') {
        break;
      } else if (c == '&') {
        if (!Reference()) return false;
        raw = true;
      } else if (c == ']') {
        if (At("]]>", 3)) return false;
        ++p_;
      } else if (c == '\r') {
        raw = true;
        ++p_;
      } else if (c >= 0x80) {
        if (!SkipWideChar()) return false;
      } else {
        return false;  // a control character or NUL
      }
    }
    AddContent(kText, start, raw);
    return true;
  }

  // At '<' and a name.
  bool StartTag() {
    ++p_;
    uint32_t off = 0, len = 0;
    if (!Name(&off, &len)) return false;
    if (depth_ >= CMarkup::kMaxDepth) return false;
    uint32_t element = uint32_t(t_.nodes.size());
    t_.nodes.push_back(MakeNode(kElement, off, len, false));
    t_.Link(element, open_, kNone);
    uint32_t first_attr = uint32_t(t_.attrs.size());
    bool hashed = false;
    for (;;) {
      bool space = SkipSpace();
      if (p_ >= n_) return false;
      if (s_[p_] == '>') {
        ++p_;
        open_ = element;
        ++depth_;
        return true;
      }
      if (s_[p_] == '/') {
        if (p_ + 1 >= n_ || s_[p_ + 1] != '>') return false;
        p_ += 2;
        return true;
      }
      if (!space) return false;
      Attr attr;
      if (!Name(&attr.name_off, &attr.name_len) || !Eq()) return false;
      if (p_ >= n_ || (s_[p_] != '"' && s_[p_] != '\'')) return false;
      if (!AttValue(&attr)) return false;
      // Duplicate names: a scan while they are few, a set once they are many.
      size_t count = t_.attrs.size() - first_attr;
      if (count < kLinearDuplicateScan) {
        for (size_t a = first_attr; a < t_.attrs.size(); ++a) {
          if (t_.NameIs(t_.attrs[a].name_off, t_.attrs[a].name_len, NameAt(attr), attr.name_len)) {
            return false;
          }
        }
      } else {
        if (!hashed) {
          seen_.clear();
          for (size_t a = first_attr; a < t_.attrs.size(); ++a) {
            seen_.insert(std::string_view(NameAt(t_.attrs[a]), t_.attrs[a].name_len));
          }
          hashed = true;
        }
        if (!seen_.insert(std::string_view(NameAt(attr), attr.name_len)).second) return false;
      }
      uint32_t index = uint32_t(t_.attrs.size());
      attr.next = kNone;
      t_.attrs.push_back(attr);
      Node& node = t_.nodes[element];
      if (node.last_attr == kNone) {
        node.first_attr = index;
      } else {
        t_.attrs[node.last_attr].next = index;
      }
      node.last_attr = index;
    }
  }

  const char* NameAt(const Attr& attr) const {
    return reinterpret_cast<const char*>(s_) + attr.name_off;
  }

  // At the opening quote of an attribute value.
  bool AttValue(Attr* attr) {
    unsigned char quote = s_[p_++];
    size_t start = p_;
    bool raw = false;
    while (p_ < n_) {
      unsigned char c = s_[p_];
      if (c < 0x80 && (kChars.bits[c] & kAttrBit) != 0) {
        ++p_;
      } else if (c == quote) {
        attr->value_off = uint32_t(start);
        attr->value_len = uint32_t(p_ - start);
        attr->raw = raw;
        ++p_;
        return true;
      } else if (c == '"' || c == '\'') {
        ++p_;
      } else if (c == '&') {
        if (!Reference()) return false;
        raw = true;
      } else if (c == '\t' || c == '\n' || c == '\r') {
        raw = true;
        ++p_;
      } else if (c >= 0x80) {
        if (!SkipWideChar()) return false;
      } else {
        return false;  // '<', a control character or NUL
      }
    }
    return false;
  }

  // At "</": must close the innermost open element.
  bool EndTag() {
    p_ += 2;
    uint32_t off = 0, len = 0;
    if (!Name(&off, &len)) return false;
    SkipSpace();
    if (!At(">", 1)) return false;
    ++p_;
    const Node& open = t_.nodes[open_];
    if (open.len != len || memcmp(s_ + open.off, s_ + off, len) != 0) return false;
    open_ = open.parent;
    --depth_;
    return true;
  }

  // Adds text or CDATA s_[start, p_) as the last child of the open element.
  void AddContent(Kind kind, size_t start, bool raw) {
    uint32_t node = uint32_t(t_.nodes.size());
    t_.nodes.push_back(MakeNode(kind, uint32_t(start), uint32_t(p_ - start), raw));
    t_.Link(node, open_, kNone);
  }

  Tree& t_;
  const unsigned char* s_;
  size_t n_;
  size_t p_ = 0;
  uint32_t open_ = kNone;  // innermost open element
  int depth_ = 0;          // open elements
  std::unordered_set<std::string_view> seen_;
};

CMarkup::CMarkup() noexcept : tree_(new (std::nothrow) Tree) {}

CMarkup::~CMarkup() = default;

bool CMarkup::SetDoc(const char* text, size_t length) noexcept {
  if (!tree_) tree_.reset(new (std::nothrow) Tree);
  if (!tree_) return false;
  Tree& t = *tree_;
  t.Clear(false);
  if (text == nullptr || length == 0 || length > kMaxBuffer) return false;
  bool ok = false;
  try {
    t.buf.assign(text, length);
    t.Reserve();
    ok = Tree::Parser(&t).Run();
  } catch (...) {  // only std::bad_alloc and std::length_error reach here
    ok = false;
  }
  if (!ok) {
    t.Clear(true);
    return false;
  }
  t.level = t.current = kNone;
  return true;
}

bool CMarkup::SetDoc(const char* nulTerminated) noexcept {
  return SetDoc(nulTerminated, nulTerminated != nullptr ? strlen(nulTerminated) : 0);
}

bool CMarkup::AddElem(const char* name, const char* content, int flags) noexcept {
  if (flags != 0 || !IsValidName(name)) return false;
  if (!tree_) tree_.reset(new (std::nothrow) Tree);
  if (!tree_) return false;
  Tree& t = *tree_;
  if (t.level == kNone && t.root != kNone) return false;
  if (t.nodes.size() >= kNone - 2) return false;  // indices must stay below kNone
  try {
    size_t content_len = content != nullptr ? strlen(content) : 0;
    // Everything that can throw comes first, so that a failure leaves the
    // tree as it was (at worst with unused bytes in the buffer).
    ReserveMore(&t.nodes, 2);
    uint32_t name_off = 0, content_off = 0;
    if (!t.Store(name, strlen(name), &name_off)) return false;
    if (content_len > 0 && !t.Store(content, content_len, &content_off)) return false;
    uint32_t element = uint32_t(t.nodes.size());
    t.nodes.push_back(MakeNode(kElement, name_off, uint32_t(strlen(name)), false));
    t.Link(element, t.level, t.current);
    if (content_len > 0) {
      uint32_t text = uint32_t(t.nodes.size());
      t.nodes.push_back(MakeNode(kText, content_off, uint32_t(content_len), false));
      t.Link(text, element, kNone);
    }
    t.current = element;
    return true;
  } catch (...) {
    return false;
  }
}

bool CMarkup::IntoElem() noexcept {
  if (!tree_ || tree_->current == kNone) return false;
  tree_->level = tree_->current;
  tree_->current = kNone;
  return true;
}

bool CMarkup::OutOfElem() noexcept {
  if (!tree_ || tree_->level == kNone) return false;
  tree_->current = tree_->level;
  tree_->level = tree_->nodes[tree_->level].parent;
  return true;
}

bool CMarkup::FindElem(const char* name) noexcept {
  if (!tree_) return false;
  Tree& t = *tree_;
  uint32_t i;
  if (t.level == kNone) {
    i = t.current == kNone ? t.root : kNone;  // the document holds one element
  } else {
    i = t.current == kNone ? t.nodes[t.level].first_child : t.nodes[t.current].next;
  }
  size_t name_len = name != nullptr ? strlen(name) : 0;
  for (; i != kNone; i = t.nodes[i].next) {
    const Node& n = t.nodes[i];
    if (n.kind == kElement && (name == nullptr || t.NameIs(n.off, n.len, name, name_len))) {
      t.current = i;
      return true;
    }
  }
  return false;
}

void CMarkup::ResetPos() noexcept {
  if (!tree_) return;
  tree_->level = tree_->current = kNone;
}

CString CMarkup::GetAttrib(const char* name) const noexcept {
  if (!tree_ || tree_->current == kNone || name == nullptr) return CString();
  const Tree& t = *tree_;
  uint32_t a = t.FindAttr(t.current, name, strlen(name));
  if (a == kNone) return CString();
  const Attr& attr = t.attrs[a];
  const char* value = t.buf.data() + attr.value_off;
  if (!attr.raw) return CString(value, attr.value_len);
  try {
    std::string decoded;
    Decode(value, attr.value_len, Mode::kAttr, &decoded);
    return CString(decoded.data(), decoded.size());
  } catch (...) {
    return CString();
  }
}

bool CMarkup::SetAttrib(const char* name, const char* value) noexcept {
  if (!tree_ || tree_->current == kNone || !IsValidName(name)) return false;
  Tree& t = *tree_;
  if (value == nullptr) value = "";
  try {
    size_t name_len = strlen(name);
    size_t value_len = strlen(value);
    uint32_t a = t.FindAttr(t.current, name, name_len);
    uint32_t value_off = 0;
    if (a != kNone) {
      if (!t.Store(value, value_len, &value_off)) return false;
      t.attrs[a].value_off = value_off;
      t.attrs[a].value_len = uint32_t(value_len);
      t.attrs[a].raw = false;
      return true;
    }
    ReserveMore(&t.attrs, 1);
    uint32_t name_off = 0;
    if (!t.Store(name, name_len, &name_off) || !t.Store(value, value_len, &value_off)) {
      return false;
    }
    Attr attr;
    attr.name_off = name_off;
    attr.name_len = uint32_t(name_len);
    attr.value_off = value_off;
    attr.value_len = uint32_t(value_len);
    attr.next = kNone;
    attr.raw = false;
    uint32_t index = uint32_t(t.attrs.size());
    t.attrs.push_back(attr);
    Node& node = t.nodes[t.current];
    if (node.last_attr == kNone) {
      node.first_attr = index;
    } else {
      t.attrs[node.last_attr].next = index;
    }
    node.last_attr = index;
    return true;
  } catch (...) {
    return false;
  }
}

CString CMarkup::GetTagName() const noexcept {
  if (!tree_ || tree_->current == kNone) return CString();
  const Node& n = tree_->nodes[tree_->current];
  return CString(tree_->buf.data() + n.off, n.len);
}

CString CMarkup::GetData() const noexcept {
  if (!tree_ || tree_->current == kNone) return CString();
  const Tree& t = *tree_;
  uint32_t first = t.nodes[t.current].first_child;
  // The common case, one literal run, needs no intermediate copy.
  if (first != kNone && t.nodes[first].next == kNone && t.nodes[first].kind != kElement &&
      !t.nodes[first].raw) {
    return CString(t.buf.data() + t.nodes[first].off, t.nodes[first].len);
  }
  try {
    std::string data;
    for (uint32_t i = first; i != kNone; i = t.nodes[i].next) {
      if (t.nodes[i].kind != kElement) t.AppendContent(i, &data);
    }
    return CString(data.data(), data.size());
  } catch (...) {
    return CString();
  }
}

CString CMarkup::GetDoc() const noexcept {
  if (!tree_ || tree_->root == kNone) return CString();
  const Tree& t = *tree_;
  try {
    std::string out;
    out.reserve(t.buf.size() + t.buf.size() / 8 + 16);
    std::string scratch;
    // Pre-order walk by links; the way back up is the parent chain, so depth
    // costs no stack.
    uint32_t i = t.root;
    for (;;) {
      const Node& n = t.nodes[i];
      if (n.kind == kElement) {
        out.push_back('<');
        out.append(t.buf, n.off, n.len);
        for (uint32_t a = n.first_attr; a != kNone; a = t.attrs[a].next) {
          const Attr& attr = t.attrs[a];
          out.push_back(' ');
          out.append(t.buf, attr.name_off, attr.name_len);
          out.append("=\"");
          const char* value = t.buf.data() + attr.value_off;
          if (attr.raw) {
            scratch.clear();
            Decode(value, attr.value_len, Mode::kAttr, &scratch);
            AppendEscaped(scratch.data(), scratch.size(), true, &out);
          } else {
            AppendEscaped(value, attr.value_len, true, &out);
          }
          out.push_back('"');
        }
        if (n.first_child != kNone) {
          out.push_back('>');
          i = n.first_child;
          continue;
        }
        out.append("/>");
      } else {
        scratch.clear();
        t.AppendContent(i, &scratch);
        AppendEscaped(scratch.data(), scratch.size(), false, &out);
      }
      // Up to the next node that follows, closing the elements on the way.
      for (;;) {
        if (i == t.root) return CString(out.data(), out.size());
        if (t.nodes[i].next != kNone) {
          i = t.nodes[i].next;
          break;
        }
        i = t.nodes[i].parent;
        out.append("</");
        out.append(t.buf, t.nodes[i].off, t.nodes[i].len);
        out.push_back('>');
      }
    }
  } catch (...) {
    return CString();
  }
}
