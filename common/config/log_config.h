#pragma once

// The settings of the agent log and of the pellix event log.

#include <cstdint>
#include <optional>
#include <string>

#include "common/utils/result.h"

namespace vireth::common::config {

struct RotatingFileSettings {
  std::string Filename;
  int64_t MaxSize = 0;     // megabytes before rotation
  int64_t MaxAge = 0;      // days to keep rotated files
  int64_t MaxBackups = 0;  // rotated files to keep
  bool LocalTime = false;  // local rather than UTC time in rotated file names
  bool Compress = false;   // compress rotated files
};

struct LogConfig {
  bool Debug = false;
  std::optional<RotatingFileSettings> RotatingFile;
  utils::Status Validate() const;
};

struct LogPellixConfig {
  std::optional<RotatingFileSettings> RotatingFile;
  utils::Status Validate() const;
};

}  // namespace vireth::common::config
