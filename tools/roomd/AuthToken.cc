/*
 * Loads the signing key, mints login tokens and verifies them. Minting and verifying share one
 * helper that renders the fields as text and one that signs that text. Verification signs the
 * fields as parsed and rendered again, not the text received, so the parser must accept only what
 * the renderer writes. No state is kept between calls.
 */
#include "tools/roomd/AuthToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace roomd {
namespace {

const char kVersion[] = "v1";
// Two digits for each of the 32 bytes of a SHA-256 digest.
const size_t kSignatureHexDigits = 64;

std::string Signature(const std::string& key, const std::string& signedPart) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), digest,
       &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half comes first, so 0xAF becomes "af". Lower case matters, because signatures are
    // compared byte by byte.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// A decimal integer exactly as MintToken writes it: an optional '-', no
// leading zero, within [low, high].
bool ParseField(const std::string& text, long long low, long long high, long long* value) {
  if (text.empty() || text.size() > 20) return false;
  size_t at = text[0] == '-' ? 1 : 0;
  if (at == text.size() || (text[at] == '0' && text.size() > at + 1)) return false;
  long long parsed = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    // Stops before the multiplication can overflow. For a high of 2147483647 the bound is
    // 214748365, so 214748364 may still take an 8 and become -2147483648; the exact range is
    // tested after the loop.
    if (parsed > (high + 9) / 10) return false;
    parsed = parsed * 10 + (text[at] - '0');
  }
  if (text[0] == '-') parsed = -parsed;
  // "-0" passes the test for leading zeros, but std::to_string does not write it.
  if (parsed < low || parsed > high || text == "-0") return false;
  *value = parsed;
  return true;
}

std::string SignedPart(int32_t roomId, int32_t userId, int64_t expiresAt) {
  return std::string(kVersion) + "." + std::to_string(roomId) + "." + std::to_string(userId) + "." +
         std::to_string(expiresAt);
}

}  // namespace

bool ReadAuthKey(const std::string& path, std::string* key, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read the key file " + path;
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only the end is trimmed, and hex is not decoded: 64 hex digits make a key of 64 bytes.
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == ' ' ||
                            bytes.back() == '\t')) {
    bytes.pop_back();
  }
  if (bytes.size() < kMinAuthKeyBytes) {
    *error = "the key in " + path + " is shorter than " + std::to_string(kMinAuthKeyBytes) +
             " bytes (make one with: openssl rand -hex 32 > " + path + ")";
    return false;
  }
  *key = bytes;
  return true;
}

std::string MintToken(const std::string& key, int32_t roomId, int32_t userId, int64_t expiresAt) {
  const std::string signedPart = SignedPart(roomId, userId, expiresAt);
  return signedPart + "." + Signature(key, signedPart);
}

bool VerifyToken(const std::string& key, const std::string& token, int32_t roomId, int32_t userId,
                 int64_t now, std::string* error) {
  std::vector<std::string> fields(1);
  for (char c : token) {
    if (c == '.') {
      fields.emplace_back();
      // A sixth field already makes the token malformed, so the rest need not be split.
      if (fields.size() > 5) break;
    } else {
      fields.back().push_back(c);
    }
  }
  long long room = 0;
  long long user = 0;
  long long expiry = 0;
  if (fields.size() != 5 || fields[0] != kVersion ||
      !ParseField(fields[1], INT32_MIN, INT32_MAX, &room) ||
      !ParseField(fields[2], INT32_MIN, INT32_MAX, &user) ||
      !ParseField(fields[3], 0, (1LL << 62), &expiry) || fields[4].size() != kSignatureHexDigits) {
    *error = "a malformed token";
    return false;
  }
  const std::string expected =
      Signature(key, SignedPart(static_cast<int32_t>(room), static_cast<int32_t>(user), expiry));
  // Both sides hold 64 bytes, as checked above, and the time taken does not depend on where they
  // differ. This precedes the checks of room, user and expiry, so those messages concern only
  // tokens with a matching signature.
  if (CRYPTO_memcmp(expected.data(), fields[4].data(), kSignatureHexDigits) != 0) {
    *error = "a token not signed with this server's key";
    return false;
  }
  if (room != roomId) {
    *error = "a token for room " + std::to_string(room) + ", not room " + std::to_string(roomId);
    return false;
  }
  if (user != userId) {
    *error = "a token for user " + std::to_string(user) + ", not user " + std::to_string(userId);
    return false;
  }
  // The second of expiry is already too late: an expiry of 100 is refused at 100.
  if (expiry <= now) {
    *error = "a token that expired " + std::to_string(now - expiry) + " s ago";
    return false;
  }
  return true;
}

}  // namespace roomd
