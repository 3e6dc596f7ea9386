#pragma once

// The environment of a customer machine outside the cloud. There is no
// metadata service: the identity comes from the on-prem configuration file,
// and endpoints are written with the public domain of the configured region
// from the built-in catalogue. Nothing changes after construction.

#include <memory>

#include "common/env/environmenter.h"
#include "common/env/host_settings.h"
#include "common/env/regiondata/region_data.h"
#include "common/logging/logger.h"

namespace vireth::common::env {

class OnPremInstanceEnv : public Environmenter {
 public:
  OnPremInstanceEnv(config::OnPremConfig config, logging::Logger log, HostSettings settings,
                    regiondata::RegionData region_data = regiondata::DefaultRegionData());

  utils::Result<std::string> GetAvailabilityDomain() override;
  utils::Result<std::string> GetCompartmentId() override { return config_.CompartmentId; }
  utils::Result<std::string> GetHostId() override { return config_.HostId; }
  utils::Result<std::string> GetHostclass() override;
  utils::Result<std::string> GetHostname() override;
  utils::Result<config::OnPremConfig> GetOnPremConfig() override { return config_; }
  utils::Result<std::shared_ptr<const overlay::InstanceMetadata>> GetOverlayMetadata() override;
  utils::Result<std::string> GetRealm() override;
  utils::Result<std::string> GetRegion() override { return config_.Region; }
  utils::Result<std::shared_ptr<const substrate::InstanceMetadata>> GetSubstrateMetadata() override;
  utils::Result<std::string> GetTenantId() override { return config_.TenantId; }
  bool IsTolmar() override;
  bool IsOnPrem() override { return true; }
  bool IsSubstrate() override { return false; }
  utils::Result<std::string> ResolveEndpoint(std::string_view endpoint_template) override;

  // Publishes the proxy section of the configuration, when there is one.
  void LoadProxyEnv() const;

 private:
  const config::OnPremConfig config_;
  const logging::Logger log_;
  const HostSettings settings_;
  const regiondata::RegionData region_data_;
};

// Fails when no on-prem configuration file exists or the file does not load.
utils::Result<std::unique_ptr<OnPremInstanceEnv>> NewOnPremInstanceEnv(logging::Logger log,
                                                                       HostSettings settings = {});

}  // namespace vireth::common::env
