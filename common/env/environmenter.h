#pragma once

// The host environment: who this host is and how endpoints are written on it.
// Chosen once at start-up and shared by every task; every operation may be
// called from several tasks at once.

#include <memory>
#include <string>
#include <string_view>

#include "common/config/onprem_config.h"
#include "common/env/instancemetadata/overlay.h"
#include "common/env/instancemetadata/substrate.h"
#include "common/utils/result.h"

namespace vireth::common::env {

class Environmenter {
 public:
  virtual ~Environmenter() = default;
  virtual utils::Result<std::string> GetAvailabilityDomain() = 0;
  virtual utils::Result<std::string> GetCompartmentId() = 0;
  virtual utils::Result<std::string> GetHostId() = 0;
  virtual utils::Result<std::string> GetHostclass() = 0;
  virtual utils::Result<std::string> GetHostname() = 0;
  virtual utils::Result<config::OnPremConfig> GetOnPremConfig() = 0;
  virtual utils::Result<std::shared_ptr<const overlay::InstanceMetadata>> GetOverlayMetadata() = 0;
  virtual utils::Result<std::string> GetRealm() = 0;
  virtual utils::Result<std::string> GetRegion() = 0;
  virtual utils::Result<std::shared_ptr<const substrate::InstanceMetadata>>
  GetSubstrateMetadata() = 0;
  virtual utils::Result<std::string> GetTenantId() = 0;
  virtual bool IsTolmar() = 0;
  virtual bool IsOnPrem() = 0;
  virtual bool IsSubstrate() = 0;
  virtual utils::Result<std::string> ResolveEndpoint(std::string_view endpoint_template) = 0;
};

}  // namespace vireth::common::env
