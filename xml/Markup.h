// CMarkup: the small XML document facility the room protocol's documents are
// built and read with (login request, login reply, join notice).
//
// A document is parsed whole into a tree by SetDoc, or built element by
// element with AddElem and SetAttrib; navigation moves a current position:
// a level (the document level, or the inside of one element) and, at that
// level, a current element or none.
//
// Accepted input: XML 1.0 as these documents can hold it: elements,
// attributes in either quote, the five predefined entities and character
// references (decoded in attribute values and text), comments, processing
// instructions, the XML declaration, CDATA sections and white space. The
// text is read as UTF-8 (a leading byte order mark is skipped): bytes that
// are not valid UTF-8, and an XML declaration naming another encoding, make
// it not well formed.
// Refused as not well formed, by design: any DOCTYPE (so no entity can ever
// be defined or expanded) and element nesting deeper than kMaxDepth. Parsing
// is iterative and bounded by the given length; no input drives recursion.
//
// No operation throws; when memory runs out an operation fails (false, or an
// empty text) and leaves the document usable.
//
// Thread-safety: none; one document is used by one thread at a time.
#ifndef DIDIROVU_XML_MARKUP_H_
#define DIDIROVU_XML_MARKUP_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "DIDiroVu/CString.h"

class CMarkup {
 public:
  // Deepest element nesting SetDoc accepts.
  static const int kMaxDepth = 256;

  // An empty document, positioned at the document level with no current
  // element.
  CMarkup() noexcept;
  ~CMarkup();
  CMarkup(const CMarkup&) = delete;
  CMarkup& operator=(const CMarkup&) = delete;

  // Parses `length` bytes of `text` (which need not be NUL-terminated and is
  // never read past `length`; a NUL byte inside it makes it ill-formed).
  // Returns false when the text is not a well-formed document; the document
  // is then empty. Either way the position is afterwards at the document
  // level with no current element.
  bool SetDoc(const char* text, size_t length) noexcept;
  bool SetDoc(const char* nulTerminated) noexcept;

  // Adds an element named `name` after the current element of the current
  // level (at the end of the level when none is current) and makes it
  // current. `content`, when given and not empty, becomes its text. `flags`
  // is accepted for the callers' form and must be 0 (false otherwise). Returns
  // false for a name that is not a valid XML name, content that is not text
  // XML can carry (UTF-8 of XML characters), or a second element at the
  // document level.
  bool AddElem(const char* name, const char* content = nullptr, int flags = 0) noexcept;

  // Makes the current element's inside the level, with no current element.
  // False, and no move, when no element is current.
  bool IntoElem() noexcept;

  // Makes the enclosing level the level again, with the element just left as
  // its current element. False, and no move, at the document level.
  bool OutOfElem() noexcept;

  // Makes current the next element named `name` (any element for null) at
  // the current level after the current element, or from the first element
  // when none is current. False, and no move, when there is none.
  bool FindElem(const char* name = nullptr) noexcept {
    return FindElem(name, name != nullptr ? strlen(name) : 0);
  }

  // Puts the position at the document level with no current element.
  void ResetPos() noexcept;

  // The current element's attribute `name`, entity references decoded; empty
  // when it is missing or no element is current.
  CString GetAttrib(const char* name) const noexcept {
    return name != nullptr ? GetAttrib(name, strlen(name)) : CString();
  }

  // The current element's attribute `name` without making a string: when
  // the document holds its value as it reads (no reference or white space
  // to decode), *value and *length give those bytes (not NUL-terminated),
  // valid until the document changes. False when the attribute is missing,
  // no element is current, or the value must be decoded (GetAttrib then).
  bool PeekAttrib(const char* name, const char** value, size_t* length) const noexcept {
    return name != nullptr && PeekAttrib(name, strlen(name), value, length);
  }

  // Sets (or adds) attribute `name` of the current element to `value`.
  // Returns false, and changes nothing, when no element is current, `name`
  // is not a valid name, or `value` is not text XML can carry (UTF-8 of XML
  // characters): the document never holds what its own text could not.
  bool SetAttrib(const char* name, const char* value) noexcept;

  // The current element's name; empty when none is current.
  CString GetTagName() const noexcept;

  // The current element's character data (text and CDATA, decoded, child
  // elements skipped); empty when none is current.
  CString GetData() const noexcept;

  // The whole document as text: elements with their attributes (values
  // escaped so that & < > " ' round-trip) and text. Empty for an empty
  // document. Compact form: no XML declaration, no added white space, CDATA
  // written as escaped text, comments and processing instructions dropped, an
  // element without content written as <name/>.
  CString GetDoc() const noexcept;

 private:
  // The operations above with the name's length given. The wrappers are
  // inline so that the length of a constant name is known where it is
  // called: a walk over thousands of elements measures no name.
  bool FindElem(const char* name, size_t name_len) noexcept;
  CString GetAttrib(const char* name, size_t name_len) const noexcept;
  bool PeekAttrib(const char* name, size_t name_len, const char** value,
                  size_t* length) const noexcept;

  struct Tree;
  std::unique_ptr<Tree> tree_;
};

#endif  // DIDIROVU_XML_MARKUP_H_
