/*
 * Picks the host's environment by trying the on-premises configuration, then the overlay metadata
 * service, then the substrate metadata service. It returns the first one that identifies the host
 * and logs why each rejected one failed. Before any detection, it publishes the configured
 * metadata endpoints, which the metadata clients read at each request.
 */
#include "common/env/environment.h"

#include <nlohmann/json.hpp>

#include "common/env/endpoint.h"
#include "common/env/instancemetadata/metadata_json.h"
#include "common/env/instancemetadata/overlay_client.h"
#include "common/env/instancemetadata/substrate_client.h"
#include "common/env/onprem_env.h"

namespace vireth::common::env {

using logging::Err;
using logging::Json;
using logging::Null;
using logging::String;

namespace {

// The URL with any user information before "@" in its authority replaced.
std::string MaskUserInfo(const std::string& url) {
  // Without a scheme, the authority starts at position 0. It ends at the first "/", "?" or "#", or
  // else at the end of the string.
  size_t begin = url.find("://");
  begin = begin == std::string::npos ? 0 : begin + 3;
  size_t end = url.find_first_of("/?#", begin);
  size_t at = url.substr(0, end).rfind('@');
  // An "@" outside the authority, or no "@" at all, leaves the URL unchanged.
  if (at == std::string::npos || at < begin) return url;
  return url.substr(0, begin) + "xxxxx" + url.substr(at);
}

}  // namespace

// Keys keep their insertion order in the JSON. Both proxy URLs pass through MaskUserInfo, so any
// user information in them is not logged.
std::string OnPremConfigLogJson(const config::OnPremConfig& c) {
  nlohmann::ordered_json j = {{"Region", c.Region},
                              {"CompartmentId", c.CompartmentId},
                              {"TenantId", c.TenantId},
                              {"HostId", c.HostId},
                              {"PrivateKeyPath", c.PrivateKeyPath},
                              {"SecurityTokenPath", c.SecurityTokenPath}};
  if (c.ProxyConfig) {
    j["ProxyConfig"] = {{"ProxyEndpoint", MaskUserInfo(c.ProxyConfig->ProxyEndpoint)},
                        {"ProxyUrl", MaskUserInfo(c.ProxyConfig->ProxyUrl)}};
  } else {
    j["ProxyConfig"] = nullptr;
  }
  return j.dump();
}

utils::Result<std::unique_ptr<Environmenter>> GetEnvironment(const logging::Logger& log,
                                                             const config::AuthConfig& auth_config,
                                                             const HostSettings& settings) {
  // Must come first, because the overlay and substrate clients made below read these values at
  // each request.
  SetMetadataEndpoints(auth_config.MetadataOverlayEndpoint, auth_config.MetadataSubstrateEndpoint);
  log.Info("retrieved metadata service endpoints",
           {String("overlay", auth_config.MetadataOverlayEndpoint),
            String("substrate", auth_config.MetadataSubstrateEndpoint)});

  auto onprem = NewOnPremInstanceEnv(log, settings);
  if (onprem.ok()) {
    auto cfg = (*onprem)->GetOnPremConfig();
    log.Info("identified on-prem instance environment",
             {Json("on_prem_instance_config", OnPremConfigLogJson(*cfg))});
    return std::unique_ptr<Environmenter>(std::move(onprem).value());
  }
  log.Info("invalid on-prem instance environment", {Err(onprem.error())});

  auto overlay = instancemetadata::NewOverlayIMDSClient(log, settings);
  auto omd = overlay->GetOverlayMetadata();
  // The overlay is chosen only when the call succeeds, returns metadata and that metadata has a
  // non-empty Id. A response with an empty Id is logged and rejected.
  if (omd.ok() && *omd && !(*omd)->Id.empty()) {
    log.Info("identified overlay environment",
             {Json("overlay_instance_metadata", instancemetadata::OverlayMetadataJson(**omd))});
    return std::unique_ptr<Environmenter>(std::move(overlay));
  }
  {
    std::vector<logging::Field> fields;
    // The rejection log carries the metadata when some came back and a null field otherwise. It
    // adds the error only when the call itself failed.
    if (omd.ok() && *omd) {
      fields.push_back(
          Json("overlay_instance_metadata", instancemetadata::OverlayMetadataJson(**omd)));
    } else {
      fields.push_back(Null("overlay_instance_metadata"));
    }
    if (!omd.ok()) fields.push_back(Err(omd.error()));
    log.Info("invalid overlay environment", std::move(fields));
  }

  auto substrate = instancemetadata::NewSubstrateIMDSClient(log, settings);
  auto smd = substrate->GetSubstrateMetadata();
  // Same acceptance rule as for the overlay: the call succeeds, metadata is present and its Id is
  // not empty.
  if (smd.ok() && *smd && !(*smd)->Id.empty()) {
    log.Info("identified substrate environment",
             {Json("substrate_instance_metadata", instancemetadata::SubstrateMetadataJson(**smd))});
    return std::unique_ptr<Environmenter>(std::move(substrate));
  }
  {
    std::vector<logging::Field> fields;
    if (smd.ok() && *smd) {
      fields.push_back(
          Json("substrate_instance_metadata", instancemetadata::SubstrateMetadataJson(**smd)));
    } else {
      fields.push_back(Null("substrate_instance_metadata"));
    }
    if (!smd.ok()) fields.push_back(Err(smd.error()));
    log.Info("invalid substrate environment", std::move(fields));
  }
  // Reached only when all three detections fail; each failure has already been logged.
  return utils::Error("unable to determine instance environment");
}

}  // namespace vireth::common::env
