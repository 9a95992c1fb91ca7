// Tokens that prove a login's identity: a room id, a user id and an expiry,
// signed with HMAC-SHA256 under the server's key.
//
//   v1.<room id>.<user id>.<expiry>.<signature>
//
// ids in decimal (signed 32-bit), the expiry in seconds since 1970 (UTC),
// the signature the HMAC of everything before its dot, as 64 lowercase hex
// digits. A token is printable ASCII and travels in the transport's token
// frame (wire/LinkFrames.h).
//
// Thread-safety: plain functions over their arguments.
#ifndef DIDIROVU_TOOLS_ROOMD_AUTHTOKEN_H_
#define DIDIROVU_TOOLS_ROOMD_AUTHTOKEN_H_

#include <stdint.h>

#include <string>

namespace roomd {

// Shortest key accepted, in bytes.
const size_t kMinAuthKeyBytes = 16;

// Reads a key file: its bytes, white space at the end dropped (so that
// `openssl rand -hex 32 > FILE` and an editor's final newline both do).
// False, with `error` set, when it cannot be read or is shorter than
// kMinAuthKeyBytes.
bool ReadAuthKey(const std::string& path, std::string* key, std::string* error);

std::string MintToken(const std::string& key, int32_t roomId, int32_t userId, int64_t expiresAt);

// True when `token` is well formed, signed under `key`, names exactly
// `roomId` and `userId`, and has not expired at `now`; otherwise false with
// `error` saying which of these failed.
bool VerifyToken(const std::string& key, const std::string& token, int32_t roomId, int32_t userId,
                 int64_t now, std::string* error);

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_AUTHTOKEN_H_
