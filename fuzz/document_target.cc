// Fuzz target: document payloads, through CMarkup and the document loader.
//
// The whole input is a payload as a reply or a join notice carries it. The
// loader's text (up to the first NUL) is read by the room client's own walks
// (the login reply's members, the join notice's name) and by a walk of the
// whole tree (element names, their character data and their "name" and
// "userid" attributes).
//
// Built with libxml2 (DIDIROVU_FUZZ_WITH_LIBXML2), the same text is parsed by
// libxml2 (network off, external entities never loaded) and the verdicts and
// walks must agree: a document the facility accepts is well formed for
// libxml2 and yields the same walks; one it refuses is ill-formed for libxml2
// or falls under a refusal of the facility's own: a DOCTYPE, nesting deeper
// than CMarkup::kMaxDepth, or an encoding other than UTF-8. The facility has
// no namespaces, so libxml2 reads the text as plain XML 1.0 too
// (tests/testing/PlainXml.h): names whole, colons and all.
//
// Without libxml2 (the Windows build), and with it as well: the facility
// must honour its refusals on variants of an accepted text (a DOCTYPE put in
// front; the text nested to exactly the deepest level accepted, and one
// deeper), must refuse a text holding a NUL, and must read back its own
// written form as the same document. The loader reads bytes that XML cannot
// carry as the characters U+EF00 + the byte (a peer's raw name), so the text
// all of this is compared on is the text with those bytes so mapped (the
// same text whenever it is UTF-8 of XML characters). The same bytes also
// serve as a user's name: the login request built for it is well formed,
// reads back as a join notice as the name byte for byte, and libxml2 reads
// in it the name as written (its own U+EF00..U+EFFF characters mapped too).
//
// Any disagreement aborts, so that libFuzzer keeps the input.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "room/Documents.h"
#include "room/RoomCs.h"
#include "wire/Protocol.h"
#include "xml/Markup.h"

#if defined(DIDIROVU_FUZZ_WITH_LIBXML2)
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "tests/testing/PlainXml.h"
#endif

namespace {

// A walk's record: tagged, length-prefixed fields, so that two walks are
// equal exactly when they saw the same things.
void Field(std::string* out, char tag, const char* bytes, size_t length) {
  *out += tag;
  *out += std::to_string(length);
  *out += ':';
  out->append(bytes, length);
}

void Field(std::string* out, char tag, const CString& text) {
  Field(out, tag, text.GetString(), text.GetLength());
}

struct Walks {
  bool accepted = false;
  bool rootIsRoot = false;
  int depth = 0;        // deepest element nesting
  std::string tree;     // every element: name, data, name and userid attributes
  std::string members;  // the login reply's members, as the handshake reads them
  std::string joiner;   // the join notice's name, as the control loop reads it

  std::string Show() const {
    return std::string(accepted ? "accepted" : "refused") + (rootIsRoot ? ", root" : "") +
           ", depth " + std::to_string(depth) + "\n  tree: " + FuzzShow(tree) +
           "\n  members: " + FuzzShow(members) + "\n  joiner: " + FuzzShow(joiner);
  }
};

// The code points of UTF-8 text, strictly: no overlong form, no surrogate,
// nothing past U+10FFFF. False when the text is not such UTF-8.
bool DecodeUtf8(const std::string& text, std::vector<uint32_t>* codePoints) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80   ? 1
                    : lead < 0xC2 ? 0
                    : lead < 0xE0 ? 2
                    : lead < 0xF0 ? 3
                    : lead < 0xF5 ? 4
                                  : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    static const uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kShortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    if (codePoints != nullptr) codePoints->push_back(value);
    i += length;
  }
  return true;
}

// Appends U+EF00 + `byte` in UTF-8.
void AppendByteCharacter(unsigned char byte, std::string* out) {
  const uint32_t c = 0xEF00 + byte;
  *out += static_cast<char>(0xE0 | (c >> 12));
  *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  *out += static_cast<char>(0x80 | (c & 0x3F));
}

