/*
 * Runs the agent as an osqueryd extension. RunOSQueryExtension loads the test settings and builds
 * the start-up and event loggers, then calls Start. Start walks the start-up steps in order, from
 * configuration through health check and agent construction to Run, and then blocks in the signal
 * loop. Everything Start builds is kept in a DaemonState, so the exit path can see which steps
 * completed. It stops the agent only after a successful Run and cancels the agent context only if
 * it was created. An exception is logged and rethrown; otherwise it waits before returning the
 * error text.
 */
#include "internal/cmd/daemon.h"

#include <signal.h>

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/build/build.h"
#include "common/config/agent_config.h"
#include "common/env/environment.h"
#include "common/healthcheck/healthcheck.h"
#include "common/io/circuitbreaker/circuit_breaker.h"
#include "common/logging/agent_logger.h"
#include "common/logging/plain_log.h"
#include "common/osinfo/os_info.h"
#include "common/pellixlogger/pellix_logger.h"
#include "common/trustpoolmanager/trust_pool_manager.h"
#include "common/utils/panic_guard.h"
#include "fips/fips.h"
#include "internal/agent/agent.h"
#include "internal/agent/plugin_wiring.h"
#include "internal/cmd/resource_limits.h"
#include "internal/cmd/signal_loop.h"
#include "internal/cmd/stack_dump.h"

namespace vireth::internal::cmd {

namespace config = common::config;
using logging::Err;
using logging::Json;
using logging::String;
using utils::Error;

void BlockDaemonSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : DaemonSignals()) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that goes away (osqueryd, a service) is an error of the write, not
  // the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  InstallStackDumpHandler();
}

