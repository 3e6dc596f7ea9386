/*
 * Checks that the PVX monitor works on this host. It sets and loads the agent configuration,
 * builds a logger, starts the monitor and polls it for process events at a scaled interval until a
 * read succeeds or a scaled limit passes. It then stops the monitor. Failures are printed or
 * logged, and the exit status is 0 on every path.
 */
#include "internal/cmd/validatepvx.h"

#include <optional>

#include "common/config/agent_config.h"
#include "common/logging/agent_logger.h"
#include "common/osquery/tableplugins/plugins/pvxmonitor/pvx_monitor.h"

namespace vireth::internal::cmd {

namespace logging = common::logging;
namespace pvx = common::osquery::tableplugins::plugins::pvxmonitor;
using logging::Dur;
using logging::Err;

int ValidatePvxMonitoring(const RootFlags& flags, const SubcommandDeps& deps) {
  if (auto st = SetConfigEnv(flags.config); !st.ok()) {
    deps.Plain("failed to set config env");
    ExitAfterWait(deps, st.error().Text());
    return 0;
  }
  deps.Plain("Getting VRK Agent Configuration");
  auto cfg = common::config::GetAgentConfig();
  if (!cfg.ok()) {
    deps.Plain("Failed to Load VRK Agent Configuration: " + cfg.error().Text());
    return 0;
  }
  logging::LoggerOptions lopts;
  lopts.clock = deps.clock;
  auto logger = logging::NewLogger((*cfg)->Logging, lopts);
  if (!logger.ok()) {
    deps.Plain("Failed to Create Logger: " + logger.error().Text());
    return 0;
  }
  const logging::Logger& log = *logger;

  // A monitor injected through deps (as in tests) is used in place of the Linux one.
  std::shared_ptr<pvx::Monitor> monitor = deps.monitor ? deps.monitor : pvx::NewPvxMonitorLinux();
  if (auto st = monitor->Run((*cfg)->PvxMonitor.GetPvxMonitorConfigAsString()); !st.ok()) {
    log.Error("Failed to Run the PVX Monitor", {Err(st.error())});
    return 0;
  }
  log.Info("Successfully loaded PVX Monitoring Module");

  utils::Clock& clock = deps.Clock();
  // Both durations pass through deps.Scaled, so test settings can shorten them.
  const utils::Duration limit = deps.Scaled(kPvxMaxDuration);
  const utils::Duration interval = deps.Scaled(kPvxRetryInterval);
  const auto start = clock.SteadyNow();
  std::optional<utils::Error> last_error;
  // Sleeps before each read, so the first read comes one interval after Run. If the limit is zero,
  // the loop never runs and no failure is logged.
  while (clock.SteadyNow() - start < limit) {
    clock.Sleep(utils::Context::Background(), interval);
    auto data = monitor->GetData(pvx::PvxMonitorRecordType::kProcessEvents);
    if (data.ok()) {
      // A monitor without pending events has answered as well.
      last_error.reset();
      log.Info("Successfully retrieved PVX Monitor data");
      break;
    }
    last_error = data.error();
    log.Warn("Failed to Get PVX Monitor data, retrying...",
             {Dur("elapsed_time", clock.SteadyNow() - start), Err(data.error())});
  }
  // Set only if the last attempt failed; an earlier failure followed by a success leaves it empty.
  if (last_error) {
    log.Error("Failed to Get PVX Monitor data after retries", {Err(*last_error)});
  }

  log.Info("Stopping PVX Monitoring Module");
  // Stop runs whether or not any data was read.
  if (auto st = monitor->Stop(); !st.ok()) {
    log.Error("Failed to Stop PVX Monitor", {Err(st.error())});
  } else {
    log.Info("Successfully Stopped PVX Monitoring Module");
  }
  return 0;
}

}  // namespace vireth::internal::cmd
