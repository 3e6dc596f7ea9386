/*
 * Implements the locked add, check and take operations of the logger plugin's result and status
 * batches. Adds append and, where asked, compare the batch against a limit and offer a signal on
 * the one-slot batch_chan_ without waiting. Take swaps the lists out under the same lock.
 */
#include "common/osquery/logger/batches.h"

namespace vireth::common::osquery::logger {

int64_t OsqueryResultLog::AddDetectorRule(LogDataItem item, int64_t size, int64_t full_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The check uses the total after this item: with full_size 100, sizes 60 then 50 give 110 and
  // the second add offers the signal.
  dr_batch_size_ += size;
  dr_snapshot_logs_.push_back(std::move(item));
  // TryPush never blocks; if the slot is already taken the offer is dropped, as the collector has
  // a signal waiting anyway.
  if (dr_batch_size_ >= full_size) batch_chan_.TryPush(true);
  return dr_batch_size_;
}

int64_t OsqueryResultLog::AddScheduledQuery(ResultLogDataItem item, int64_t size,
                                            int64_t full_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  sq_batch_size_ += size;
  sq_snapshot_logs_.push_back(std::move(item));
  // The two kinds share batch_chan_, but each compares only its own size against full_size.
  if (sq_batch_size_ >= full_size) batch_chan_.TryPush(true);
  return sq_batch_size_;
}

TakenResults OsqueryResultLog::Take() {
  TakenResults out;
  std::lock_guard<std::mutex> lock(mutex_);
  // Swapping leaves the members empty; the sizes are copied before being reset, all under one lock
  // so no add falls between.
  out.dr_snapshot_logs.swap(dr_snapshot_logs_);
  out.sq_snapshot_logs.swap(sq_snapshot_logs_);
  out.dr_batch_size = dr_batch_size_;
  out.sq_batch_size = sq_batch_size_;
  dr_batch_size_ = 0;
  sq_batch_size_ = 0;
  return out;
}

void OsqueryStatusLog::AddDetectorRule(LogDataItem item) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No limit check here; the status batch is checked only through AddScheduledQueryAndCheck or
  // CheckFull.
  status_logs_.push_back(std::move(item));
}

void OsqueryStatusLog::AddScheduledQuery(ResultLogDataItem item) {
  std::lock_guard<std::mutex> lock(mutex_);
  sq_status_logs_.push_back(std::move(item));
}

StatusSignal OsqueryStatusLog::AddScheduledQueryAndCheck(ResultLogDataItem item,
                                                         int64_t full_count) {
  std::lock_guard<std::mutex> lock(mutex_);
  sq_status_logs_.push_back(std::move(item));
  return CheckFullLocked(full_count);
}

StatusSignal OsqueryStatusLog::CheckFull(int64_t full_count) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckFullLocked(full_count);
}

// Caller holds mutex_. Both lists count together: with full_count 3, 2 + 1 items offer the signal;
// kSkipped means the slot was already full.
StatusSignal OsqueryStatusLog::CheckFullLocked(int64_t full_count) {
  if (static_cast<int64_t>(status_logs_.size() + sq_status_logs_.size()) < full_count) {
    return StatusSignal::kNotFull;
  }
  return batch_chan_.TryPush(true) ? StatusSignal::kSent : StatusSignal::kSkipped;
}

TakenStatuses OsqueryStatusLog::Take() {
  TakenStatuses out;
  std::lock_guard<std::mutex> lock(mutex_);
  out.status_logs.swap(status_logs_);
  out.sq_status_logs.swap(sq_status_logs_);
  return out;
}

}  // namespace vireth::common::osquery::logger