// `text` with every byte that does not start a UTF-8 XML character written
// as U+EF00 + the byte; with `mapOwn`, also each byte of a character of
// U+EF00..U+EFFF. Decides one character at a time with DecodeUtf8 above.
std::string MapBytes(const std::string& text, bool mapOwn) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t length = 0;
    for (size_t k = 1; k <= 4 && i + k <= text.size() && length == 0; ++k) {
      std::vector<uint32_t> one;
      if (DecodeUtf8(text.substr(i, k), &one) && one.size() == 1) {
        const uint32_t c = one[0];
        const bool isChar = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                            (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
        const bool own = c >= 0xEF00 && c <= 0xEFFF;
        if (isChar && !(mapOwn && own)) length = k;
      }
    }
    if (length == 0) {
      AppendByteCharacter(static_cast<unsigned char>(text[i]), &out);
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// ---- The facility's side ----------------------------------------------------

// The elements of the current level and everything inside them.
void WalkLevel(CMarkup* document, int depth, Walks* walks) {
  while (document->FindElem(nullptr)) {
    if (depth > walks->depth) walks->depth = depth;
    Field(&walks->tree, 'E', document->GetTagName());
    Field(&walks->tree, 'D', document->GetData());
    Field(&walks->tree, 'N', document->GetAttrib(wire::kAttrName));
    Field(&walks->tree, 'U', document->GetAttrib(wire::kAttrUserId));
    if (!document->IntoElem()) FuzzFail("IntoElem failed on a current element");
    WalkLevel(document, depth + 1, walks);
    if (!document->OutOfElem()) FuzzFail("OutOfElem failed inside an element");
    walks->tree += '/';
  }
}

// Loads the payload as the room client does.
int32_t Load(const uint8_t* data, size_t size, CMarkup* document) {
  return CRoomCs::LoadReplyDocument(data, static_cast<int32_t>(size), document);
}

Walks WalkFacility(const uint8_t* data, size_t size) {
  Walks walks;
  {
    CMarkup document;
    walks.rootIsRoot = Load(data, size, &document) != 0;
    // An accepted text has its document element whatever its name.
    document.ResetPos();
    walks.accepted = document.FindElem(nullptr);
    document.ResetPos();
    WalkLevel(&document, 1, &walks);
  }
  {
    // The login handshake's reading of the reply.
    CMarkup reply;
    Load(data, size, &reply);
    reply.IntoElem();
    while (reply.FindElem(wire::kElemServer)) {
      reply.IntoElem();
      while (reply.FindElem(wire::kElemUser)) {
        Field(&walks.members, 'N', reply.GetAttrib(wire::kAttrName));
        Field(&walks.members, 'U', reply.GetAttrib(wire::kAttrUserId));
      }
      reply.OutOfElem();
    }
  }
  {
    // The control loop's reading of a join notice.
    CMarkup notice;
    Load(data, size, &notice);
    notice.IntoElem();
    notice.FindElem(wire::kElemUser);
    walks.joiner = std::string(notice.GetAttrib(wire::kAttrName).GetString(),
                               notice.GetAttrib(wire::kAttrName).GetLength());
  }
  return walks;
}

bool Accepts(const std::string& text) {
  CMarkup document;
  return document.SetDoc(text.data(), text.size());
}

std::string Nest(const std::string& text, int levels) {
  std::string nested;
  nested.reserve(text.size() + static_cast<size_t>(levels) * 7);
  for (int i = 0; i < levels; ++i) nested += "<w>";
  nested += text;
  for (int i = 0; i < levels; ++i) nested += "</w>";
  return nested;
}

// The refusals, checked on variants of an accepted text.
void CheckRefusals(const std::string& text, const Walks& walks) {
  // Variants need the text to start with its first markup or content: an XML
  // declaration or a byte order mark must stay in front.
  if (text.compare(0, 5, "<?xml") == 0 || text.compare(0, 3, "\xEF\xBB\xBF") == 0) return;

  if (Accepts("<!DOCTYPE root>" + text)) FuzzFail("accepted a DOCTYPE", FuzzShow(text));
  if (Accepts("<!DOCTYPE root [<!ENTITY e \"x\">]>" + text)) {
    FuzzFail("accepted a DOCTYPE with an internal subset", FuzzShow(text));
  }

  const int room = CMarkup::kMaxDepth - walks.depth;
  if (room < 0) FuzzFail("accepted nesting deeper than the limit", walks.Show());
  if (!Accepts(Nest(text, room))) {
    FuzzFail("refused nesting at the limit",
             "nested " + std::to_string(room) + " levels deeper: " + walks.Show());
  }
  if (Accepts(Nest(text, room + 1))) {
    FuzzFail("accepted nesting past the limit", walks.Show());
  }
}

// The written form of an accepted text reads back as the same document.
void CheckRoundTrip(const uint8_t* data, size_t size, const Walks& walks) {
  CString written;
  {
    CMarkup document;
    Load(data, size, &document);
    written = document.GetDoc();
  }
  const Walks reread =
      WalkFacility(reinterpret_cast<const uint8_t*>(written.GetString()), written.GetLength());
  if (!reread.accepted || reread.tree != walks.tree || reread.members != walks.members ||
      reread.joiner != walks.joiner || reread.rootIsRoot != walks.rootIsRoot) {
    FuzzFail("the written form reads back differently",
             "written: " + FuzzShow(written.GetString()) + "\nread: " + walks.Show() +
                 "\nreread: " + reread.Show());
  }
}

// The login request is well formed and, read back as a join notice (the
// same shape), gives the name byte for byte.
void CheckRequest(const std::string& name, const CString& written) {
  CMarkup request;
  if (!request.SetDoc(written.GetString(), written.GetLength())) {
    FuzzFail("the login request is not well formed", FuzzShow(written.GetString()));
  }
  const std::string payload = std::string(written.GetString(), written.GetLength()) + '\0';
  const CString readBack = room::ReadJoinedName(reinterpret_cast<const uint8_t*>(payload.data()),
                                                static_cast<int32_t>(payload.size()));
  if (std::string(readBack.GetString(), readBack.GetLength()) != name) {
    FuzzFail("the login request does not carry the name",
             "name: " + FuzzShow(name) + "\nrequest: " + FuzzShow(written.GetString()) +
                 "\nread back: " + FuzzShow(readBack.GetString()));
  }
}

#if defined(DIDIROVU_FUZZ_WITH_LIBXML2)

// ---- libxml2's side ---------------------------------------------------------

void Quiet(void*, const char*, ...) {}
void QuietStructured(void*, xmlErrorPtr) {}
xmlParserInputPtr LoadNothing(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

bool SetUpLibxml2() {
  xmlInitParser();
  xmlSetGenericErrorFunc(nullptr, Quiet);
  xmlSetStructuredErrorFunc(nullptr, QuietStructured);
  // No external entity or DTD is ever read, whatever the document names.
  xmlSetExternalEntityLoader(LoadNothing);
  return true;
}

// A node's name as written: the plain reading declares no namespace.
std::string NameOf(const xmlChar* name) { return reinterpret_cast<const char*>(name); }

std::string Attribute(xmlNode* element, const char* name) {
  for (xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    if (NameOf(attr->name) != name) continue;
    xmlChar* value = xmlNodeListGetString(element->doc, attr->children, 1);
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
  }
  return std::string();
}

// An element's own character data: its text and CDATA children.
std::string Data(xmlNode* element) {
  std::string data;
  for (xmlNode* child = element->children; child != nullptr; child = child->next) {
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        child->content != nullptr) {
      data += reinterpret_cast<const char*>(child->content);
    }
  }
  return data;
}

void Field(std::string* out, char tag, const std::string& text) {
  Field(out, tag, text.data(), text.size());
}

bool IsElement(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && NameOf(node->name) == name;
}

void WalkElement(xmlNode* element, int depth, Walks* walks) {
  if (depth > walks->depth) walks->depth = depth;
  Field(&walks->tree, 'E', NameOf(element->name));
  Field(&walks->tree, 'D', Data(element));
  Field(&walks->tree, 'N', Attribute(element, wire::kAttrName));
  Field(&walks->tree, 'U', Attribute(element, wire::kAttrUserId));
  for (xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) WalkElement(child, depth + 1, walks);
  }
  walks->tree += '/';
}

struct Libxml2Verdict {
  Walks walks;
  bool hasDoctype = false;
  bool otherEncoding = false;
  bool looseVersion = false;  // a version XML 1.0 does not allow
};

// XML 1.0's VersionNum: "1." and at least one digit. libxml2 also takes "1."
// alone.
bool IsVersionNum(const xmlChar* version) {
  if (version == nullptr || version[0] != '1' || version[1] != '.' || version[2] == 0) return false;
  for (const xmlChar* c = version + 2; *c != 0; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

Libxml2Verdict WalkLibxml2(const std::string& text) {
  static const bool ready = SetUpLibxml2();
  (void)ready;
  Libxml2Verdict verdict;
  xmlDoc* doc = plain_xml::Read(text, XML_PARSE_NONET);
  if (doc == nullptr) return verdict;
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr) {
    xmlFreeDoc(doc);
    return verdict;
  }
  Walks& walks = verdict.walks;
  walks.accepted = true;
  walks.rootIsRoot = IsElement(root, wire::kElemRoot);
  verdict.hasDoctype = doc->intSubset != nullptr || doc->extSubset != nullptr;
  verdict.looseVersion = !IsVersionNum(doc->version);
  verdict.otherEncoding =
      doc->encoding != nullptr &&
      xmlStrcasecmp(doc->encoding, reinterpret_cast<const xmlChar*>("UTF-8")) != 0;
  WalkElement(root, 1, &walks);

  // The handshake: the "server" children of "root"; with another document
  // element, that element itself when it is a "server".
  auto readServer = [&walks](xmlNode* server) {
    for (xmlNode* user = server->children; user != nullptr; user = user->next) {
      if (!IsElement(user, wire::kElemUser)) continue;
      Field(&walks.members, 'N', Attribute(user, wire::kAttrName));
      Field(&walks.members, 'U', Attribute(user, wire::kAttrUserId));
    }
  };
  if (walks.rootIsRoot) {
    for (xmlNode* child = root->children; child != nullptr; child = child->next) {
      if (IsElement(child, wire::kElemServer)) readServer(child);
    }
  } else if (IsElement(root, wire::kElemServer)) {
    readServer(root);
  }

  // The join notice: the first "user" child of "root"; with another document
  // element, that element itself when it is a "user".
  if (walks.rootIsRoot) {
    for (xmlNode* child = root->children; child != nullptr; child = child->next) {
      if (IsElement(child, wire::kElemUser)) {
        walks.joiner = Attribute(child, wire::kAttrName);
        break;
      }
    }
  } else if (IsElement(root, wire::kElemUser)) {
    walks.joiner = Attribute(root, wire::kAttrName);
  }
  xmlFreeDoc(doc);
  return verdict;
}

void CompareWithLibxml2(const std::string& text, const Walks& ours) {
  const Libxml2Verdict theirs = WalkLibxml2(text);
  const std::string both = "text: " + FuzzShow(text) + "\nfacility: " + ours.Show() +
                           "\nlibxml2: " + theirs.walks.Show();
  if (ours.accepted) {
    if (!theirs.walks.accepted) FuzzFail("accepted a document that libxml2 refuses", both);
    if (theirs.hasDoctype) FuzzFail("accepted a document with a DOCTYPE", both);
    if (theirs.looseVersion) FuzzFail("accepted a version that XML 1.0 does not allow", both);
    if (ours.tree != theirs.walks.tree || ours.members != theirs.walks.members ||
        ours.joiner != theirs.walks.joiner || ours.rootIsRoot != theirs.walks.rootIsRoot) {
      FuzzFail("read a document differently from libxml2", both);
    }
    return;
  }
  if (!theirs.walks.accepted) return;
  // Refusals of the facility's own, and what libxml2 lets through.
  if (theirs.hasDoctype || theirs.walks.depth > CMarkup::kMaxDepth || theirs.otherEncoding ||
      theirs.looseVersion || !DecodeUtf8(text, nullptr)) {
    return;
  }
  FuzzFail("refused a document that libxml2 accepts", both);
}

// libxml2 reads the name as written from the request.
void CheckRequestWithLibxml2(const std::string& name, const CString& written) {
  const Libxml2Verdict theirs = WalkLibxml2(std::string(written.GetString(), written.GetLength()));
  if (!theirs.walks.accepted || theirs.walks.joiner != MapBytes(name, true)) {
    FuzzFail("libxml2 reads another name from the login request",
             "name: " + FuzzShow(name) + "\nrequest: " + FuzzShow(written.GetString()) +
                 "\nlibxml2: " + theirs.walks.Show());
  }
}

#endif  // DIDIROVU_FUZZ_WITH_LIBXML2

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A payload's length travels as a signed 32-bit value.
  if (size > 0x7FFFFFFF) return 0;
  const void* nul = memchr(data, 0, size);
  const size_t textLength =
      nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  const std::string raw(reinterpret_cast<const char*>(data), textLength);
  const std::string text = MapBytes(raw, false);  // the text the loader reads

  const Walks walks = WalkFacility(data, size);
  if (walks.accepted != Accepts(text)) {
    FuzzFail("the loader's verdict differs from SetDoc's on its text", walks.Show());
  }
  if (nul != nullptr) {
    CMarkup whole;
    if (whole.SetDoc(reinterpret_cast<const char*>(data), size)) {
      FuzzFail("accepted a text holding a NUL byte",
               FuzzShow(std::string(reinterpret_cast<const char*>(data), size)));
    }
  }
  if (walks.accepted) {
    CheckRefusals(text, walks);
    CheckRoundTrip(data, size, walks);
  }
#if defined(DIDIROVU_FUZZ_WITH_LIBXML2)
  CompareWithLibxml2(text, walks);
#endif

  // The same bytes as a user's name in the login request.
  const CString request = room::BuildLoginRequest(CString(raw.data(), raw.size()));
  CheckRequest(raw, request);
#if defined(DIDIROVU_FUZZ_WITH_LIBXML2)
  CheckRequestWithLibxml2(raw, request);
#endif
  return 0;
}
