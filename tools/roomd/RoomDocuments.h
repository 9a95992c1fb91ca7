// The room's documents as the server reads and writes them.
//
// Login request (client to server, MSG_JOIN):  <root><user name="NAME"/></root>
// Login reply (MSG_JOIN_REPLY):
//     <root><server><user name="a" userid="1"/>...</server></root>
// Join notice (MSG_JOIN to the others):          <root><user name="NAME"/></root>
// Each travels as its text followed by one NUL byte.
//
// Thread-safety: plain functions over their arguments.
#ifndef DIDIROVU_TOOLS_ROOMD_ROOMDOCUMENTS_H_
#define DIDIROVU_TOOLS_ROOMD_ROOMDOCUMENTS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace roomd {

// Longest member name accepted, in bytes of UTF-8; it keeps every reply of a
// room of reasonable size well inside a frame.
const size_t kMaxNameBytes = 256;

struct MemberEntry {
  int32_t userId;
  std::string name;
};

// Reads the member's name from a login request's payload: the text up to its
// first NUL (or all of it without one). False, with `error` set, when the text
// is not a well-formed document with a "root" element holding a "user"
// element with a "name" attribute, or when the name is longer than
// kMaxNameBytes.
bool ReadLoginRequest(const uint8_t* payload, size_t length, std::string* name, std::string* error);

// The reply's payload listing `members` in the given order, NUL included.
std::string BuildJoinReply(const std::vector<MemberEntry>& members);

// One member's entry in a reply: <user name="NAME" userid="ID"/>.
std::string JoinReplyEntry(int32_t userId, const std::string& name);

// A room's members as its login reply lists them, kept as text: a login
// into a room of N members costs one copy of the list instead of N
// entries escaped and written out again. Entries in the order of their
// user ids; one per user id.
class MemberRoster {
 public:
  // Adds `userId`'s entry, replacing one it had.
  void Put(int32_t userId, const std::string& name);
  void Remove(int32_t userId);
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // The bytes of the reply's payload (NUL included) as it would be with
  // `userId` put in as `name`.
  size_t ReplySizeWith(int32_t userId, const std::string& name) const;
  // The reply's payload now, NUL included; equal to BuildJoinReply over the
  // members in the order of their ids.
  std::string Reply() const;

 private:
  // Where `index`'s entry begins in entries_.
  size_t OffsetOf(size_t index) const;

  std::vector<int32_t> ids_;       // ascending
  std::vector<uint32_t> lengths_;  // each entry's bytes, in ids_'s order
  std::string entries_;            // the entries, one after the other
};

// A join notice's payload for a member named `name`, NUL included.
std::string BuildJoinNotice(const std::string& name);

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_ROOMDOCUMENTS_H_
