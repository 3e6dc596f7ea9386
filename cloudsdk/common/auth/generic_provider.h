#pragma once

// The SDK's configuration-provider resolver, and the instance-principal
// delegation-token provider it can hand out.

#include <memory>
#include <optional>
#include <string>

#include "cloudsdk/common/auth/instance_principal.h"

namespace vireth::cloudsdk::common::auth {

// Marks a delegation-token error; its text ends with the advice line.
struct InstancePrincipalDelegationTokenError {};

class InstancePrincipalDelegationTokenConfigurationProvider
    : public keys::ConfigurationProvider,
      public keys::RefreshableConfigurationProvider {
 public:
  InstancePrincipalDelegationTokenConfigurationProvider(
      std::shared_ptr<InstancePrincipalKeyProvider> kp, std::string token,
      std::optional<std::string> region)
      : key_provider_(std::move(kp)),
        delegation_token_(std::move(token)),
        region_(std::move(region)) {}
  Result<keys::AuthConfig> AuthType() override;
  Result<std::string> KeyFingerprint() override { return std::string(); }
  Result<std::string> KeyID() override { return key_provider_->KeyID(); }
  Result<PrivateKey> PrivateRSAKey() override { return key_provider_->PrivateRSAKey(); }
  Result<std::string> Region() override;
  Result<std::string> TenancyKREF() override { return key_provider_->TenancyID(); }
  Result<std::string> UserKREF() override { return std::string(); }
  bool Refreshable() override { return true; }

 private:
  std::shared_ptr<InstancePrincipalKeyProvider> key_provider_;
  std::string delegation_token_;  // a secret: never logged
  std::optional<std::string> region_;
};

Result<std::shared_ptr<keys::ConfigurationProvider>> NewInstancePrincipalDelegationTokenProvider(
    const std::optional<std::string>& token, const std::optional<std::string>& region,
    AuthDeps deps = {});

// Providers read from a configuration file with type "instance_principal" or
// "instance_principle_delegation_token" become the SDK's own; every other
// provider comes back unchanged.
Result<std::shared_ptr<keys::ConfigurationProvider>> GetGenericConfigurationProvider(
    std::shared_ptr<keys::ConfigurationProvider> provider, AuthDeps deps = {});

}  // namespace vireth::cloudsdk::common::auth
