#pragma once

// Where encoded records go, and the core that joins an encoder, a level and
// its outputs.

#include <memory>
#include <mutex>
#include <vector>

#include "common/logging/encoder.h"
#include "common/logging/logger.h"
#include "common/utils/result.h"

namespace vireth::common::logging {

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Writes one encoded record whole.
  virtual utils::Status Write(std::string_view line) = 0;
};

// A file descriptor (standard output) whose writes are serialised by a lock.
class FdOutput : public LogOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  utils::Status Write(std::string_view line) override;

 private:
  std::mutex mu_;  // serialises writes to fd_
  int fd_;
};

// The process's standard output, shared by every logger.
std::shared_ptr<LogOutput> StdoutOutput();

// Encodes each record once and writes it to every output in order. A failed
// output is reported on standard error and does not stop the others.
class EncodingCore : public LogCore {
 public:
  EncodingCore(std::unique_ptr<Encoder> encoder, Level min,
               std::vector<std::shared_ptr<LogOutput>> outputs);
  bool Enabled(Level level) const override { return level >= min_; }
  void Write(const Record& record) override;

 private:
  std::unique_ptr<Encoder> encoder_;
  Level min_;
  std::vector<std::shared_ptr<LogOutput>> outputs_;
};

}  // namespace vireth::common::logging
