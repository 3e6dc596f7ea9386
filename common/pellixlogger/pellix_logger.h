#pragma once

// The pellix event logger: one JSON object per record with "msg" and the
// fields only (no level, no time), at info level, written only to its own
// size-rotated file.

#include "common/logging/logger.h"
#include "common/logging/settings.h"
#include "common/utils/clock.h"
#include "common/utils/result.h"

namespace vireth::common::pellixlogger {

// Fails with "missing Pellix log config" without a record, "nil logger"
// without rotating-file settings and "log file path is not configured"
// without a file name. The file is opened by the first record. `clock` (the
// system clock when null) must outlive the logger.
utils::Result<logging::Logger> NewPellixLogger(const logging::LogPellixConfig* config,
                                               utils::Clock* clock = nullptr);

}  // namespace vireth::common::pellixlogger
