// CMarkup's operations: loading, building, navigation and reading. The
// contract is in Markup.h; the tree in Tree.h, the parser in Parser.cc, the
// writer (GetDoc) in Writer.cc.
#include "xml/Markup.h"

#include <string.h>

#include <new>
#include <string>

#include "xml/Text.h"
#include "xml/Tree.h"

using xml::Attr;
using xml::kElement;
using xml::kMaxBuffer;
using xml::kNone;
using xml::kText;
using xml::MakeNode;
using xml::Node;
using xml::ReserveMore;

namespace {

// The scan must cover the whole string, so a name with a valid start but a bad tail, such as "a
// b", is refused when the scan stops early. The n > 0 test is needed because a scan of 0 would
// equal the length of an empty name.
bool IsValidName(const char* name) {
  if (name == nullptr) return false;
  size_t n = strlen(name);
  return n > 0 && n < kMaxBuffer &&
         xml::ScanName(reinterpret_cast<const unsigned char*>(name), n) == n;
}

}  // namespace

// A failed allocation leaves tree_ null instead of throwing. The methods therefore test tree_
// first; SetDoc and AddElem try the allocation again.
CMarkup::CMarkup() noexcept : tree_(new (std::nothrow) Tree) {}

CMarkup::~CMarkup() = default;

// The earlier document is cleared before the input is checked, so a null, empty or oversized text
// loses it too. A failed parse or allocation ends with a cleared tree, not a partial one.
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
    ok = t.Parse();
  } catch (...) {  // only std::bad_alloc and std::length_error reach here
    ok = false;
  }
  if (!ok) {
    t.Clear(true);
    return false;
  }
  // Both kNone means "before the root", so the next FindElem looks at the root itself.
  t.level = t.current = kNone;
  return true;
}

bool CMarkup::SetDoc(const char* nulTerminated) noexcept {
  return SetDoc(nulTerminated, nulTerminated != nullptr ? strlen(nulTerminated) : 0);
}

// The element goes under level, after current, and then becomes current. AddElem a, IntoElem,
// AddElem b, AddElem c therefore gives a the children b and c, in that order.
bool CMarkup::AddElem(const char* name, const char* content, int flags) noexcept {
  if (flags != 0 || !IsValidName(name)) return false;
  if (!tree_) tree_.reset(new (std::nothrow) Tree);
  if (!tree_) return false;
  Tree& t = *tree_;
  // At document level a second element is refused, since a document has a single root.
  if (t.level == kNone && t.root != kNone) return false;
  // A call adds up to two nodes: from the largest size let through, kNone - 3, they get the
  // indices kNone - 3 and kNone - 2.
  if (t.nodes.size() >= kNone - 2) return false;  // indices must stay below kNone
  try {
    size_t content_len = content != nullptr ? strlen(content) : 0;
    if (!xml::IsXmlText(content, content_len)) return false;
    // Everything that can throw comes first, so that a failure leaves the
    // tree as it was (at worst with unused bytes in the buffer).
    ReserveMore(&t.nodes, 2);
    uint32_t name_off = 0, content_off = 0;
    if (!t.Store(name, strlen(name), &name_off)) return false;
    if (content_len > 0 && !t.Store(content, content_len, &content_off)) return false;
    uint32_t element = uint32_t(t.nodes.size());
    t.nodes.push_back(MakeNode(kElement, name_off, uint32_t(strlen(name)), false));
    t.Link(element, t.level, t.current);
    // Null and empty content alike leave the element without a text child.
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

// With current cleared, the next FindElem starts at the first child of the element entered.
bool CMarkup::IntoElem() noexcept {
  if (!tree_ || tree_->current == kNone) return false;
  tree_->level = tree_->current;
  tree_->current = kNone;
  return true;
}

// The element just left becomes current, so a following FindElem goes on with its next sibling.
bool CMarkup::OutOfElem() noexcept {
  if (!tree_ || tree_->level == kNone) return false;
  tree_->current = tree_->level;
  tree_->level = tree_->nodes[tree_->level].parent;
  return true;
}

// The search starts after current, so repeated calls walk the matches: among children a, b, a,
// looking for "a" finds the first, then the third, then returns false with the position still on
// the third. A null name matches any element.
bool CMarkup::FindElem(const char* name, size_t name_len) noexcept {
  if (!tree_) return false;
  Tree& t = *tree_;
  uint32_t i;
  if (t.level == kNone) {
    i = t.current == kNone ? t.root : kNone;  // the document holds one element
  } else {
    i = t.current == kNone ? t.nodes[t.level].first_child : t.nodes[t.current].next;
  }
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

// An empty result can mean no current element, no such attribute, an empty value or a failed
// decode; the caller cannot tell them apart.
CString CMarkup::GetAttrib(const char* name, size_t name_len) const noexcept {
  if (!tree_ || tree_->current == kNone) return CString();
  const Tree& t = *tree_;
  uint32_t a = t.FindAttr(t.current, name, name_len);
  if (a == kNone) return CString();
  const Attr& attr = t.attrs[a];
  const char* value = t.buf.data() + attr.value_off;
  if (!attr.raw) return CString(value, attr.value_len);
  try {
    std::string decoded;
    xml::Decode(value, attr.value_len, xml::Mode::kAttr, &decoded);
    return CString(decoded.data(), decoded.size());
  } catch (...) {
    return CString();
  }
}

// Gives a pointer into the tree's buffer, to be used with its length and only until the document
// is next changed, since storing text can move the buffer. A raw value also returns false, as it
// needs the decoding GetAttrib does; the outputs are then untouched.
bool CMarkup::PeekAttrib(const char* name, size_t name_len, const char** value,
                         size_t* length) const noexcept {
  if (!tree_ || tree_->current == kNone) return false;
  const Tree& t = *tree_;
  uint32_t a = t.FindAttr(t.current, name, name_len);
  if (a == kNone || t.attrs[a].raw) return false;
  *value = t.buf.data() + t.attrs[a].value_off;
  *length = t.attrs[a].value_len;
  return true;
}

bool CMarkup::SetAttrib(const char* name, const char* value) noexcept {
  if (!tree_ || tree_->current == kNone || !IsValidName(name)) return false;
  Tree& t = *tree_;
  if (value == nullptr) value = "";
  try {
    size_t name_len = strlen(name);
    size_t value_len = strlen(value);
    if (!xml::IsXmlText(value, value_len)) return false;
    uint32_t a = t.FindAttr(t.current, name, name_len);
    uint32_t value_off = 0;
    if (a != kNone) {
      if (!t.Store(value, value_len, &value_off)) return false;
      // The existing entry is pointed at the new text, so the attribute keeps its place in the
      // order. The text is literal, hence raw is cleared even if the parsed value needed decoding.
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
    // Attributes of all nodes share one array and are chained by index. If a node's first
    // attribute is entry 5 and its next is entry 9, entry 5 links to 9 and last_attr becomes 9, so
    // appending needs no walk.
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

// Joins the text of direct children only: for <a>x<b>y</b>z</a> with a current, the result is
// "xz".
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
