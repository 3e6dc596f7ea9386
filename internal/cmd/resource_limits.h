#pragma once

// The memory and CPU limits of the systemd unit that runs the agent beside
// osqueryd, read once at start-up into the build metadata.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/build/build.h"
#include "common/logging/logger.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::internal::cmd {

namespace utils = common::utils;
namespace logging = common::logging;

inline constexpr const char* kSystemctl = "/usr/bin/systemctl";

// "vrk-agent-osqueryd" for PROD, "vrk-agent-osqueryd-<suffix>" for STABLE and
// UNSTABLE (lower case), empty otherwise; compared without regard to case.
std::string GetAgentSystemdServiceName(std::string_view suffix = common::build::agentSuffix);

// The value of one unit property: "<property>=<value>", exactly one "=",
// surrounding white space removed.
using PropertyReader =
    std::function<utils::Result<std::string>(const utils::Context&, const std::string& property)>;

// Runs `systemctl show <unit> -p <property>` without a shell.
PropertyReader SystemctlPropertyReader(std::string unit, std::string systemctl = kSystemctl);

// Splits the command's output into the property's value.
utils::Result<std::string> ParsePropertyOutput(std::string_view output);

// CPUQuotaPerSecUSec as a percentage of one CPU, in the shortest decimal
// form: 200ms gives "20", 1.5s "150", 125ms "12.5". Computed in integers.
utils::Result<std::string> GetCpuLimit(const utils::Context& ctx, const PropertyReader& read);

// Stores MemoryLimit and the CPU percentage in the build metadata; every
// failure is a warning and leaves that limit as it was.
void SetAgentResourceLimits(const utils::Context& ctx, const logging::Logger& logger,
                            const PropertyReader& read);

}  // namespace vireth::internal::cmd
