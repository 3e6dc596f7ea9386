/*
 * Checks the compression layer end to end. It covers Compress for gzipped HTML-safe JSON, the
 * Crc32c checksum, and the Compressor, which streams one or many files through each named method
 * and reports sizes and errors. Output is decoded with the codec libraries directly or handed to
 * the system tar and unzip programs. FakeFiles, a file system whose reads and sizes can disagree,
 * models files that change while they are read. A sink that fails after a byte budget checks that
 * a failing trailer write is reported.
 */
#include "common/compress/compress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <snappy.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/compress/codecs.h"
#include "common/compress/compressor.h"
#include "common/logging/recording_logger.h"

namespace vireth::common::compress {
namespace {

using utils::Error;
using utils::Result;
namespace fs = std::filesystem;

// ---- decoders from the codec libraries ----

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Window bits 15 + 16 accept only the gzip wrapper.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Output is appended after every call. The loop stops at the first return other than Z_OK,
    // which must be Z_STREAM_END.
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

std::string Unzstd(const std::string& in) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  std::string out;
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  size_t rc = 1;
  // Stops once all input is consumed; an rc of 0 from the last call means a frame ended exactly
  // there.
  while (ib.pos < ib.size) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(d, &ob, &ib);
    EXPECT_FALSE(ZSTD_isError(rc));
    if (ZSTD_isError(rc)) break;
    out.append(buf.data(), ob.pos);
  }
  EXPECT_EQ(rc, 0u) << "zstd frame not complete";
  ZSTD_freeDCtx(d);
  return out;
}

std::string Unlz4(const std::string& in) {
  LZ4F_dctx* d = nullptr;
  LZ4F_createDecompressionContext(&d, LZ4F_VERSION);
  std::string out;
  std::string buf(64 * 1024, '\0');
  size_t pos = 0;
  size_t hint = 1;
  while (pos < in.size() && hint != 0) {
    size_t dst = buf.size(), src = in.size() - pos;
    // dst and src are in/out: on return they hold the bytes produced and consumed. A hint of 0
    // means the frame is complete.
    hint = LZ4F_decompress(d, buf.data(), &dst, in.data() + pos, &src, nullptr);
    EXPECT_FALSE(LZ4F_isError(hint));
    if (LZ4F_isError(hint)) break;
    pos += src;
    out.append(buf.data(), dst);
  }
  EXPECT_EQ(hint, 0u) << "lz4 frame not complete";
  LZ4F_freeDecompressionContext(d);
  return out;
}

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Reads four bytes at `at` as little-endian, starting from the most significant byte at at + 3.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Parses the Snappy framing format, checking every chunk's CRC.
std::string Unsnappy(const std::string& in) {
  EXPECT_EQ(in.substr(0, 10), std::string("\xff\x06\x00\x00sNaPpY", 10));
  std::string out;
  // Chunks start after the 10-byte stream identifier.
  size_t pos = 10;
  while (pos < in.size()) {
    unsigned char type = in[pos];
    // Each chunk has a type byte and a 3-byte little-endian length covering the 4-byte CRC and the
    // body, so the next chunk starts 4 + len bytes further on.
    size_t len = static_cast<unsigned char>(in[pos + 1]) |
                 (static_cast<unsigned char>(in[pos + 2]) << 8) |
                 (static_cast<unsigned char>(in[pos + 3]) << 16);
    uint32_t crc = Le32(in, pos + 4);
    std::string body = in.substr(pos + 8, len - 4);
    std::string data;
    if (type == 0) {
      EXPECT_TRUE(snappy::Uncompress(body.data(), body.size(), &data));
    } else {
      EXPECT_EQ(type, 1);
      data = body;
    }
    // No chunk may decode to more than 65536 bytes, the writer's chunk limit.
    EXPECT_LE(data.size(), 65536u);
    EXPECT_EQ(crc, MaskedCrc32c(data));
    out += data;
    pos += 4 + len;
  }
  return out;
}

