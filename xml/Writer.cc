// The writer: a document back to text (GetDoc), in the compact form that
// Markup.h states.
#include <string>

#include "xml/Markup.h"
#include "xml/Text.h"
#include "xml/Tree.h"

using xml::Attr;
using xml::kElement;
using xml::kNone;
using xml::Node;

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
            xml::Decode(value, attr.value_len, xml::Mode::kAttr, &scratch);
            xml::AppendEscaped(scratch.data(), scratch.size(), true, &out);
          } else {
            xml::AppendEscaped(value, attr.value_len, true, &out);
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
        xml::AppendEscaped(scratch.data(), scratch.size(), false, &out);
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
