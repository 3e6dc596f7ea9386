#pragma once

// The agent logger: every record goes to a size-rotated file and to standard
// output. Normal mode writes JSON at info level; debug mode writes
// tab-separated text at debug level.

#include <memory>

#include "common/logging/logger.h"
#include "common/logging/output.h"
#include "common/logging/settings.h"
#include "common/utils/clock.h"
#include "common/utils/format.h"
#include "common/utils/result.h"

namespace vireth::common::logging {

// What the process normally provides; tests replace it.
struct LoggerOptions {
  // Rotation times and backup ages; the system clock when null.
  utils::Clock* clock = nullptr;
  // The console output; the process's standard output when null.
  std::shared_ptr<LogOutput> console;
  utils::TimeZone zone = utils::TimeZone::kLocal;
};

// Fails with "nil logger" or "log file path is not configured"; opens nothing
// (the file is opened by the first record).
utils::Result<Logger> NewLogger(const LogConfig& config, const LoggerOptions& options = {});

// The encoder and the lowest level of the agent log for `debug`.
std::pair<std::unique_ptr<Encoder>, Level> ConstructEncoderAndLevel(
    bool debug, utils::TimeZone zone = utils::TimeZone::kLocal);

}  // namespace vireth::common::logging