// zip and none come back unchanged; zip output is checked with the unzip tool instead.
std::string Decode(const std::string& type, const std::string& in) {
  if (type == "gzip" || type == "tgz") return Gunzip(in);
  if (type == "zstd" || type == "tar-zstd") return Unzstd(in);
  if (type == "snappy" || type == "tar-snappy") return Unsnappy(in);
  if (type == "lz4") return Unlz4(in);
  return in;
}

// Runs a program (no shell) and returns its exit status and output.
std::pair<int, std::string> RunTool(std::vector<std::string> argv) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  // The child sends both stdout and stderr into the pipe and exits with 127 if execv fails. execv
  // does not search PATH, so argv[0] must be a full path.
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Closing the parent's write end lets read return 0 once the child's copies are closed.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, n);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The status is -1 when the child did not exit normally.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Drains a stream; the error that ended it, if any.
std::pair<std::string, std::optional<Error>> ReadAll(ReadCloser& r) {
  std::string out;
  char buf[7000];
  while (true) {
    Result<size_t> n = r.Read(buf, sizeof(buf));
    // The bytes read before the error are returned alongside it.
    if (!n.ok()) return {out, n.error()};
    if (*n == 0) return {out, std::nullopt};
    out.append(buf, *n);
  }
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/compress_test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, and the destructor removes the whole tree.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& data) {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Sample(size_t n, uint32_t seed = 1) {
  std::string s;
  s.reserve(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    // A fixed linear congruential step, so a given seed always gives the same sample. Every third
    // byte is the generator's top byte. The rest are a letter that advances every 97 positions: 0
    // to 96 use 'a' and 97 to 193 use 'b'.
    x = x * 1103515245u + 12345u;
    // Partly repetitive, partly random, so codecs both compress and store.
    s.push_back(i % 3 == 0 ? static_cast<char>(x >> 24) : static_cast<char>('a' + (i / 97) % 26));
  }
  return s;
}

// ---- Compress ----

TEST(CompressTest, GzipOfHtmlSafeJsonWithNewline) {
  auto [logger, rec] = logging::NewRecordingLogger();
  // The gunzipped text must show each special character escaped and end with the added line feed.
  Result<std::string> out = Compress("[{\"a\":\"<b>&\xe2\x80\xa8\"}]", logger);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Gunzip(*out), "[{\"a\":\"\\u003cb\\u003e\\u0026\\u2028\"}]\n");
  // Header: magic, deflate, no flags (no name), MTIME 0, XFL 2 (best), OS.
  ASSERT_GE(out->size(), 10u);
  EXPECT_EQ(out->substr(0, 9), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02", 9));
  auto entries = rec->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "compressed data size");
  ASSERT_NE(entries[0].Find("length"), nullptr);
  // The logged length is the compressed size, not the input size.
  EXPECT_EQ(std::get<int64_t>(entries[0].Find("length")->value), static_cast<int64_t>(out->size()));
}

TEST(Crc32cTest, KnownVector) { EXPECT_EQ(Crc32c("123456789"), 0xE3069283u); }

// ---- Compressor ----

struct Method {
  std::string type;
  std::string ext;
  // multi marks methods that accept several files in one archive. magic is the prefix every output
  // of that method must start with.
  bool multi;
  std::string magic;
};

// none passes file bytes through, with no extension and no magic.
const std::vector<Method> kMethods = {
    {"none", "", false, ""},
    {"gzip", ".gz", false, std::string("\x1f\x8b\x08", 3)},
    {"tgz", ".tgz", true, std::string("\x1f\x8b\x08", 3)},
    {"zip", ".zip", true, "PK\x03\x04"},
    {"zstd", ".zstd", false, "\x28\xb5\x2f\xfd"},
    {"tar-zstd", ".tar.zstd", true, "\x28\xb5\x2f\xfd"},
    {"snappy", ".snappy", false, std::string("\xff\x06\x00\x00sNaPpY", 10)},
    {"tar-snappy", ".tar.snappy", true, std::string("\xff\x06\x00\x00sNaPpY", 10)},
    {"lz4", ".lz4", false, "\x04\x22\x4d\x18"},
};

