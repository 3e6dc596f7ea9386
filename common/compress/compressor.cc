/*
 * Turns host files into a compressed byte stream. A background producer thread writes the stream
 * into a pipe while the caller reads the other end. NewAlgo picks a CompressionAlgo by method
 * name. CompressAll makes a fresh pipe and counting reader, then starts Produce. Produce opens the
 * algorithm over the pipe's writer, feeds each path through AddOne, closes the algorithm and
 * closes the pipe. AddOne reads each file through a CountingReader capped at its stat size and
 * reports a concurrent-modification error when the copied count differs. The algorithm object is
 * reused by every run, so each run joins the previous producer first.
 */
#include "common/compress/compressor.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace vireth::common::compress {

using utils::Error;
using utils::Ok;
using utils::Result;
using utils::Status;

// Built once and shared; callers recognise it by its payload through IsConcurrentModification
// rather than by comparing objects.
const Error& ConcurrentModificationError() {
  static const Error e =
      Error::WithPayload(std::string(kConcurrentModificationText), ConcurrentModification{});
  return e;
}

bool IsConcurrentModification(const Error& e) {
  return e.Find<ConcurrentModification>() != nullptr;
}

// Shrinks each request to the remaining budget. For example, with limit 100, count 90 and n 32768,
// only 10 bytes are asked for; at the limit it returns 0, which Copy takes as end of input. The
// count grows only on success, while latency adds whole milliseconds per call even on failure.
Result<size_t> CountingReader::Read(char* buf, size_t n) {
  auto start = std::chrono::steady_clock::now();
  int64_t count = count_.load();
  if (count >= limit_) return size_t{0};
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - count));
  Result<size_t> got = reader_->Read(buf, n);
  if (got.ok()) count_ += static_cast<int64_t>(*got);
  latency_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  return got;
}

namespace {

// Copies `src` into `dst` until the source ends; the bytes copied.
Result<int64_t> Copy(ReadCloser& src, Writer& dst) {
  // One 32 KiB buffer serves every read; an error from either side ends the copy and drops the
  // running total.
  std::string buf(32 * 1024, '\0');
  int64_t total = 0;
  while (true) {
    Result<size_t> n = src.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return total;
    if (Status s = dst.Write(std::string_view(buf.data(), *n)); !s.ok()) return s.error();
    total += static_cast<int64_t>(*n);
  }
}

// The seconds are kept only if they fit an unsigned 32-bit field; a time at or before the epoch,
// or past 0xffffffff seconds, becomes 0.
uint32_t GzipTime(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (s <= 0 || s > 0xffffffffLL) return 0;
  return static_cast<uint32_t>(s);
}

ArchiveEntry ToArchive(const CompressorEntry& e) { return {e.filename, e.mod_time, e.size}; }

// Passes bytes straight to the sink with no header, so the entry is ignored and Close has nothing
// to finish.
class NoneAlgo : public CompressionAlgo {
 public:
  Result<int64_t> AddFile(ReadCloser& src, const CompressorEntry&) override {
    return Copy(src, *out_);
  }
  Status Close() override { return Ok(); }
  std::string DefaultExtension() const override { return ""; }
  void Open(Writer& out) override { out_ = &out; }
  bool SupportsMultipleFiles() const override { return false; }

 private:
  Writer* out_ = nullptr;
};

// A single-stream codec.
template <typename W>
class CodecAlgo : public CompressionAlgo {
 public:
  explicit CodecAlgo(std::string ext) : ext_(std::move(ext)) {}
  // A size of zero or less skips the copy without touching the reader, but BeforeCopy still runs,
  // so gzip gets its header.
  Result<int64_t> AddFile(ReadCloser& src, const CompressorEntry& e) override {
    BeforeCopy(e);
    if (e.size <= 0) return int64_t{0};
    return Copy(src, *w_);
  }
  Status Close() override { return w_->Close(); }
  std::string DefaultExtension() const override { return ext_; }
  // Open must precede AddFile and Close, which dereference w_; reopening destroys the previous
  // writer.
  void Open(Writer& out) override { w_ = Make(out); }
  bool SupportsMultipleFiles() const override { return false; }

 protected:
  virtual std::unique_ptr<W> Make(Writer& out) = 0;
  virtual void BeforeCopy(const CompressorEntry&) {}
  std::unique_ptr<W> w_;

 private:
  std::string ext_;
};

class GzipAlgo : public CodecAlgo<GzipWriter> {
 public:
  GzipAlgo() : CodecAlgo(".gz") {}

 protected:
  std::unique_ptr<GzipWriter> Make(Writer& out) override {
    return std::make_unique<GzipWriter>(out, 9);
  }
  // The header takes the entry name and a 32-bit time and is set before any data is written.
  void BeforeCopy(const CompressorEntry& e) override {
    w_->SetHeader({e.filename, GzipTime(e.mod_time)});
  }
};

class ZstdAlgo : public CodecAlgo<ZstdWriter> {
 public:
  ZstdAlgo() : CodecAlgo(".zstd") {}

