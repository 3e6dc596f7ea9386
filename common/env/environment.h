#pragma once

// Host environment detection: on-prem (a configuration file), then overlay
// (the instance metadata service), then substrate (the local metadata file or
// the substrate metadata service), in that fixed order.

#include <memory>
#include <string>

#include "common/config/service_sections.h"
#include "common/env/environmenter.h"
#include "common/env/host_settings.h"
#include "common/logging/logger.h"

namespace vireth::common::env {

// Publishes the metadata endpoints of `auth_config` to every metadata client
// and returns the first environment that fits, or "unable to determine
// instance environment". Why a kind did not fit is logged at info only.
utils::Result<std::unique_ptr<Environmenter>> GetEnvironment(const logging::Logger& log,
                                                             const config::AuthConfig& auth_config,
                                                             const HostSettings& settings = {});

// The on-prem configuration as a JSON object for the log: the proxy's user
// information is masked in the endpoint and its credentials are left out.
std::string OnPremConfigLogJson(const config::OnPremConfig& config);

}  // namespace vireth::common::env