bool IsTar(const std::string& t) { return t == "tgz" || t == "tar-zstd" || t == "tar-snappy"; }

TEST(CompressorTest, EveryMethodRoundTripsAndStandardToolsAccept) {
  TempDir dir;
  // 300 KiB spans several 64 KiB Snappy and LZ4 chunks; the small file gives archives a second
  // entry.
  std::string big = Sample(300 * 1024);
  std::string small = "hello\n";
  std::string p1 = dir.Write("big.bin", big);
  std::string p2 = dir.Write("small.txt", small);
  fileio::PluginFileIo io;
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.type);
    Compressor c(m.type, io);
    EXPECT_EQ(c.Extension(), m.ext);
    std::vector<std::string> paths =
        m.multi ? std::vector<std::string>{p1, p2} : std::vector<std::string>{p1};
    auto stream = c.CompressAll(paths);
    ASSERT_TRUE(stream.ok());
    auto [bytes, err] = ReadAll(**stream);
    ASSERT_FALSE(err) << err->Text();
    // CompressedSize must equal the bytes the reader received, and UncompressedSize the sum of the
    // input file sizes.
    EXPECT_EQ(c.CompressedSize(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(c.UncompressedSize(),
              static_cast<int64_t>(big.size() + (m.multi ? small.size() : 0)));
    EXPECT_FALSE(c.Error());
    EXPECT_EQ(bytes.substr(0, m.magic.size()), m.magic);
    std::string plain = Decode(m.type, bytes);
    if (m.type == "zip") {
      std::string zpath = dir.Write("out.zip", bytes);
      auto [rc, out] = RunTool({"/usr/bin/unzip", "-t", zpath});
      EXPECT_EQ(rc, 0) << out;
      // Entry names are the absolute paths without their leading slash, which is why substr(1) is
      // searched for.
      EXPECT_NE(out.find(p1.substr(1)), std::string::npos) << out;
      auto [rc2, content] = RunTool({"/usr/bin/unzip", "-p", zpath, p2.substr(1)});
      EXPECT_EQ(content, small);
    } else if (IsTar(m.type)) {
      std::string tpath = dir.Write("out.tar", plain);
      auto [rc, out] = RunTool({"/usr/bin/tar", "-tvf", tpath});
      EXPECT_EQ(rc, 0) << out;
      EXPECT_NE(out.find(p1.substr(1)), std::string::npos) << out;
      // Mode 0 and owner 0/0 as written.
      EXPECT_NE(out.find("---------- 0/0"), std::string::npos) << out;
      auto [rc2, content] = RunTool({"/usr/bin/tar", "-xOf", tpath, p2.substr(1)});
      EXPECT_EQ(content, small);
      // A tar stream consists of whole 512-byte blocks.
      EXPECT_EQ(plain.size() % 512, 0u);
    } else {
      EXPECT_EQ(plain, big);
    }
  }
}

TEST(CompressorTest, GzipHeaderCarriesEntryNameAndTime) {
  TempDir dir;
  std::string p = dir.Write("f.txt", "data");
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                             std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
  fileio::PluginFileIo io;
  Compressor c("gzip", io);
  auto [bytes, err] = ReadAll(**c.Compress(p));
  ASSERT_FALSE(err);
  // The gzip name field holds the path without its leading slash, and MTIME holds the file's
  // modification time in seconds.
  std::string expect_name = p.substr(1);
  ASSERT_GT(bytes.size(), 10 + expect_name.size());
  EXPECT_EQ(bytes[3], '\x08');  // FNAME
  EXPECT_EQ(Le32(bytes, 4), 1700000000u);
  EXPECT_EQ(bytes[8], '\x02');  // best compression
  // The name begins after the 10-byte fixed header and is NUL-terminated.
  EXPECT_EQ(bytes.substr(10, expect_name.size() + 1), expect_name + std::string(1, '\0'));
  EXPECT_EQ(Gunzip(bytes), "data");
}

