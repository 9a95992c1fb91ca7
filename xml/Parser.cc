// The parser: one iterative pass over a tree's buffer. What it accepts and
// refuses is stated in Markup.h.
//
// Text is read as UTF-8; bytes that are not valid UTF-8 anywhere in the
// document make it ill-formed, as they do for libxml2.
#include <string.h>

#include "xml/NameSet.h"
#include "xml/Text.h"
#include "xml/Tree.h"

using xml::Attr;
using xml::DecodeUtf8;
using xml::IsNameCode;
using xml::IsNameStartCode;
using xml::IsSpace;
using xml::IsXmlChar;
using xml::kAttrBit;
using xml::kCData;
using xml::kChars;
using xml::kElement;
using xml::Kind;
using xml::kMaxBuffer;
using xml::kNone;
using xml::kText;
using xml::kTextBit;
using xml::MakeNode;
using xml::Node;
using xml::ScanName;

// The scanners of the hot path (names, attribute values) are kept in their
// callers; the compiler would otherwise call them for every attribute.
#if defined(__GNUC__)
#define XML_INLINE inline __attribute__((always_inline))
#define XML_OUT_OF_LINE __attribute__((noinline))
#else
#define XML_INLINE inline
#define XML_OUT_OF_LINE
#endif

namespace {

// Up to this many attributes on one element, duplicates are found by a plain
// scan; past it, by a NameSet, so that no element makes the check quadratic.
const size_t kLinearDuplicateScan = 16;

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
        continue;
      }
      // Markup, told apart by the byte after '<' (a lone '<' at the end
      // fails as a start tag without a name).
      unsigned char next = p_ + 1 < n_ ? s_[p_ + 1] : 0;
      bool ok;
      if (next == '/') {
        ok = EndTag();
      } else if (next == '!') {
        if (At("<!--", 4)) {
          ok = Comment();
        } else if (At("<![CDATA[", 9)) {
          ok = CData();
        } else {
          ok = false;
        }
      } else if (next == '?') {
        ok = Pi();
      } else {
        ok = StartTag();
      }
      if (!ok) return false;
    }
    return Misc() && p_ == n_;
  }

 private:
  bool At(const char* literal, size_t len) const {
    return n_ - p_ >= len && memcmp(s_ + p_, literal, len) == 0;
  }

  XML_INLINE bool SkipSpace() {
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

  XML_INLINE bool Name(uint32_t* off, uint32_t* len) {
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

  XML_INLINE bool Eq() {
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
      if ((kChars.bits[c] & kTextBit) != 0) {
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

  // At '<' and a name. The cursor is kept in a local while the tag is read:
  // this is the path every element takes.
  bool StartTag() {
    const unsigned char* s = s_;
    const size_t n = n_;
    size_t p = p_ + 1;
    size_t k = ScanName(s + p, n - p);
    if (k == 0) return false;
    if (depth_ >= CMarkup::kMaxDepth) return false;
    uint32_t element = uint32_t(t_.nodes.size());
    t_.nodes.push_back(MakeNode(kElement, uint32_t(p), uint32_t(k), false));
    Append(element);
    p += k;
    uint32_t first_attr = uint32_t(t_.attrs.size());
    bool hashed = false;
    for (;;) {
      size_t before = p;
      while (p < n && IsSpace(s[p])) ++p;
      if (p >= n) return false;
      if (s[p] == '>') {
        p_ = p + 1;
        open_ = element;
        ++depth_;
        return true;
      }
      if (s[p] == '/') {
        if (p + 1 >= n || s[p + 1] != '>') return false;
        p_ = p + 2;
        return true;
      }
      if (p == before) return false;  // no white space before the attribute
      Attr attr;
      k = ScanName(s + p, n - p);
      if (k == 0) return false;
      attr.name_off = uint32_t(p);
      attr.name_len = uint32_t(k);
      p += k;
      while (p < n && IsSpace(s[p])) ++p;
      if (p >= n || s[p] != '=') return false;
      ++p;
      while (p < n && IsSpace(s[p])) ++p;
      if (p >= n || (s[p] != '"' && s[p] != '\'')) return false;
      p_ = p;
      if (!AttValue(&attr)) return false;
      p = p_;
      // Duplicate names: a scan while they are few, a set once they are many.
      size_t count = t_.attrs.size() - first_attr;
      uint32_t index = uint32_t(t_.attrs.size());
      if (count < kLinearDuplicateScan) {
        for (size_t a = first_attr; a < index; ++a) {
          if (t_.NameIs(t_.attrs[a].name_off, t_.attrs[a].name_len, NameAt(attr), attr.name_len)) {
            return false;
          }
        }
      } else {
        auto names = [this](uint32_t a, uint32_t* len) {
          *len = t_.attrs[a].name_len;
          return NameAt(t_.attrs[a]);
        };
        if (!hashed) {
          seen_.Begin(first_attr);
          for (uint32_t a = first_attr; a < index; ++a) {
            seen_.Insert(a, NameAt(t_.attrs[a]), t_.attrs[a].name_len, names);
          }
          hashed = true;
        }
        if (!seen_.Insert(index, NameAt(attr), attr.name_len, names)) return false;
      }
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
  XML_INLINE bool AttValue(Attr* attr) {
    const unsigned char* s = s_;
    const size_t n = n_;
    size_t p = p_;
    const unsigned char quote = s[p++];
    const size_t start = p;
    bool raw = false;
    for (;;) {
      // The bytes that stand for themselves, four at a time while they last.
      while (n - p >= 4 && (kChars.bits[s[p]] & kChars.bits[s[p + 1]] & kChars.bits[s[p + 2]] &
                            kChars.bits[s[p + 3]] & kAttrBit) != 0) {
        p += 4;
      }
      while (p < n && (kChars.bits[s[p]] & kAttrBit) != 0) ++p;
      if (p >= n) return false;
      if (s[p] == quote) break;
      p_ = p;
      if (!AttValueSpecial(&raw)) return false;
      p = p_;
    }
    attr->value_off = uint32_t(start);
    attr->value_len = uint32_t(p - start);
    attr->raw = raw;
    p_ = p + 1;
    return true;
  }

  // At a byte of an attribute value that does not stand for itself and is
  // not its closing quote: steps over it (a reference whole), or false.
  XML_OUT_OF_LINE bool AttValueSpecial(bool* raw) {
    unsigned char c = s_[p_];
    if (c == '"' || c == '\'') {
      ++p_;
    } else if (c == '&') {
      if (!Reference()) return false;
      *raw = true;
    } else if (c == '\t' || c == '\n' || c == '\r') {
      *raw = true;
      ++p_;
    } else if (c >= 0x80) {
      if (!SkipWideChar()) return false;
    } else {
      return false;  // '<', a control character or NUL
    }
    return true;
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
    Append(node);
  }

  // Links the new node `node` as the last child of the open element (as
  // the document element when none is open): Tree::Link for the one case a
  // parse needs.
  void Append(uint32_t node) {
    t_.nodes[node].parent = open_;
    if (open_ == kNone) {
      t_.root = node;
      return;
    }
    Node& parent = t_.nodes[open_];
    if (parent.last_child == kNone) {
      parent.first_child = node;
    } else {
      t_.nodes[parent.last_child].next = node;
    }
    parent.last_child = node;
  }

  Tree& t_;
  const unsigned char* s_;
  size_t n_;
  size_t p_ = 0;
  uint32_t open_ = kNone;  // innermost open element
  int depth_ = 0;          // open elements
  xml::NameSet seen_;
};

bool CMarkup::Tree::Parse() { return Parser(this).Run(); }
