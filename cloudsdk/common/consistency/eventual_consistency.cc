/*
 * Keeps the end time of an eventual-consistency window, either in memory or as the modification
 * time of a file that several processes share. Each read takes the shared_mutex in shared mode
 * and, in file mode, a shared flock on the file's ".lock" companion. Each update takes both locks
 * exclusively, so readers and writers in this process and in other processes see one consistent
 * value. FromConfig builds the context from a "mode,path" setting. EcContext creates one
 * process-wide context on first use, and IsErrorAffectedByEventualConsistency matches service
 * errors against a fixed list of status and code pairs.
 */
#include "cloudsdk/common/consistency/eventual_consistency.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/utils/env.h"
#include "common/utils/format.h"

namespace vireth::cloudsdk::common::consistency {

namespace utils = vireth::common::utils;

namespace {

// Returns true only when both the status and the code equal one entry. The same code under a
// different status does not match.
bool Affected(const StatErrCode& k) {
  static const StatErrCode kTable[] = {
      {400, "RelatedResourceNotAuthorizedOrNotFound"}, {404, "NotAuthorizedOrNotFound"},
      {409, "NotAuthorizedOrResourceAlreadyExists"},   {409, "ResourceAlreadyExists"},
      {400, "InsufficientServicePermissions"},         {400, "ResourceDisabled"},
  };
  for (const auto& e : kTable) {
    if (e == k) return true;
  }
  return false;
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TimeText(std::optional<WallTime> t) {
  return t ? utils::FormatRFC3339Nano(*t) : std::string("<nil>");
}

}  // namespace

// Errors that are not service errors are never treated as affected.
bool IsErrorAffectedByEventualConsistency(const utils::Error& e) {
  auto se = AsServiceError(e);
  return se && Affected(StatErrCode{se->status, se->code});
}

EventuallyConsistentContext::EventuallyConsistentContext(EcMode mode, std::string file,
                                                         utils::Clock& clock,
                                                         vireth::common::logging::Logger logger)
    : mode_(mode), file_(std::move(file)), clock_(clock), logger_(std::move(logger)) {}

EventuallyConsistentContext::~EventuallyConsistentContext() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::unique_ptr<EventuallyConsistentContext> EventuallyConsistentContext::FromConfig(
    const std::string& config, utils::Clock& clock, vireth::common::logging::Logger logger) {
  // Only the first comma splits the setting, so the path may itself contain commas. For example,
  // "File,/tmp/ec" gives mode "file" and path "/tmp/ec". With no comma, the path is empty.
  const size_t comma = config.find(',');
  const std::string mode_text = config.substr(0, comma);
  const std::string rest = comma == std::string::npos ? "" : config.substr(comma + 1);
  const std::string mode = Lower(mode_text);
  std::unique_ptr<EventuallyConsistentContext> ctx;
  if (mode == "file" && !rest.empty()) {
    ctx.reset(new EventuallyConsistentContext(EcMode::kFile, rest, clock, logger));
    ctx->Debugf(fmt::format("{}: Using file modification time of file '{}' and lock file '{}'",
                            kEcConfigEnv, rest, rest + ".lock"));
    return ctx;
  }
  // Every other setting, including an empty one, falls back to in-process mode. An empty setting
  // logs an unknown mode ''.
  ctx.reset(new EventuallyConsistentContext(EcMode::kInProcess, "", clock, logger));
  if (mode == "file") {
    // No file to share: keep the window in this process so that the callers
    // still work.
    ctx->Logf(fmt::format(
        "{}: Expected file name after comma for 'File' mode ('file,/path/to/file'), was: '{}'",
        kEcConfigEnv, config));
  } else if (mode != "inprocess") {
    ctx->Logf(
        fmt::format("{}: Unknown ec mode '{}', assuming 'inprocess'", kEcConfigEnv, mode_text));
  }
  return ctx;
}

void EventuallyConsistentContext::Debugf(const std::string& msg) {
  // The thread id comes from the raw gettid syscall, so messages from different threads of one
  // process can be told apart.
  logger_.Debug(fmt::format("(pid={}, gid={}) {}", ::getpid(), ::syscall(SYS_gettid), msg));
}

void EventuallyConsistentContext::Logf(const std::string& msg) {
  logger_.Info(fmt::format("(pid={}, gid={}) {}", ::getpid(), ::syscall(SYS_gettid), msg));
}

// The lock descriptor is opened once and reused until destruction. O_NOFOLLOW makes the open fail
// if the lock path is a symlink.
void EventuallyConsistentContext::LockFile(bool exclusive) {
  if (mode_ != EcMode::kFile) return;
  if (lock_fd_ < 0) {
    lock_fd_ = ::open((file_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  // A lock that cannot be taken is ignored: the window is advisory.
  if (lock_fd_ >= 0) {
    // flock is retried only when a signal interrupts it. Any other failure leaves the call running
    // without the lock.
    while (::flock(lock_fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
}

void EventuallyConsistentContext::UnlockFile() {
  if (mode_ == EcMode::kFile && lock_fd_ >= 0) ::flock(lock_fd_, LOCK_UN);
}

// Callers must already hold mu_ and the file lock. A missing file counts as no window and returns
// an empty optional, not an error.
utils::Result<std::optional<WallTime>> EventuallyConsistentContext::ReadUnsynchronized() {
  if (mode_ == EcMode::kInProcess) return end_;
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      Debugf(fmt::format("{}: File '{}' does not exist, meaning no EC in effect", kEcConfigEnv,
                         file_));
      return std::optional<WallTime>();
    }
    Logf(fmt::format("{}: Error getting modified time from file '{}', assuming no EC in effect: {}",
                     kEcConfigEnv, file_, std::strerror(err)));
    return utils::Error(std::strerror(err));
  }
  const WallTime end = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  Debugf(fmt::format("{}: Read modified time of file '{}' as '{}'", kEcConfigEnv, file_,
                     TimeText(end)));
  return std::optional<WallTime>(end);
}

utils::Status EventuallyConsistentContext::WriteUnsynchronized(std::optional<WallTime> end) {
  if (mode_ == EcMode::kInProcess) {
    end_ = end;
    return utils::Ok();
  }
  if (!end) {
    Debugf(fmt::format("{}: Updating modified time of file '{}' to <nil>", kEcConfigEnv, file_));
    // Removing the file clears the window. A file that is already gone is not logged but is still
    // returned as an error.
    if (::unlink(file_.c_str()) != 0) {
      const int err = errno;
      if (err != ENOENT) {
        Logf(fmt::format("{}: Error removing file '{}', may draw wrong EC conflusions: {}",
                         kEcConfigEnv, file_, std::strerror(err)));
      }
      return utils::Error(std::strerror(err));
    }
    return utils::Ok();
  }
  Debugf(fmt::format("{}: Updating modified time of file '{}' to '{}'", kEcConfigEnv, file_,
                     TimeText(end)));
  // Splits nanoseconds since the epoch into a timespec. For -1.5 s, division gives sec -1 and nsec
  // -500000000, which is normalised to sec -2 and nsec 500000000.
  auto to_ts = [](WallTime t) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1000000000;
      ts.tv_sec -= 1;
    }
    return ts;
  };
  // The first entry sets the access time to now. The second sets the modification time, which is
  // what ReadUnsynchronized reads back as the window end.
  const timespec times[2] = {to_ts(clock_.Now()), to_ts(*end)};
  auto set_times = [&]() { return ::utimensat(AT_FDCWD, file_.c_str(), times, 0) == 0; };
  if (!set_times()) {
    // If the file is missing, it is created empty and the times are set once more. If the retry
    // fails, the errno of that retry is reported.
    if (errno == ENOENT) {
      // The window file carries nothing but its time; it is private to the
      // user whose processes share it.
      int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        const int err = errno;
        Logf(fmt::format("{}: Error creating file '{}', will have to assume no EC in effect: {}",
                         kEcConfigEnv, file_, std::strerror(err)));
        return utils::Error(std::strerror(err));
      }
      ::close(fd);
      if (set_times()) return utils::Ok();
    }
    const int err = errno;
    Logf(
        fmt::format("{}: Error changing modified time for file '{}', will have to assume no EC "
                    "in effect: {}",
                    kEcConfigEnv, file_, std::strerror(err)));
    return utils::Error(std::strerror(err));
  }
  return utils::Ok();
}

std::optional<WallTime> EventuallyConsistentContext::GetEndOfWindow() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  LockFile(false);
  auto r = ReadUnsynchronized();
  UnlockFile();
  // A read error is reported to callers as no window.
  std::optional<WallTime> end = r.ok() ? *r : std::nullopt;
  Debugf(end ? "EcContext.GetEndOfWindow returns " + TimeText(end)
             : std::string("EcContext.GetEndOfWindow returns <nil>"));
  return end;
}

std::optional<WallTime> EventuallyConsistentContext::UpdateEndOfWindow(Duration length) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  LockFile(true);
  auto r = ReadUnsynchronized();
  std::optional<WallTime> current = r.ok() ? *r : std::nullopt;
  const WallTime next = clock_.Now() + std::chrono::duration_cast<WallTime::duration>(length);
  // The window only moves forward. With an end of 10:00:05, a current time of 10:00:00 and a
  // length of 3 s, next is 10:00:03, so the call returns 10:00:05 without writing.
  if (!current || next > *current) {
    (void)WriteUnsynchronized(next);  // a failure was logged; the call goes on
    Debugf("EcContext.UpdateEndOfWindow to " + TimeText(next));
    UnlockFile();
    return next;
  }
  UnlockFile();
  return current;
}

namespace {
// Function-local statics are created on first use, so this code does not depend on the order in
// which globals are initialised.
std::mutex& GlobalMu() {
  static std::mutex mu;
  return mu;
}
vireth::common::logging::Logger& GlobalLogger() {
  static vireth::common::logging::Logger logger;  // guarded by GlobalMu()
  return logger;
}
}  // namespace

// FromConfig takes the logger by value, so a logger set after the first EcContext call does not
// reach that context.
void SetEcLogger(vireth::common::logging::Logger logger) {
  std::lock_guard<std::mutex> lock(GlobalMu());
  GlobalLogger() = std::move(logger);
}

EventuallyConsistentContext& EcContext() {
  // The static initialiser runs once, even with concurrent first calls. The released context is
  // never deleted, so it lives until the process exits.
  static EventuallyConsistentContext* ctx = [] {
    std::lock_guard<std::mutex> lock(GlobalMu());
    return EventuallyConsistentContext::FromConfig(utils::Env::Get(kEcConfigEnv),
                                                   utils::Clock::System(), GlobalLogger())
        .release();
  }();
  return *ctx;
}

}  // namespace vireth::cloudsdk::common::consistency
