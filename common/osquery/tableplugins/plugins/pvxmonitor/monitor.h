#pragma once

// The native event monitor as the rest of the agent drives it. One object is
// shared by the plugin loader, the event tables and the agent core; every
// operation may be called from several tasks at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/utils/result.h"

namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor {

// The kind of events asked for; passed to the library as a 32-bit integer.
enum class PvxMonitorRecordType : int32_t {
  kProcessEvents = 0,
  kSocketEvents = 1,
  kFileEvents = 2,
};

// Receives the library's log lines: (level, text). It may be called from
// threads the library created itself.
using PvxLogCallback = std::function<void(int64_t level, const std::string& text)>;

class Monitor {
 public:
  virtual ~Monitor() = default;
  // The pending events of one kind as the library's JSON text; no value (and
  // no error) when the library has none.
  virtual utils::Result<std::optional<std::string>> GetData(PvxMonitorRecordType type) = 0;
  // Starts the monitor without handing it a log callback.
  virtual utils::Status Run(std::string_view settings) = 0;
  // Starts the monitor with `callback` receiving its log lines.
  virtual utils::Status RunWithLog(std::string_view settings, PvxLogCallback callback) = 0;
  virtual utils::Status Stop() = 0;
};

}  // namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor
