#include "cloudsdk/common/keys/configuration_provider.h"

#include <gtest/gtest.h>

namespace vireth::cloudsdk::common::keys {
namespace {

using vireth::common::utils::Error;
using vireth::common::utils::Result;

// Fails the operation named `failing` and records the order of calls.
class ScriptedProvider : public ConfigurationProvider {
 public:
  explicit ScriptedProvider(std::string failing) : failing_(std::move(failing)) {}
  Result<AuthConfig> AuthType() override { return AuthConfig{}; }
  Result<std::string> KeyFingerprint() override { return Answer("KeyFingerprint"); }
  Result<std::string> KeyID() override { return Answer("KeyID"); }
  Result<vireth::common::crypto::PrivateKey> PrivateRSAKey() override {
    calls.push_back("PrivateRSAKey");
    if (failing_ == "PrivateRSAKey") return Error("PrivateRSAKey failed");
    if (!key_) key_ = vireth::common::crypto::PrivateKey::GenerateRsa(1024).value();
    return *key_;
  }
  Result<std::string> Region() override { return Answer("Region"); }
  Result<std::string> TenancyKREF() override { return Answer("TenancyKREF"); }
  Result<std::string> UserKREF() override { return Answer("UserKREF"); }

  std::vector<std::string> calls;

 private:
  Result<std::string> Answer(const std::string& op) {
    calls.push_back(op);
    if (op == failing_) return Error(op + " failed");
    return std::string("value");
  }
  std::string failing_;
  std::optional<vireth::common::crypto::PrivateKey> key_;
};

TEST(IsConfigurationProviderValidTest, StopsAtTheFirstError) {
  const std::vector<std::string> order{"TenancyKREF", "UserKREF", "KeyFingerprint",
                                       "Region",      "KeyID",    "PrivateRSAKey"};
  for (size_t i = 0; i < order.size(); ++i) {
    ScriptedProvider p(order[i]);
    auto valid = IsConfigurationProviderValid(p);
    ASSERT_FALSE(valid.ok());
    EXPECT_EQ(valid.error().Text(), order[i] + " failed");
    EXPECT_EQ(p.calls, std::vector<std::string>(order.begin(), order.begin() + i + 1));
  }
  ScriptedProvider good("");
  auto valid = IsConfigurationProviderValid(good);
  ASSERT_TRUE(valid.ok());
  EXPECT_TRUE(*valid);
  EXPECT_EQ(good.calls, order);
}

}  // namespace
}  // namespace vireth::cloudsdk::common::keys
