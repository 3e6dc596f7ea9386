#pragma once

// The "unregister" sub-command: deletes this host's agent record from the
// service that holds it (the data-plane service on overlay and substrate
// hosts, the Juntra agent registry on on-prem hosts). It builds only the
// identity and the clients the deletion needs, logs the outcome and ends;
// the agent id, key and certificate files stay on the host.

#include <memory>

#include "common/config/agent_config.h"
#include "common/env/environmenter.h"
#include "common/logging/logger.h"
#include "common/utils/context.h"
#include "internal/cmd/root.h"
#include "internal/cmd/subcommand_support.h"

namespace vireth::internal::cmd {

// One variant per host kind; each reports only through the logs.
void UnregisterOverlayAgent(const common::logging::Logger& logger,
                            const common::config::AgentConfig& config,
                            std::shared_ptr<common::env::Environmenter> environment,
                            const utils::Context& ctx, const SubcommandDeps& deps);
void UnregisterOnpremAgent(const common::logging::Logger& logger,
                           const common::config::AgentConfig& config,
                           std::shared_ptr<common::env::Environmenter> environment,
                           const utils::Context& ctx, const SubcommandDeps& deps);
void UnregisterSubstrateAgent(const common::logging::Logger& logger,
                              const common::config::AgentConfig& config,
                              std::shared_ptr<common::env::Environmenter> environment,
                              const utils::Context& ctx, const SubcommandDeps& deps);

// Runs the command; the exit status is 0 whatever the outcome.
int UnregisterAgent(const RootFlags& flags, const SubcommandDeps& deps);

}  // namespace vireth::internal::cmd
