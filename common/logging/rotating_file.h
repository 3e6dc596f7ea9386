#pragma once

// A size-rotated log file. A record that would take the file past its limit
// makes the file move aside under a time-stamped backup name first; backups
// beyond the count or the age are deleted and the rest gzip-compressed, in
// the background. Writes, rotation included, are serialised, so a record
// accepted during a rotation lands whole in the old file or the new one.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/logging/output.h"
#include "common/logging/settings.h"
#include "common/utils/clock.h"

namespace vireth::common::logging {

class RotatingFile : public LogOutput {
 public:
  // `clock` gives the rotation times and the age cut-off; it must outlive
  // this object. Nothing is opened before the first write.
  explicit RotatingFile(RotatingFileSettings settings,
                        utils::Clock& clock = utils::Clock::System());
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Refuses a record longer than the size limit.
  utils::Status Write(std::string_view line) override;
  // Moves the current file aside now and opens a fresh one.
  utils::Status Rotate();
  utils::Status Close();

  // Blocks until the background pruning and compression requested so far
  // have finished.
  void WaitForBackgroundWork();

  int64_t MaxBytes() const { return max_bytes_; }

 private:
  utils::Status OpenExistingOrNew(size_t write_len);
  utils::Status OpenNew();
  utils::Status RotateLocked();
  std::string BackupName();
  void RequestMill();
  void MillLoop();
  void MillOnce();

  const RotatingFileSettings settings_;
  utils::Clock& clock_;
  const int64_t max_bytes_;

  std::mutex mu_;  // guards fd_ and size_: every write and rotation
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex mill_mu_;  // guards the three fields below
  std::condition_variable mill_cv_;
  bool mill_requested_ = false;
  bool mill_running_ = false;
  bool stopping_ = false;
  std::thread mill_thread_;
};

}  // namespace vireth::common::logging
