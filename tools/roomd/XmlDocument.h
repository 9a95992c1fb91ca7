// XmlDocument: the room's documents as the server reads them, through
// libxml2's SAX2 parser (no tree of libxml2's is built).
//
// Parses a whole document into a flat tree of elements with their attributes
// (text content is checked but not kept). libxml2 decides what is well
// formed; on top of it, refused: any DOCTYPE (the parse stops at the
// declaration, before an internal subset is read, so no entity is ever
// defined, expanded or fetched), text longer than kMaxBytes, a NUL byte, an
// encoding other than UTF-8 (declared or by byte order mark), nesting deeper
// than kMaxDepth and more than kMaxElements elements. Nothing goes to the
// network or the file system.
//
// Attribute values come back decoded and normalised as XML requires (a
// literal tab, newline or carriage return reads as a space). Element and
// attribute names are kept as written (prefix:local).
//
// Thread-safety: one document per thread at a time; documents on several
// threads at once are fine.
#ifndef DIDIROVU_TOOLS_ROOMD_XMLDOCUMENT_H_
#define DIDIROVU_TOOLS_ROOMD_XMLDOCUMENT_H_

#include <stddef.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace roomd {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<size_t> children;  // indexes into XmlDocument::elements()

  // The attribute's decoded value, or null when it is missing.
  const std::string* FindAttribute(std::string_view attributeName) const;
};

class XmlDocument {
 public:
  static constexpr int kMaxDepth = 64;
  static constexpr size_t kMaxElements = 4096;
  static constexpr size_t kMaxBytes = 1u << 20;

  // Parses `text`. False, with `error` describing the first fault, when it is
  // not a well-formed document; the document is then empty.
  bool Parse(std::string_view text, std::string* error);

  // The document element; REQUIRES: a successful Parse.
  const XmlElement& root() const { return elements_.front(); }
  const std::vector<XmlElement>& elements() const { return elements_; }

  // The first child of `parent` named `name`, or null.
  const XmlElement* FindChild(const XmlElement& parent, std::string_view name) const;

 private:
  std::vector<XmlElement> elements_;
};

// Escapes `text` for an attribute value in double or single quotes: & < > "
// ' as entities, and tab, newline and carriage return as character
// references so that they survive attribute normalisation.
std::string EscapeXmlAttribute(std::string_view text);

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_XMLDOCUMENT_H_
