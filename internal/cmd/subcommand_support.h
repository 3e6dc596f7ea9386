#pragma once

// What the maintenance sub-commands (unregister, perf, integ, validatepvx)
// share: the parts of the process they are handed (clock, plain log, test
// settings, native monitor, table constructors), the configuration path they
// publish before loading, and the jittered end of integ and validatepvx.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/config/agent_config.h"
#include "common/osquery/tableplugins/loader/loader.h"
#include "common/osquery/tableplugins/plugins/pvxmonitor/monitor.h"
#include "common/utils/clock.h"
#include "common/utils/result.h"
#include "internal/agent/seams.h"
#include "internal/agent/test_settings.h"
#include "internal/cmd/root.h"

namespace vireth::internal::cmd {

namespace utils = common::utils;

struct SubcommandDeps {
  // Every wait of the commands; the system clock when null.
  utils::Clock* clock = nullptr;
  // One line of the plain process log; standard error with the local date
  // and time in front when empty.
  std::function<void(std::string_view)> plain;
  // Shortens the long waits (exit wait, polling, run delay) in tests.
  agent::TestSettings test;
  // The native monitor of validatepvx and perf; one around the linked
  // library when null.
  std::shared_ptr<common::osquery::tableplugins::plugins::pvxmonitor::Monitor> monitor;
  // The table constructors of integ and perf.
  common::osquery::tableplugins::loader::TableFactory tables;
  // The object-store providers of integ; the agent core's placeholders,
  // which fail every use, when null.
  std::shared_ptr<agent::ObjectStore> object_store;
  std::shared_ptr<agent::QueryResourceObjectStore> query_object_store;

  utils::Clock& Clock() const { return clock != nullptr ? *clock : utils::Clock::System(); }
  void Plain(std::string_view line) const;
  // `d` shortened by the test settings.
  utils::Duration Scaled(utils::Duration d) const { return agent::ScaleWait(test, d); }
};

// Puts the "config" flag's value into VRK_AGENT_CONFIG_PATH, so that the
// configuration search starts there.
utils::Status SetConfigEnv(const std::string& config_path);

// The jittered end of integ and validatepvx: a random wait of at least 60 s
// and under 300 s (shortened by the test settings), announced on the plain
// log as "wait <duration> minutes before exiting the agent". `reason` names
// why the command ends.
void ExitAfterWait(const SubcommandDeps& deps, const std::string& reason);

// The program blocks the daemon's signals before it parses its command line;
// a sub-command takes them back (SIGINT and SIGTERM end it as usual). Call
// before the sub-command starts any thread.
void UnblockDaemonSignalsForSubcommand();

// The sub-command deps of the shipped program: the test settings of
// VRK_AGENT_TEST_SETTINGS (none in production builds); an unreadable
// settings file is reported on the plain log and ignored.
SubcommandDeps ProcessSubcommandDeps();

// The plugin loader deps of a sub-command that serves the configured tables
// to osqueryd for a test run (integ, perf): the agent's monitor settings, the
// sub-command's table constructors and clock, marked as a test.
common::osquery::tableplugins::loader::LoaderDeps SubcommandLoaderDeps(
    const SubcommandDeps& deps, common::config::AgentConfig& config,
    std::shared_ptr<common::env::Environmenter> environment, const common::logging::Logger& log,
    const common::logging::Logger& event_logger);

// Fills the four sub-command slots of `commands`; each takes its deps from
// `deps` when it runs (so a program can swap in its own tables or monitor).
void SetSubcommands(Commands& commands, std::function<SubcommandDeps()> deps);

}  // namespace vireth::internal::cmd
