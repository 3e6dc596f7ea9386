#pragma once

// A stand-in for osqueryd for tests and demonstrations. It serves the
// extension-manager socket, accepts registrations, calls back into the
// extensions and runs SQL through SQLite, with every registered table exposed
// as a virtual table. It shares nothing with the agent's own extension layer
// beyond the generated IDL, so a mistake there shows up against it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vireth::tools::osqueryd {

struct Options {
  std::string socket;                 // extension-manager socket
  std::vector<std::string> require;   // extensions to wait for
  std::vector<std::string> queries;   // SQL run once, in order
  std::string config_plugin;          // config plugin to activate
  std::string logger_plugin;          // logger plugin to activate
  std::string distributed_plugin;     // distributed plugin to activate
  int schedule_ticks = 0;             // seconds of schedule to simulate
  int tick_ms = 0;                    // real wait between simulated seconds
  int distributed_interval = 60;      // simulated seconds between distributed rounds
  int status_interval = 3;            // simulated seconds between status-log relays
  double timeout_s = 3;               // extensions_timeout
  double interval_s = 3;              // extensions_interval (health checks)
  double call_timeout_s = 300;        // thrift_timeout of calls into extensions
  bool serve = false;                 // keep serving until a signal
  double run_for_s = 0;               // with serve: stop after this long (0 = no limit)
  int64_t first_uuid = 0;             // 0: random uuids; otherwise sequential from here
  std::optional<int64_t> fixed_time;  // unix time reported by "time" and the logs
  std::string host_identifier = "standin-host";
  bool no_shutdown_calls = false;  // do not send shutdown() to extensions on exit
};

// Runs the stand-in; returns the process exit status.
int Run(const Options& options);

}  // namespace vireth::tools::osqueryd
