#pragma once

// The record formats of the agent log and the event log. Encoders mask the
// values of fields whose key names a secret (tokens, passwords, passphrases,
// private keys, authorization, proxy credentials), also inside JSON values,
// so no call site has to remember to.

#include <memory>
#include <string>
#include <string_view>

#include "common/logging/logger.h"
#include "common/utils/format.h"

namespace vireth::common::logging {

// What a masked value reads.
inline constexpr std::string_view kMasked = "[REDACTED]";

// Whether a field (or JSON member) of this name holds a secret; the match
// ignores case and the separators "_", "-", "." and blanks.
bool IsSecretKey(std::string_view key);

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Appends the record, ended by a line feed, to `out`.
  virtual void Encode(const Record& record, std::string* out) const = 0;
};

enum class JsonLayout {
  // "level", "ts", "msg", then the fields: the agent log.
  kLevelTimeMessage,
  // "msg" and the fields only: the event log.
  kMessageOnly,
};

// One JSON object per line. Durations are seconds as a number.
std::unique_ptr<Encoder> NewJsonEncoder(JsonLayout layout,
                                        utils::TimeZone zone = utils::TimeZone::kLocal);

// Tab-separated text: time with milliseconds, level in capitals, message, and
// the fields as one JSON object (durations as duration texts).
std::unique_ptr<Encoder> NewConsoleEncoder(utils::TimeZone zone = utils::TimeZone::kLocal);

// "2006-01-02T15:04:05.000+0100", "Z" for UTC.
std::string FormatISO8601Millis(std::chrono::system_clock::time_point t, utils::TimeZone zone);

}  // namespace vireth::common::logging
