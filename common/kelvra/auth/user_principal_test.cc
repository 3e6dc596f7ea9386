/*
 * Tests the user principal with a fake clock, a fake environment and files written to a temporary
 * directory. A table of token files drives KeyID and IsValid together. It covers a missing path,
 * whitespace trimming, the expiry buffer on either side, and a token with no exp claim. A second
 * test uses openssl to generate an RSA key and an EC key, then checks the key-type check, a
 * missing file, and the fixed or configured answers.
 */
#include "common/kelvra/auth/user_principal.h"

#include <gtest/gtest.h>

#include "common/crypto/test_support.h"
#include "common/env/fake_environmenter.h"
#include "tools/fakecloud/jwt_mint.h"

namespace vireth::common::kelvra::auth {
namespace {

namespace ct = crypto::testing;
using namespace std::chrono_literals;

class UserPrincipalTest : public ::testing::Test {
 protected:
  UserPrincipalTest() { env_ = std::make_shared<env::FakeEnvironmenter>(); }
  // Each call builds a fresh provider over its own copy of the config, sharing the fixture's fake
  // clock and environment.
  std::shared_ptr<UserPrincipalConfigurationProvider> Provider(config::OnPremConfig c) {
    return std::make_shared<UserPrincipalConfigurationProvider>(
        std::make_shared<const config::OnPremConfig>(std::move(c)), fileio::CurrentFs(), env_,
        clock_);
  }
  ct::TempDir dir_;
  utils::FakeClock clock_;
  std::shared_ptr<env::FakeEnvironmenter> env_;
};

TEST_F(UserPrincipalTest, KeyIdAndValidity) {
  struct Case {
    std::string name;
    std::string token_file;  // empty: no path configured
    std::string want_id_suffix;
    bool valid;
    std::string error;
  };
  // Tokens minted to expire 6 and 4 minutes after the fake clock's current time, one on each side
  // of the five-minute buffer.
  std::string six = tools::fakecloud::MintJwt(clock_, 6min);
  std::string four = tools::fakecloud::MintJwt(clock_, 4min);
  // The no-exp case leaves want_id_suffix and error empty, so only its invalid result is checked,
  // not an id or a message.
  const Case cases[] = {
      {"no path", "", "", false, "the user security token path is not provided"},
      {"six minutes ahead, line break trimmed", six + "\r\n \n", six, true, ""},
      {"four minutes ahead", four, four, false, "currently expired due to bufferTime: true"},
      {"no exp claim", tools::fakecloud::MintJwtRaw("{}"), "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::OnPremConfig cfg;
    if (!c.token_file.empty()) {
      cfg.SecurityTokenPath = dir_.File("token");
      ct::WriteFile(cfg.SecurityTokenPath, c.token_file);
    }
    auto p = Provider(cfg);
    auto id = p->KeyID();
    if (c.token_file.empty()) {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Text(), c.error);
    } else if (!c.want_id_suffix.empty()) {
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(id.value(), "ST$" + c.want_id_suffix);
    }
    // IsValid reports validity twice, as the flag and as the status, and both must match c.valid.
    auto [valid, status] = p->IsValid();
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(status.ok(), c.valid);
    if (!c.error.empty()) {
      ASSERT_FALSE(status.ok());
      // A substring match, because the expiry message also contains the formatted local time.
      EXPECT_NE(status.error().Text().find(c.error), std::string::npos) << status.error().Text();
    }
  }
}

TEST_F(UserPrincipalTest, PrivateKeyAndFixedAnswers) {
  auto r = ct::RunCommand({ct::kOpenssl, "ecparam", "-name", "prime256v1", "-genkey", "-noout",
                           "-out", dir_.File("ec.pem")});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  r = ct::RunCommand({ct::kOpenssl, "genrsa", "-out", dir_.File("rsa.pem"), "2048"});
  ASSERT_EQ(r.exit_code, 0) << r.output;

  config::OnPremConfig cfg;
  cfg.PrivateKeyPath = dir_.File("rsa.pem");
  auto key = Provider(cfg)->PrivateRSAKey();
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(key.value().Kind(), crypto::KeyKind::kRsa);

  // The EC key loads but is rejected by kind, and the error message includes the path.
  cfg.PrivateKeyPath = dir_.File("ec.pem");
  key = Provider(cfg)->PrivateRSAKey();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Text(),
            "failed to parse private key in this path " + cfg.PrivateKeyPath + " to RSA key type");

  cfg.PrivateKeyPath = dir_.File("missing.pem");
  key = Provider(cfg)->PrivateRSAKey();
  ASSERT_FALSE(key.ok());
  // rfind at position 0 checks only the prefix, since the rest of the message is the file system's
  // error text.
  EXPECT_EQ(key.error().Text().rfind("could not read private key file due to ", 0), 0u);

  // This config sets no tenant, so TenancyKREF returns an empty string as well.
  auto p = Provider(cfg);
  EXPECT_EQ(p->TenancyKREF().value(), "");
  EXPECT_EQ(p->UserKREF().value(), "");
  EXPECT_EQ(p->KeyFingerprint().value(), "");
  EXPECT_EQ(p->Region().value(), env_->region);
  EXPECT_EQ(p->AuthType().value().AuthType, "");
}

}  // namespace
}  // namespace vireth::common::kelvra::auth
