#pragma once

// The command-line tree of vrk-agent: the root command (the daemon that
// osqueryd starts) with its persistent flags, and the maintenance
// sub-commands.

#include <functional>
#include <string>
#include <vector>

namespace vireth::internal::cmd {

// The persistent flags of the root command. The daemon reads none of them:
// they exist so that the arguments osqueryd passes to every extension parse.
// The sub-commands read "config".
struct RootFlags {
  bool verbose = false;
  std::string socket;
  int timeout = 3;
  int interval = 3;
  std::string config = "/opt/vrk-agent/configs/prod-linux.conf";
};

// The flags of the "integ" sub-command.
struct IntegFlags {
  std::string test_timeout = "30m";
  std::string run_delay = "3m";
};

// The flags of the "perf" sub-command; all four are required.
struct PerfFlags {
  std::string osqueryi_path;
  std::string script_path;
  std::string script_config_path;
  std::string timeout;
};

// What a sub-command does once its flags are parsed; returns the exit status.
using SubcommandBody = std::function<int(const RootFlags&)>;

// The bodies of the sub-commands and the daemon. Empty sub-command bodies
// report that the command is not available in this build.
struct Commands {
  // The daemon path; returns an error text, empty after a stop signal.
  std::function<std::string()> daemon;
  SubcommandBody unregister;
  std::function<int(const RootFlags&, const PerfFlags&)> perf;
  std::function<int(const RootFlags&, const IntegFlags&)> integ;
  SubcommandBody validatepvx;
};

// The sub-command names in the order they are registered.
std::vector<std::string> SubcommandNames();

// Parses `argv` and runs the chosen command. A failing daemon run prints
// "Error: <text>" and the usage on standard error, then the text as one
// plain log line, and gives 1.
int RunCommandLine(int argc, const char* const* argv, const Commands& commands);

}  // namespace vireth::internal::cmd
