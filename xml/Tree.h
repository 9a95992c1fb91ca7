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

#include <new>
#include <string>
#include <type_traits>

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

// A growable array of trivially copyable T: the part of std::vector the
// tree uses, and one thing more: it can start in storage that its owner
// lends it (Tree::Reserve puts the nodes and the attributes in one block),
// moving to storage of its own when it outgrows that.
template <typename T>
class Pool {
  static_assert(std::is_trivially_copyable<T>::value, "moved with memcpy");

 public:
  Pool() = default;
  ~Pool() { Release(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  void clear() { size_ = 0; }

  // May throw std::bad_alloc.
  void reserve(size_t capacity) {
    if (capacity > capacity_) MoveTo(capacity);
  }
  void push_back(const T& value) {
    if (size_ == capacity_) MoveTo(capacity_ != 0 ? 2 * capacity_ : 8);
    data_[size_++] = value;
  }

  // Empties it, giving back its own storage and forgetting lent storage.
  void Release() {
    if (owned_) ::operator delete(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    owned_ = false;
  }

  // Empties it into storage for `capacity` elements that stays the lender's
  // and must outlive its use here.
  void Lend(T* storage, size_t capacity) {
    Release();
    data_ = storage;
    capacity_ = capacity;
  }

 private:
  void MoveTo(size_t capacity) {
    if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    T* fresh = static_cast<T*>(::operator new(capacity * sizeof(T)));
    if (size_ != 0) memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
    if (owned_) ::operator delete(data_);
    data_ = fresh;
    capacity_ = capacity;
    owned_ = true;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool owned_ = false;
};

// Makes room for `more` elements without giving up geometric growth, so that
// a later push_back cannot throw.
template <typename T>
void ReserveMore(Pool<T>* v, size_t more) {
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
  xml::Pool<Node> nodes;
  xml::Pool<Attr> attrs;
  void* block = nullptr;  // lent to nodes and attrs by Reserve
  uint32_t root = kNone;
  uint32_t level = kNone;  // element whose inside is the level; kNone: the document
  uint32_t current = kNone;

  // Empties the document and resets the position; keeps the capacity for the
  // next parse unless `release`.
  Tree() = default;
  ~Tree() { Clear(true); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  void Clear(bool release) noexcept {
    if (release) {
      std::string().swap(buf);
      nodes.Release();
      attrs.Release();
      ::operator delete(block);
      block = nullptr;
    } else {
      buf.clear();
      nodes.clear();
      attrs.clear();
    }
    root = level = current = kNone;
  }

  // Reserves for the text in the buffer the nodes and attributes a typical
  // document of its size holds (an element takes tens of bytes), so that most
  // parses never grow them; a denser one grows them geometrically. In
  // proportion to the text's size, whatever it holds: a count of '<' or '='
  // would reserve for the markup a comment or a value merely mentions.
  // Both go in one block: a parse then allocates twice whatever its size,
  // and gives back no more at once than the larger allocation, which an
  // allocator that returns freed memory at the top of its heap to the
  // system (and has it faulted in again for the next parse) takes as the
  // measure of what to keep. REQUIRES: nodes and attrs empty. May throw
  // std::bad_alloc.
  void Reserve() {
    size_t want_nodes = buf.size() / 32 + 4;
    size_t want_attrs = buf.size() / 16 + 4;
    if (nodes.capacity() >= want_nodes && attrs.capacity() >= want_attrs) return;
    static_assert(sizeof(Node) % alignof(Attr) == 0, "the attributes follow the nodes");
    size_t node_bytes = want_nodes * sizeof(Node);
    char* fresh = static_cast<char*>(::operator new(node_bytes + want_attrs * sizeof(Attr)));
    nodes.Release();
    attrs.Release();
    ::operator delete(block);
    block = fresh;
    nodes.Lend(reinterpret_cast<Node*>(fresh), want_nodes);
    attrs.Lend(reinterpret_cast<Attr*>(fresh + node_bytes), want_attrs);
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
