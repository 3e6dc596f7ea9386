#pragma once

// The settings of the agent log and of the pellix event log, under the names
// the configuration uses for them.

#include "common/logging/settings.h"

namespace vireth::common::config {

using RotatingFileSettings = logging::RotatingFileSettings;
using LogConfig = logging::LogConfig;
using LogPellixConfig = logging::LogPellixConfig;

}  // namespace vireth::common::config
