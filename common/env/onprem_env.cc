#include "common/env/onprem_env.h"

#include "common/config/onprem_files.h"
#include "common/env/endpoint.h"
#include "common/env/proxy_env.h"

namespace vireth::common::env {

using utils::Error;
using utils::Result;

OnPremInstanceEnv::OnPremInstanceEnv(config::OnPremConfig config, logging::Logger log,
                                     HostSettings settings, regiondata::RegionData region_data)
    : config_(std::move(config)),
      log_(std::move(log)),
      settings_(std::move(settings)),
      region_data_(std::move(region_data)) {}

Result<std::string> OnPremInstanceEnv::GetAvailabilityDomain() {
  return Error("the get availabiltiyDomain method is not supported");
}
Result<std::string> OnPremInstanceEnv::GetHostclass() {
  return Error("the get hostclass method is not supported");
}
Result<std::string> OnPremInstanceEnv::GetHostname() {
  return Error("the get hostname method is not supported");
}
Result<std::string> OnPremInstanceEnv::GetRealm() {
  return Error("the get realm method is not supported");
}
Result<std::shared_ptr<const overlay::InstanceMetadata>> OnPremInstanceEnv::GetOverlayMetadata() {
  return Error("get overlayMetadata method is not supported by this OnPremInstanceEnv");
}
Result<std::shared_ptr<const substrate::InstanceMetadata>>
OnPremInstanceEnv::GetSubstrateMetadata() {
  return Error("get substrateMetadata method is not supported by this OnPremInstanceEnv");
}

bool OnPremInstanceEnv::IsTolmar() {
  return IsTolmarMarkerPresent(settings_.FileIo(), settings_.tolmar_marker);
}

Result<std::string> OnPremInstanceEnv::ResolveEndpoint(std::string_view endpoint_template) {
  const std::string& region = config_.Region;
  std::string domain;
  if (auto found = regiondata::RegionPublicDomainNameForRegion(region_data_, region)) {
    domain = *found;
    // The catalogue writes "<region>.<realm domain>"; the realm domain is
    // what templates take.
    if (domain.rfind(region + ".", 0) == 0) domain = domain.substr(region.size() + 1);
  } else if (region != kDevRegionShortId) {
    log_.Error("public domain name not found for region", {logging::String("region", region)});
    return Error("public domain name not found for realm");
  }
  auto ad = GetAvailabilityDomain();
  log_.Warn("ad is not supported for on-prem scenario", {logging::Err(ad.error())});
  return env::ResolveEndpoint(region, "", domain, endpoint_template, settings_.build_suffix);
}

void OnPremInstanceEnv::LoadProxyEnv() const {
  if (!config_.ProxyConfig) {
    log_.Info("no proxy environment found");
    return;
  }
  SetProxyEnv(&*config_.ProxyConfig, log_);
}

Result<std::unique_ptr<OnPremInstanceEnv>> NewOnPremInstanceEnv(logging::Logger log,
                                                                HostSettings settings) {
  if (!config::IsOnPremConfigProvided(log, settings.side_files)) {
    return Error(
        "failed to instantiate the environment for this on-prem instance due to missing on-prem "
        "configuration");
  }
  auto cfg = config::GetOnPremConfig(log, settings.side_files);
  if (!cfg.ok()) {
    return Error::WithCause(
        "failed to instantiate the environment for this on-prem instance, error " +
            cfg.error().Text(),
        cfg.error());
  }
  auto env = std::make_unique<OnPremInstanceEnv>(std::move(cfg).value(), std::move(log),
                                                 std::move(settings));
  env->LoadProxyEnv();
  return env;
}

}  // namespace vireth::common::env
