#pragma once

// The binding to the native event-monitor library that vrk-agent is linked
// against at load time. It holds no state of its own beyond the process-wide
// log callback slot; the library holds the monitor's state.

#include <memory>

#include "common/osquery/tableplugins/plugins/pvxmonitor/monitor.h"
#include "native/pvxmonitor/pvxmonitor.h"

extern "C" {
// The callback whose address the library gets from RunWithLog; it forwards to
// PvxLogCallbackSink. Both are exported from vrk-agent and may be called from
// any thread at any time.
__attribute__((visibility("default"))) void PvxLogCallbackExport(int32_t level, const char* text,
                                                                 int32_t length);
__attribute__((visibility("default"))) void PvxLogCallbackSink(int32_t level, const char* text,
                                                               int32_t length);
}

namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor {

// The library's four functions as the binding calls them.
struct PvxNativeApi {
  int32_t (*run)(const char* settings);
  int32_t (*run_with_log)(const char* settings, PvxNativeLogCallback callback);
  int32_t (*stop)();
  int32_t (*get_data)(int32_t record_type, char* buffer, uint64_t buffer_size, uint64_t* data_size);
};

// The functions of the library the program is linked against.
PvxNativeApi LinkedPvxLibrary();

// Calls the library: converts texts and buffers to the native forms and every
// non-zero result into an error. Any number of instances may exist; they all
// drive the one library of the process.
class PvxMonitor {
 public:
  PvxMonitor() : PvxMonitor(LinkedPvxLibrary()) {}
  // Tests hand in another library's functions.
  explicit PvxMonitor(PvxNativeApi api) : api_(api) {}

  utils::Result<std::optional<std::string>> GetData(PvxMonitorRecordType type) const;
  utils::Status Run(std::string_view settings) const;
  // Stores `callback` in the process-wide slot (an empty one empties it), then
  // starts the library with PvxLogCallbackExport. The slot keeps the callback
  // even when the start fails.
  utils::Status RunWithLog(std::string_view settings, PvxLogCallback callback) const;
  utils::Status Stop() const;

 private:
  PvxNativeApi api_;
};

// The Monitor of Linux hosts: forwards every operation to its PvxMonitor.
class PvxMonitorLinux : public Monitor {
 public:
  explicit PvxMonitorLinux(std::shared_ptr<const PvxMonitor> monitor)
      : monitor_(std::move(monitor)) {}

  utils::Result<std::optional<std::string>> GetData(PvxMonitorRecordType type) override {
    return monitor_->GetData(type);
  }
  utils::Status Run(std::string_view settings) override { return monitor_->Run(settings); }
  utils::Status RunWithLog(std::string_view settings, PvxLogCallback callback) override {
    return monitor_->RunWithLog(settings, std::move(callback));
  }
  utils::Status Stop() override { return monitor_->Stop(); }

 private:
  std::shared_ptr<const PvxMonitor> monitor_;
};

// The agent's one Monitor: a PvxMonitorLinux around a new PvxMonitor.
std::shared_ptr<Monitor> NewPvxMonitorLinux();

}  // namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor
