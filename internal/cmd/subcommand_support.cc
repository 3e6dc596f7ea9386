/*
 * Holds the plumbing shared by the maintenance sub-commands. It builds their deps from the test
 * settings and the wired plugins, puts the config path into the environment, performs the
 * announced wait before exit, unblocks the daemon signals, and registers the four entry points.
 * SetSubcommands defers building the deps until a command actually runs, calling the factory once
 * per run.
 */
#include "internal/cmd/subcommand_support.h"

#include <pthread.h>
#include <signal.h>

#include "common/build/build.h"
#include "common/config/agent_config.h"
#include "common/logging/plain_log.h"
#include "common/utils/env.h"
#include "common/utils/format.h"
#include "internal/agent/plugin_wiring.h"
#include "internal/cmd/integ.h"
#include "internal/cmd/perf.h"
#include "internal/cmd/signal_loop.h"
#include "internal/cmd/unregister.h"
#include "internal/cmd/validatepvx.h"

namespace vireth::internal::cmd {

// Sends the line to the injected sink when one is set; otherwise it goes to the process's plain
// log.
void SubcommandDeps::Plain(std::string_view line) const {
  if (plain) {
    plain(line);
  } else {
    common::logging::PlainLog(line);
  }
}

// Returns an error and leaves the environment unchanged when the path contains a NUL.
utils::Status SetConfigEnv(const std::string& config_path) {
  // setenv itself accepts any value; a NUL would silently cut the path short.
  if (config_path.find('\0') != std::string::npos) {
    return utils::Error("the config path holds a NUL character");
  }
  // Changes the environment of the whole process, so every later configuration lookup in this
  // process sees the new value.
  utils::Env::Set(common::config::ConfigEnvKey(), config_path);
  return utils::Ok();
}

void ExitAfterWait(const SubcommandDeps& deps, const std::string& reason) {
  (void)reason;  // only the Windows agent names it when it ends
  utils::Clock& clock = deps.Clock();
  // Both the clock and the scale come from the deps, so tests get a short, controllable wait.
  const utils::Duration wait = ExitWait(clock, deps.test.wait_scale);
  deps.Plain("wait " + utils::FormatDuration(wait) + " minutes before exiting the agent");
  // The wait uses a background context, so nothing cancels it.
  clock.Sleep(utils::Context::Background(), wait);
}

// Affects only the calling thread's mask, and threads started later inherit it.
void UnblockDaemonSignalsForSubcommand() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : DaemonSignals()) sigaddset(&set, s);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SubcommandDeps ProcessSubcommandDeps() {
  SubcommandDeps deps;
  auto test = agent::LoadTestSettings(common::build::agentSuffix);
  if (test.ok()) {
    deps.test = *test;
  } else {
    // An unreadable settings file is reported, and the default test settings stay in place.
    deps.Plain(test.error().Text());
  }
  agent::AgentOptions options;
  // The plugins are wired into throwaway options only so that their table constructors can be
  // taken.
  agent::WirePlugins(options);
  deps.tables = options.tables;
  return deps;
}

common::osquery::tableplugins::loader::LoaderDeps SubcommandLoaderDeps(
    const SubcommandDeps& deps, common::config::AgentConfig& config,
    std::shared_ptr<common::env::Environmenter> environment, const common::logging::Logger& log,
    const common::logging::Logger& event_logger) {
  common::osquery::tableplugins::loader::LoaderDeps ldeps;
  ldeps.pvx_monitor_config = &config.PvxMonitor;
  ldeps.environment = std::move(environment);
  ldeps.logger = log;
  ldeps.pellix_logger = event_logger;
  // Always marked as a test, because these loader deps serve only sub-command test runs.
  ldeps.is_test = true;
  ldeps.explicit_monitor_config = config.ExplicitMonitorConfig;
  ldeps.factory = deps.tables;
  // Copies the raw pointer rather than Clock(), so a null clock stays null here.
  ldeps.clock = deps.clock;
  return ldeps;
}

// Each lambda keeps its own copy of `deps` and calls it when its command runs, so every run gets
// freshly built deps.
void SetSubcommands(Commands& commands, std::function<SubcommandDeps()> deps) {
  commands.unregister = [deps](const RootFlags& root) { return UnregisterAgent(root, deps()); };
  commands.perf = [deps](const RootFlags& root, const PerfFlags& flags) {
    return PerfTest(root, flags, deps());
  };
  commands.integ = [deps](const RootFlags& root, const IntegFlags& flags) {
    return IntegrationTest(root, flags, deps());
  };
  commands.validatepvx = [deps](const RootFlags& root) {
    return ValidatePvxMonitoring(root, deps());
  };
}

}  // namespace vireth::internal::cmd
