/*
 * Builds the vrk-agent command line with CLI11, then parses it and dispatches. It declares the
 * root flags osqueryd passes to extensions and four sub-commands, each with its own flags. Those
 * flags are parsed into local structs, which the chosen sub-command's body in Commands then
 * receives. At most one sub-command can be chosen. When none is given, the daemon body runs. A
 * sub-command whose body is empty prints that it is not available and yields 1.
 */
#include "internal/cmd/root.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "common/build/build.h"
#include "common/logging/plain_log.h"

namespace vireth::internal::cmd {

namespace {

// Returning 1 makes a missing body fail the process instead of doing nothing silently.
int NotAvailable(const std::string& name) {
  common::logging::PlainLog("the " + name + " command is not available in this build");
  return 1;
}

}  // namespace

std::vector<std::string> SubcommandNames() {
  // A literal list, not read back from the parser, so a sub-command added below must also be added
  // here.
  return {"unregister", "perf", "integ", "validatepvx"};
}

int RunCommandLine(int argc, const char* const* argv, const Commands& commands) {
  CLI::App app{"Kelvra Vireth osqueryd extension"};
  app.footer("osqueryd systemd service will automatically load this as an extension");
  // With an empty argv the help text falls back to the name "vrk-agent".
  app.name(argc > 0 ? argv[0] : "vrk-agent");
  // CLI11 handles --version by throwing from parse. app.exit then prints the version, and the call
  // returns 0.
  app.set_version_flag("--version", "vrk-agent version " + common::build::DisplayVersion() + " (" +
                                        std::string(common::build::agentSuffix) + ")");
  // Sub-commands see the root's flags wherever they stand on the line.
  app.fallthrough();

  RootFlags root;
  app.add_flag("--verbose", root.verbose, "verbose");
  app.add_option("--socket", root.socket, "socket /Users/USERNAME/.osquery/shell.em");
  // capture_default_str makes the help text show the initial value, such as 3.
  app.add_option("--timeout", root.timeout, "timeout 3")->capture_default_str();
  app.add_option("--interval", root.interval, "interval 3")->capture_default_str();
  app.add_option("-c,--config", root.config, "agent config")->capture_default_str();
  // Checked by the program before the parser runs (see main).
  app.add_flag("--fips-self-check")->group("");

  auto* unregister = app.add_subcommand("unregister", "unregister agent");
  unregister->fallthrough();
  unregister->footer(
      "this command can unregister agent and remove agent certificate,\n                and it can "
      "only be applied to agent running on non Kelvra instances");

  PerfFlags perf_flags;
  auto* perf = app.add_subcommand("perf", "perf-test");
  perf->fallthrough();
  perf->footer(
      "this command runs a round of perf test by loading plugins,\n                executing the "
      "perf script and return exit code based on test result");
  perf->add_option("-o,--osqueryiPath", perf_flags.osqueryi_path, "osqueryi binary path");
  perf->add_option("-p,--perfTestPyScriptPath", perf_flags.script_path, "perf test py script path");
  perf->add_option("-q,--perfTestPyConfigPath", perf_flags.script_config_path,
                   "perf test py config (i.e. perf test queries) path");
  perf->add_option("-t,--pertTestTimeout", perf_flags.timeout, "perf test timeout (e.g. 20m)");

  IntegFlags integ_flags;
  auto* integ = app.add_subcommand("integ", "integration test");
  integ->fallthrough();
  integ->footer("this command runs a set of integration tests for all custom table plugins");
  integ->add_option("--test-timeout", integ_flags.test_timeout,
                    "integration test timeout (e.g. 5m), default value: 30m");
  integ->add_option("-d,--run-delay", integ_flags.run_delay,
                    "integration test run delay time (e.g. 5m), default value: 1m");

  auto* validatepvx = app.add_subcommand("validatepvx", "validate pvx monitoring");
  validatepvx->fallthrough();
  validatepvx->footer("this command checks if pvx monitoring module is successfully loaded or not");
  // The sub-commands ignore positional arguments.
  std::vector<std::string> ignored_args;
  for (auto* sub : {unregister, perf, integ, validatepvx}) sub->add_option("args", ignored_args);
  // Zero sub-commands are allowed so that a bare command line runs the daemon. The maximum of one
  // means at most one branch below can match.
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error message and gives CLI11's code. --help and
    // --version give 0. Any other code, such as the one for an unknown "--bogus", is also logged
    // and reduced to 1.
    const int code = app.exit(e);
    if (code != 0) common::logging::PlainLog(e.what());
    return code == 0 ? 0 : 1;
  }

  if (unregister->parsed()) {
    return commands.unregister ? commands.unregister(root) : NotAvailable("unregister");
  }
  if (perf->parsed()) {
    return commands.perf ? commands.perf(root, perf_flags) : NotAvailable("perf");
  }
  if (integ->parsed()) {
    return commands.integ ? commands.integ(root, integ_flags) : NotAvailable("integ");
  }
  if (validatepvx->parsed()) {
    return commands.validatepvx ? commands.validatepvx(root) : NotAvailable("validatepvx");
  }
  // Reached only when no sub-command was parsed. An empty daemon function counts as a failure with
  // its own text.
  const std::string error = commands.daemon ? commands.daemon() : "no daemon in this build";
  // An empty error text means the daemon ended normally.
  if (error.empty()) return 0;
  std::cerr << "Error: " << error << "\n" << app.help();
  common::logging::PlainLog(error);
  return 1;
}

}  // namespace vireth::internal::cmd
