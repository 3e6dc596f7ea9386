#pragma once

// The environment of one of the cloud's own service hosts. The host describes
// itself in a local metadata file written by its platform and, failing that,
// through the substrate metadata service; the decoded record is cached for
// 300 seconds. The tenant is read from the subject of the node certificate on
// every request for it, so a renewed certificate counts at once.

#include <memory>
#include <mutex>
#include <string>

#include "common/crypto/x509.h"
#include "common/env/environmenter.h"
#include "common/env/host_settings.h"
#include "common/env/instancemetadata/overlay_client.h"
#include "common/http/transport.h"
#include "common/logging/logger.h"

namespace vireth::common::env::instancemetadata {

// The subject attribute prefix that carries the tenant id.
inline constexpr std::string_view kTenantAttributePrefix = "vsk-tenant:";

class SubstrateIMDSClient : public Environmenter {
 public:
  // Reads the metadata once to publish the substrate proxy (HTTPS_PROXY,
  // NO_PROXY); a failure is only logged.
  SubstrateIMDSClient(logging::Logger log, HostSettings settings);

  SubstrateIMDSClient& WithRoundTripper(std::shared_ptr<http::Transport> transport);

  utils::Result<std::string> GetAvailabilityDomain() override;
  utils::Result<std::string> GetCompartmentId() override;
  utils::Result<std::string> GetHostId() override;
  utils::Result<std::string> GetHostclass() override;
  utils::Result<std::string> GetHostname() override;
  utils::Result<config::OnPremConfig> GetOnPremConfig() override;
  utils::Result<std::shared_ptr<const overlay::InstanceMetadata>> GetOverlayMetadata() override;
  utils::Result<std::string> GetRealm() override;
  utils::Result<std::string> GetRegion() override;
  // The cached record, refreshed when stale; a failed refresh is the error.
  utils::Result<std::shared_ptr<const substrate::InstanceMetadata>> GetSubstrateMetadata() override;
  utils::Result<std::string> GetTenantId() override;
  bool IsTolmar() override;
  bool IsOnPrem() override { return false; }
  bool IsSubstrate() override { return true; }
  utils::Result<std::string> ResolveEndpoint(std::string_view endpoint_template) override;

 private:
  utils::Status RefreshMetadata();
  utils::Result<substrate::InstanceMetadata> GetMetadataFromFile();
  utils::Result<substrate::InstanceMetadata> GetMetadata();
  template <typename F>
  utils::Result<std::string> Field(F&& pick);

  const logging::Logger log_;
  const HostSettings settings_;
  mutable std::mutex mu_;  // guards transport_, never held across a request
  std::shared_ptr<http::Transport> transport_;
  MetadataCache<substrate::InstanceMetadata> cache_{settings_.Clock()};
};

std::unique_ptr<SubstrateIMDSClient> NewSubstrateIMDSClient(logging::Logger log,
                                                            HostSettings settings = {});

// The rest of the first subject attribute value that begins with
// "vsk-tenant:", in certificate order; nullopt when none does.
std::optional<std::string> ExtractTenantIdFromCertificate(const crypto::Certificate& cert);

// The part of a realm domain component after its first dot, lower-cased.
utils::Result<std::string> GetPublicDomainName(std::string_view realm_domain_component);

}  // namespace vireth::common::env::instancemetadata
