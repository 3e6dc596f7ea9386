#pragma once

// The eventual-consistency window: a point in time up to which "not found"
// or "not authorised" answers of some services are expected (a change has not
// reached every replica yet) and worth retrying. State-changing operations
// push the end forward; the retry loop reads it once per call.
//
// In-process mode keeps the end in memory. File mode shares it between
// processes as the modification time of a timestamp file, ordered by an
// advisory lock on "<file>.lock".

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "cloudsdk/common/consistency/service_error_view.h"
#include "common/logging/logger.h"
#include "common/utils/clock.h"

namespace vireth::cloudsdk::common::consistency {

using vireth::common::utils::Duration;
using vireth::common::utils::WallTime;

enum class EcMode { kInProcess = 1, kFile = 2 };

inline constexpr const char* kEcConfigEnv = "KELVRA_SDK_EC_CONFIG";

// True when `e` itself is a service error whose (status, code) the window
// makes retryable.
bool IsErrorAffectedByEventualConsistency(const vireth::common::utils::Error& e);

class EventuallyConsistentContext {
 public:
  // Built from the text of KELVRA_SDK_EC_CONFIG: "inprocess", or
  // "file,/path/to/file". File mode without a path falls back to an
  // in-process window (after logging why).
  static std::unique_ptr<EventuallyConsistentContext> FromConfig(
      const std::string& config, vireth::common::utils::Clock& clock,
      vireth::common::logging::Logger logger);
  ~EventuallyConsistentContext();

  std::optional<WallTime> GetEndOfWindow();
  // Moves the end to now + length when that is later; returns the end in
  // force afterwards. The window is never shortened.
  std::optional<WallTime> UpdateEndOfWindow(Duration length);

  EcMode mode() const { return mode_; }
  WallTime Now() const { return clock_.Now(); }
  const std::string& timestamp_file() const { return file_; }

 private:
  EventuallyConsistentContext(EcMode mode, std::string file, vireth::common::utils::Clock& clock,
                              vireth::common::logging::Logger logger);
  vireth::common::utils::Result<std::optional<WallTime>> ReadUnsynchronized();
  vireth::common::utils::Status WriteUnsynchronized(std::optional<WallTime> end);
  void LockFile(bool exclusive);
  void UnlockFile();
  void Debugf(const std::string& msg);
  void Logf(const std::string& msg);

  const EcMode mode_;
  const std::string file_;  // file mode: the timestamp file
  vireth::common::utils::Clock& clock_;
  vireth::common::logging::Logger logger_;
  // Orders this process's threads; in file mode the advisory lock on
  // lock_fd_ orders the processes.
  std::shared_mutex mu_;  // guards end_ and lock_fd_
  std::optional<WallTime> end_;
  int lock_fd_ = -1;
};

// The process-wide context, built on first use from KELVRA_SDK_EC_CONFIG on
// the system clock; the variable is read once.
EventuallyConsistentContext& EcContext();
// Sets the logger the process-wide context uses; call before first use.
void SetEcLogger(vireth::common::logging::Logger logger);

}  // namespace vireth::cloudsdk::common::consistency
