/*
 * Converts between room documents and their payload bytes: it takes a member's name out of a login
 * request, and writes the login reply and the join notice with names escaped. The request reader
 * has two builds, one over CMarkup on Windows and one over XmlDocument elsewhere. MemberRoster
 * keeps a room's reply entries as ready-made text, with ids_ and lengths_ as parallel indexes into
 * it, so Put and Remove must change all three together. JoinReplyEntry and the head and tail
 * constants are shared by BuildJoinReply and MemberRoster, which keeps their replies byte for byte
 * alike.
 */
#include "tools/roomd/RoomDocuments.h"

#include <string.h>

#include <algorithm>
#include <cstddef>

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
  // An empty payload skips memchr, whose pointer must be valid even for a length of zero.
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
  // A null result means the attribute is absent; a name that is present but empty passes this
  // check and the length check.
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

namespace {

// Arrays rather than pointers, because ReplySizeWith and Reply take their sizeof, which counts the
// terminating NUL: 15 for the 14 characters here.
const char kReplyHead[] = "<root><server>";
const char kReplyTail[] = "</server></root>";

}  // namespace

std::string JoinReplyEntry(int32_t userId, const std::string& name) {
  std::string entry = "<user name=\"";
  entry += EscapeXmlAttribute(name);
  entry += "\" userid=\"";
  entry += std::to_string(userId);
  entry += "\"/>";
  return entry;
}

std::string BuildJoinReply(const std::vector<MemberEntry>& members) {
  std::string document = kReplyHead;
  for (const MemberEntry& member : members) document += JoinReplyEntry(member.userId, member.name);
  document += kReplyTail;
  // The NUL is pushed as a character so that it counts in the string's size and travels with the
  // payload.
  document.push_back('\0');
  return document;
}

// Sums the lengths before the entry, so the cost grows with the index; an index equal to the
// member count gives the end of entries_, where Put appends.
size_t MemberRoster::OffsetOf(size_t index) const {
  size_t offset = 0;
  for (size_t i = 0; i < index; ++i) offset += lengths_[i];
  return offset;
}

void MemberRoster::Put(int32_t userId, const std::string& name) {
  const std::string entry = JoinReplyEntry(userId, name);
  const auto place = std::lower_bound(ids_.begin(), ids_.end(), userId);
  const size_t index = static_cast<size_t>(place - ids_.begin());
  // Taken while lengths_ still describes entries_. With ids 3 and 9, putting 5 gives index 1 and
  // the offset just past 3's entry.
  const size_t offset = OffsetOf(index);
  if (place != ids_.end() && *place == userId) {
    entries_.replace(offset, lengths_[index], entry);
    lengths_[index] = static_cast<uint32_t>(entry.size());
    return;
  }
  entries_.insert(offset, entry);
  ids_.insert(place, userId);
  // Uses the index, since inserting into ids_ has invalidated `place`.
  lengths_.insert(lengths_.begin() + static_cast<std::ptrdiff_t>(index),
                  static_cast<uint32_t>(entry.size()));
}

void MemberRoster::Remove(int32_t userId) {
  const auto place = std::lower_bound(ids_.begin(), ids_.end(), userId);
  if (place == ids_.end() || *place != userId) return;
  const size_t index = static_cast<size_t>(place - ids_.begin());
  // The text goes first, while lengths_ still holds the size of the entry to cut.
  entries_.erase(OffsetOf(index), lengths_[index]);
  ids_.erase(place);
  lengths_.erase(lengths_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Computes the size without changing the roster. For an empty one and user 7 named "a": 14 + 0 +
// 27 + 16 + 1 = 58 bytes.
size_t MemberRoster::ReplySizeWith(int32_t userId, const std::string& name) const {
  size_t size = sizeof kReplyHead - 1 + entries_.size() + JoinReplyEntry(userId, name).size() +
                sizeof kReplyTail - 1 + 1;
  const auto place = std::lower_bound(ids_.begin(), ids_.end(), userId);
  // Put would replace this user's entry, so the old one's bytes must not count beside the new
  // one's.
  if (place != ids_.end() && *place == userId) {
    size -= lengths_[static_cast<size_t>(place - ids_.begin())];
  }
  return size;
}

std::string MemberRoster::Reply() const {
  std::string document;
  // The two sizeofs count two NULs, which covers the one appended below and leaves a byte spare.
  document.reserve(sizeof kReplyHead + entries_.size() + sizeof kReplyTail);
  document += kReplyHead;
  document += entries_;
  document += kReplyTail;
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
