/*
 * Finds and loads the agent configuration. AgentConfigCandidates lists the files to try in order:
 * the path from the environment variable, then per-user files on macOS, then the prod file beside
 * the executable. GetAgentConfig tries each one through LoadConfig and keeps the first that loads.
 * LoadConfigFromDocument fills AgentConfig one section at a time and stops at the first failing
 * section. It also stores the document's load-test path in process-wide state, which
 * DefaultLoadTestConfigFilePath reads back.
 */
#include "common/config/agent_config.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "common/config/reader.h"
#include "common/logging/plain_log.h"
#include "common/utils/env.h"
#include "common/utils/paths.h"

namespace vireth::common::config {

using utils::Error;
using utils::Result;

namespace {

// Every LoadConfigFromDocument that gets past the plugin-independent string reads overwrites this
// value, even when a later section then fails.
std::mutex load_test_path_mu;
// Guarded by load_test_path_mu.
std::string load_test_path;

// Resolves the /proc/self/exe link, for example /opt/vrk-agent/bin/agent to /opt/vrk-agent/bin;
// where that link cannot be read, the error is returned instead.
Result<std::string> ExecutableDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("readlink /proc/self/exe: " + ec.message());
  return exe.parent_path().string();
}

}  // namespace

std::string ConfigEnvKey(const Platform& platform) {
  // On Windows the platform suffix is part of the name, e.g. suffix "STABLE" gives
  // "vrk_agent_STABLE_config_path".
  if (platform.windows()) return "vrk_agent_" + platform.suffix + "_config_path";
  return "VRK_AGENT_CONFIG_PATH";
}

std::string DefaultLoadTestConfigFilePath() {
  std::lock_guard<std::mutex> lock(load_test_path_mu);
  return load_test_path;
}

std::vector<std::string> AgentConfigCandidates(const SearchOptions& options,
                                               std::optional<Error>* exe_error) {
  auto log = options.plain_log ? options.plain_log : logging::PlainLog;
  std::vector<std::string> candidates;
  // A variable that is set but empty still adds an empty path as the first candidate.
  if (auto from_env = utils::Env::Lookup(ConfigEnvKey(options.platform))) {
    candidates.push_back(*from_env);
  } else {
    log("failed to get the config location from env variable <nil>");
  }
  auto dir = options.executable_dir ? options.executable_dir() : ExecutableDir();
  // Without the executable directory only the environment candidate remains, and the error is
  // handed back so GetAgentConfig can report it when nothing else failed.
  if (!dir.ok()) {
    log("failed to get the config location from the executable directory " + dir.error().Text());
    if (exe_error) *exe_error = dir.error();
    return candidates;
  }
  // SUDO_USER is tried before USER. From /Applications/vrk/a/bin with SUDO_USER "ops" this gives
  // /Applications/vrk/user_configs/ops/ops.conf.
  if (options.platform.darwin()) {
    for (const char* var : {"SUDO_USER", "USER"}) {
      std::string user = utils::Env::Get(var);
      candidates.push_back(utils::JoinPath(
          utils::JoinPath(utils::JoinPath(*dir, "../../user_configs"), user), user + ".conf"));
    }
  }
  // Only Windows selects prod-windows.conf; Linux and macOS both use prod-linux.conf.
  candidates.push_back(
      utils::JoinPath(utils::JoinPath(*dir, "../configs"),
                      options.platform.windows() ? "prod-windows.conf" : "prod-linux.conf"));
  return candidates;
}

Result<std::shared_ptr<AgentConfig>> GetAgentConfig(const SearchOptions& options) {
  auto log = options.plain_log ? options.plain_log : logging::PlainLog;
  std::optional<Error> exe_error;
  std::vector<std::string> candidates = AgentConfigCandidates(options, &exe_error);
  std::optional<Error> last;
  for (const auto& path : candidates) {
    log(fmt::format("loading config at path: {}", path));
    auto loaded = LoadConfig(path, options.platform);
    if (loaded.ok()) return loaded;
    log(fmt::format("error loading config at: {}, err: {}", path, loaded.error().Text()));
    last = loaded.error();
  }
  // Error precedence: the last candidate's load error, then the executable-directory error, then a
  // fixed message.
  if (last) return *last;
  if (exe_error) return *exe_error;
  return Error("no agent configuration location");
}

Result<std::shared_ptr<AgentConfig>> LoadConfig(const std::string& path, const Platform& platform) {
  auto doc = ParseDocumentFile(path);
  if (!doc.ok()) return doc.error();
  return LoadConfigFromDocument(**doc, platform);
}

