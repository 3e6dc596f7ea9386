/*
 * Tests PrincipalToken on a fake clock, using tokens minted by the fake cloud's JWT helpers. It
 * covers validity around the renewal buffer, truncation of a fractional "exp", tokens lacking a
 * numeric "exp", parse failures and their message prefixes, and claim lookup including JSON null
 * and absent claims.
 */
#include "cloudsdk/common/auth/security_token.h"

#include <gtest/gtest.h>

#include "tools/fakecloud/jwt_mint.h"

namespace vireth::cloudsdk::common::auth {
namespace {

using std::chrono::seconds;
using vireth::common::utils::FakeClock;
using vireth::tools::fakecloud::Base64UrlNoPad;
using vireth::tools::fakecloud::MintJwt;
using vireth::tools::fakecloud::MintJwtRaw;

// The minted token's exp is now plus its lifetime, and a token is valid only while exp > now +
// buffer. So a lifetime of 300 with buffer 300 is invalid and 301 is valid. The 3-hour rows show
// that a larger buffer follows the same rule.
TEST(SecurityToken, ValidityAroundTheRenewalMarginOnAFakeClock) {
  FakeClock clock;
  struct Case {
    seconds lifetime;
    seconds buffer;
    bool valid;
  } cases[] = {
      {seconds(300), kTokenRenewalBuffer, false},  // exactly at the margin: renew
      {seconds(301), kTokenRenewalBuffer, true},
      {seconds(240), kTokenRenewalBuffer, false},  // 4 minutes left
      {seconds(360), kTokenRenewalBuffer, true},   // 6 minutes left
      {seconds(-10), kTokenRenewalBuffer, false},
      {seconds(3 * 3600), seconds(3 * 3600), false},
      {seconds(3 * 3600 + 1), seconds(3 * 3600), true},
  };
  for (const auto& c : cases) {
    auto tok = NewPrincipalToken(MintJwt(clock, c.lifetime), clock);
    ASSERT_TRUE(tok.ok()) << tok.error().Text();
    EXPECT_EQ((*tok)->ValidWithExp(c.buffer), c.valid) << c.lifetime.count();
    // Valid() is only compared when the buffer equals its fixed 300 s.
    if (c.buffer == kTokenRenewalBuffer) {
      EXPECT_EQ((*tok)->Valid(), c.valid);
    }
  }
}

// The fraction is dropped before comparing, so the result flips after a single second.
TEST(SecurityToken, ExpiryMovesWithTheClockAndFractionsAreCut) {
  FakeClock clock;
  const auto now = std::chrono::duration_cast<seconds>(clock.Now().time_since_epoch()).count();
  // exp = now + 301.9 counts as now + 301.
  auto tok = NewPrincipalToken(MintJwtRaw("{\"exp\":" + std::to_string(now + 301) + ".9}"), clock);
  ASSERT_TRUE(tok.ok());
  // now+301 against a buffer of 300: 301 > 300, valid.
  EXPECT_TRUE((*tok)->Valid());
  clock.Advance(seconds(1));
  // The clock is one second later, so exp equals now+300 and counts as expired.
  EXPECT_FALSE((*tok)->Valid());
}

// Both tokens parse, but with no numeric "exp" neither is ever valid.
TEST(SecurityToken, TokenWithoutNumericExpiryIsNeverValid) {
  FakeClock clock;
  for (const char* payload : {"{}", R"({"exp":"soon"})"}) {
    auto tok = NewPrincipalToken(MintJwtRaw(payload), clock);
    ASSERT_TRUE(tok.ok());
    EXPECT_FALSE((*tok)->Valid()) << payload;
  }
}

// Cases with an empty error must parse. Tokens with two parts, or with four or more, are rejected.
// So are headers or payloads that fail to decode, and a header that is not valid JSON. An empty
// signature part is accepted.
TEST(SecurityToken, MalformedTokens) {
  const std::string h = Base64UrlNoPad(R"({"alg":"none"})");
  const std::string p = Base64UrlNoPad(R"({"exp":1})");
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {h + "." + p,
       "failed to parse the token string: the given token string contains an "
       "invalid number of parts"},
      {h + "." + p + ".x.y",
       "failed to parse the token string: the given token string contains "
       "an invalid number of parts"},
      {h + "." + p + ".", ""},
      {h + "=" + "." + p + ".sig", ""},
      {h + "." + p + Base64UrlNoPad(" trailing") + ".", ""},
      {"a." + p + ".", "failed to parse the token string: failed to decode the header bytes"},
      {h + ".a.", "failed to parse the token string: failed to decode the payload bytes"},
      {Base64UrlNoPad(R"({"alg":"none"} x)") + "." + p + ".", "failed to parse the token string: "},
  };
  // NewPrincipalToken is called without a clock here, so it uses its default.
  for (const auto& c : cases) {
    auto tok = NewPrincipalToken(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(tok.ok()) << c.text << ": " << tok.error().Text();
    } else {
      ASSERT_FALSE(tok.ok()) << c.text;
      // The error must begin with the expected prefix; the text after it is not checked.
      EXPECT_EQ(tok.error().Text().rfind(c.error, 0), 0u) << tok.error().Text();
      // The error text never contains the token text.
      EXPECT_EQ(tok.error().Text().find(c.text), std::string::npos);
    }
  }
}

// The token keeps the exact text it was created from, and String() returns it.
TEST(SecurityToken, ClaimsAndText) {
  FakeClock clock;
  const std::string text = MintJwt(clock, seconds(3600), R"({"res_id":"r1","n":null})");
  auto tok = NewPrincipalToken(text, clock);
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ((*tok)->String(), text);
  EXPECT_EQ((*tok)->GetClaim("res_id")->text, "r1");
  // A claim set to null is present with kind kNull, unlike the missing claim below.
  EXPECT_EQ((*tok)->GetClaim("n")->kind, JwtValue::Kind::kNull);
  auto missing = (*tok)->GetClaim("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "no such claim");
  EXPECT_TRUE(IsNoSuchClaim(missing.error()));
}

}  // namespace
}  // namespace vireth::cloudsdk::common::auth
