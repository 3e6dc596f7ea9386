/*
 * Builds a line from a local date-time prefix, the text and a closing line feed. It writes the
 * line to standard error under one process-wide lock, so lines from concurrent callers do not
 * interleave.
 */
#include "common/logging/plain_log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace vireth::common::logging {

std::string PlainLogPrefix(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[32];
  // The prefix is 20 characters, so 32 bytes hold it; strftime returns 0 if it ever did not fit,
  // leaving the prefix empty.
  size_t n = std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

std::string PlainLogLine(std::chrono::system_clock::time_point t, std::string_view text) {
  std::string line = PlainLogPrefix(t);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void PlainLog(std::string_view text) {
  static std::mutex* mu = new std::mutex();  // guards standard error; lives for the process
  std::string line = PlainLogLine(std::chrono::system_clock::now(), text);
  std::lock_guard<std::mutex> lock(*mu);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // An interrupted write is retried, and a short write carries on from off. Any other failure,
    // or a zero result, drops the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace vireth::common::logging
