#pragma once

// Streams host files through a compression method (and, for several files,
// an archive container) as a byte stream that a producer task writes while
// the caller reads it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/compress/codecs.h"
#include "common/compress/stream.h"
#include "common/fileio/file_io.h"
#include "common/utils/result.h"

namespace vireth::common::compress {

// The name of a compression method: "none", "gzip", "tgz", "zip", "zstd",
// "tar-zstd", "snappy", "tar-snappy", "lz4".
using CompressionType = std::string;

// Payload of the one concurrent-modification error; a failure wraps it when a
// file's copied length differed from its size.
struct ConcurrentModification {};
inline constexpr std::string_view kConcurrentModificationText =
    "concurrent file modification detected";
const utils::Error& ConcurrentModificationError();
bool IsConcurrentModification(const utils::Error& e);

struct CompressorEntry {
  std::string filename;
  std::chrono::system_clock::time_point mod_time;
  int64_t size = 0;
};

// A closable byte source that counts what passes through it and delivers at
// most `limit` bytes.
class CountingReader : public ReadCloser {
 public:
  explicit CountingReader(std::unique_ptr<ReadCloser> reader,
                          int64_t limit = std::numeric_limits<int64_t>::max())
      : reader_(std::move(reader)), limit_(limit) {}
  utils::Result<size_t> Read(char* buf, size_t n) override;
  utils::Status Close() override { return reader_->Close(); }
  int64_t Count() const { return count_.load(); }
  // Milliseconds spent in reads, each read truncated by itself.
  int64_t Latency() const { return latency_ms_.load(); }

 private:
  std::unique_ptr<ReadCloser> reader_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> latency_ms_{0};
  int64_t limit_;
};

// One compression method writing into a byte sink.
class CompressionAlgo {
 public:
  virtual ~CompressionAlgo() = default;
  // Returns the bytes copied from `src`.
  virtual utils::Result<int64_t> AddFile(ReadCloser& src, const CompressorEntry& entry) = 0;
  virtual utils::Status Close() = 0;
  virtual std::string DefaultExtension() const = 0;
  // Makes the writers anew over `out`.
  virtual void Open(Writer& out) = 0;
  virtual bool SupportsMultipleFiles() const = 0;
};

// The algorithm object of a method name; null for an unknown name.
std::unique_ptr<CompressionAlgo> NewAlgo(const CompressionType& type);

class Compression {
 public:
  virtual ~Compression() = default;
  virtual utils::Result<std::shared_ptr<ReadCloser>> Compress(const std::string& path) = 0;
  virtual utils::Result<std::shared_ptr<ReadCloser>> CompressAll(
      const std::vector<std::string>& paths) = 0;
  virtual int64_t CompressedSize() const = 0;
  virtual std::optional<utils::Error> Error() const = 0;
  virtual std::string Extension() const = 0;
  virtual int64_t Latency() const = 0;
  virtual int64_t UncompressedSize() const = 0;
};

class Compressor : public Compression {
 public:
  // Ends the process with "unknown compression method: <type>" for a name
  // outside the list.
  Compressor(const CompressionType& type, const fileio::FileIo& fs);
  // Closes the current stream (so a waiting producer gives up) and joins.
  ~Compressor() override;

  // Starts a run after the previous run's producer has ended (the caller
  // closes or drains the previous stream first).
  utils::Result<std::shared_ptr<ReadCloser>> Compress(const std::string& path) override;
  utils::Result<std::shared_ptr<ReadCloser>> CompressAll(
      const std::vector<std::string>& paths) override;
  int64_t CompressedSize() const override { return output_ ? output_->Count() : 0; }
  std::optional<utils::Error> Error() const override { return error_; }
  std::string Extension() const override { return algo_->DefaultExtension(); }
  int64_t Latency() const override { return output_ ? output_->Latency() : 0; }
  int64_t UncompressedSize() const override { return uncompressed_size_.load(); }

 private:
  void Produce(std::vector<std::string> paths, std::shared_ptr<SyncPipe> pipe);
  std::optional<utils::Error> AddOne(const std::string& path);

  const fileio::FileIo& fs_;
  std::unique_ptr<CompressionAlgo> algo_;
  std::shared_ptr<SyncPipe> pipe_;
  std::shared_ptr<CountingReader> output_;
  // Written by the producer only; the pipe's hand-off orders the last write
  // before the consumer sees the end of the stream.
  std::atomic<int64_t> uncompressed_size_{0};
  std::optional<utils::Error> error_;
  std::jthread producer_;
};

// The entry name of a path: an absolute path relative to "/" and cleaned; a
// relative one as given unless it has ".." elements, which are resolved so
// that no name leaves the archive root.
std::string EntryName(const std::string& path);

}  // namespace vireth::common::compress
