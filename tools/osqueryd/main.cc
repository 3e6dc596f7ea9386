// osqueryd-standin: a stand-in for osqueryd that serves the extension-manager
// socket for tests and demonstrations. See --help.

#include <CLI/CLI.hpp>

#include "tools/osqueryd/standin.h"

// Parses the flags into Options and returns Run's result as the exit status.
int main(int argc, char** argv) {
  vireth::tools::osqueryd::Options o;
  CLI::App app{
      "osqueryd stand-in: serves the extension-manager socket, exposes registered tables "
      "through SQLite and drives config, logger and distributed plugins. Prints one JSON "
      "event per line on standard output."};
  // Required: parsing fails without it.
  app.add_option("--socket", o.socket, "extension-manager socket path")->required();
  app.add_option("--require", o.require, "wait for this extension to register (repeatable)");
  app.add_option("--query", o.queries, "SQL to run once the extensions are ready (repeatable)");
  app.add_option("--config-plugin", o.config_plugin, "config plugin to call genConfig on");
  app.add_option("--logger-plugin", o.logger_plugin, "logger plugin for results and status logs");
  app.add_option("--distributed-plugin", o.distributed_plugin, "distributed plugin to drive");
  app.add_option(
      "--schedule-ticks", o.schedule_ticks,
      "simulate this many seconds of the schedule (queries run when tick % interval == 0)");
  app.add_option("--tick-ms", o.tick_ms, "real milliseconds between simulated seconds");
  app.add_option("--distributed-interval", o.distributed_interval,
                 "simulated seconds between distributed rounds");
  app.add_option("--status-interval", o.status_interval,
                 "simulated seconds between status-log relays");
  app.add_option("--timeout", o.timeout_s, "extensions timeout in seconds");
  app.add_option("--interval", o.interval_s, "extension health-check interval in seconds");
  app.add_option("--call-timeout", o.call_timeout_s, "socket timeout of calls in seconds");
  app.add_flag("--serve", o.serve, "keep serving after the work is done, until SIGTERM/SIGINT");
  app.add_option("--run-for", o.run_for_s, "with --serve: stop after this many seconds");
  app.add_option("--first-uuid", o.first_uuid, "hand out uuids from this one (default random)");
  // Read into a local so Options.fixed_time is set only when the flag is given; count() tells
  // "--fixed-time 0" apart from no flag.
  int64_t fixed_time = 0;
  auto* ft = app.add_option("--fixed-time", fixed_time, "unix time reported by time and logs");
  app.add_option("--host-identifier", o.host_identifier, "hostIdentifier of result logs");
  app.add_flag("--no-shutdown-calls", o.no_shutdown_calls,
               "exit without calling shutdown() on the extensions");
  // Returns from main on a parse error or --help, before Run is reached.
  CLI11_PARSE(app, argc, argv);
  if (ft->count() > 0) o.fixed_time = fixed_time;
  return vireth::tools::osqueryd::Run(o);
}
