#pragma once

// A Monitor for tests: scripted results, recorded calls, and a way to play
// log lines into the callback that RunWithLog was given.

#include <deque>
#include <mutex>
#include <vector>

#include "common/osquery/tableplugins/plugins/pvxmonitor/monitor.h"

namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor {

class FakeMonitor : public Monitor {
 public:
  struct Call {
    std::string op;        // "Run", "RunWithLog", "Stop", "GetData"
    std::string settings;  // Run and RunWithLog
    int32_t record_type = -1;
  };

  // Errors the next calls answer (empty text = success).
  void SetRunError(std::string e) { Set(run_error_, std::move(e)); }
  void SetRunWithLogError(std::string e) { Set(run_with_log_error_, std::move(e)); }
  void SetStopError(std::string e) { Set(stop_error_, std::move(e)); }
  // Answers of GetData, in order; with none queued it answers "no data".
  void QueueData(utils::Result<std::optional<std::string>> answer) {
    std::lock_guard<std::mutex> lock(mu_);
    data_.push_back(std::move(answer));
  }

  utils::Result<std::optional<std::string>> GetData(PvxMonitorRecordType type) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(Call{"GetData", "", static_cast<int32_t>(type)});
    if (data_.empty()) return std::optional<std::string>();
    auto answer = data_.front();
    data_.pop_front();
    return answer;
  }
  utils::Status Run(std::string_view settings) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(Call{"Run", std::string(settings), -1});
    return Answer(run_error_);
  }
  utils::Status RunWithLog(std::string_view settings, PvxLogCallback callback) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(Call{"RunWithLog", std::string(settings), -1});
    callback_ = std::move(callback);
    return Answer(run_with_log_error_);
  }
  utils::Status Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(Call{"Stop", "", -1});
    return Answer(stop_error_);
  }

  // Passes a line to the callback of the last RunWithLog, if any.
  void Log(int64_t level, const std::string& text) {
    PvxLogCallback cb;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cb = callback_;
    }
    if (cb) cb(level, text);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> Ops() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> ops;
    for (const auto& c : calls_) ops.push_back(c.op);
    return ops;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

 private:
  void Set(std::string& slot, std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    slot = std::move(e);
  }
  static utils::Status Answer(const std::string& e) {
    if (e.empty()) return utils::Ok();
    return utils::Error(e);
  }

  mutable std::mutex mu_;  // guards everything below
  std::string run_error_, run_with_log_error_, stop_error_;
  std::deque<utils::Result<std::optional<std::string>>> data_;
  std::vector<Call> calls_;
  PvxLogCallback callback_;
};

}  // namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor
