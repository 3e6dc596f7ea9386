#pragma once

// The agent configuration: one record per section of the agent's HOCON file,
// plus the monitor settings built into the program. Loaded once at start-up
// and then shared read-only (the few later write-backs are described on the
// fields that receive them).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/extension_server_config.h"
#include "common/config/log_config.h"
#include "common/config/platform.h"
#include "common/config/pvxmonitor_config.h"
#include "common/config/sections.h"
#include "common/config/service_sections.h"
#include "common/utils/result.h"

namespace vireth::common::config {

struct AgentConfig {
  config::LogPellixConfig LogPellixConfig;
  LogConfig Logging;
  ExtensionServerConfig ExtensionServer;
  CpuMemLimitConfig ComputeResourceLimit;
  VrkDpClientConfig VrkClient;
  VrkDpClientConfig VrkAdhoc;
  VrkDpClientConfig VrkWebsocket;
  VrkDpClientConfig JtAgentClient;
  VrkDpClientConfig ZoltClient;
  // Table name to its settings, every value as text. The agent's run merges
  // the remote table settings in before any table is created.
  std::map<std::string, std::map<std::string, std::string>> Plugin;
  // The config plugin rewrites the snapshot intervals after each fetch.
  LogBatchConfig LogPluginBatch;
  config::AuthConfig AuthConfig;
  config::CertConfig CertConfig;
  RetryConfig Retry;
  std::map<std::string, CircuitBreakerConfig> CircuitBreaker;
  JitterConfig Jitter;
  // The config plugin rewrites Max of "postScheduledQueryLog" and
  // "postDetectorRuleLog" after each fetch.
  std::map<std::string, JitterConfig> JitterVrkCall;
  PvxMonitorConfig PvxMonitor;
  config::MetricsBatchConfig MetricsBatch;
  std::string KeyDir;
  std::string SubstrateCertDir;
  std::map<std::string, QueryConfig> MonitoringQueries;
  RetryConfig HealthcheckRetry;
  config::PerfTestConfig PerfTestConfig;
  config::IntegrationTestConfig IntegrationTestConfig;
  // Scheduled-query id to its limits; the config plugin rewrites the entries.
  std::map<std::string, ScheduledQueryConfigData> ScheduledQueryConfig;
  RetryConfig DeleteAgentRetry;
  RetryConfig AdhocRetry;
  std::vector<std::string> RootCertDirectories;
  config::ExplicitMonitorConfig ExplicitMonitorConfig;
};

// The environment variable that may name the agent file.
std::string ConfigEnvKey(const Platform& platform = Platform::Current());

// The load-test file path the last load found under "loadTestConfigPath"
// (empty until a configuration is loaded).
std::string DefaultLoadTestConfigFilePath();

struct SearchOptions {
  Platform platform = Platform::Current();
  // The directory of the running executable; unset reads /proc/self/exe.
  std::function<utils::Result<std::string>()> executable_dir;
  // One line of the plain process log; unset writes to standard error with
  // the local date and time in front.
  std::function<void(std::string_view)> plain_log;
};

// The candidate files in the order they are tried.
std::vector<std::string> AgentConfigCandidates(const SearchOptions& options,
                                               std::optional<utils::Error>* exe_error = nullptr);

// Loads the first candidate that loads; the last candidate's error otherwise.
utils::Result<std::shared_ptr<AgentConfig>> GetAgentConfig(const SearchOptions& options = {});

// Loads one file; the first failing section's error otherwise.
utils::Result<std::shared_ptr<AgentConfig>> LoadConfig(
    const std::string& path, const Platform& platform = Platform::Current());
// The same from a parsed document.
utils::Result<std::shared_ptr<AgentConfig>> LoadConfigFromDocument(
    const Document& doc, const Platform& platform = Platform::Current());

}  // namespace vireth::common::config
