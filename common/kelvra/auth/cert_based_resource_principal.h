#pragma once

// The resource principal of substrate and on-prem hosts: the agent presents
// its own certificate bundle to its token service, signed with its own key,
// and receives a session token for a fresh session key.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloudsdk/common/auth/federation.h"
#include "cloudsdk/common/auth/instance_principal.h"
#include "cloudsdk/common/auth/security_token.h"
#include "cloudsdk/common/client/base_client.h"
#include "cloudsdk/common/keys/configuration_provider.h"
#include "common/cert/secret_provider.h"
#include "common/config/service_sections.h"
#include "common/env/environmenter.h"

namespace vireth::common::kelvra::auth {

inline constexpr const char* kCertBasedRpstBasePath = "/20230505/resourceprincipalsessiontoken";

// Signs the token request: the agent's own key under an empty key id.
class CertBasedResourceConfigurationProvider
    : public cloudsdk::common::keys::ConfigurationProvider {
 public:
  CertBasedResourceConfigurationProvider(std::shared_ptr<cert::SecretProvider> secrets,
                                         std::shared_ptr<env::Environmenter> environment)
      : secrets_(std::move(secrets)), environment_(std::move(environment)) {}
  utils::Result<cloudsdk::common::keys::AuthConfig> AuthType() override {
    return cloudsdk::common::keys::AuthConfig{};
  }
  utils::Result<std::string> KeyFingerprint() override { return std::string(); }
  utils::Result<std::string> KeyID() override { return std::string(); }
  utils::Result<crypto::PrivateKey> PrivateRSAKey() override;
  utils::Result<std::string> Region() override { return environment_->GetRegion(); }
  utils::Result<std::string> TenancyKREF() override { return std::string(); }
  utils::Result<std::string> UserKREF() override { return std::string(); }

 private:
  std::shared_ptr<cert::SecretProvider> secrets_;
  std::shared_ptr<env::Environmenter> environment_;
};

class CertBasedResourcePrincipalConfigurationProvider
    : public cloudsdk::common::keys::ConfigurationProvider {
 public:
  utils::Result<cloudsdk::common::keys::AuthConfig> AuthType() override;
  utils::Result<std::string> KeyFingerprint() override { return std::string(); }
  utils::Result<std::string> KeyID() override;
  utils::Result<crypto::PrivateKey> PrivateRSAKey() override;
  utils::Result<std::string> Region() override;
  utils::Result<std::string> TenancyKREF() override { return std::string(); }
  utils::Result<std::string> UserKREF() override { return std::string(); }

  // One token request; the RPST text.
  utils::Result<std::string> GetResourceSessionPrincipalToken();

 private:
  friend utils::Result<std::shared_ptr<CertBasedResourcePrincipalConfigurationProvider>>
  NewCertBasedResourcePrincipalConfigurationProvider(std::shared_ptr<cert::SecretProvider>,
                                                     const config::AuthConfig&,
                                                     std::shared_ptr<env::Environmenter>,
                                                     const cloudsdk::common::auth::AuthDeps&);
  CertBasedResourcePrincipalConfigurationProvider() = default;
  utils::Status RenewIfNotValid();  // mu_ held

  std::shared_ptr<cert::SecretProvider> secrets_;
  std::shared_ptr<CertBasedResourceConfigurationProvider> resource_provider_;
  cloudsdk::common::auth::AuthDeps deps_;
  // The token service at host plus kCertBasedRpstBasePath.
  cloudsdk::common::client::BaseClient token_client_;
  std::string region_;
  std::string compartment_id_, tenant_id_, host_id_;
  std::mutex mu_;  // guards the session key and token, held across a renewal
  cloudsdk::common::auth::InMemorySessionKeySupplier session_keys_{2048};
  std::shared_ptr<const cloudsdk::common::auth::SecurityToken> token_;
};

utils::Result<std::shared_ptr<CertBasedResourcePrincipalConfigurationProvider>>
NewCertBasedResourcePrincipalConfigurationProvider(
    std::shared_ptr<cert::SecretProvider> secrets, const config::AuthConfig& auth,
    std::shared_ptr<env::Environmenter> environment,
    const cloudsdk::common::auth::AuthDeps& deps = {});

}  // namespace vireth::common::kelvra::auth
