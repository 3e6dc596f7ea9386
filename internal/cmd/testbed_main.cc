// vrk-agent-testbed: vrk-agent's command line for the sub-command tests. It
// builds the test tables, and, when VRK_TESTBED_MONITOR is "scripted", drives
// the scripted monitor library instead of the linked stub; the result codes
// of that library's Run, RunWithLog and Stop come from
// VRK_TESTBED_SCRIPTED_RESULTS ("run,runWithLog,stop"), and every read
// answers the code in VRK_TESTBED_GET_DATA when that is set (the library's
// own reads report that there is no data).

#include <cstdio>
#include <cstdlib>

#include "common/osquery/tableplugins/plugins/pvxmonitor/pvx_monitor.h"
#include "common/utils/env.h"
#include "internal/cmd/daemon.h"
#include "internal/cmd/root.h"
#include "internal/cmd/subcommand_support.h"
#include "internal/cmd/test_tables.h"
#include "tools/scriptedmonitor/scripted_monitor.h"

namespace cmd = vireth::internal::cmd;
namespace pvx = vireth::common::osquery::tableplugins::plugins::pvxmonitor;
using vireth::common::utils::Env;

namespace {

int32_t g_get_data_code = 0;

int32_t ScriptedGetDataOrFail(int32_t type, char* buffer, uint64_t size, uint64_t* written) {
  if (g_get_data_code != 0) return g_get_data_code;
  return ScriptedGetData(type, buffer, size, written);
}

cmd::SubcommandDeps Deps() {
  cmd::UnblockDaemonSignalsForSubcommand();
  cmd::SubcommandDeps deps = cmd::ProcessSubcommandDeps();
  cmd::RegisterTestTables(deps.tables);
  if (Env::Get("VRK_TESTBED_MONITOR") == "scripted") {
    int run = 0, run_with_log = 0, stop = 0;
    const std::string results = Env::Get("VRK_TESTBED_SCRIPTED_RESULTS");
    if (!results.empty()) std::sscanf(results.c_str(), "%d,%d,%d", &run, &run_with_log, &stop);
    ScriptedSetResults(run, run_with_log, stop);
    const std::string get_data = Env::Get("VRK_TESTBED_GET_DATA");
    if (!get_data.empty()) g_get_data_code = std::atoi(get_data.c_str());
    deps.monitor = std::make_shared<pvx::PvxMonitorLinux>(std::make_shared<pvx::PvxMonitor>(
        pvx::PvxNativeApi{ScriptedRun, ScriptedRunWithLog, ScriptedStop, ScriptedGetDataOrFail}));
  }
  return deps;
}

}  // namespace

int main(int argc, char** argv) {
  // As the shipped program does.
  cmd::BlockDaemonSignals();
  cmd::Commands commands;
  cmd::SetSubcommands(commands, Deps);
  return cmd::RunCommandLine(argc, argv, commands);
}