namespace {

// Renders the log configuration as ordered JSON for the logger-failure message. The keys stay in
// the order Debug, LumberjackLogger, and without a rotating file LumberjackLogger is JSON null
// rather than absent.
std::string LogConfigJson(const logging::LogConfig& c) {
  nlohmann::ordered_json j = {{"Debug", c.debug}};
  if (c.rotating_file) {
    const auto& f = *c.rotating_file;
    j["LumberjackLogger"] = {{"filename", f.filename},    {"maxsize", f.max_size},
                             {"maxage", f.max_age},       {"maxbackups", f.max_backups},
                             {"localtime", f.local_time}, {"compress", f.compress}};
  } else {
    j["LumberjackLogger"] = nullptr;
  }
  return j.dump();
}

// Builds the os_info field of the first start-up log line; ordered_json keeps the keys in the
// listed order.
std::string OsInfoJson(const common::osinfo::OSInfo& os) {
  return nlohmann::ordered_json{
      {"OsName", os.os_name},   {"OsVersion", os.os_version},   {"OsMajor", os.os_major},
      {"OsMinor", os.os_minor}, {"OsPlatform", os.os_platform}, {"OsArch", os.os_arch},
      {"OsId", os.os_id},       {"OsIdLike", os.os_id_like}}
      .dump();
}

// What the daemon path keeps for its lifetime; the exit path reads which of
// its steps are armed.
struct DaemonState {
  agent::TestSettings test;
  // The agent context, the circuit breakers, the health check, the agent and the exit wait all
  // take their time from this one clock.
  utils::Clock* clock = &utils::Clock::System();
  logging::Logger start_logger;
  logging::Logger event_logger;
  // Starts as a copy of start_logger and is replaced by the configured logger once the
  // configuration loads; the server-failure callback logs through it.
  logging::Logger logger;
  std::shared_ptr<config::AgentConfig> config;
  std::shared_ptr<common::env::Environmenter> environment;
  // Empty until Start creates it. The exit path cancels it only when it is present.
  std::optional<utils::CancelableContext> agent_ctx;
  std::unique_ptr<agent::Agent> agent;
  // Set only after agent->Run succeeds, so Stop is never called on an agent that failed to start
  // or was never built.
  bool stop_armed = false;
  // Why the agent stopped itself, when it did.
  std::mutex mu;  // guards server_failure
  // Written by the server-failure callback and read after the signal loop returns, both under mu.
  std::optional<Error> server_failure;
};

// Steps 4 to 18 and the signal loop; returns the error of a failed step.
std::optional<Error> Start(DaemonState& s) {
  const auto os = common::osinfo::GetOsNameVersion();
  s.start_logger.Info("start compliant check", {Json("os_info", OsInfoJson(os))});
  fips::Compliant();
  s.start_logger.Info("attempting to start Vireth Agent",
                      {String("agent_version", common::build::DisplayVersion())});

  auto cfg = config::GetAgentConfig();
  if (!cfg.ok()) {
    s.start_logger.Error("failed to get VRK Agent configuration", {Err(cfg.error())});
    return cfg.error();
  }
  s.config = *cfg;

  auto logger = logging::NewLogger(s.config->Logging);
  if (!logger.ok()) {
    s.start_logger.Error(
        "failed to initialize VRK Agent logger",
        {Err(logger.error()), Json("logger_config", LogConfigJson(s.config->Logging))});
    return logger.error();
  }
  // From here on, step failures are logged through the configured logger; earlier failures reach
  // only the start logger.
  s.logger = *logger;
  const auto& log = s.logger;
  log.Info("VRK Agent running on - osName: " + os.os_name + ", osVersion: " + os.os_version,
           {String("agent_version", common::build::DisplayVersion())});

  auto pool = common::trustpoolmanager::NewTrustPoolManager(s.config->RootCertDirectories, log);
  // A trust pool failure is only a warning, and start-up continues without it.
  if (pool.error) {
    log.Warn("failed to initialize the global trust pool manager", {Err(*pool.error)});
  }

  auto environment =
      common::env::GetEnvironment(log, s.config->AuthConfig, agent::ApplyTestSettings(s.test));
  if (!environment.ok()) {
    log.Error("failed to get instance environment for agent", {Err(environment.error())});
    return environment.error();
  }
  s.environment = std::shared_ptr<common::env::Environmenter>(std::move(environment).value());

  s.agent_ctx.emplace(utils::WithCancel(utils::Context::Background(*s.clock)));
  const utils::Context& ctx = s.agent_ctx->ctx();

  auto breaker_configs = s.config->CircuitBreaker;
  common::io::circuitbreaker::BreakerMap breakers;
  if (auto st =
          common::io::circuitbreaker::GetCircuitBreakers(breaker_configs, log, breakers, *s.clock);
      !st.ok()) {
    log.Error("failed to get the circuit breaker for agent", {Err(st.error())});
    return st.error();
  }

  log.Info("starting vrk-dp-api healthcheck");
  // If no vrkDp breaker is configured, nullptr is passed instead of failing the step.
  auto it = breakers.find("vrkDp");
  common::healthcheck::HealthCheckOptions hopts;
  hopts.clock = s.clock;
  if (auto st = common::healthcheck::VrkApiServiceHealthCheck(
          s.config->HealthcheckRetry, s.config->VrkClient, log, *s.environment,
          it == breakers.end() ? nullptr : it->second, ctx, hopts);
      !st.ok()) {
    log.Error("vrk-dp-api healthcheck failed", {Err(st.error())});
    return st.error();
  }

  // The result of this step is not checked. A systemctl program named in the test settings
  // replaces kSystemctl.
  SetAgentResourceLimits(
      ctx, log,
      SystemctlPropertyReader(GetAgentSystemdServiceName(),
                              s.test.systemctl.empty() ? kSystemctl : s.test.systemctl));

  agent::AgentOptions options;
  options.clock = s.clock;
  options.test = s.test;
  agent::WirePlugins(options);
  // Captures s by reference, which holds because RunOSQueryExtension resets the agent before s
  // goes out of scope. It records the error under the mutex before cancelling, so by the time the
  // context is done the failure is visible to the check after the loop.
  options.on_server_failure = [&s](const Error& e) {
    s.logger.Error("the extension server stopped, stopping the VRK agent", {Err(e)});
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.server_failure = e;
    }
    s.agent_ctx->Cancel();
  };
  auto built =
      agent::Agent::NewAgent(s.config, log, s.event_logger, s.environment, ctx, std::move(options));
  if (!built.ok()) {
    log.Error("failed to initialize the VRK Agent", {Err(built.error())});
    return built.error();
  }
  s.agent = std::move(built).value();

