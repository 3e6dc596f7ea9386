/*
 * Tests the token parser on tokens built here. A local encoder writes unpadded URL-safe base64 for
 * the header and payload, and a fixed third part is appended that the parser never checks. The
 * cases cover the optional prefix, each kind of claim value, the exact text of every parse error,
 * and the expiry rule around the five-minute buffer.
 */
#include "common/utils/jwt.h"

#include "gtest/gtest.h"

namespace vireth::common::utils {
namespace {

// Three bytes become four characters. A leftover of one or two bytes becomes two or three
// characters with no padding, which is the unpadded form DecodeJwtPart must accept.
std::string B64Url(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep negative chars from sign-extending into the upper bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Token(std::string_view header, std::string_view payload) {
  return B64Url(header) + "." + B64Url(payload) + ".c2lnbmF0dXJl";
}

// The same token is parsed bare and with the prefix, and raw must be the bare text both times.
TEST(JwtTest, ParsesWithAndWithoutPrefix) {
  const std::string tok =
      Token(R"({"alg":"RS256","kid":"k1"})",
            R"({"res_id":"ocid1.agent.a","exp":1767366245.75,"n":null,"arr":[1,"x"],"ok":true})");
  for (const std::string& in : {tok, "ST$" + tok}) {
    auto jwt = ParseJwt(in);
    ASSERT_TRUE(jwt.ok()) << jwt.error().Text();
    EXPECT_EQ(jwt->raw, tok);
    EXPECT_EQ(jwt->header.at("kid").text, "k1");
    EXPECT_EQ(jwt->StringClaim("res_id"), "ocid1.agent.a");
    EXPECT_EQ(jwt->payload.at("exp").kind, JwtValue::Kind::kNumber);
    EXPECT_DOUBLE_EQ(jwt->payload.at("exp").number, 1767366245.75);
    EXPECT_EQ(jwt->payload.at("n").kind, JwtValue::Kind::kNull);
    EXPECT_EQ(jwt->payload.at("arr").text, R"([1,"x"])");
    EXPECT_TRUE(jwt->payload.at("ok").boolean);
    // exp holds a number, so StringClaim returns nothing rather than converting it.
    EXPECT_EQ(jwt->StringClaim("exp"), std::nullopt);
  }
}

TEST(JwtTest, Failures) {
  const std::string h = B64Url(R"({"alg":"none"})");
  const std::string p = B64Url(R"({"exp":1})");
  struct Case {
    std::string token;
    std::string want_error;  // empty: parses
  };
  // Why each base64 case fails: abcde is padded to eight and fails at byte 5, where '=' lands
  // second in a quantum. ab+d fails at byte 2 because '+' is not in the URL-safe alphabet. ab=d
  // fails at byte 2 because a single '=' must be the last character. Header map errors have no
  // prefix, while payload map errors get one.
  const Case cases[] = {
      {h + "." + p, "the given token string contains an invalid number of parts"},
      {h + "." + p + ".s.x", "the given token string contains an invalid number of parts"},
      {"", "the given token string contains an invalid number of parts"},
      // Header lengths leaving 2 or 3 after division by four decode once padded.
      {B64Url("{}") + "." + p + ".s", ""},
      {B64Url("{ }") + "." + p + ".s", ""},
      {B64Url("{  }") + "." + p + ".s", ""},
      {"abcde." + p + ".s",
       "failed to decode the header bytes: illegal base64 data at input byte 5"},
      {"ab+d." + p + ".s",
       "failed to decode the header bytes: illegal base64 data at input byte 2"},
      {"ab=d." + p + ".s",
       "failed to decode the header bytes: illegal base64 data at input byte 2"},
      {h + "." + "abcde" + ".s",
       "failed to decode the payload bytes: illegal base64 data at input byte 5"},
      {B64Url("[1]") + "." + p + ".s", "cannot decode a JSON array into a map"},
      {h + "." + B64Url("7") + ".s",
       "failed to decode the payload json: cannot decode a JSON "
       "number into a map"},
      // Only the first value of the payload counts.
      {h + "." + B64Url(R"({"exp":1} trailing)") + ".s", ""},
  };
  for (const auto& c : cases) {
    auto jwt = ParseJwt(c.token);
    if (c.want_error.empty()) {
      EXPECT_TRUE(jwt.ok()) << c.token << ": " << jwt.error().Text();
    } else {
      ASSERT_FALSE(jwt.ok()) << c.token;
      EXPECT_EQ(jwt.error().Text(), c.want_error);
    }
  }
  // A header that is not JSON gives the parser's own error.
  auto bad = ParseJwt(B64Url("{nope") + "." + p + ".s");
  ASSERT_FALSE(bad.ok());
  // Only a substring is checked, because the rest of the message comes from the JSON library.
  EXPECT_NE(bad.error().Text().find("parse error"), std::string::npos) << bad.error().Text();
  auto bad_payload = ParseJwt(h + "." + B64Url("{nope") + ".s");
  ASSERT_FALSE(bad_payload.ok());
  // rfind from position 0 checks that the text starts with the prefix.
  EXPECT_EQ(bad_payload.error().Text().rfind("failed to decode the payload json: ", 0), 0u);
}

// The clock sits 900 ms past a whole second, and IsExpired drops that part. So 1767366545 is
// exactly 300 s ahead and counts as expired.
TEST(JwtTest, IsExpired) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767366245));
  FakeClock clock(now + std::chrono::milliseconds(900));
  auto with_exp = [](std::string exp) {
    return ParseJwt(Token("{}", "{\"exp\":" + exp + "}")).value();
  };
  struct Case {
    std::string exp;
    bool want_expired;
    int64_t want_unix;
  };
  const Case cases[] = {
      {"1767366544", true, 1767366544},     // 299 s ahead: inside the buffer
      {"1767366545", true, 1767366545},     // exactly 300 s ahead
      {"1767366546", false, 1767366546},    // 301 s ahead
      {"1767366546.9", false, 1767366546},  // a fraction is cut to the second before
      {"1767366545.99", true, 1767366545}, {"1000", true, 1000},
  };
  for (const auto& c : cases) {
    auto e = with_exp(c.exp).IsExpired(clock);
    ASSERT_TRUE(e.ok()) << c.exp;
    EXPECT_EQ(e->expired, c.want_expired) << c.exp;
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::seconds>(e->expires_at.time_since_epoch()).count(),
        c.want_unix);
  }
  // A missing, text or null exp is an error, never a not-expired answer.
  for (const char* payload : {"{}", R"({"exp":"1767366546"})", R"({"exp":null})"}) {
    auto e = ParseJwt(Token("{}", payload))->IsExpired(clock);
    ASSERT_FALSE(e.ok()) << payload;
    EXPECT_EQ(e.error().Text(), "the token has no numeric \"exp\" claim");
  }
  // 1e300 is clamped to 9e9 seconds, far in the future, instead of overflowing the time point.
  EXPECT_FALSE(with_exp("1e300").IsExpired(clock)->expired);
}

}  // namespace
}  // namespace vireth::common::utils
