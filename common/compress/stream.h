#pragma once

// Byte sources and sinks of the compression layer, and the synchronous pipe
// that hands a producer's writes straight to a reader.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/utils/result.h"

namespace vireth::common::compress {

// A closable byte source. Read returns the bytes placed into `buf` (at most
// `n`); 0 means the end of the stream. A failure may follow earlier bytes.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual utils::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual utils::Status Close() = 0;
};

// A byte sink that takes every byte or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual utils::Status Write(std::string_view data) = 0;
};

// The text of a write to, or a read from, a pipe whose other end has closed.
inline constexpr std::string_view kClosedPipe = "io: read/write on closed pipe";

// A synchronous in-memory pipe: each Write blocks until the reader has taken
// all of its bytes; nothing is buffered in between. One writer task and one
// reader task.
class SyncPipe {
 public:
  // Writer side.
  utils::Status Write(std::string_view data);
  // Ends the stream: the reader sees the end (no error) or `error` after the
  // bytes already written. Only the first close counts.
  void CloseWrite(std::optional<utils::Error> error = std::nullopt);

  // Reader side.
  utils::Result<size_t> Read(char* buf, size_t n);
  // Makes the writer's pending and later writes fail.
  void CloseRead();

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::string_view pending_;  // the bytes of the write in progress not yet taken
  bool write_closed_ = false;
  std::optional<utils::Error> write_error_;
  bool read_closed_ = false;
};

// The read end of a SyncPipe as a ReadCloser.
class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(SyncPipe& pipe) : pipe_(pipe) {}
  utils::Result<size_t> Read(char* buf, size_t n) override { return pipe_.Read(buf, n); }
  utils::Status Close() override {
    pipe_.CloseRead();
    return utils::Ok();
  }

 private:
  SyncPipe& pipe_;
};

// The write end of a SyncPipe as a Writer.
class PipeWriter : public Writer {
 public:
  explicit PipeWriter(SyncPipe& pipe) : pipe_(pipe) {}
  utils::Status Write(std::string_view data) override { return pipe_.Write(data); }

 private:
  SyncPipe& pipe_;
};

}  // namespace vireth::common::compress