 protected:
  std::unique_ptr<ZstdWriter> Make(Writer& out) override {
    return std::make_unique<ZstdWriter>(out, 1);
  }
};

class SnappyAlgo : public CodecAlgo<SnappyWriter> {
 public:
  SnappyAlgo() : CodecAlgo(".snappy") {}

 protected:
  std::unique_ptr<SnappyWriter> Make(Writer& out) override {
    return std::make_unique<SnappyWriter>(out);
  }
};

class Lz4Algo : public CodecAlgo<Lz4Writer> {
 public:
  Lz4Algo() : CodecAlgo(".lz4") {}

 protected:
  std::unique_ptr<Lz4Writer> Make(Writer& out) override { return std::make_unique<Lz4Writer>(out); }
};

// A tar stream inside a codec.
class TarAlgo : public CompressionAlgo {
 public:
  using MakeCodec = std::unique_ptr<StreamWriter> (*)(Writer&);
  TarAlgo(std::string ext, MakeCodec make) : ext_(std::move(ext)), make_(make) {}
  // The header is written even for empty entries, so zero-length files still appear in the
  // archive.
  Result<int64_t> AddFile(ReadCloser& src, const CompressorEntry& e) override {
    if (Status s = tar_->WriteHeader(ToArchive(e)); !s.ok()) return s.error();
    if (e.size <= 0) return int64_t{0};
    return Copy(src, *tar_);
  }
  // The tar trailer has to pass through the codec before the codec is closed; a failing tar close
  // returns without closing the codec.
  Status Close() override {
    if (Status s = tar_->Close(); !s.ok()) return s;
    return codec_->Close();
  }
  std::string DefaultExtension() const override { return ext_; }
  void Open(Writer& out) override {
    // The tar writer refers to the old codec, so it is dropped before codec_ is replaced and the
    // old codec destroyed.
    tar_.reset();
    codec_ = make_(out);
    tar_ = std::make_unique<TarWriter>(*codec_);
  }
  bool SupportsMultipleFiles() const override { return true; }

 private:
  std::string ext_;
  MakeCodec make_;
  std::unique_ptr<StreamWriter> codec_;
  std::unique_ptr<TarWriter> tar_;
};

class ZipAlgo : public CompressionAlgo {
 public:
  Result<int64_t> AddFile(ReadCloser& src, const CompressorEntry& e) override {
    if (Status s = zip_->CreateEntry(ToArchive(e)); !s.ok()) return s.error();
    if (e.size <= 0) return int64_t{0};
    return Copy(src, *zip_);
  }
  Status Close() override { return zip_->Close(); }
  std::string DefaultExtension() const override { return ".zip"; }
  void Open(Writer& out) override { zip_ = std::make_unique<ZipWriter>(out); }
  bool SupportsMultipleFiles() const override { return true; }

 private:
  std::unique_ptr<ZipWriter> zip_;
};

// An open file of the FileIo as a ReadCloser.
class FileReader : public ReadCloser {
 public:
  explicit FileReader(std::unique_ptr<fileio::OpenFile> f) : f_(std::move(f)) {}
  // Copies whatever chunk the file returns into buf, relying on it being no longer than n; an
  // empty chunk yields 0 and ends the copy.
  Result<size_t> Read(char* buf, size_t n) override {
    Result<std::string> got = f_->Read(n);
    if (!got.ok()) return got.error();
    if (!got->empty()) std::memcpy(buf, got->data(), got->size());
    return got->size();
  }
  Status Close() override {
    f_.reset();
    return Ok();
  }

 private:
  std::unique_ptr<fileio::OpenFile> f_;
};

}  // namespace

// Names must match exactly. The tar variants pass a capture-less lambda, which converts to the
// MakeCodec function pointer.
std::unique_ptr<CompressionAlgo> NewAlgo(const CompressionType& type) {
  if (type == "none") return std::make_unique<NoneAlgo>();
  if (type == "gzip") return std::make_unique<GzipAlgo>();
  if (type == "tgz") {
    return std::make_unique<TarAlgo>(".tgz", [](Writer& w) -> std::unique_ptr<StreamWriter> {
      return std::make_unique<GzipWriter>(w, 9);
    });
  }
  if (type == "zip") return std::make_unique<ZipAlgo>();
  if (type == "zstd") return std::make_unique<ZstdAlgo>();
  if (type == "tar-zstd") {
    return std::make_unique<TarAlgo>(".tar.zstd", [](Writer& w) -> std::unique_ptr<StreamWriter> {
      return std::make_unique<ZstdWriter>(w, 1);
    });
  }
  if (type == "snappy") return std::make_unique<SnappyAlgo>();
  if (type == "tar-snappy") {
    return std::make_unique<TarAlgo>(".tar.snappy", [](Writer& w) -> std::unique_ptr<StreamWriter> {
      return std::make_unique<SnappyWriter>(w);
    });
  }
  if (type == "lz4") return std::make_unique<Lz4Algo>();
  return nullptr;
}

