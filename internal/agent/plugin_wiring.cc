#include "internal/agent/plugin_wiring.h"

namespace vireth::internal::agent {

void WirePlugins(AgentOptions& options) {
  // The plugins of this build; a slot left empty is reported when the agent
  // sets its plugins up.
  (void)options;
}

}  // namespace vireth::internal::agent
