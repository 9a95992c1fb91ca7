#include "tools/roomd/RoomDocuments.h"

#include <string.h>

#include <string_view>

#include "tools/roomd/XmlDocument.h"
#include "wire/Protocol.h"
#ifdef _WIN32
#include "xml/Markup.h"
#endif

namespace roomd {

#ifdef _WIN32
// Windows has no libxml2 to build against: the server of the Windows smoke
// test reads logins with the module's own bounded reader.
bool ReadLoginRequest(const uint8_t* payload, size_t length, std::string* name,
                      std::string* error) {
  const char* text = reinterpret_cast<const char*>(payload);
  const void* nul = length != 0 ? memchr(payload, 0, length) : nullptr;
  const size_t textLength =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : length;
  CMarkup document;
  if (!document.SetDoc(text, textLength)) {
    *error = "login document not well formed";
    return false;
  }
  if (!document.FindElem(wire::kElemRoot) || !document.IntoElem() ||
      !document.FindElem(wire::kElemUser)) {
    *error = "login document without a \"user\" element";
    return false;
  }
  const CString found = document.GetAttrib(wire::kAttrName);
  if (found.GetLength() > kMaxNameBytes) {
    *error = "name longer than " + std::to_string(kMaxNameBytes) + " bytes";
    return false;
  }
  name->assign(found.GetString(), found.GetLength());
  return true;
}
#else
bool ReadLoginRequest(const uint8_t* payload, size_t length, std::string* name,
                      std::string* error) {
  const char* text = reinterpret_cast<const char*>(payload);
  const void* nul = length != 0 ? memchr(payload, 0, length) : nullptr;
  const size_t textLength =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : length;
  XmlDocument document;
  std::string parseError;
  if (!document.Parse(std::string_view(text, textLength), &parseError)) {
    *error = "login document not well formed (" + parseError + ")";
    return false;
  }
  if (document.root().name != wire::kElemRoot) {
    *error = "login document without a \"root\" element";
    return false;
  }
  const XmlElement* user = document.FindChild(document.root(), wire::kElemUser);
  if (user == nullptr) {
    *error = "login document without a \"user\" element";
    return false;
  }
  const std::string* found = user->FindAttribute(wire::kAttrName);
  if (found == nullptr) {
    *error = "login document without a name";
    return false;
  }
  if (found->size() > kMaxNameBytes) {
    *error = "name longer than " + std::to_string(kMaxNameBytes) + " bytes";
    return false;
  }
  *name = *found;
  return true;
}
#endif

std::string BuildJoinReply(const std::vector<MemberEntry>& members) {
  std::string document = "<root><server>";
  for (const MemberEntry& member : members) {
    document += "<user name=\"";
    document += EscapeXmlAttribute(member.name);
    document += "\" userid=\"";
    document += std::to_string(member.userId);
    document += "\"/>";
  }
  document += "</server></root>";
  document.push_back('\0');
  return document;
}

std::string BuildJoinNotice(const std::string& name) {
  std::string document = "<root><user name=\"";
  document += EscapeXmlAttribute(name);
  document += "\"/></root>";
  document.push_back('\0');
  return document;
}

}  // namespace roomd
