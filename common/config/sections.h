#pragma once

// Sections of the agent configuration that shape the agent's own running:
// its log files, the extension server, resource limits, batching, jitter,
// retries and circuit breakers. Each reader applies its defaults wherever the
// value read is empty (absent, 0, empty text, zero duration) and returns the
// first broken rule.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "common/config/document.h"
#include "common/config/extension_server_config.h"
#include "common/config/log_config.h"
#include "common/utils/result.h"

namespace vireth::common::config {

struct CpuMemLimitConfig {
  uint32_t Cpu = 0;
  uint64_t Mem = 0;  // bytes
  uint32_t MemPercent = 0;
};

struct SnapshotLogBatchConfig {
  Duration ScheduledQueryInterval{0};
  Duration DetectorRuleInterval{0};
  int64_t Size = 0;               // bytes of collected results that fill a batch
  int64_t CompressThreshold = 0;  // bytes from which a batch is compressed
};

struct StatusLogBatchConfig {
  Duration Interval{0};
  int64_t Size = 0;  // status records that fill a batch
};

struct LogBatchConfig {
  config::SnapshotLogBatchConfig SnapshotLogBatchConfig;
  config::StatusLogBatchConfig StatusLogBatchConfig;
};

struct MetricsBatchConfig {
  Duration Interval{0};
  int64_t Size = 0;
};

struct JitterConfig {
  Duration Max{0};
  Duration Min{0};
  // Fills the defaults in place, then checks the window.
  utils::Status Validate();
};

struct RetryConfig {
  Duration WaitMin{0};
  Duration WaitMax{0};
  int64_t Max = 0;  // attempts
  utils::Status Validate();
};

struct CircuitBreakerConfig {
  std::string Name;
  uint32_t MaxRequestsInHalfOpen = 0;
  Duration CountResetInterval{0};
  Duration Timeout{0};
  uint32_t MinimumRequests = 0;
  double FailureRateThreshold = 0;
  // Fills the defaults in place, then checks the record.
  utils::Status Validate();
};

inline constexpr Duration DefaultSnapshotLogBatchInterval = std::chrono::minutes(5);
inline constexpr int64_t DefaultSnapshotLogBatchSize = 500000;
inline constexpr int64_t DefaultSnapshotLogBatchCompressThreshold = 500000;
inline constexpr Duration DefaultStatusLogBatchInterval = std::chrono::minutes(10);
inline constexpr int64_t DefaultStatusLogBatchSize = 5;
inline constexpr Duration DefaultMetricsBatchInterval = std::chrono::minutes(5);
inline constexpr Duration DefaultExtensionTimeout = std::chrono::seconds(3);
inline constexpr Duration DefaultExtensionInterval = std::chrono::seconds(5);
inline constexpr uint32_t defaultMaxRequestsInHalfOpen = 2;
inline constexpr Duration defaultCountResetInterval = std::chrono::hours(5);
inline constexpr Duration defaultResetTimeout = std::chrono::hours(2);
inline constexpr uint32_t defaultMinimumRequests = 10;
inline constexpr double defaultFailureRateThreshold = 0.8;
inline constexpr uint32_t kMaxCpuLimit = 10;
inline constexpr uint64_t kMaxMemLimit = 262144000;  // 250 MiB

// The log settings used before the configuration is read, chosen by the build
// suffix (and the Windows paths on Windows).
LogConfig GetDefaultLogConfig(std::string_view suffix, bool windows = false);
LogConfig GetDefaultLogConfig();
LogPellixConfig GetDefaultLogPellixConfig(std::string_view suffix, bool windows = false);
LogPellixConfig GetDefaultLogPellixConfig();

utils::Result<LogPellixConfig> GetLogPellixConfig(const Document& doc);
utils::Result<LogConfig> GetLogConfig(const Document& doc);
utils::Result<ExtensionServerConfig> GetExtensionServerConfig(const Document& doc);
utils::Result<CpuMemLimitConfig> GetComputeResourceLimitConfig(const Document& doc);
utils::Result<LogBatchConfig> GetLogBatchConfig(const Document& doc);
utils::Result<MetricsBatchConfig> GetMetricsBatchConfig(const Document& doc);
utils::Result<JitterConfig> GetJitterConfig(const Document& doc);
// With `healthcheck` set, reads the healthcheckRetry section instead of retry.
utils::Result<RetryConfig> GetRetryConfig(const Document& doc, bool healthcheck);
utils::Result<RetryConfig> GetDeleteAgentRetry(const Document& doc);
utils::Result<RetryConfig> GetAdhocRetry(const Document& doc);

// The per-entry sections. On a broken entry the error is returned; the entries
// accepted before it are not used by anyone.
utils::Result<std::map<std::string, CircuitBreakerConfig>> GetCircuitBreakerConfig(
    const Document& doc);
utils::Result<std::map<std::string, JitterConfig>> GetJitterVrkCallConfig(const Document& doc);

}  // namespace vireth::common::config
