#pragma once

// The three batches of the logger plugin: scheduled-query results,
// detector-rule results and status items. The log callback adds to them;
// their collector tasks take them whole. Lists and sizes change only under
// the batch's own mutex, which is never held while another batch's is taken
// and never across logging, compression or a network call.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/utils/one_slot_queue.h"
#include "common/vrk-dp-api/vrk_dp.h"

namespace vireth::common::osquery::logger {

using LogDataItem = vrk_dp_api::models::LogDataItem;
using ResultLogDataItem = vrk_dp_api::models::ResultLogDataItem;

inline constexpr std::string_view kScheduledQuery = "SCHEDULED_QUERY";
inline constexpr std::string_view kDetectorRule = "DETECTOR_RULE";

// The items and sizes a post takes out of a result batch.
struct TakenResults {
  std::vector<LogDataItem> dr_snapshot_logs;
  std::vector<ResultLogDataItem> sq_snapshot_logs;
  int64_t dr_batch_size = 0;
  int64_t sq_batch_size = 0;
};

// A batch of snapshot results. Two exist: the scheduled-query batch, which
// only ever holds scheduled-query results, and the detector-rule batch.
class OsqueryResultLog {
 public:
  explicit OsqueryResultLog(std::string query_type) : query_type_(std::move(query_type)) {}

  const std::string& query_type() const { return query_type_; }
  // The batch-full signal to the collector.
  utils::OneSlotQueue<bool>& batch_chan() { return batch_chan_; }

  // Appends the item, counting `size` bytes; when the batch then holds at
  // least `full_size` bytes the signal is offered (never waiting). Returns
  // the batch's new size.
  int64_t AddDetectorRule(LogDataItem item, int64_t size, int64_t full_size);
  int64_t AddScheduledQuery(ResultLogDataItem item, int64_t size, int64_t full_size);

  // Hands over both lists and sizes and leaves the batch empty.
  TakenResults Take();

 private:
  const std::string query_type_;
  utils::OneSlotQueue<bool> batch_chan_;
  std::mutex mutex_;  // guards the lists and the sizes below
  std::vector<LogDataItem> dr_snapshot_logs_;
  std::vector<ResultLogDataItem> sq_snapshot_logs_;
  int64_t dr_batch_size_ = 0;
  int64_t sq_batch_size_ = 0;
};

struct TakenStatuses {
  std::vector<LogDataItem> status_logs;
  std::vector<ResultLogDataItem> sq_status_logs;
};

// What an add or a size check of the status batch did about the signal.
enum class StatusSignal { kNotFull, kSent, kSkipped };

// The batch of status items (detector-rule and scheduled-query ones).
class OsqueryStatusLog {
 public:
  utils::OneSlotQueue<bool>& batch_chan() { return batch_chan_; }

  // Appends the item without a size check.
  void AddDetectorRule(LogDataItem item);
  void AddScheduledQuery(ResultLogDataItem item);
  // Appends the item, then checks the size.
  StatusSignal AddScheduledQueryAndCheck(ResultLogDataItem item, int64_t full_count);
  // When both lists together hold at least `full_count` items, offers the
  // signal (never waiting).
  StatusSignal CheckFull(int64_t full_count);

  TakenStatuses Take();

 private:
  StatusSignal CheckFullLocked(int64_t full_count);

  utils::OneSlotQueue<bool> batch_chan_;
  std::mutex mutex_;  // guards both lists
  std::vector<LogDataItem> status_logs_;
  std::vector<ResultLogDataItem> sq_status_logs_;
};

}  // namespace vireth::common::osquery::logger
