/*
 * Turns a short XML text into a flat vector of elements that point to their children by index, and
 * escapes text for use in attribute values. Parse drives libxml2 through SAX callbacks in Builder,
 * which appends elements as their tags open and keeps the first fault, whether raised by its own
 * limits or by libxml2. Character data has no callback, so only element names, attributes and
 * nesting survive.
 */
#include "tools/roomd/XmlDocument.h"

#ifndef _WIN32
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <strings.h>
#endif

#include <string.h>

namespace roomd {

const std::string* XmlElement::FindAttribute(std::string_view attributeName) const {
  for (const auto& attribute : attributes) {
    if (attribute.first == attributeName) return &attribute.second;
  }
  return nullptr;
}

// Looks at direct children only and returns the first match in document order. The pointer leads
// into elements_, so the next Parse invalidates it.
const XmlElement* XmlDocument::FindChild(const XmlElement& parent, std::string_view name) const {
  for (size_t child : parent.children) {
    if (elements_[child].name == name) return &elements_[child];
  }
  return nullptr;
}

// Tab, line feed and carriage return become character references because an XML parser normalizes
// raw ones in an attribute value to spaces.
std::string EscapeXmlAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

#ifndef _WIN32
namespace {

std::string Text(const xmlChar* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Prefix "a" and local name "b" give "a:b"; lookups compare against this full form, not the
// namespace URI.
std::string QualifiedName(const xmlChar* prefix, const xmlChar* local) {
  return prefix == nullptr ? Text(local) : Text(prefix) + ":" + Text(local);
}

// One parse: the elements as they open, and the first fault.
struct Builder {
  xmlParserCtxtPtr context = nullptr;
  std::vector<XmlElement>* elements = nullptr;
  // Indexes of the elements not yet closed, innermost last; its size is the current depth.
  std::vector<size_t> open;
  std::string fault;  // ours, which libxml2 does not know as faults

  // Keeps the earliest reason and ends the parse early. Needs context set before parsing starts.
  void Fail(const char* why) {
    if (fault.empty()) fault = why;
    xmlStopParser(context);
  }

  static Builder& Of(void* user) { return *static_cast<Builder*>(user); }

  static void StartElement(void* user, const xmlChar* local, const xmlChar* prefix, const xmlChar*,
                           int, const xmlChar**, int attributeCount, int,
                           const xmlChar** attributes) {
    Builder& builder = Of(user);
    if (!builder.fault.empty()) return;
    if (builder.elements->size() >= XmlDocument::kMaxElements) {
      return builder.Fail("more than 4096 elements");
    }
    // The new element is not in open yet, so the root is checked with size 0 and an element at
    // exactly kMaxDepth still passes.
    if (builder.open.size() >= static_cast<size_t>(XmlDocument::kMaxDepth)) {
      return builder.Fail("elements nested deeper than 64");
    }
    XmlElement element;
    element.name = QualifiedName(prefix, local);
    element.attributes.reserve(static_cast<size_t>(attributeCount));
    // Five pointers each: local name, prefix, URI, value, value's end.
    for (int i = 0; i < attributeCount; ++i) {
      // Attribute 2 starts at pointer 10. Its value is not NUL-terminated, so the length comes
      // from the end pointer.
      const xmlChar** attribute = attributes + 5 * i;
      element.attributes.emplace_back(
          QualifiedName(attribute[1], attribute[0]),
          std::string(reinterpret_cast<const char*>(attribute[3]),
                      static_cast<size_t>(attribute[4] - attribute[3])));
    }
    const size_t index = builder.elements->size();
    // Links by index, since the push_back that follows may reallocate the vector and move the
    // parent. For a root with two leaves, the root's children become 1 and 2.
    if (!builder.open.empty()) (*builder.elements)[builder.open.back()].children.push_back(index);
    builder.elements->push_back(std::move(element));
    builder.open.push_back(index);
  }

  static void EndElement(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
    Builder& builder = Of(user);
    if (!builder.open.empty()) builder.open.pop_back();
  }

  // Reached at "<!DOCTYPE name ...", before any internal subset is read.
  static void InternalSubset(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
    Of(user).Fail("a DOCTYPE");
  }

  // Warnings and recoverable errors are ignored; a fault already recorded, including one from
  // Fail, is kept.
  static void Error(void* user, xmlErrorPtr error) {
    Builder& builder = Of(user);
    if (error == nullptr || error->level != XML_ERR_FATAL || !builder.fault.empty()) return;
    std::string message = error->message != nullptr ? error->message : "a fault";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
    }
    builder.fault = message;
  }
};

bool StartsWith(std::string_view text, const char* prefix, size_t length) {
  return text.size() >= length && memcmp(text.data(), prefix, length) == 0;
}

}  // namespace

// Every failure leaves elements_ empty and writes the reason to error; success leaves error
// untouched.
bool XmlDocument::Parse(std::string_view text, std::string* error) {
  elements_.clear();
  const auto fail = [&](const std::string& why) {
    elements_.clear();
    *error = why;
    return false;
  };
  if (text.size() > kMaxBytes) return fail("over " + std::to_string(kMaxBytes) + " bytes");
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte");
  // These are the UTF-16 byte order marks.
  if (StartsWith(text, "\xFE\xFF", 2) || StartsWith(text, "\xFF\xFE", 2)) {
    return fail("an encoding other than UTF-8");
  }
  // A function-local static runs the library's setup once, even when several threads parse first
  // at the same time.
  static const bool initialized = (xmlInitParser(), true);
  (void)initialized;

  xmlSAXHandler handler;
  memset(&handler, 0, sizeof handler);
  // Without this mark libxml2 would not use the namespace-aware element callbacks or serror.
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = &Builder::StartElement;
  handler.endElementNs = &Builder::EndElement;
  handler.internalSubset = &Builder::InternalSubset;
  handler.serror = &Builder::Error;

  Builder builder;
  builder.elements = &elements_;
  xmlParserCtxtPtr context = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
  if (context == nullptr) return fail("out of memory");
  builder.context = context;
  // Copied into the context's own handler table, so freeing the context never touches the local
  // one.
  memcpy(context->sax, &handler, sizeof handler);
  context->userData = &builder;
  // Entities are replaced in values: with no DOCTYPE there are only the
  // predefined ones and character references.
  xmlCtxtUseOptions(context, XML_PARSE_NOENT | XML_PARSE_NONET);
  xmlParseDocument(context);
  // The verdict and the encoding name are taken before the context that holds them is freed.
  const bool wellFormed = context->wellFormed != 0 && builder.fault.empty();
  std::string declared;
  if (context->input != nullptr && context->input->encoding != nullptr) {
    declared = Text(context->input->encoding);
  } else if (context->encoding != nullptr) {
    declared = Text(context->encoding);
  }
  xmlFreeParserCtxt(context);
  if (!wellFormed) return fail(builder.fault.empty() ? "not well formed" : builder.fault);
  // No declaration is accepted, as is "utf-8" in any case; "ISO-8859-1" is refused even if the
  // text is pure ASCII.
  if (!declared.empty() && strcasecmp(declared.c_str(), "UTF-8") != 0) {
    return fail("an encoding other than UTF-8");
  }
  if (elements_.empty()) return fail("no root element");
  return true;
}
#endif  // !_WIN32

}  // namespace roomd