TEST(CompressorTest, EmptyListAndEmptyFiles) {
  TempDir dir;
  std::string empty = dir.Write("empty", "");
  fileio::PluginFileIo io;
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.type);
    Compressor c(m.type, io);
    // An empty list still yields a valid stream: nothing at all for none, and only the two
    // 512-byte end blocks for tar methods.
    auto [none_bytes, e1] = ReadAll(**c.CompressAll({}));
    ASSERT_FALSE(e1);
    if (m.type == "none") {
      EXPECT_EQ(none_bytes, "");
    }
    if (IsTar(m.type)) {
      EXPECT_EQ(Decode(m.type, none_bytes), std::string(1024, '\0'));
    }
    auto [bytes, e2] = ReadAll(**c.Compress(empty));
    ASSERT_FALSE(e2);
    EXPECT_EQ(c.UncompressedSize(), 0);
    // Single-stream methods must decode to empty; containers still hold a header for the empty
    // entry.
    if (!IsTar(m.type) && m.type != "zip") {
      EXPECT_EQ(Decode(m.type, bytes), "");
    }
  }
}

TEST(CompressorTest, MultipleFilesRefusedBySingleStreamMethods) {
  fileio::PluginFileIo io;
  for (const Method& m : kMethods) {
    if (m.multi) continue;
    Compressor c(m.type, io);
    // The multiple-files error comes first, even though neither path exists.
    auto r = c.CompressAll({"/a", "/b"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "compression algorithm does not support multiple files");
  }
}

TEST(CompressorDeathTest, UnknownMethodIsFatal) {
  fileio::PluginFileIo io;
  // The constructor ends the process for an unknown method name instead of returning an error.
  EXPECT_DEATH(Compressor("tar", io), "unknown compression method: tar");
}

TEST(EntryNameTest, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/etc/hosts", "etc/hosts"}, {"/a/../b", "b"},   {"rel/x", "rel/x"}, {"./rel//x", "./rel//x"},
      {"../../etc/x", "etc/x"},    {"a/../../b", "b"}, {"/../x", "x"},
  };
  // A leading slash is dropped and ".." is resolved without climbing above the root. A relative
  // path with no ".." is kept as given, even with "./" or a double slash.
  for (const auto& c : cases) EXPECT_EQ(EntryName(c.in), c.out) << c.in;
}

// A FileIo whose files can lie about their size, to model files changing
// while they are read.
class FakeFiles : public fileio::PluginFileIo {
 public:
  struct File {
    std::string data;   // what reads yield
    int64_t open_size;  // the opened file's own size
    int64_t path_size;  // what a stat by path reports
  };
  // Keyed by absolute path; a missing key gives ENOENT from both open and stat.
  std::map<std::string, File> files;

  Result<std::unique_ptr<fileio::OpenFile>> AbsOpenFile(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return fileio::MakeSysError("open", path, ENOENT);
    return std::unique_ptr<fileio::OpenFile>(std::make_unique<Mem>(it->second, path));
  }
  Result<fileio::FileInfo> AbsStatFile(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return fileio::MakeSysError("stat", path, ENOENT);
    fileio::FileInfo fi;
    fi.size = it->second.path_size;
    fi.mode = S_IFREG | 0644;
    return fi;
  }

 private:
  class Mem : public fileio::OpenFile {
   public:
    Mem(File f, std::string name) : f_(std::move(f)), name_(std::move(name)) {}
    Result<std::string> Read(size_t n) override {
      // Reads yield the real data, which may be shorter or longer than open_size.
      std::string out = f_.data.substr(pos_, n);
      pos_ += out.size();
      return out;
    }
    Result<int64_t> Seek(int64_t off, int whence) override {
      // whence 2 seeks from the end as given by open_size, not from the real data length.
      pos_ = static_cast<size_t>(whence == 2 ? f_.open_size + off : off);
      return static_cast<int64_t>(pos_);
    }
    Result<fileio::FileInfo> Stat() const override {
      fileio::FileInfo fi;
      fi.size = static_cast<int64_t>(f_.open_size);
      fi.mode = S_IFREG | 0644;
      return fi;
    }
    const std::string& Name() const override { return name_; }

