#pragma once

// Where the agent's plugins and the clients of other components are put into
// the agent's options: the config, logger and distributed plugin builders,
// the table constructors and the Juntra client.

#include "internal/agent/agent.h"

namespace vireth::internal::agent {

// Fills every slot of `options` this build has an implementation for.
void WirePlugins(AgentOptions& options);

}  // namespace vireth::internal::agent
