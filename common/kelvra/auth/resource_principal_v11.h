#pragma once

// The version-1.1 resource principal of an agent on a cloud VM: signing with
// the instance principal, it asks the agent's token service for a
// resource-principal token (RPT) and a service-principal session token
// (SPST) and exchanges both, with a fresh session public key, for the
// resource-principal session token (RPST) at the authentication service.

#include <memory>
#include <mutex>
#include <string>

#include "cloudsdk/common/auth/instance_principal.h"
#include "cloudsdk/common/client/base_client.h"
#include "common/env/environmenter.h"
#include "common/kelvra/auth/resource_principal.h"

namespace vireth::common::kelvra::auth {

inline constexpr const char* kRpRpstEndpoint = "KELVRA_RESOURCE_PRINCIPAL_RPST_ENDPOINT";

class ResourcePrincipalFederationClient : public cauth::FederationClient {
 public:
  // `token_client` sends the token request to `token_path`, `session_client`
  // the exchange to its base path; `imds` answers the host class.
  ResourcePrincipalFederationClient(
      std::shared_ptr<cauth::InstancePrincipalConfigurationProvider> instance,
      std::string instance_id, std::string compartment_id, std::string token_path,
      vireth::cloudsdk::common::client::BaseClient token_client,
      vireth::cloudsdk::common::client::BaseClient session_client,
      std::shared_ptr<vireth::common::env::Environmenter> imds, cauth::AuthDeps deps);
  Result<JwtValue> GetClaim(std::string_view name) override;
  Result<vireth::common::crypto::PrivateKey> GetPrivateKey() override;
  Result<std::string> SecurityTokenText() override;

 private:
  vireth::common::utils::Status RenewIfNotValidLocked();
  Result<std::shared_ptr<const cauth::SecurityToken>> GetSecurityToken();

  std::shared_ptr<cauth::InstancePrincipalConfigurationProvider> instance_;
  std::string tenancy_id_, instance_id_, compartment_id_;
  std::string token_path_;
  vireth::cloudsdk::common::client::BaseClient token_client_;
  vireth::cloudsdk::common::client::BaseClient session_client_;
  std::shared_ptr<vireth::common::env::Environmenter> imds_;
  cauth::AuthDeps deps_;
  std::mutex mu_;  // guards supplier_ and token_; held over a whole renewal
  cauth::InMemorySessionKeySupplier supplier_{2048};
  std::shared_ptr<const cauth::SecurityToken> token_;
};

class ResourcePrincipalConfigurationProviderV1 : public ConfigurationProviderWithClaimAccess {
 public:
  ResourcePrincipalConfigurationProviderV1(
      std::shared_ptr<ResourcePrincipalFederationClient> client,
      std::shared_ptr<cauth::InstancePrincipalConfigurationProvider> instance)
      : client_(std::move(client)), instance_(std::move(instance)) {}
  Result<ckeys::AuthConfig> AuthType() override;
  Result<std::optional<JwtValue>> GetClaim(std::string_view) override { return std::nullopt; }
  Result<std::string> KeyFingerprint() override { return std::string(); }
  Result<std::string> KeyID() override;
  Result<vireth::common::crypto::PrivateKey> PrivateRSAKey() override;
  Result<std::string> Region() override;
  Result<std::string> TenancyKREF() override { return instance_->key_provider()->TenancyID(); }
  Result<std::string> UserKREF() override { return std::string(); }
  bool Refreshable() override { return true; }

 private:
  std::shared_ptr<ResourcePrincipalFederationClient> client_;
  std::shared_ptr<cauth::InstancePrincipalConfigurationProvider> instance_;
};

// Builds the instance principal of the agent's package, then the provider.
// A null `imds` gets an overlay instance-metadata client of its own.
Result<std::shared_ptr<ConfigurationProviderWithClaimAccess>>
ResourcePrincipalConfigurationProviderV1For(
    const std::string& token_endpoint, const std::string& resource_id,
    const std::string& compartment_id, cauth::AuthDeps deps,
    std::shared_ptr<vireth::common::env::Environmenter> imds = nullptr);

// Over a given instance principal; `interceptor`, when set, acts on every
// token request before it is signed.
Result<std::shared_ptr<ConfigurationProviderWithClaimAccess>>
ResourcePrincipalConfigurationProviderForInstance(
    std::shared_ptr<cauth::InstancePrincipalConfigurationProvider> instance,
    const std::string& token_endpoint, const std::string& resource_id,
    const std::string& compartment_id, cauth::AuthDeps deps,
    std::shared_ptr<vireth::common::env::Environmenter> imds = nullptr,
    vireth::cloudsdk::common::client::RequestInterceptor interceptor = nullptr);

}  // namespace vireth::common::kelvra::auth