Result<std::shared_ptr<AgentConfig>> LoadConfigFromDocument(const Document& doc,
                                                            const Platform& platform) {
  auto c = std::make_shared<AgentConfig>();

// Evaluates one section reader and returns its error at once; otherwise it moves the value into
// the field. Because of this, the order of the reads below decides which error a broken file
// reports.
#define VRK_CONFIG_READ(target, expr) \
  do {                                \
    auto r_ = (expr);                 \
    if (!r_.ok()) return r_.error();  \
    target = std::move(r_).value();   \
  } while (0)

  VRK_CONFIG_READ(c->LogPellixConfig, GetLogPellixConfig(doc));
  VRK_CONFIG_READ(c->Logging, GetLogConfig(doc));
  VRK_CONFIG_READ(c->ExtensionServer, GetExtensionServerConfig(doc));
  VRK_CONFIG_READ(c->ComputeResourceLimit, GetComputeResourceLimitConfig(doc));
  // The five client sections share one reader keyed by ClientType. A section that reads as absent
  // becomes a default VrkDpClientConfig.
  const std::pair<VrkDpClientConfig*, ClientType> clients[] = {
      {&c->VrkClient, ClientType::VrkDpClient},
      {&c->VrkAdhoc, ClientType::VrkAdhocClient},
      {&c->VrkWebsocket, ClientType::VrkWebsocketClient},
      {&c->JtAgentClient, ClientType::JuntraAgentClient},
      {&c->ZoltClient, ClientType::ZoltClient},
  };
  for (const auto& [field, type] : clients) {
    auto r = GetVrkDpClientConfig(doc, type);
    if (!r.ok()) return r.error();
    *field = r->value_or(VrkDpClientConfig{});
  }
  VRK_CONFIG_READ(c->LogPluginBatch, GetLogBatchConfig(doc));
  {
    // The auth and cert readers return an error and a config side by side rather than a Result, so
    // each error is checked by hand.
    auto auth = GetAuthConfig(doc);
    if (auth.error) return *auth.error;
    c->AuthConfig = std::move(auth.config);
    auto cert = GetCertConfig(doc);
    if (cert.error) return *cert.error;
    c->CertConfig = cert.config;
  }
  VRK_CONFIG_READ(c->Retry, GetRetryConfig(doc, false));
  // The same reader serves both retry sections; true selects the healthcheck one.
  VRK_CONFIG_READ(c->HealthcheckRetry, GetRetryConfig(doc, true));
  VRK_CONFIG_READ(c->DeleteAgentRetry, GetDeleteAgentRetry(doc));
  VRK_CONFIG_READ(c->CircuitBreaker, GetCircuitBreakerConfig(doc));
  VRK_CONFIG_READ(c->Jitter, GetJitterConfig(doc));
  VRK_CONFIG_READ(c->JitterVrkCall, GetJitterVrkCallConfig(doc));
  {
    // The process monitor settings come from the platform, not from the document.
    auto pvx = GetPvxMonitorConfig(platform);
    if (pvx.error) return *pvx.error;
    c->PvxMonitor = std::move(pvx.config);
  }
  VRK_CONFIG_READ(c->MetricsBatch, GetMetricsBatchConfig(doc));

  // The reader's error is checked after each group of reads, so a failing read surfaces only at
  // the next check.
  SectionReader r(doc);
  c->KeyDir = r.String("key");
  c->SubstrateCertDir = r.String("substrateCertDir");
  if (r.error()) return *r.error();

  VRK_CONFIG_READ(c->MonitoringQueries, GetQueryConfig(doc));

  {
    // Stored even when empty, replacing whatever an earlier load left.
    std::string load_test = r.String("loadTestConfigPath");
    if (r.error()) return *r.error();
    std::lock_guard<std::mutex> lock(load_test_path_mu);
    load_test_path = std::move(load_test);
  }

  for (const auto& table : r.Keys("plugin")) {
    // Each plugin table becomes a map of text values.
    c->Plugin[table] = r.Map("plugin." + table);
  }
  if (r.error()) return *r.error();

  VRK_CONFIG_READ(c->ScheduledQueryConfig, GetScheduledQueryConfig(doc));

  c->PerfTestConfig.IsEnabled = r.Bool("perfTest.isEnabled");
  // An absent list becomes an empty vector.
  c->IntegrationTestConfig.AllowedList =
      r.List("integrationTest.allowedList").value_or(std::vector<std::string>{});
  if (r.error()) return *r.error();

  VRK_CONFIG_READ(c->AdhocRetry, GetAdhocRetry(doc));

  c->RootCertDirectories = r.List("rootCertDirectories").value_or(std::vector<std::string>{});
  if (r.error()) return *r.error();

  VRK_CONFIG_READ(c->ExplicitMonitorConfig, GetExplicitMonitorConfig(platform));
#undef VRK_CONFIG_READ
  return c;
}

}  // namespace vireth::common::config
