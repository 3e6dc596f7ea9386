#pragma once

// The SDK's own process-wide logger, apart from the agent's structured one.
// Silent unless KELVRA_SDK_DEBUG is set; then plain lines at three levels
// (info, debug, verbose) go to standard error, to a file, or to both.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/logging/logger.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common {

namespace utils = ::vireth::common::utils;

inline constexpr int kSdkLevelNone = 0;
inline constexpr int kSdkLevelInfo = 1;
inline constexpr int kSdkLevelDebug = 2;
inline constexpr int kSdkLevelVerbose = 3;

// Receives whole lines; serialises its own writes.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void Write(std::string_view line) = 0;
};

std::shared_ptr<LineSink> StderrLineSink();

class SdkLogger {
 public:
  virtual ~SdkLogger() = default;
  virtual utils::Status Log(int level, std::string_view message) = 0;
  virtual int LogLevel() const = 0;
};

class DefaultSdkLogger : public SdkLogger {
 public:
  struct Options {
    // Environment look-up; the process environment when empty.
    std::function<std::optional<std::string>(std::string_view)> lookup;
    // Standard error; the process's own when null.
    std::shared_ptr<LineSink> stderr_sink;
    // Wall clock for line stamps and the default file name.
    std::function<std::chrono::system_clock::time_point()> now;
  };

  // Reads KELVRA_SDK_DEBUG, KELVRA_SDK_LOG_OUTPUT_MODE and KELVRA_SDK_LOG_FILE.
  // Fails only when the log file cannot be opened.
  static utils::Result<std::shared_ptr<DefaultSdkLogger>> FromEnvironment(Options options);

  utils::Status Log(int level, std::string_view message) override;
  int LogLevel() const override { return level_; }
  // The file lines go to, empty when none.
  const std::string& file_path() const { return file_path_; }

  DefaultSdkLogger(int level, std::shared_ptr<LineSink> sink,
                   std::function<std::chrono::system_clock::time_point()> now);

 private:
  int level_;
  std::shared_ptr<LineSink> sink_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::string file_path_;
};

// The process-wide logger. Before anything sets one, the first use builds it
// from the environment; a log file that cannot be opened then ends the
// process with status 1, as at start-up.
std::shared_ptr<SdkLogger> GetSdkLogger();
void SetSdkLogger(std::shared_ptr<SdkLogger> logger);
// Builds the logger from the process environment and makes it current.
void InitSdkLoggerOrExit();
int SdkLogLevel();

// The agent's structured logger over an SDK logger, for the SDK parts that
// take one (TLS, regions, retry, eventual consistency): debug records go to
// the debug level, every other record to the info level, as plain messages.
// Null: the process-wide SDK logger current at each write.
vireth::common::logging::Logger SdkLoggerAsLogger(std::shared_ptr<SdkLogger> logger = nullptr);

namespace sdklog_internal {
void Write(int level, std::string message);

template <typename T>
constexpr bool IsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
void Append(std::string& out, bool& prev_text, bool first, const T& v) {
  constexpr bool text = IsText<T>;
  if (!first && !text && !prev_text) out += ' ';
  if constexpr (text) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else {
    out += fmt::format("{}", v);
  }
  prev_text = text;
}

// Values joined as the SDK does: a blank between two neighbours unless one
// of them is a text.
template <typename... A>
std::string Join(const A&... values) {
  std::string out;
  bool prev_text = false;
  bool first = true;
  ((Append(out, prev_text, first, values), first = false), ...);
  return out;
}
}  // namespace sdklog_internal

template <typename... A>
void Logf(fmt::format_string<A...> format, A&&... args) {
  if (SdkLogLevel() >= kSdkLevelInfo) {
    sdklog_internal::Write(kSdkLevelInfo, fmt::format(format, std::forward<A>(args)...));
  }
}
template <typename... A>
void Debugf(fmt::format_string<A...> format, A&&... args) {
  if (SdkLogLevel() >= kSdkLevelDebug) {
    sdklog_internal::Write(kSdkLevelDebug, fmt::format(format, std::forward<A>(args)...));
  }
}
template <typename... A>
void Debug(const A&... values) {
  if (SdkLogLevel() >= kSdkLevelDebug) {
    sdklog_internal::Write(kSdkLevelDebug, sdklog_internal::Join(values...));
  }
}
template <typename... A>
void Debugln(const A&... values) {
  if (SdkLogLevel() >= kSdkLevelDebug) {
    sdklog_internal::Write(kSdkLevelDebug, sdklog_internal::Join(values...) + "\n");
  }
}
template <typename F>
void IfDebug(F&& fn) {
  if (SdkLogLevel() >= kSdkLevelDebug) fn();
}
template <typename F>
void IfInfo(F&& fn) {
  if (SdkLogLevel() >= kSdkLevelInfo) fn();
}

}  // namespace vireth::cloudsdk::common
