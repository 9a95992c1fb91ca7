// Identity tokens: what verifies, and the reason for each refusal.
#include <string>

#include "gtest/gtest.h"
#include "tools/roomd/AuthToken.h"

namespace roomd {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
// VerifyToken takes the time as an argument, so the expiries below are set relative to this fixed
// second and no result depends on the clock.
const int64_t kNow = 1700000000;

struct TokenCase {
  const char* label;
  std::string token;
  int32_t roomId;
  int32_t userId;
  const char* error;  // null: accepted
};

class TokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenTest, VerifiesOrSaysWhy) {
  const TokenCase& c = GetParam();
  std::string error;
  const bool accepted = VerifyToken(kKey, c.token, c.roomId, c.userId, kNow, &error);
  if (c.error == nullptr) {
    EXPECT_TRUE(accepted) << error;
  } else {
    EXPECT_FALSE(accepted);
    // A substring is enough: a case may give just "not signed" or "expired", so the rest of the
    // message can change without breaking it.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

std::string Good() { return MintToken(kKey, 5, -7, kNow + 60); }

// Works on its own copy. The length stays the same, which is why SignatureChanged expects "not
// signed" where ShortSignature, one character less, expects "malformed".
std::string Replace(std::string text, size_t at, char c) {
  text[at] = c;
  return text;
}

// An expiry equal to kNow is refused while kNow + 1 passes, so a token must expire strictly later
// than now. RoomChanged swaps the first four characters, "v1.5" for "v1.6", and asks for room 6:
// the room then matches and the signature alone gives it away. 2147483648 is one more than an
// int32_t can hold.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenTest,
    ::testing::Values(
        TokenCase{"Valid", Good(), 5, -7, nullptr},
        TokenCase{"ExtremeIds", MintToken(kKey, INT32_MIN, INT32_MAX, kNow + 1), INT32_MIN,
                  INT32_MAX, nullptr},
        TokenCase{"WrongRoom", Good(), 6, -7, "a token for room 5, not room 6"},
        TokenCase{"WrongUser", Good(), 5, 7, "a token for user -7, not user 7"},
        TokenCase{"Expired", MintToken(kKey, 5, -7, kNow - 30), 5, -7, "expired 30 s ago"},
        TokenCase{"ExpiresNow", MintToken(kKey, 5, -7, kNow), 5, -7, "expired"},
        TokenCase{"OtherKey", MintToken("another key of 16+ bytes", 5, -7, kNow + 60), 5, -7,
                  "not signed with this server's key"},
        TokenCase{"RoomChanged", "v1.6" + Good().substr(4), 6, -7, "not signed"},
        TokenCase{"SignatureChanged", Replace(Good(), Good().size() - 1, 'x'), 5, -7, "not signed"},
        TokenCase{"Empty", "", 5, -7, "malformed"},
        TokenCase{"OtherVersion", "v2" + Good().substr(2), 5, -7, "malformed"},
        TokenCase{"LeadingZero", "v1.05" + Good().substr(4), 5, -7, "malformed"},
        TokenCase{"ExtraField", Good() + ".1", 5, -7, "malformed"},
        TokenCase{"ShortSignature", Good().substr(0, Good().size() - 1), 5, -7, "malformed"},
        TokenCase{"RoomOutOfRange", "v1.2147483648.1.1." + std::string(64, '0'), 5, -7,
                  "malformed"}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace roomd
