/*
 * Reads the sections that govern the agent's own running from a parsed document, and builds the
 * default log settings used before any document is read. Each reader pulls its keys through a
 * SectionReader, checks the reader's first error once, then fills defaults through OrDefault or
 * through a Validate method that writes defaults into the record before checking it. Helpers
 * taking a SectionReader& share its error with their caller.
 */
#include "common/config/sections.h"

#include <algorithm>
#include <cctype>

#include "common/build/build.h"
#include "common/config/reader.h"

namespace vireth::common::config {

using utils::Error;
using utils::Result;
using utils::Status;

namespace {

// Any value equal to its type's zero (0, 0.0, empty text, zero duration) is replaced, so an
// explicit 0 cannot be kept: a batch size of 0 becomes 500000.
template <typename T>
T OrDefault(T value, T fallback) {
  return value == T{} ? fallback : value;
}

// A wrong kind here also shows in the caller's r.error(), because the reader is shared; the counts
// are narrowed to int.
Result<RotatingFileSettings> ReadRotatingFile(SectionReader& r, const std::string& section) {
  const std::string p = section + ".lumberjackLogger.";
  RotatingFileSettings s;
  s.filename = r.String(p + "filename");
  s.max_size = static_cast<int>(r.Int(p + "maxsize"));
  s.max_age = static_cast<int>(r.Int(p + "maxage"));
  s.max_backups = static_cast<int>(r.Int(p + "maxbackups"));
  s.local_time = r.Bool(p + "localtime");
  s.compress = r.Bool(p + "compress");
  if (r.error()) return *r.error();
  return s;
}

// Size 20, age 30, 10 backups, UTC times and compression on.
RotatingFileSettings DefaultRotatingFile(std::string filename) {
  RotatingFileSettings s;
  s.filename = std::move(filename);
  s.max_size = 20;
  s.max_age = 30;
  s.max_backups = 10;
  s.local_time = false;
  s.compress = true;
  return s;
}

// The directory name of the flavour: "<base>", "<base>-stable" or "<base>-unstable".
std::string FlavourDir(std::string_view base, std::string_view suffix) {
  // kUnstable leaves the switch for the final return, so a stable build gives "vrk-agent-stable"
  // and an unstable one "vrk-agent-unstable".
  switch (build::FlavourOf(suffix)) {
    case build::Flavour::kProd:
      return std::string(base);
    case build::Flavour::kStable:
      return std::string(base) + "-stable";
    case build::Flavour::kUnstable:
      break;
  }
  return std::string(base) + "-unstable";
}

// Builds its own reader, so each retry section's errors stay separate; defaults come from
// RetryConfig::Validate after the kind check.
Result<RetryConfig> ReadRetry(const Document& doc, const std::string& section) {
  SectionReader r(doc);
  RetryConfig c;
  c.WaitMax = r.Dur(section + ".waitMax");
  c.WaitMin = r.Dur(section + ".waitMin");
  c.Max = r.Int(section + ".max");
  if (r.error()) return *r.error();
  if (auto s = c.Validate(); !s.ok()) return s.error();
  return c;
}

Result<JitterConfig> ReadJitter(SectionReader& r, const std::string& section) {
  JitterConfig c;
  c.Max = r.Dur(section + ".max");
  c.Min = r.Dur(section + ".min");
  if (r.error()) return *r.error();
  if (auto s = c.Validate(); !s.ok()) return s.error();
  return c;
}

}  // namespace

LogConfig GetDefaultLogConfig(std::string_view suffix, bool windows) {
  LogConfig c;
  // Debug logging is on for every flavour except prod.
  c.debug = build::FlavourOf(suffix) != build::Flavour::kProd;
  // A stable build logs to /var/log/vrk-agent-stable/vrk-agent-start.log on Linux and to
  // C:\Program Files\vrkagent-stable\logs\vrkagent-start.log on Windows.
  c.rotating_file = DefaultRotatingFile(
      windows
          ? "C:\\Program Files\\" + FlavourDir("vrkagent", suffix) + "\\logs\\vrkagent-start.log"
          : "/var/log/" + FlavourDir("vrk-agent", suffix) + "/vrk-agent-start.log");
  return c;
}

// windows is left false, so this always gives the Linux path.
LogConfig GetDefaultLogConfig() { return GetDefaultLogConfig(build::agentSuffix); }

LogPellixConfig GetDefaultLogPellixConfig(std::string_view suffix, bool windows) {
  LogPellixConfig c;
  c.rotating_file = DefaultRotatingFile(
      windows ? "C:\\ProgramData\\" + FlavourDir("vrkagent", suffix) + "\\audit\\vrk-events.log"
              : "/var/log/" + FlavourDir("vrk-agent", suffix) + "/audit/vrk-events.log");
  return c;
}

LogPellixConfig GetDefaultLogPellixConfig() {
  return GetDefaultLogPellixConfig(build::agentSuffix);
}

Result<LogPellixConfig> GetLogPellixConfig(const Document& doc) {
  SectionReader r(doc);
  auto file = ReadRotatingFile(r, "pellixlogging");
  if (!file.ok()) return file.error();
  LogPellixConfig c;
  c.rotating_file = std::move(file).value();
  if (auto s = logging::Validate(c); !s.ok()) return s.error();
  return c;
}

Result<LogConfig> GetLogConfig(const Document& doc) {
  SectionReader r(doc);
  // The rotating-file block and logging.debug share one reader, so the single r.error() check
  // covers both; that is why file.value() is taken without testing file.ok().
  auto file = ReadRotatingFile(r, "logging");
  LogConfig c;
  c.debug = r.Bool("logging.debug");
  if (r.error()) return *r.error();
  c.rotating_file = std::move(file).value();
  if (auto s = logging::Validate(c); !s.ok()) return s.error();
  return c;
}

Result<ExtensionServerConfig> GetExtensionServerConfig(const Document& doc) {
  SectionReader r(doc);
  ExtensionServerConfig c;
  // An absent or zero timeout becomes 3s and interval 5s; both are used only once name and socket
  // are known to be set.
  Duration timeout = OrDefault(r.Dur("extensionServer.timeout"), DefaultExtensionTimeout);
  Duration interval = OrDefault(r.Dur("extensionServer.interval"), DefaultExtensionInterval);
  c.Name = r.String("extensionServer.name");
  c.Socket = r.String("extensionServer.socket");
  c.PerfTestSocket = r.String("extensionServer.perfTestSocket");
  if (r.error()) return *r.error();
  if (c.Name.empty()) return Error("extension manager server name is not set");
  if (c.Socket.empty()) return Error("extension socket path is not set");
  c.Timeout = timeout;
  // The timeout is kept both as Timeout and as the server-timeout option, beside the ping
  // interval.
  c.ServerOpts = {
      {ExtensionServerOption::Kind::kServerTimeout, timeout},
      {ExtensionServerOption::Kind::kPingInterval, interval},
  };
  return c;
}

Result<CpuMemLimitConfig> GetComputeResourceLimitConfig(const Document& doc) {
  SectionReader r(doc);
  // Stored in the field's width first, as the limiter sees them, then bounded.
  auto cpu = static_cast<uint32_t>(r.Int("computeResourceLimit.cpu"));
  auto mem = static_cast<uint64_t>(r.Int("computeResourceLimit.mem"));
  auto mem_percent = static_cast<uint32_t>(r.Int("computeResourceLimit.memPercent"));
  if (r.error()) return *r.error();
  CpuMemLimitConfig c;
  // 0 and anything above 10 become 10; a negative cpu wraps in the uint32_t cast (-1 becomes
  // 4294967295) and so also becomes 10. mem is bounded the same way to 262144000, while memPercent
  // is kept as read.
  c.Cpu = (cpu < 1 || cpu > kMaxCpuLimit) ? kMaxCpuLimit : cpu;
  c.Mem = (mem < 1 || mem > kMaxMemLimit) ? kMaxMemLimit : mem;
  c.MemPercent = mem_percent;
  return c;
}

Result<LogBatchConfig> GetLogBatchConfig(const Document& doc) {
  SectionReader r(doc);
  const std::string snap = "logPluginBatch.snapshotLogPluginBatch.";
  const std::string status = "logPluginBatch.statusLogPluginBatch.";
  LogBatchConfig c;
  Duration interval = OrDefault(r.Dur(snap + "interval"), DefaultSnapshotLogBatchInterval);
  // One interval serves both scheduled queries and detector rules; absent or zero it is 5 minutes.
  c.SnapshotLogBatchConfig.ScheduledQueryInterval = interval;
  c.SnapshotLogBatchConfig.DetectorRuleInterval = interval;
  c.SnapshotLogBatchConfig.Size = OrDefault(r.Int(snap + "size"), DefaultSnapshotLogBatchSize);
  c.SnapshotLogBatchConfig.CompressThreshold =
      OrDefault(r.Int(snap + "compress_threshold"), DefaultSnapshotLogBatchCompressThreshold);
  c.StatusLogBatchConfig.Interval =
      OrDefault(r.Dur(status + "interval"), DefaultStatusLogBatchInterval);
  c.StatusLogBatchConfig.Size = OrDefault(r.Int(status + "size"), DefaultStatusLogBatchSize);
  if (r.error()) return *r.error();
  return c;
}

Result<MetricsBatchConfig> GetMetricsBatchConfig(const Document& doc) {
  SectionReader r(doc);
  MetricsBatchConfig c;
  c.Interval = OrDefault(r.Dur("metricsBatchConfig.interval"), DefaultMetricsBatchInterval);
  if (r.error()) return *r.error();
  return c;
}

Status JitterConfig::Validate() {
  // With both absent the window is 1s to 30s; min 40s with max absent fails, because max defaults
  // to 30s; 15 minutes is accepted, anything above fails.
  Max = OrDefault(Max, Duration(std::chrono::seconds(30)));
  Min = OrDefault(Min, Duration(std::chrono::seconds(1)));
  if (Max < Min) return Error("jitter max should be greater than jitter min");
  if (Max > std::chrono::minutes(15)) {
    return Error("jitter max should not be greater than 15 minutes");
  }
  return utils::Ok();
}

Result<JitterConfig> GetJitterConfig(const Document& doc) {
  SectionReader r(doc);
  return ReadJitter(r, "jitter");
}

Result<std::map<std::string, JitterConfig>> GetJitterVrkCallConfig(const Document& doc) {
  SectionReader r(doc);
  std::map<std::string, JitterConfig> out;
  // A jitterVrkCall value that is not an object records an error and yields no keys, so the loop
  // is skipped and the error is returned after it.
  for (const auto& name : r.Keys("jitterVrkCall")) {
    auto c = ReadJitter(r, "jitterVrkCall." + name);
    if (!c.ok()) return c.error();
    out[name] = *c;
  }
  if (r.error()) return *r.error();
  return out;
}

Status RetryConfig::Validate() {
  // Defaults are filled before the comparison, so waitMin 90s with waitMax absent fails (60s <
  // 90s); Max is defaulted after it and never causes an error.
  WaitMin = OrDefault(WaitMin, Duration(std::chrono::seconds(10)));
  WaitMax = OrDefault(WaitMax, Duration(std::chrono::seconds(60)));
  if (WaitMax < WaitMin) return Error("waitMax should be greater than waitMin");
  Max = OrDefault(Max, int64_t{10});
  return utils::Ok();
}

Result<RetryConfig> GetRetryConfig(const Document& doc, bool healthcheck) {
  return ReadRetry(doc, healthcheck ? "healthcheckRetry" : "retry");
}

Result<RetryConfig> GetDeleteAgentRetry(const Document& doc) {
  return ReadRetry(doc, "deleteAgentRetry");
}

Result<RetryConfig> GetAdhocRetry(const Document& doc) { return ReadRetry(doc, "adhocRetry"); }

Status CircuitBreakerConfig::Validate() {
  // The name comes from the entry's own name key, not the map key, and is checked before any
  // default is filled.
  if (Name.empty()) return Error("the service name is not defined for the circuit breaker");
  MaxRequestsInHalfOpen = OrDefault(MaxRequestsInHalfOpen, defaultMaxRequestsInHalfOpen);
  CountResetInterval = OrDefault(CountResetInterval, defaultCountResetInterval);
  Timeout = OrDefault(Timeout, defaultResetTimeout);
  MinimumRequests = OrDefault(MinimumRequests, defaultMinimumRequests);
  FailureRateThreshold = OrDefault(FailureRateThreshold, defaultFailureRateThreshold);
  // Since 0 has already become 0.8, this rejects only negatives and values above 1.
  if (!(FailureRateThreshold > 0 && FailureRateThreshold <= 1)) {
    return Error("the failure rate threshold should less than 1 and greater than 0");
  }
  return utils::Ok();
}

Result<std::map<std::string, CircuitBreakerConfig>> GetCircuitBreakerConfig(const Document& doc) {
  SectionReader r(doc);
  std::map<std::string, CircuitBreakerConfig> out;
  // Entries are stored under their section key; the first wrong kind or failed check ends the
  // whole read at that entry.
  for (const auto& name : r.Keys("circuitBreaker")) {
    const std::string p = "circuitBreaker." + name + ".";
    CircuitBreakerConfig c;
    c.Name = r.String(p + "name");
    c.MaxRequestsInHalfOpen = static_cast<uint32_t>(r.Int(p + "maxRequestsInHalfOpen"));
    c.CountResetInterval = r.Dur(p + "countResetInterval");
    c.Timeout = r.Dur(p + "timeout");
    c.MinimumRequests = static_cast<uint32_t>(r.Int(p + "minimumRequests"));
    c.FailureRateThreshold = r.Float(p + "failureRateThreshold");
    if (r.error()) return *r.error();
    if (auto s = c.Validate(); !s.ok()) return s.error();
    out[name] = c;
  }
  if (r.error()) return *r.error();
  return out;
}

}  // namespace vireth::common::config
