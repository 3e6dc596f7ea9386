/*
 * Tests that GetGenericConfigurationProvider returns the very same provider object unless the
 * input reports an instance-principal delegation-token record marked as coming from a config file.
 * An empty token fails at once, with no fake cloud set up. A non-empty token, with the environment
 * pointing at a fake cloud driven by a fake clock, yields a new provider. That provider keeps the
 * token and the region, is no longer marked as from a file, and signs with a key id that carries
 * the security-token prefix.
 */
#include "cloudsdk/common/auth/generic_provider.h"

#include <gtest/gtest.h>

#include "common/utils/env.h"
#include "tools/fakecloud/fake_cloud.h"

namespace vireth::cloudsdk::common::auth {
namespace {

using vireth::common::utils::FakeClock;
using vireth::common::utils::ScopedEnv;

// A provider that reports a fixed authentication record.
class Reporting : public keys::ConfigurationProvider {
 public:
  explicit Reporting(Result<keys::AuthConfig> auth) : auth_(std::move(auth)) {}
  // AuthType is the only answer that varies per case; Region's fixed value is what the delegation
  // test expects the built provider to pass on.
  Result<keys::AuthConfig> AuthType() override { return auth_; }
  Result<std::string> KeyFingerprint() override { return std::string(); }
  Result<std::string> KeyID() override { return std::string("k"); }
  Result<PrivateKey> PrivateRSAKey() override { return Error("none"); }
  Result<std::string> Region() override { return std::string("eu-frankfurt-1"); }
  Result<std::string> TenancyKREF() override { return std::string(); }
  Result<std::string> UserKREF() override { return std::string(); }

 private:
  Result<keys::AuthConfig> auth_;
};

TEST(GetGenericConfigurationProvider, PassesThroughWhatIsNotFromAFile) {
  std::vector<std::shared_ptr<keys::ConfigurationProvider>> cases = {
      std::make_shared<Reporting>(Error("unsupported, keep the interface")),
      std::make_shared<Reporting>(keys::AuthConfig{"instance_principal", false, std::nullopt}),
      std::make_shared<Reporting>(keys::AuthConfig{"user_principal", true, std::nullopt}),
  };
  // The three records are an error, a record not from a file, and a from-file record of another
  // type, so each must come back as the identical pointer rather than a wrapper.
  for (auto& p : cases) {
    auto got = GetGenericConfigurationProvider(p);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->get(), p.get());
  }
}

TEST(GetGenericConfigurationProvider, EmptyDelegationTokenFailsBeforeAnyRequest) {
  auto p = std::make_shared<Reporting>(
      keys::AuthConfig{"instance_principle_delegation_token", true, std::string()});
  auto got = GetGenericConfigurationProvider(p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "failed to create a delagationTokenConfigurationProvider: token is a mandatory input "
            "parameter\nInstance principals delegation token authentication can only be used on "
            "specific Kelvra services. Please confirm this code is running on the correct "
            "environment");
}

TEST(GetGenericConfigurationProvider, DelegationTokenProviderOverTheSdkCopy) {
  FakeClock clock;
  vireth::tools::fakecloud::FakeCloud cloud(clock);
  ScopedEnv base("KELVRA_METADATA_BASE_URL", cloud.MetadataBaseUrl());
  ScopedEnv auth("KELVRA_SDK_AUTH_CLIENT_REGION_URL", cloud.AuthUrl());
  auto p = std::make_shared<Reporting>(
      keys::AuthConfig{"instance_principle_delegation_token", true, std::string("obo")});
  // Only the clock is injected, so retry sleeps use the fake clock, while the null transport makes
  // the provider build its default HTTP clients.
  auto got = GetGenericConfigurationProvider(p, AuthDeps{&clock, nullptr, nullptr, nullptr});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto rec = (*got)->AuthType();
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->AuthType, "instance_principle_delegation_token");
  EXPECT_FALSE(rec->IsFromConfigFile);
  EXPECT_EQ(rec->OboToken, "obo");
  EXPECT_EQ(*(*got)->Region(), "eu-frankfurt-1");
  auto id = (*got)->KeyID();
  ASSERT_TRUE(id.ok()) << id.error().Text();
  // rfind at position 0 only matches at the start, so this checks that the key id begins with the
  // prefix, which shows a token was fetched.
  EXPECT_EQ(id->rfind("ST$", 0), 0u);
  // The fake cloud recorded no rejected request, so the signed federation call was accepted.
  EXPECT_TRUE(cloud.Rejections().empty());
  // Built directly, it is not from a file and passes through unchanged.
  auto again = GetGenericConfigurationProvider(*got);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), got->get());
}

}  // namespace
}  // namespace vireth::cloudsdk::common::auth
