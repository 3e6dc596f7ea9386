#pragma once

// The settings records of the two loggers. The configuration reader fills
// them from the "logging" and "pellixlogging" sections.

#include <optional>
#include <string>

#include "common/utils/result.h"

namespace vireth::common::logging {

// One size-rotated log file.
struct RotatingFileSettings {
  std::string filename;
  int max_size = 0;         // megabytes before rotation; 0 means 100
  int max_age = 0;          // days to keep backups; 0 keeps them all
  int max_backups = 0;      // backups to keep; 0 keeps them all
  bool local_time = false;  // local rather than UTC time in backup names
  bool compress = false;    // gzip the backups
};

// The agent log.
struct LogConfig {
  bool debug = false;
  std::optional<RotatingFileSettings> rotating_file;
};

// The pellix event log.
struct LogPellixConfig {
  std::optional<RotatingFileSettings> rotating_file;
};

// "nil logger" without rotating-file settings, "log file path is not
// configured" without a file name.
utils::Status Validate(const LogConfig& config);
utils::Status Validate(const LogPellixConfig& config);

}  // namespace vireth::common::logging
