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

// A join notice's payload for a member named `name`, NUL included.
std::string BuildJoinNotice(const std::string& name);

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_ROOMDOCUMENTS_H_
