#pragma once

// The records osqueryd hands the logger plugin, read from its JSON texts, and
// the small text helpers that pick query names and times out of them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utils/clock.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::logger {

// One status record of osqueryd (keys "s", "f", "i", "m", "h", "c", "u").
struct StatusLog {
  int64_t Severity = 0;  // 1 warning, 2 error
  std::string File;
  int64_t LineNumber = 0;
  std::string Message;
  std::string Hostname;
  std::string CalendarTime;
  int64_t UnixTime = 0;
};

// One snapshot result of a scheduled query.
struct SnapshotLog {
  std::string Action;
  std::string CalendarTime;
  double Counter = 0;
  // osqueryd's decorations as they came; null when absent.
  nlohmann::json Decorations;
  double Epoch = 0;
  std::string HostIdentifier;
  bool Numerics = false;
  std::string Name;
  // The result rows; null when absent.
  nlohmann::json Snapshot;
  double UnixTime = 0;
};

// One differential (event-format) result row.
struct DifferentialLog {
  std::string Action;
  std::string CalendarTime;
  double Counter = 0;
  nlohmann::json Decorations;
  double Epoch = 0;
  std::string HostIdentifier;
  bool Numerics = false;
  std::string Name;
  std::map<std::string, std::string> Columns;
  double UnixTime = 0;
};

// The decoders: unknown keys are ignored, a missing or null key leaves its
// field empty, a value of the wrong kind is an error. Invalid UTF-8 in the
// text is read as U+FFFD.
utils::Result<StatusLog> DecodeStatusLog(std::string_view text);
utils::Result<SnapshotLog> DecodeSnapshotLog(std::string_view text);
utils::Result<DifferentialLog> DecodeDifferentialLog(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// The rule name, rule hash and routers read out of a detector rule's schedule
// name by the positions of its members; the hash is 0 when it is not a
// number, the routers text is always empty.
struct ParsedRuleName {
  std::string rule_name;
  int64_t rule_hash = 0;
  std::string routers;
};
ParsedRuleName ParseRuleName(std::string_view name);

// The text after the last "_" (the whole text when it holds none).
std::string ExtractScheduledQueryId(std::string_view name);

// osqueryd's calendar time ("Tue Sep 29 09:12:14 2020 UTC") as RFC 3339 text
// ("2020-09-29T09:12:14Z"); a text that cannot be read gives the clock's
// current time.
std::string Rfc3339Format(std::string_view calendar_time, const utils::Clock& clock);

// Scans `text` against `prefix` followed by one word (up to the next blank),
// as a formatted scan does: the prefix must match, a blank run in the prefix
// matching a blank run in the text. Errors: "input does not match format",
// "unexpected EOF" when no word follows.
utils::Result<std::string> ScanWord(std::string_view text, std::string_view prefix);

}  // namespace vireth::common::osquery::logger
