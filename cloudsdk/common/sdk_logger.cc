/*
 * Formats messages into stamped lines and writes them to standard error, an append-only file, or
 * both, for the SDK's process-wide logger. FromEnvironment picks the level and the sink from
 * environment variables and builds a DefaultSdkLogger. Its Log filters by level and hands each
 * StampedLine to its LineSink. The current logger sits in a mutex-guarded global with an atomic
 * copy of its level, so level checks skip the lock; when none is set, the first GetSdkLogger or
 * SdkLogLevel call builds one from the environment. SdkLogCore adapts an SDK logger to the agent's
 * structured Logger interface.
 */
#include "cloudsdk/common/sdk_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/utils/env.h"

namespace vireth::cloudsdk::common {

using utils::Error;
using utils::Result;
using utils::Status;

namespace {

// Lowercases ASCII letters only; every other byte, including UTF-8 ones, passes through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class FdSink : public LineSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  // Loops because write may take fewer bytes than asked, so it resumes from the last byte written,
  // and it retries an interrupted call. The lock keeps the pieces of one line together when
  // several threads share this sink.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // write errors of the log are ignored
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;  // serialises lines
  int fd_;
  bool owned_;
};

class TeeSink : public LineSink {
 public:
  TeeSink(std::shared_ptr<LineSink> a, std::shared_ptr<LineSink> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  void Write(std::string_view line) override {
    a_->Write(line);
    b_->Write(line);
  }

 private:
  std::shared_ptr<LineSink> a_, b_;
};

const char* Prefix(int level) {
  switch (level) {
    case kSdkLevelInfo:
      return "INFO ";
    case kSdkLevelDebug:
      return "DEBUG ";
    default:
      return "VERBOSE ";
  }
}

// The fraction is microseconds since the epoch modulo one second: a time 1.25 s past a whole
// second gives 250000, printed as ".250000". A newline is added only when the message lacks one,
// so Debugln's trailing newline is not doubled.
std::string StampedLine(int level, std::chrono::system_clock::time_point now,
                        std::string_view message) {
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
                std::chrono::seconds(1);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string line =
      fmt::format("{}{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} {}", Prefix(level),
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long>(micros.count()), message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// Matching ignores case. Anything unrecognised, including "2" and the empty string, falls back to
// info, so setting the variable at all enables at least info lines. Example: "DEBUG" lowers to
// "debug" and yields 2.
int LevelFromValue(const std::string& value) {
  std::string v = Lower(value);
  if (v == "null") return kSdkLevelNone;
  if (v == "i" || v == "info") return kSdkLevelInfo;
  if (v == "d" || v == "debug") return kSdkLevelDebug;
  if (v == "v" || v == "verbose" || v == "1") return kSdkLevelVerbose;
  return kSdkLevelInfo;
}

std::mutex g_logger_mu;  // guards g_logger
std::shared_ptr<SdkLogger> g_logger;
// The current logger's level, -1 until a logger is set; read on every
// binding step, so kept apart from the mutex.
std::atomic<int> g_level{-1};

}  // namespace

// One function-local static sink, so every stderr writer shares its mutex; it does not own
// descriptor 2 and never closes it.
std::shared_ptr<LineSink> StderrLineSink() {
  static auto sink = std::make_shared<FdSink>(STDERR_FILENO, false);
  return sink;
}

DefaultSdkLogger::DefaultSdkLogger(int level, std::shared_ptr<LineSink> sink,
                                   std::function<std::chrono::system_clock::time_point()> now)
    : level_(level), sink_(std::move(sink)), now_(std::move(now)) {}

// Empty options are filled with the process environment, the real stderr sink and the system
// clock, so tests can substitute all three.
Result<std::shared_ptr<DefaultSdkLogger>> DefaultSdkLogger::FromEnvironment(Options options) {
  if (!options.lookup) {
    options.lookup = [](std::string_view n) { return utils::Env::Lookup(n); };
  }
  if (!options.stderr_sink) options.stderr_sink = StderrLineSink();
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };

  auto debug = options.lookup("KELVRA_SDK_DEBUG");
  // When the variable is unset, a silent level-0 logger is returned before the mode is read, so no
  // file is opened and no level line is written.
  if (!debug) {
    return std::make_shared<DefaultSdkLogger>(kSdkLevelNone, options.stderr_sink, options.now);
  }
  std::shared_ptr<LineSink> sink = options.stderr_sink;
  std::string file_path;
  if (auto mode = options.lookup("KELVRA_SDK_LOG_OUTPUT_MODE")) {
    std::string m = Lower(*mode);
    bool to_file = m == "file" || m == "f";
    bool combine = m == "combine" || m == "c";
    if (to_file || combine) {
      if (auto name = options.lookup("KELVRA_SDK_LOG_FILE")) {
        file_path = *name;
      } else {
        // Without a file name the file is created in the working directory and named from whole
        // seconds of the clock, e.g. "logging_1700000000.log".
        auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(options.now().time_since_epoch())
                .count();
        file_path = fmt::format("logging_{}{}", secs, ".log");
      }
      // The log may carry request details: readable by the owner only.
      int fd = ::open(file_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        return Error(fmt::format("open {}: {}", file_path, std::strerror(errno)));
      }
      auto file = std::make_shared<FdSink>(fd, true);
      // Combine mode writes each line to standard error first, then to the file; any other mode
      // value leaves standard error as the sink.
      sink = combine ? std::static_pointer_cast<LineSink>(
                           std::make_shared<TeeSink>(options.stderr_sink, file))
                     : std::static_pointer_cast<LineSink>(file);
    }
  }
  int level = LevelFromValue(*debug);
  auto logger = std::make_shared<DefaultSdkLogger>(level, sink, options.now);
  logger->file_path_ = file_path;
  // Written whatever the level, also at level 0.
  sink->Write(
      StampedLine(kSdkLevelInfo, options.now(), fmt::format("logger level set to:  {}", level)));
  return logger;
}

Status DefaultSdkLogger::Log(int level, std::string_view message) {
  // Levels outside 1 to 3, including none, are dropped, as are levels above the logger's own; the
  // status is always Ok.
  if (level < kSdkLevelInfo || level > kSdkLevelVerbose || level_ < level) return utils::Ok();
  sink_->Write(StampedLine(level, now_(), message));
  return utils::Ok();
}

void InitSdkLoggerOrExit() {
  auto logger = DefaultSdkLogger::FromEnvironment({});
  if (!logger.ok()) {
    StderrLineSink()->Write(
        StampedLine(kSdkLevelVerbose, std::chrono::system_clock::now(), logger.error().Text()));
    std::exit(1);
  }
  SetSdkLogger(*logger);
}

std::shared_ptr<SdkLogger> GetSdkLogger() {
  {
    std::lock_guard lock(g_logger_mu);
    if (g_logger) return g_logger;
  }
  // The lock is released first because InitSdkLoggerOrExit calls SetSdkLogger, which takes the
  // same non-recursive mutex.
  InitSdkLoggerOrExit();
  std::lock_guard lock(g_logger_mu);
  return g_logger;
}

void SetSdkLogger(std::shared_ptr<SdkLogger> logger) {
  std::lock_guard lock(g_logger_mu);
  g_logger = std::move(logger);
  // The level is stored under the mutex so the cached value matches the logger. Clearing the
  // logger resets it to -1, which sends the next SdkLogLevel back to building one from the
  // environment.
  g_level.store(g_logger ? g_logger->LogLevel() : -1, std::memory_order_release);
}

int SdkLogLevel() {
  int level = g_level.load(std::memory_order_acquire);
  // A negative cached level means no logger is set, so this call may build one from the
  // environment or end the process.
  return level >= 0 ? level : GetSdkLogger()->LogLevel();
}

namespace {

class SdkLogCore : public vireth::common::logging::LogCore {
 public:
  explicit SdkLogCore(std::shared_ptr<SdkLogger> logger) : logger_(std::move(logger)) {}
  // With no bound logger, this and Write follow whichever process-wide logger is current at the
  // call.
  bool Enabled(vireth::common::logging::Level level) const override {
    const int level_now = logger_ ? logger_->LogLevel() : SdkLogLevel();
    return level_now >= SdkLevel(level);
  }
  void Write(const vireth::common::logging::Record& r) override {
    auto logger = logger_ ? logger_ : GetSdkLogger();
    (void)logger->Log(SdkLevel(r.level), r.message);
  }

 private:
  static int SdkLevel(vireth::common::logging::Level level) {
    return level == vireth::common::logging::Level::kDebug ? kSdkLevelDebug : kSdkLevelInfo;
  }
  std::shared_ptr<SdkLogger> logger_;
};

}  // namespace

vireth::common::logging::Logger SdkLoggerAsLogger(std::shared_ptr<SdkLogger> logger) {
  return vireth::common::logging::Logger(std::make_shared<SdkLogCore>(std::move(logger)));
}

namespace sdklog_internal {
// Resolves the current logger on every call and discards Log's status.
void Write(int level, std::string message) { (void)GetSdkLogger()->Log(level, message); }
}  // namespace sdklog_internal

}  // namespace vireth::cloudsdk::common
