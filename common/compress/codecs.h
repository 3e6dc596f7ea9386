#pragma once

// The stream writers the compression methods are made of: codecs (gzip,
// Zstandard, Snappy framing, LZ4 frame) and containers (tar, zip). Each
// writes into a Writer and flushes its trailer on Close.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/compress/stream.h"
#include "common/utils/result.h"

namespace vireth::common::compress {

class StreamWriter : public Writer {
 public:
  // Flushes what is buffered and writes the trailer. Writes after Close fail.
  virtual utils::Status Close() = 0;
};

struct GzipHeader {
  std::string name;  // FNAME; none when empty
  // MTIME in whole seconds since the epoch; 0 means none.
  uint32_t mtime = 0;
};

// One gzip member at `level` (9 is best compression). The header is written
// with the first byte of output, so SetHeader may be called until then.
class GzipWriter : public StreamWriter {
 public:
  GzipWriter(Writer& out, int level);
  ~GzipWriter() override;
  void SetHeader(GzipHeader header) { header_ = std::move(header); }
  utils::Status Write(std::string_view data) override;
  utils::Status Close() override;

 private:
  utils::Status Start();
  utils::Status Deflate(std::string_view data, int flush);
  Writer& out_;
  int level_;
  GzipHeader header_;
  struct State;
  std::unique_ptr<State> st_;
  bool closed_ = false;
};

// A Zstandard stream at `level`.
class ZstdWriter : public StreamWriter {
 public:
  ZstdWriter(Writer& out, int level);
  ~ZstdWriter() override;
  utils::Status Write(std::string_view data) override;
  utils::Status Close() override;

 private:
  Writer& out_;
  void* cctx_;
  std::string buf_;
  bool closed_ = false;
};

// The Snappy framing format, buffering up to 64 KiB of input per chunk.
class SnappyWriter : public StreamWriter {
 public:
  explicit SnappyWriter(Writer& out) : out_(out) {}
  utils::Status Write(std::string_view data) override;
  utils::Status Close() override;
  static constexpr size_t kMaxChunk = 65536;

 private:
  utils::Status Flush();
  Writer& out_;
  std::string pending_;
  bool started_ = false;
  bool closed_ = false;
};

// The LZ4 frame format with the library's default frame settings.
class Lz4Writer : public StreamWriter {
 public:
  explicit Lz4Writer(Writer& out);
  ~Lz4Writer() override;
  utils::Status Write(std::string_view data) override;
  utils::Status Close() override;

 private:
  utils::Status Begin();
  Writer& out_;
  void* cctx_ = nullptr;
  std::string buf_;
  bool started_ = false;
  bool closed_ = false;
};

// Castagnoli CRC-32 and the masked form the Snappy framing format stores.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);
uint32_t MaskedCrc32c(std::string_view data);

struct ArchiveEntry {
  std::string name;
  std::chrono::system_clock::time_point mod_time;
  int64_t size = 0;
};

// A POSIX ustar stream; values ustar cannot hold go into a pax extended
// header. Mode, owner and group are zero.
class TarWriter : public StreamWriter {
 public:
  explicit TarWriter(Writer& out) : out_(out) {}
  utils::Status WriteHeader(const ArchiveEntry& entry);
  // Entry data; never more than the header's size in total.
  utils::Status Write(std::string_view data) override;
  // Pads the last entry and writes the two end-of-archive blocks.
  utils::Status Close() override;

 private:
  utils::Status FinishEntry();
  Writer& out_;
  int64_t remaining_ = 0;
  int64_t written_in_entry_ = 0;
  bool closed_ = false;
};

// A zip archive, entries deflated (method 8) and followed by data
// descriptors, so that nothing has to be seeked back to.
class ZipWriter : public StreamWriter {
 public:
  explicit ZipWriter(Writer& out);
  ~ZipWriter() override;
  utils::Status CreateEntry(const ArchiveEntry& entry);
  utils::Status Write(std::string_view data) override;
  // Ends the last entry and writes the central directory.
  utils::Status Close() override;

 private:
  utils::Status FinishEntry();
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace vireth::common::compress