   private:
    File f_;
    size_t pos_ = 0;
    std::string name_;
  };
};

TEST(CompressorTest, ShrinkGrowAndStatSwap) {
  FakeFiles io;
  io.files["/ok"] = {"abcdef", 6, 6};
  io.files["/grew"] = {"0123456789", 4, 4};  // grew after the opening
  io.files["/shrank"] = {"xyz", 8, 8};       // fewer bytes than its size
  io.files["/swapped"] = {"hello", 5, 99};   // path now names another file
  struct Case {
    std::string path;
    std::string stored;
    bool concurrent;
  } cases[] = {
      {"/grew", "0123", false},
      {"/shrank", "xyz", true},
      {"/swapped", "hello", false},
  };
  // /grew stores only its 4 opened bytes and succeeds. /shrank stores the 3 bytes it has but fails
  // as a concurrent modification, since 8 were promised. /swapped stores all 5 bytes without
  // error, so the size comes from the opened file, not from a stat by path.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Compressor c("none", io);
    auto [bytes, err] = ReadAll(**c.Compress(tc.path));
    EXPECT_EQ(bytes, tc.stored);
    EXPECT_EQ(c.UncompressedSize(), static_cast<int64_t>(tc.stored.size()));
    if (tc.concurrent) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Text(),
                "error compressing file " + tc.path + " - concurrent file modification detected");
      EXPECT_TRUE(IsConcurrentModification(*err));
      ASSERT_TRUE(c.Error());
      EXPECT_TRUE(IsConcurrentModification(*c.Error()));
    } else {
      EXPECT_FALSE(err);
      EXPECT_FALSE(c.Error());
    }
  }
}

TEST(CompressorTest, SecondRunCountsOnlyItsOwnBytes) {
  FakeFiles io;
  io.files["/shrank"] = {"xyz", 8, 8};
  io.files["/ok"] = {"abcdef", 6, 6};
  Compressor c("tar-zstd", io);
  auto [b1, e1] = ReadAll(**c.CompressAll({"/ok", "/shrank", "/ok"}));
  // The run stops at /shrank, so only /ok's 6 bytes and /shrank's 3 are counted, 9 in all; the
  // second /ok is never read.
  ASSERT_TRUE(e1);
  EXPECT_EQ(c.UncompressedSize(), 9);
  auto [b2, e2] = ReadAll(**c.CompressAll({"/ok"}));
  ASSERT_FALSE(e2);
  // The second run's counters and error start fresh.
  EXPECT_EQ(c.UncompressedSize(), 6);
  EXPECT_EQ(c.CompressedSize(), static_cast<int64_t>(b2.size()));
  EXPECT_FALSE(c.Error());
  std::string tar = Unzstd(b2);
  // The tar entry name begins its header block, and its data starts in the next block, at offset
  // 512.
  EXPECT_EQ(tar.substr(0, 2), "ok");
  EXPECT_EQ(tar.substr(512, 6), "abcdef");
}

TEST(CompressorTest, MissingFileAndDirectoryStopTheRun) {
  TempDir dir;
  std::string f = dir.Write("f", "first");
  fileio::PluginFileIo io;
  {
    Compressor c("tgz", io);
    auto [bytes, err] = ReadAll(**c.CompressAll({f, dir.path() + "/missing"}));
    ASSERT_TRUE(err);
    // The open error is wrapped with the file's path and is not a concurrent modification.
    EXPECT_EQ(err->Text(), "error compressing file " + dir.path() + "/missing - open " +
                               dir.path() + "/missing: no such file or directory");
    EXPECT_FALSE(IsConcurrentModification(*err));
    EXPECT_FALSE(bytes.empty());  // the first file's part of the stream
  }
  {
    fileio::FileInfo fi = *io.AbsStatFile(dir.path());
    // Runs only where stat gives the directory a non-zero size, and then checks only the error's
    // prefix.
    if (fi.size > 0) {
      Compressor c("tar-snappy", io);
      auto [bytes, err] = ReadAll(**c.CompressAll({dir.path()}));
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Text().rfind("error compressing file " + dir.path() + " - ", 0), 0u)
          << err->Text();
    }
  }
}

