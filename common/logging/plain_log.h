#pragma once

// The plain process log: lines on standard error, each prefixed with the
// local date and time ("2006/01/02 15:04:05 "). Used before the agent logger
// exists, when building it fails, and by the sub-commands.

#include <chrono>
#include <string>
#include <string_view>

namespace vireth::common::logging {

// "2006/01/02 15:04:05 " in the process's local zone.
std::string PlainLogPrefix(std::chrono::system_clock::time_point t);

// The prefix, the text and a line feed (unless the text ends with one).
std::string PlainLogLine(std::chrono::system_clock::time_point t, std::string_view text);

// Writes one plain line on standard error, whole, even when several tasks log
// at once.
void PlainLog(std::string_view text);

}  // namespace vireth::common::logging