// Worked cases: "/a/./b/../c" gives "a/c"; "x/../../y" gives "y"; "/" gives "."; "a//b" has no
// "..", so it is returned unchanged.
std::string EntryName(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  bool has_dotdot = false;
  std::vector<std::string> parts;
  size_t i = 0;
  // Using <= lets the segment after the final slash, even an empty one, be processed; when no
  // slash remains, i becomes size+1 and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    i = j + 1;
    if (seg == "..") has_dotdot = true;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();  // above the root stays at the root
      continue;
    }
    parts.push_back(std::move(seg));
  }
  if (!absolute && !has_dotdot) return path;
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out.empty() ? "." : out;
}

Compressor::Compressor(const CompressionType& type, const fileio::FileIo& fs)
    : fs_(fs), algo_(NewAlgo(type)) {
  if (!algo_) {
    std::fprintf(stderr, "unknown compression method: %s\n", type.c_str());
    std::abort();
  }
}

Compressor::~Compressor() {
  // Closing the read end lets a producer blocked on writing give up. producer_ is declared last,
  // so its join runs while algo_ and the pipe are still alive.
  if (pipe_) pipe_->CloseRead();
}

Result<std::shared_ptr<ReadCloser>> Compressor::Compress(const std::string& path) {
  return CompressAll({path});
}

Result<std::shared_ptr<ReadCloser>> Compressor::CompressAll(const std::vector<std::string>& paths) {
  // Zero paths pass this check and give a stream with no entries.
  if (paths.size() > 1 && !algo_->SupportsMultipleFiles()) {
    return utils::Error("compression algorithm does not support multiple files");
  }
  // Runs share the algorithm object: the previous producer must be done.
  if (producer_.joinable()) producer_.join();
  // Counters and output_ are replaced only after the join, so sizes read after this point describe
  // the new run.
  uncompressed_size_ = 0;
  pipe_ = std::make_shared<SyncPipe>();
  output_ = std::make_shared<CountingReader>(std::make_unique<PipeReader>(*pipe_));
  // The stream keeps the pipe alive as long as the caller holds it.
  struct Stream : ReadCloser {
    std::shared_ptr<SyncPipe> pipe;
    std::shared_ptr<CountingReader> counted;
    Result<size_t> Read(char* buf, size_t n) override { return counted->Read(buf, n); }
    Status Close() override { return counted->Close(); }
  };
  auto stream = std::make_shared<Stream>();
  stream->pipe = pipe_;
  stream->counted = output_;
  // The paths are copied into the thread because the caller's vector need not outlive this call.
  producer_ = std::jthread([this, paths, pipe = pipe_] { Produce(paths, pipe); });
  return std::shared_ptr<ReadCloser>(stream);
}

// The first failing file closes the pipe with a wrapped error and stops the loop. The algorithm is
// still closed afterwards, and the pipe is closed plainly at the end.
void Compressor::Produce(std::vector<std::string> paths, std::shared_ptr<SyncPipe> pipe) {
  PipeWriter out(*pipe);
  algo_->Open(out);
  bool failed = false;
  for (const auto& path : paths) {
    if (std::optional<utils::Error> e = AddOne(path); e) {
      pipe->CloseWrite(utils::Error::WithCause(
          fmt::format("error compressing file {} - {}", path, e->Text()), *e));
      failed = true;
      break;
    }
  }
  Status closed = algo_->Close();
  // A trailer that could not be written leaves a truncated archive, which
  // must not read as a complete one.
  if (!failed && !closed.ok()) {
    pipe->CloseWrite(utils::Error::WithCause(
        fmt::format("error finishing compressed stream - {}", closed.error().Text()),
        closed.error()));
  }
  pipe->CloseWrite();
}

std::optional<utils::Error> Compressor::AddOne(const std::string& path) {
  Result<std::unique_ptr<fileio::OpenFile>> opened = fs_.AbsOpenFile(path);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<fileio::OpenFile> file = std::move(*opened);
  // Size and time come from the opened file itself, so a path swapped after
  // the opening cannot make us store another file's length or time.
  Result<fileio::FileInfo> info = file->Stat();
  if (!info.ok()) return info.error();
  int64_t size = info->size;
  CompressorEntry entry{EntryName(path), info->mod_time, size};
  // Reading is capped at the stat size, so a file that grew yields exactly size bytes and passes;
  // one that shrank yields fewer and is flagged.
  CountingReader reader(std::make_unique<FileReader>(std::move(file)), size);
  Result<int64_t> copied = algo_->AddFile(reader, entry);
  if (!copied.ok()) return copied.error();
  // A mismatched copy still counts toward the uncompressed total.
  uncompressed_size_ += *copied;
  std::optional<utils::Error> outcome;
  if (*copied != size) outcome = ConcurrentModificationError();
  // Each file overwrites error_, so it holds only the last added file's result; open and stat
  // failures never reach it.
  error_ = outcome;
  (void)reader.Close();
  return outcome;
}

}  // namespace vireth::common::compress
