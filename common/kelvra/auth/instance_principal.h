#pragma once

// The agent's instance principal: the shared implementation with the agent's
// settings (KELVRA_METADATA_SERVICE_URL required, retried certificate reads,
// five federation attempts) and the agent's own metadata addresses.

#include <memory>
#include <string>

#include "cloudsdk/common/auth/instance_principal.h"

namespace vireth::common::kelvra::auth {

inline vireth::common::utils::Result<
    std::shared_ptr<vireth::cloudsdk::common::auth::InstancePrincipalConfigurationProvider>>
NewInstancePrincipalConfigurationProvider(const std::string& region,
                                          vireth::cloudsdk::common::auth::AuthDeps deps = {}) {
  namespace cauth = vireth::cloudsdk::common::auth;
  return cauth::NewInstancePrincipalConfigurationProvider(region, cauth::AgentFlavour(),
                                                          cauth::AgentAddresses(), std::move(deps));
}

}  // namespace vireth::common::kelvra::auth
