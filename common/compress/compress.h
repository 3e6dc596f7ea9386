#pragma once

// Gzip-compressed JSON payloads built in memory.

#include <string>
#include <string_view>

#include "common/logging/logger.h"
#include "common/utils/result.h"

namespace vireth::common::compress {

// Writes `json` (a record's JSON text) with "<", ">" and "&" escaped as
// \u003c, \u003e, \u0026, plus one line feed, through gzip at level 9 (no file
// name, no time) and returns the bytes. Logs "compressed data size" with
// "length" at debug level.
utils::Result<std::string> Compress(std::string_view json, const logging::Logger& logger);

// The HTML-safe form of a JSON text.
std::string HtmlSafeJson(std::string_view json);

}  // namespace vireth::common::compress
