#pragma once

// The settings handed to the native event monitor and the explicit-monitor
// list, both read from texts built into the program.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/config/document.h"
#include "common/config/platform.h"
#include "common/utils/result.h"

namespace vireth::common::config {

struct PvxMonitorConfig {
  int64_t CpuUsage = 0;
  int64_t MemoryUsageInKB = 0;
  int64_t TimeToKeepInMinutes = 0;
  std::string LogFilename;
  std::string SeqFilepath;
  int64_t ProcessHashMaxSizeInMB = 0;
  int64_t FileHashMaxSizeInMB = 0;
  bool EnableProcessMonitoring = false;
  bool EnableSocketMonitoring = false;
  bool EnableFileMonitoring = false;
  // No list (absent from the document) is told apart from an empty one.
  std::optional<std::vector<std::string>> ProcessExclude;
  std::optional<std::vector<std::string>> SocketExclude;
  std::optional<std::vector<std::string>> FileExclude;
  std::string VrkSvcName;

  utils::Status Validate(const Platform& platform = Platform::Current()) const;
  // The compact JSON text given to the native monitor, with the memory share
  // recomputed from the agent's current memory limit.
  std::string GetPvxMonitorConfigAsString() const;
};

// The envelope the native monitor reads: {"pvxmonitor": {...}}.
struct PvxMonitorSettings {
  PvxMonitorConfig PvxMonitor;
};

struct ExplicitMonitorConfig {
  std::vector<std::string> ProcessInclude;
};

inline constexpr int64_t kDefaultMonitorMemoryKB = 30720;

// A tenth of `memory_limit_bytes` in KiB, or the default share without a limit.
int64_t MonitorMemoryShareKB(uint64_t memory_limit_bytes);

// The built-in texts (HOCON) for the platform.
std::string_view BuiltInPvxMonitorText(const Platform& platform);
std::string_view BuiltInExplicitMonitorText(const Platform& platform);

// The record and its check's error; the record is filled even when the check fails.
struct PvxMonitorConfigResult {
  PvxMonitorConfig config;
  std::optional<utils::Error> error;
};
PvxMonitorConfigResult GetPvxMonitorConfigWithInputConf(
    const Document& doc, const Platform& platform = Platform::Current());
PvxMonitorConfigResult GetPvxMonitorConfig(const Platform& platform = Platform::Current());
utils::Result<ExplicitMonitorConfig> GetExplicitMonitorConfig(
    const Platform& platform = Platform::Current());

std::string ToJson(const PvxMonitorSettings& settings);

}  // namespace vireth::common::config
