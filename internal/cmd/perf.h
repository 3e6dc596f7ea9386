#pragma once

// The "perf" sub-command: starts the native event monitor, creates the
// configured tables, offers them through an extension server on the
// perf-test socket of the configuration (where an osquery process must
// already listen), runs the perf script against that socket and reports how
// the run went, also in its exit status.

#include <memory>
#include <string>
#include <vector>

#include "common/config/extension_server_config.h"
#include "common/logging/logger.h"
#include "common/osquery/extensionmanager/extension_manager.h"
#include "common/utils/context.h"
#include "internal/cmd/root.h"
#include "internal/cmd/subcommand_support.h"

namespace vireth::internal::cmd {

// The interpreter of the perf script, never looked up through PATH.
inline constexpr const char* kPython3 = "/usr/bin/python3";

// The arguments the perf script is started with, after the interpreter.
std::vector<std::string> PerfScriptArgs(const PerfFlags& flags, const std::string& perf_socket);

// What the set-up keeps running while the script runs.
struct PerfSetUp {
  common::logging::Logger logger;
  common::config::ExtensionServerConfig server_config;
  std::shared_ptr<common::osquery::tableplugins::plugins::pvxmonitor::Monitor> monitor;
  std::unique_ptr<common::osquery::tableplugins::loader::PluginLoader> loader;
  std::unique_ptr<common::osquery::extensionmanager::ExtensionServer> server;
};

// Prepares the agent side: configuration, loggers, monitor, environment,
// tables and the extension server on the perf-test socket.
utils::Result<std::unique_ptr<PerfSetUp>> SetUpPerfTest(const utils::Context& ctx,
                                                        const SubcommandDeps& deps);

// Runs the script with its standard output and error passed through; returns
// its exit status, or 1 when it could not be run or did not end in time.
int RunPerfTest(const PerfFlags& flags, const PerfSetUp& setup, const utils::Context& ctx,
                const SubcommandDeps& deps, const std::string& python = kPython3);

// Runs the command: 0 when the set-up and the script succeeded; 1 on a
// missing or invalid flag or a failed set-up; the script's own status when it
// failed.
int PerfTest(const RootFlags& root, const PerfFlags& flags, const SubcommandDeps& deps);

}  // namespace vireth::internal::cmd
