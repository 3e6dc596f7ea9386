#pragma once

// The agent's resource principal built from the process environment
// (KELVRA_RESOURCE_PRINCIPAL_*). Version "2.2" takes a ready session token
// and private key, each as a value or as the path of a file read at every
// renewal.

#include <memory>
#include <optional>
#include <string>

#include "cloudsdk/common/auth/federation.h"
#include "cloudsdk/common/keys/configuration_provider.h"
#include "common/env/environmenter.h"
#include "common/http/transport.h"

namespace vireth::common::kelvra::auth {

namespace cauth = vireth::cloudsdk::common::auth;
namespace ckeys = vireth::cloudsdk::common::keys;
using vireth::common::utils::Clock;
using vireth::common::utils::Error;
using vireth::common::utils::JwtValue;
using vireth::common::utils::Result;

inline constexpr const char* kRpVersion = "KELVRA_RESOURCE_PRINCIPAL_VERSION";
inline constexpr const char* kRpRptEndpoint = "KELVRA_RESOURCE_PRINCIPAL_RPT_ENDPOINT";
inline constexpr const char* kRpRptPath = "KELVRA_RESOURCE_PRINCIPAL_RPT_PATH";
inline constexpr const char* kRpRptId = "KELVRA_RESOURCE_PRINCIPAL_RPT_ID";
inline constexpr const char* kRpRpst = "KELVRA_RESOURCE_PRINCIPAL_RPST";
inline constexpr const char* kRpPrivatePem = "KELVRA_RESOURCE_PRINCIPAL_PRIVATE_PEM";
inline constexpr const char* kRpPassphrase = "KELVRA_RESOURCE_PRINCIPAL_PRIVATE_PEM_PASSPHRASE";
inline constexpr const char* kRpRegion = "KELVRA_RESOURCE_PRINCIPAL_REGION";
inline constexpr const char* kMetadataServiceUrl = "KELVRA_METADATA_SERVICE_URL";
inline constexpr const char* kDefaultRptPath = "/20230505/resourcePrincipalToken";

// Marks a resource-principal error; its text ends with the advice lines.
struct ResourcePrincipalError {};
Error NewResourcePrincipalError(const Error& cause);

class ConfigurationProviderWithClaimAccess : public ckeys::ConfigurationProvider,
                                             public ckeys::RefreshableConfigurationProvider {
 public:
  virtual Result<std::optional<JwtValue>> GetClaim(std::string_view name) = 0;
};

class PathProvider {
 public:
  virtual ~PathProvider() = default;
  virtual Result<std::string> CompartmentID() = 0;
  virtual Result<std::string> Path() = 0;
  virtual Result<std::string> ResourceID() = 0;
};

// Token path, resource id and compartment id from the environment or the
// instance metadata service.
class DefaultRptPathProvider : public PathProvider {
 public:
  // `transport` sends the metadata reads.
  explicit DefaultRptPathProvider(std::shared_ptr<vireth::common::http::Transport> transport)
      : transport_(std::move(transport)) {}
  Result<std::string> CompartmentID() override;
  Result<std::string> Path() override;
  Result<std::string> ResourceID() override;

 private:
  std::shared_ptr<vireth::common::http::Transport> transport_;
};

// The text the metadata service answers for `path` under
// KELVRA_METADATA_SERVICE_URL, whatever the status.
Result<std::string> GetIDFromMetadata(vireth::common::http::Transport& transport,
                                      const std::string& path);

// Version 2.2: a federation client over a token and a key, each given as a
// value or read from a file.
class ResourcePrincipalKeyProvider : public ConfigurationProviderWithClaimAccess {
 public:
  ResourcePrincipalKeyProvider(std::shared_ptr<cauth::FederationClient> client, std::string region)
      : federation_client_(std::move(client)), region_(std::move(region)) {}
  Result<ckeys::AuthConfig> AuthType() override;
  Result<std::optional<JwtValue>> GetClaim(std::string_view name) override;
  Result<std::string> KeyFingerprint() override { return std::string(); }
  Result<std::string> KeyID() override;
  Result<vireth::common::crypto::PrivateKey> PrivateRSAKey() override;
  Result<std::string> Region() override { return region_; }
  Result<std::string> TenancyKREF() override;
  Result<std::string> UserKREF() override { return std::string(); }
  bool Refreshable() override { return true; }

 private:
  std::shared_ptr<cauth::FederationClient> federation_client_;
  std::string region_;
};

struct ResourcePrincipalDeps {
  Clock* clock = &Clock::System();
  // Sends the metadata reads and the token requests; a plain client of the
  // HTTP layer when null.
  std::shared_ptr<vireth::common::http::Transport> transport;
  // Answers the host class sent with the version-1.1 token request; an
  // overlay instance-metadata client of its own, logging nowhere, when null.
  std::shared_ptr<vireth::common::env::Environmenter> imds;
};

// Reads the environment anew and builds the provider of its version.
Result<std::shared_ptr<ConfigurationProviderWithClaimAccess>>
ResourcePrincipalConfigurationProvider(const ResourcePrincipalDeps& deps = {});

Result<std::shared_ptr<ConfigurationProviderWithClaimAccess>> NewResourcePrincipalKeyProvider11(
    PathProvider& paths, const ResourcePrincipalDeps& deps);

Result<std::shared_ptr<ResourcePrincipalKeyProvider>> NewResourcePrincipalKeyProvider22(
    const std::string& token_location, const std::string& key_location,
    const std::optional<std::string>& passphrase_location, const std::string& region,
    const Clock& clock = Clock::System());

}  // namespace vireth::common::kelvra::auth
