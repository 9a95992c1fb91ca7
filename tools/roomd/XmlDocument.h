// XmlDocument: a small, strict reader for the room's documents.
//
// Parses a whole document into a flat tree of elements with their attributes
// (text content is checked but not kept). Accepted: the XML declaration,
// comments, processing instructions, CDATA sections, character data, the five
// predefined entities and character references, attributes in either quote.
// Refused: any DOCTYPE (so no entity is ever defined), bytes that are not
// UTF-8 or not XML characters, mismatched or unclosed tags, duplicate
// attributes, nesting deeper than kMaxDepth, more than kMaxElements elements.
//
// Parsing is iterative and never reads past the given length; no input drives
// recursion. Attribute values come back decoded and normalised as XML
// requires (a literal tab, newline or carriage return reads as a space).
//
// Thread-safety: none; one document per thread at a time.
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

// True when `text` is UTF-8 made only of characters XML allows.
bool IsXmlText(std::string_view text);

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_XMLDOCUMENT_H_