  log.Info("starting VRK Agent run");
  auto run = s.agent->Run(ctx);
  // The start time is recorded as soon as Run returns, even when Run failed.
  common::build::SetAgentStartTime(s.clock->Now());
  if (!run.ok()) {
    log.Error("failed to run the VRK agent", {Err(run.error())});
    return run.error();
  }
  s.stop_armed = true;

  std::string dump_buffer;
  // Reserved once here and reused by every dump the loop triggers through the callback below.
  dump_buffer.reserve(kDumpBufferSize);
  SignalSource signals(DaemonSignals());
  log.Info("VRK Agent is running");
  // Blocks until the loop ends. The callback writes every thread's stack into the shared buffer,
  // up to kDumpBufferSize.
  const LoopEnd end = RunSignalLoop(signals.queue(), ctx, log, dump_buffer, [](std::string& buf) {
    DumpAllThreadStacks(buf, kDumpBufferSize);
  });
  // Only a loop that ended because the context was done can report a server failure. Any other
  // loop end returns no error, even if a failure was recorded.
  if (end == LoopEnd::kContextDone) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.server_failure) {
      return Error::WithCause("the extension server stopped: " + s.server_failure->Text(),
                              *s.server_failure);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string RunOSQueryExtension() {
  DaemonState s;
  // The test settings are loaded first because they can rename the files the two loggers open. A
  // bad settings file ends the run before any logger exists, so it is reported through PlainLog.
  auto test = agent::LoadTestSettings(common::build::agentSuffix);
  if (!test.ok()) {
    logging::PlainLog(test.error().Text());
    return test.error().Text();
  }
  s.test = *test;

  auto start_config = config::GetDefaultLogConfig();
  // The file name is overridden only when the default config has a rotating file; otherwise the
  // test path is ignored.
  if (!s.test.start_log_file.empty() && start_config.rotating_file) {
    start_config.rotating_file->filename = s.test.start_log_file;
  }
  auto start_logger = logging::NewLogger(start_config);
  if (!start_logger.ok()) {
    logging::PlainLog("Failed to initialize the default VRK Agent logger: " +
                      start_logger.error().Text());
    return start_logger.error().Text();
  }
  s.start_logger = *start_logger;
  // Gives s.logger a usable logger before Start replaces it with the configured one.
  s.logger = s.start_logger;

  auto event_config = config::GetDefaultLogPellixConfig();
  if (!s.test.event_log_file.empty() && event_config.rotating_file) {
    event_config.rotating_file->filename = s.test.event_log_file;
  }
  auto event_logger = common::pellixlogger::NewPellixLogger(&event_config);
  if (!event_logger.ok()) {
    logging::PlainLog("Failed to initialize the default Pellix VRK Agent logger: " +
                      event_logger.error().Text());
    return event_logger.error().Text();
  }
  s.event_logger = *event_logger;

  // From here on every way out passes the exit path.
  std::optional<Error> failed;
  std::exception_ptr fault;
  // Catching every exception lets the stop and cancel below run before the fault is logged and
  // rethrown.
  try {
    failed = Start(s);
  } catch (...) {
    fault = std::current_exception();
  }
  // Stop receives the agent context while it is still live, and the cancel follows it. The test
  // expects this stop to flush the pending metrics.
  if (s.stop_armed) (void)s.agent->Stop(s.agent_ctx->ctx());
  if (s.agent_ctx) s.agent_ctx->Cancel();

  s.start_logger.Info("trying to stop and exit the agent");
  if (fault) {
    utils::PanicGuardOptions guard;
    guard.clock = s.clock;
    // The fault is logged on the start logger and then rethrown, so an exception skips
    // WaitBeforeExit and the agent reset.
    utils::LogPanicAndWait(s.start_logger, fault, guard);
    std::rethrow_exception(fault);
  }
  // The exit wait takes the test settings' wait_scale, so tests can shorten it.
  WaitBeforeExit(s.start_logger, *s.clock, s.test.wait_scale);
  // The agent's tasks end with it, before the loggers they use.
  s.agent.reset();
  // Returns an empty string for a clean stop; otherwise it returns the text of the failed step or
  // of the server failure.
  return failed ? failed->Text() : std::string();
}

}  // namespace vireth::internal::cmd
