// The document tree behind CMarkup: the text buffer, the nodes and the
// attributes, and the position. Internal to the facility (xml/).
//
// Storage: SetDoc copies the text into one buffer, and every name, text run
// and attribute value is an (offset, length) into it. A run that holds
// references or line ends keeps its raw form and is decoded only when read,
// so a parse decodes nothing it is not asked for. Nodes and attributes live
// in two vectors and link by index: a parse makes a few allocations however
// many elements the document has. AddElem and SetAttrib append their names
// and values, already in literal form, to the same buffer.
#ifndef DIDIROVU_XML_TREE_H_
#define DIDIROVU_XML_TREE_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "xml/Markup.h"
#include "xml/Text.h"

namespace xml {

const uint32_t kNone = 0xFFFFFFFFu;

// Offsets are 32-bit to keep nodes small; this bounds the buffer.
const size_t kMaxBuffer = 0xFFFFFF00u;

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

inline Node MakeNode(Kind kind, uint32_t off, uint32_t len, bool raw) {
  Node n;
  n.parent = n.next = n.first_child = n.last_child = n.first_attr = n.last_attr = kNone;
  n.off = off;
  n.len = len;
  n.kind = kind;
  n.raw = raw;
  return n;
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

}  // namespace xml

struct CMarkup::Tree {
  typedef xml::Node Node;
  typedef xml::Attr Attr;
  static constexpr uint32_t kNone = xml::kNone;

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

  // Reserves for the text in the buffer the nodes and attributes a typical
  // document of its size holds (an element takes tens of bytes), so that most
  // parses never grow the vectors; a denser one grows them geometrically.
  // In proportion to the text's size, whatever it holds: a count of '<' or
  // '=' would reserve for the markup a comment or a value merely mentions.
  void Reserve() {
    nodes.reserve(buf.size() / 32 + 4);
    attrs.reserve(buf.size() / 16 + 4);
  }

  bool NameIs(uint32_t off, uint32_t len, const char* name, size_t name_len) const {
    if (len != name_len) return false;
    // Names are short: a loop beats a call to memcmp.
    const char* a = buf.data() + off;
    for (uint32_t i = 0; i < len; ++i) {
      if (a[i] != name[i]) return false;
    }
    return true;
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
      xml::Decode(s, n.len, n.kind == xml::kCData ? xml::Mode::kCData : xml::Mode::kText, out);
    } else {
      out->append(s, n.len);
    }
  }

  // Appends s[0, n) to the buffer; its offset in *off. False when the buffer
  // would outgrow the offsets. May throw std::bad_alloc.
  bool Store(const char* s, size_t n, uint32_t* off) {
    if (n > xml::kMaxBuffer - buf.size()) return false;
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

  // Parses the text in `buf` into the nodes and attributes (Parser.cc).
  // False when it is not a well-formed document. Throws std::bad_alloc when
  // memory runs out.
  bool Parse();

  class Parser;
};

#endif  // DIDIROVU_XML_TREE_H_
