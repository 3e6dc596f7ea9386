#pragma once

// The environment of a cloud virtual machine: its identity comes from the
// instance metadata service, which is tried at a link-local first endpoint
// and then at the configured second endpoint. The decoded record is cached
// for 300 seconds.

#include <memory>
#include <mutex>
#include <string>

#include "common/env/environmenter.h"
#include "common/env/host_settings.h"
#include "common/env/instancemetadata/metadata_cache.h"
#include "common/http/transport.h"
#include "common/logging/logger.h"

namespace vireth::common::env::instancemetadata {

class OverlayIMDSClient : public Environmenter {
 public:
  // Also publishes the proxy of the proxy configuration file (a missing or
  // broken file is only logged).
  OverlayIMDSClient(logging::Logger log, HostSettings settings);

  // Makes `transport` the client's transport.
  OverlayIMDSClient& WithRoundTripper(std::shared_ptr<http::Transport> transport);

  utils::Result<std::string> GetAvailabilityDomain() override;
  utils::Result<std::string> GetCompartmentId() override;
  utils::Result<std::string> GetHostId() override;
  utils::Result<std::string> GetHostclass() override;
  utils::Result<std::string> GetHostname() override;
  utils::Result<config::OnPremConfig> GetOnPremConfig() override;
  // The cached record, refreshed when stale; a failed refresh is the error.
  utils::Result<std::shared_ptr<const overlay::InstanceMetadata>> GetOverlayMetadata() override;
  utils::Result<std::string> GetRealm() override;
  utils::Result<std::string> GetRegion() override;
  utils::Result<std::shared_ptr<const substrate::InstanceMetadata>> GetSubstrateMetadata() override;
  utils::Result<std::string> GetTenantId() override;
  bool IsTolmar() override;
  bool IsOnPrem() override { return false; }
  bool IsSubstrate() override { return false; }
  utils::Result<std::string> ResolveEndpoint(std::string_view endpoint_template) override;

 private:
  utils::Status RefreshMetadata();
  // One GET of "<base>/instance"; the second endpoint carries its credential.
  utils::Result<http::Response> GetMetadata(bool second_endpoint);
  template <typename F>
  utils::Result<std::string> Field(F&& pick);

  const logging::Logger log_;
  const HostSettings settings_;
  mutable std::mutex mu_;  // guards transport_, never held across a request
  std::shared_ptr<http::Transport> transport_;
  MetadataCache<overlay::InstanceMetadata> cache_{settings_.Clock()};
};

std::unique_ptr<OverlayIMDSClient> NewOverlayIMDSClient(logging::Logger log,
                                                        HostSettings settings = {});

}  // namespace vireth::common::env::instancemetadata
