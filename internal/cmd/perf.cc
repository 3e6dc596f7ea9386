/*
 * Runs the perf-test sub-command. It starts a separate extension server on the perf-test socket
 * with the custom table plugins registered, then spawns a Python script against that socket and
 * waits for it under a timeout. PerfTest checks the required flags and builds a context limited by
 * the parsed timeout. That one context bounds both SetUpPerfTest and RunPerfTest, and the server
 * is released before the loader at the end. The child gets the agent's environment without the
 * proxy credential variable, an empty signal mask and default dispositions. The command's status
 * comes from the child's exit.
 */
#include "internal/cmd/perf.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/build/build.h"
#include "common/config/agent_config.h"
#include "common/env/environment.h"
#include "common/logging/agent_logger.h"
#include "common/osinfo/os_info.h"
#include "common/osquery/tableplugins/plugins/pvxmonitor/pvx_monitor.h"
#include "common/pellixlogger/pellix_logger.h"
#include "common/safeexec/cmd.h"
#include "common/utils/env.h"
#include "common/utils/format.h"
#include "fips/fips.h"

namespace vireth::internal::cmd {

namespace logging = common::logging;
namespace loader = common::osquery::tableplugins::loader;
namespace pvx = common::osquery::tableplugins::plugins::pvxmonitor;
namespace em = common::osquery::extensionmanager;
using logging::Err;
using logging::String;
using utils::Error;
using utils::Result;

namespace {

// The process environment without the proxy credentials.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  // The prefix includes '=', so only that exact variable is dropped. A variable whose name merely
  // begins with the same text is kept.
  const std::string drop = std::string(common::safeexec::kProxyAuthEnv) + "=";
  for (auto& e : utils::Env::Environ()) {
    if (e.rfind(drop, 0) == 0) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// The pointers point into v's strings, so v must not change or go away while they are used. The
// trailing nullptr ends the argv/envp array.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The round and count values are fixed. Only the paths and the socket come from the caller.
std::vector<std::string> PerfScriptArgs(const PerfFlags& flags, const std::string& perf_socket) {
  return {flags.script_path, "--shell", flags.osqueryi_path, "--perfsocket",
          perf_socket,       "--leaks", "--config",          flags.script_config_path,
          "--count",         "1",       "--rounds",          "4",
          "--verbose"};
}

Result<std::unique_ptr<PerfSetUp>> SetUpPerfTest(const utils::Context& ctx,
                                                 const SubcommandDeps& deps) {
  // The FIPS check runs before the config or any logger is touched.
  fips::Compliant();
  const auto os = common::osinfo::GetOsNameVersion();
  deps.Plain("Attempting to start Vireth Agent");

  auto cfg = common::config::GetAgentConfig();
  if (!cfg.ok()) {
    deps.Plain("Failed to Load VRK Agent Configuration: " + cfg.error().Text());
    return cfg.error();
  }
  deps.Plain("finished loading perf test config");
  auto& config = **cfg;

  logging::LoggerOptions lopts;
  lopts.clock = deps.clock;
  auto logger = logging::NewLogger(config.Logging, lopts);
  if (!logger.ok()) {
    deps.Plain("Failed to Initialize VRK Agent Logger: " + logger.error().Text());
    return logger.error();
  }
  auto event_logger = common::pellixlogger::NewPellixLogger(&config.LogPellixConfig);
  if (!event_logger.ok()) {
    deps.Plain("Failed to initialize the default Pellix VRK Agent logger: " +
               event_logger.error().Text());
    return event_logger.error();
  }
  auto setup = std::make_unique<PerfSetUp>();
  setup->logger = *logger;
  // Points into setup, so the reference stays valid as long as setup does.
  const logging::Logger& log = setup->logger;
  deps.Plain("VRK Agent Logger created. Switching from stdout to :" +
             (config.Logging.rotating_file ? config.Logging.rotating_file->filename : ""));
  log.Info("VRK Agent running on - osName: " + os.os_name + ", osVersion: " + os.os_version,
           {String("agent_version", common::build::DisplayVersion())});

  // The loader starts the monitor once more, with its log callback; this
  // first start's result does not matter.
  setup->monitor = deps.monitor ? deps.monitor : pvx::NewPvxMonitorLinux();
  (void)setup->monitor->Run(config.PvxMonitor.GetPvxMonitorConfigAsString());

  auto environment =
      common::env::GetEnvironment(log, config.AuthConfig, agent::ApplyTestSettings(deps.test));
  if (!environment.ok()) {
    log.Error("failed to get instance environment for perftest", {Err(environment.error())});
    return environment.error();
  }
  deps.Plain("finished getting environment");

  // Converting to shared_ptr hands the environment's ownership to the loader deps.
  auto ldeps = SubcommandLoaderDeps(
      deps, config, std::shared_ptr<common::env::Environmenter>(std::move(environment).value()),
      log, *event_logger);
  // Overrides the loader's monitor so the loader uses the same instance started above.
  ldeps.monitor = setup->monitor;
  auto created = loader::PluginLoader::NewLoader(std::move(ldeps));
  if (!created.status.ok()) {
    deps.Plain("failed to initialize the custom plugin loader for perftest " +
               created.status.error().Text());
    return created.status.error();
  }
  setup->loader = std::move(created.loader);
  auto plugins = setup->loader->CustomTablePlugins(config.Plugin);
  deps.Plain("finished setting up custom osq plugins");

  // Works on a copy of the server config and replaces the socket with PerfTestSocket. RunPerfTest
  // passes that same socket to the script.
  setup->server_config = config.ExtensionServer;
  setup->server_config.Socket = setup->server_config.PerfTestSocket;
  deps.Plain("perf test ext server socket: " + setup->server_config.Socket);

  em::ServerDeps sdeps;
  sdeps.clock = deps.clock;
  // The lambda captures a copy of the Logger object, so the callback does not depend on the
  // reference's lifetime.
  sdeps.on_run_failure = [log](const Error& e) {
    log.Error("the perf test extension server stopped", {Err(e)});
  };
  auto server = em::NewServer(setup->server_config, log, sdeps);
  if (!server.ok()) {
    log.Error(
        "failed to initialize the extension server for agent",
        {String("name", setup->server_config.Name),
         String("perftest-socket", setup->server_config.PerfTestSocket), Err(server.error())});
    return server.error();
  }
  setup->server = std::move(server).value();
  log.Debug("finished creating ext server");
  // Plugins are registered before Run, so the server starts with them.
  setup->server->RegisterPlugin(std::move(plugins));
  log.Debug("finished registering custom plugins");
  if (auto st = setup->server->Run(ctx); !st.ok()) {
    log.Error("failed to run extension manager server", {Err(st.error())});
    return st.error();
  }
  deps.Plain("started extension manager server");
  (void)setup->server->Ping(ctx);
  log.Debug("pinged extension server");
  return setup;
}

int RunPerfTest(const PerfFlags& flags, const PerfSetUp& setup, const utils::Context& ctx,
                const SubcommandDeps& deps, const std::string& python) {
  // argv[0] is the interpreter path, followed by the script path and its arguments.
  std::vector<std::string> argv = {python};
  for (auto& a : PerfScriptArgs(flags, setup.server_config.PerfTestSocket)) argv.push_back(a);
  std::vector<std::string> envp = ChildEnvironment();
  // Built after argv and envp are complete, so the pointers stay valid until the spawn.
  auto c_argv = CStrings(argv);
  auto c_envp = CStrings(envp);

  deps.Plain("start perf test...");
  // The script starts with no signal blocked and every disposition at its
  // default, whatever the agent set for itself (ignoring SIGPIPE survives an
  // exec otherwise).
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so python must be a usable path. rc is the error number
  // itself, not errno.
  const int rc = ::posix_spawn(&pid, python.c_str(), nullptr, &attr, c_argv.data(), c_envp.data());
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    deps.Plain("there is error when running perf test fork/exec " + python + ": " +
               std::strerror(rc));
    return 1;
  }
  // The timeout ends a script that runs too long.
  std::atomic<bool> timed_out{false};
  // Any end of ctx, whether timeout or cancel, marks the run as timed out and kills the script
  // with SIGKILL.
  auto on_done = ctx.OnDone([pid, &timed_out] {
    timed_out = true;
    ::kill(pid, SIGKILL);
  });
  // Wait for the end without reaping, so the pid cannot be reused while the
  // timeout may still signal it.
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the child unreaped, so its pid cannot be reused while the callback may still
    // signal it. Interrupted waits are retried.
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  // Deregistering the callback before reaping means no kill can reach a pid reused after the reap.
  on_done.Reset();
  int status = 0;
  pid_t reaped;
  do {
    // Now the child is reaped and its status collected. Interrupted waits are retried here too.
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (r < 0 || reaped < 0) {
    deps.Plain(std::string("there is error when running perf test wait: ") + std::strerror(errno));
    return 1;
  }
  // Success requires a normal exit with status 0 and no timeout.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !timed_out) {
    deps.Plain("finished running perf test");
    return 0;
  }
  // A timeout gives 1, whatever the script's own status was.
  if (timed_out) {
    deps.Plain(
        "there is error when running perf test the perf test did not end within its "
        "timeout");
    return 1;
  }
  if (WIFEXITED(status)) {
    deps.Plain("there is error when running perf test exit status " +
               std::to_string(WEXITSTATUS(status)));
    // Any other exit code passes through, so a script exiting with 3 makes the command return 3.
    return WEXITSTATUS(status);
  }
  // The only case left is a child ended by a signal, whose name is printed.
  deps.Plain(std::string("there is error when running perf test signal: ") +
             ::strsignal(WTERMSIG(status)));
  return 1;
}

int PerfTest(const RootFlags& root, const PerfFlags& flags, const SubcommandDeps& deps) {
  (void)SetConfigEnv(root.config);
  // Flags are checked in this order. The first empty one prints its line and returns 1.
  const std::pair<const std::string*, const char*> required[] = {
      {&flags.osqueryi_path, "Required osqueryi path is missing, stop perf test"},
      {&flags.script_path, "Required perf test py script path is missing, stop perf test"},
      {&flags.script_config_path, "Required perf test config path is missing, stop perf test"},
      {&flags.timeout, "Required perf test timeout is missing, stop perf test"},
  };
  for (const auto& [value, line] : required) {
    if (value->empty()) {
      deps.Plain(line);
      return 1;
    }
  }
  // The base context runs on deps' clock. Each return below cancels the contexts it has created.
  auto base = utils::WithCancel(utils::Context::Background(deps.Clock()));
  auto timeout = utils::ParseDuration(flags.timeout);
  if (!timeout.ok()) {
    deps.Plain("Required perf test timeout is invalid, try example like 20m");
    base.Cancel();
    return 1;
  }
  // The timeout starts here, so setup time counts against the script's timeout.
  auto limited = utils::WithTimeout(base.ctx(), *timeout);
  auto setup = SetUpPerfTest(limited.ctx(), deps);
  if (!setup.ok()) {
    deps.Plain("Fail to set up to run perf test due to error " + setup.error().Text());
    limited.Cancel();
    base.Cancel();
    return 1;
  }
  deps.Plain("finished setting up to run perf test");
  // The script gets the same limited context that bounded the setup.
  const int status = RunPerfTest(flags, **setup, limited.ctx(), deps);
  limited.Cancel();
  base.Cancel();
  // The monitor and the server end with the process; their objects still go
  // away in order.
  (*setup)->server.reset();
  (*setup)->loader.reset();
  return status;
}

}  // namespace vireth::internal::cmd