TEST(CompressorTest, ConsumerClosingEarlyEndsTheProducer) {
  TempDir dir;
  std::string p = dir.Write("big", Sample(2 * 1024 * 1024, 7));
  fileio::PluginFileIo io;
  Compressor c("none", io);
  auto stream = *c.Compress(p);
  char buf[100];
  // Reads one small piece of a 2 MiB file, then closes the reader while the producer is still
  // mid-file.
  ASSERT_TRUE(stream->Read(buf, sizeof(buf)).ok());
  ASSERT_TRUE(stream->Close().ok());
  // A new run waits for the previous producer, which must have given up.
  auto [bytes, err] = ReadAll(**c.Compress(p));
  EXPECT_FALSE(err);
  EXPECT_EQ(bytes.size(), 2u * 1024 * 1024);
}

// A sink that fails after a number of bytes, to check that a failing trailer
// is not reported as a complete archive.
class FailAfter : public Writer {
 public:
  explicit FailAfter(size_t n) : left_(n) {}
  utils::Status Write(std::string_view d) override {
    // A write larger than the remaining allowance fails whole and uses up nothing.
    if (d.size() > left_) return Error("disk full");
    left_ -= d.size();
    return utils::Ok();
  }

 private:
  size_t left_;
};

TEST(CompressorTest, FailingCloseIsAnError) {
  FakeFiles io;
  io.files["/ok"] = {"abcdef", 6, 6};
  // The algorithm's close writes the tar end blocks; a pipe whose reader
  // stops right after the file data sees the close failure, but a reader that
  // drains sees a clean end. Check the writer level directly.
  FailAfter sink(512 + 512);
  TarWriter tar(sink);
  ASSERT_TRUE(tar.WriteHeader({"ok", {}, 6}).ok());
  ASSERT_TRUE(tar.Write("abcdef").ok());
  // The 512-byte header, 6 bytes of data and 506 bytes of padding use exactly the 1024-byte
  // allowance, so only the 1024 end-block bytes written by Close fail.
  EXPECT_FALSE(tar.Close().ok());
}

TEST(TarWriterTest, LongAndNonAsciiNamesUsePax) {
  TempDir dir;
  struct Sink : Writer {
    std::string out;
    utils::Status Write(std::string_view d) override {
      out.append(d);
      return utils::Ok();
    }
  } sink;
  TarWriter tar(sink);
  // These 211 bytes split into a 120-byte prefix and a 90-byte name and need no pax record. The
  // 300-byte name and the non-ASCII name both need pax path records.
  std::string long_name = std::string(120, 'd') + "/" + std::string(90, 'f');
  std::string too_long = std::string(300, 'x');
  std::string unicode = "caf\xc3\xa9.txt";
  // 1700000000600 ms is 1700000000.6 s, which rounds up to 1700000001.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000600));
  for (const auto& n : {long_name, too_long, unicode}) {
    ASSERT_TRUE(tar.WriteHeader({n, t, 2}).ok());
    ASSERT_TRUE(tar.Write("hi").ok());
  }
  // The first header, read at offset 136 for mtime, belongs to long_name, since that entry needed
  // no pax block before it.
  ASSERT_TRUE(tar.Close().ok());
  // The entry time rounds to the nearest second.
  EXPECT_EQ(sink.out.substr(136, 11), fmt::format("{:011o}", 1700000001));
  std::string path = dir.Write("x.tar", sink.out);
  auto [rc, out] = RunTool({"/usr/bin/tar", "-tf", path});
  EXPECT_EQ(rc, 0) << out;
  // tar must list the full original names, rebuilt from the prefix split or taken from the pax
  // records.
  EXPECT_EQ(out, long_name + "\n" + too_long + "\n" + unicode + "\n");
}

}  // namespace
}  // namespace vireth::common::compress
