/*
 * Implements streaming encoders that push their output into a Writer: gzip and raw-deflate zip
 * entries through zlib, Zstandard, LZ4 frames, the Snappy framing format, and ustar tar archives
 * with pax extensions. Each writer encodes or buffers input on Write and emits its trailer on
 * Close. Once closed, Write fails with a "write after close" error and Close returns Ok without
 * output. TarWriter and ZipWriter only emit container bytes into whatever Writer they are given,
 * and the codec writers are Writers themselves, so a container can feed a codec. CRC-32C is
 * computed here from a lazily built table and masked for Snappy chunks.
 */
#include "common/compress/codecs.h"

#include <fmt/format.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace vireth::common::compress {

using utils::Error;
using utils::Ok;
using utils::Status;

namespace {

// Error text shared by every writer for a Write after Close, prefixed with the format name, for
// example "gzip: write after close".
Error Closed(std::string_view what) { return Error(fmt::format("{}: write after close", what)); }

// Little-endian field encoders used by the zip headers and Snappy CRCs: PutLe16(s, 0x1234) appends
// 0x34 and then 0x12.
void PutLe16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void PutLe32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// ---- gzip ----

struct GzipWriter::State {
  // Initialised in Start and released by the destructor only once st_ is set.
  z_stream zs{};
  // Passed to deflateSetHeader, which keeps a pointer to it, so it lives inside State alongside
  // the stream.
  gz_header head{};
  std::string name;  // keeps head.name alive until the header is out
  // A 64 KiB output window reused by every deflate call; its contents go to out_ before the next
  // call overwrites them.
  std::vector<unsigned char> out = std::vector<unsigned char>(64 * 1024);
};

GzipWriter::GzipWriter(Writer& out, int level) : out_(out), level_(level) {}

GzipWriter::~GzipWriter() {
  if (st_) deflateEnd(&st_->zs);
}

// Creates the deflate state lazily, on the first non-empty Write or on Close, so SetHeader calls
// made before then still reach the header. Later calls return Ok at once.
Status GzipWriter::Start() {
  if (st_) return Ok();
  auto st = std::make_unique<State>();
  // windowBits 15 + 16 asks zlib for a gzip wrapper.
  if (deflateInit2(&st->zs, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: cannot initialise the deflate stream");
  }
  // The name is copied into State so head.name points at storage that outlives this function. An
  // empty name leaves head.name null, so no file name is written.
  st->name = header_.name;
  st->head.time = header_.mtime;
  st->head.os = 255;  // unknown
  if (!st->name.empty()) st->head.name = reinterpret_cast<Bytef*>(st->name.data());
  if (deflateSetHeader(&st->zs, &st->head) != Z_OK) {
    // st_ is not set yet, so the destructor would not end this stream; it must be ended here.
    deflateEnd(&st->zs);
    return Error("gzip: cannot set the header");
  }
  st_ = std::move(st);
  return Ok();
}

// Feeds data through zlib and writes every produced piece to out_. It loops because one deflate
// call fills at most the 64 KiB window.
Status GzipWriter::Deflate(std::string_view data, int flush) {
  z_stream& zs = st_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  while (true) {
    zs.next_out = st_->out.data();
    zs.avail_out = static_cast<uInt>(st_->out.size());
    int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return Error("gzip: deflate failed");
    size_t produced = st_->out.size() - zs.avail_out;
    if (produced > 0) {
      Status s =
          out_.Write(std::string_view(reinterpret_cast<const char*>(st_->out.data()), produced));
      if (!s.ok()) return s;
    }
    // With Z_FINISH the loop ends only at Z_STREAM_END, after the trailer is out. Otherwise it
    // ends once all input is consumed and zlib left part of the window unused, meaning it has
    // nothing more to emit for now.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return Ok();
    } else if (zs.avail_in == 0 && zs.avail_out != 0) {
      return Ok();
    }
  }
}

Status GzipWriter::Write(std::string_view data) {
  if (closed_) return Closed("gzip");
  if (data.empty()) return Ok();
  if (Status s = Start(); !s.ok()) return s;
  // zlib counts input in 32-bit units.
  while (!data.empty()) {
    // Each slice is at most 1 GiB so its size fits avail_in; a 3 GiB write runs as three Deflate
    // calls.
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    if (Status s = Deflate(data.substr(0, n), Z_NO_FLUSH); !s.ok()) return s;
    data.remove_prefix(n);
  }
  return Ok();
}

Status GzipWriter::Close() {
  if (closed_) return Ok();
  closed_ = true;
  // Starting here means a writer that never saw data still emits a complete gzip member with a
  // header and an empty body.
  if (Status s = Start(); !s.ok()) return s;
  return Deflate({}, Z_FINISH);
}

// ---- Zstandard ----

ZstdWriter::ZstdWriter(Writer& out, int level)
    : out_(out), cctx_(ZSTD_createCCtx()), buf_(ZSTD_CStreamOutSize(), '\0') {
  // ZSTD_CStreamOutSize is the library's recommended output size, used for buf_. The level set
  // here holds for the whole stream.
  ZSTD_CCtx_setParameter(static_cast<ZSTD_CCtx*>(cctx_), ZSTD_c_compressionLevel, level);
}

ZstdWriter::~ZstdWriter() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_)); }

namespace {
// Drives ZSTD_compressStream2 until its stop condition is met. In continue mode it stops once all
// of data is consumed, though output may stay buffered inside cctx. In end mode it stops when the
// return value reaches 0, meaning the frame is fully flushed. Each pass writes whatever landed in
// buf to out.
Status ZstdRun(ZSTD_CCtx* cctx, std::string& buf, Writer& out, std::string_view data,
               ZSTD_EndDirective mode) {
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  while (true) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    size_t rem = ZSTD_compressStream2(cctx, &ob, &in, mode);
    if (ZSTD_isError(rem)) return Error(fmt::format("zstd: {}", ZSTD_getErrorName(rem)));
    if (ob.pos > 0) {
      if (Status s = out.Write(std::string_view(buf.data(), ob.pos)); !s.ok()) return s;
    }
    if (mode == ZSTD_e_end ? rem == 0 : in.pos == in.size) return Ok();
  }
}
}  // namespace

Status ZstdWriter::Write(std::string_view data) {
  if (closed_) return Closed("zstd");
  // Empty input skips the context entirely, so Close alone yields a frame with no content.
  if (data.empty()) return Ok();
  return ZstdRun(static_cast<ZSTD_CCtx*>(cctx_), buf_, out_, data, ZSTD_e_continue);
}

Status ZstdWriter::Close() {
  if (closed_) return Ok();
  closed_ = true;
  return ZstdRun(static_cast<ZSTD_CCtx*>(cctx_), buf_, out_, {}, ZSTD_e_end);
}

// ---- CRC-32C ----

namespace {
// Builds the byte-at-a-time table for a reflected CRC with the polynomial given here. Entry i is
// the register after shifting i through eight bit steps.
std::array<uint32_t, 256> MakeCrc32cTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
}  // namespace

uint32_t Crc32c(std::string_view data, uint32_t crc) {
  // Built on the first call and then shared by all later calls.
  static const std::array<uint32_t, 256> table = MakeCrc32cTable();
  // Inverting on entry and exit lets a CRC be continued: Crc32c(b, Crc32c(a)) equals the CRC of a
  // followed by b.
  crc = ~crc;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

uint32_t MaskedCrc32c(std::string_view data) {
  uint32_t c = Crc32c(data);
  // Rotates the CRC right by 15 bits and adds the constant with 32-bit wraparound. This masked
  // value is what each Snappy chunk stores.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// ---- Snappy framing ----

Status SnappyWriter::Flush() {
  // The stream identifier goes out once, before the first chunk, even when the stream carries no
  // data at all.
  if (!started_) {
    started_ = true;
    static constexpr char kStreamId[] = "\xff\x06\x00\x00sNaPpY";
    if (Status s = out_.Write(std::string_view(kStreamId, 10)); !s.ok()) return s;
  }
  if (pending_.empty()) return Ok();
  std::string compressed;
  // For example, 65536 pending bytes are stored compressed only if snappy produced fewer than
  // 65536 - 8192 = 57344 bytes; otherwise the raw bytes go out.
  snappy::Compress(pending_.data(), pending_.size(), &compressed);
  // Store the chunk compressed only when that saves at least an eighth.
  bool use_compressed = compressed.size() < pending_.size() - pending_.size() / 8;
  std::string_view body = use_compressed ? std::string_view(compressed) : pending_;
  std::string chunk;
  // Chunk type byte: 0 marks compressed data and 1 marks uncompressed data.
  chunk.push_back(use_compressed ? '\x00' : '\x01');
  // The three-byte length covers the 4-byte CRC plus the body, so a 65536-byte raw chunk records
  // 65540.
  uint32_t len = static_cast<uint32_t>(body.size() + 4);
  chunk.push_back(static_cast<char>(len & 0xff));
  chunk.push_back(static_cast<char>((len >> 8) & 0xff));
  chunk.push_back(static_cast<char>((len >> 16) & 0xff));
  // The CRC is always taken over the uncompressed input, whichever body is stored.
  PutLe32(chunk, MaskedCrc32c(pending_));
  chunk.append(body);
  pending_.clear();
  return out_.Write(chunk);
}

Status SnappyWriter::Write(std::string_view data) {
  if (closed_) return Closed("snappy");
  while (!data.empty()) {
    // pending_ is topped up to exactly kMaxChunk before each flush, so every chunk but the last
    // holds 65536 input bytes. A 150000-byte write emits two full chunks and leaves 18928 bytes
    // pending for a later Write or Close.
    size_t n = std::min(data.size(), kMaxChunk - pending_.size());
    pending_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (pending_.size() == kMaxChunk) {
      if (Status s = Flush(); !s.ok()) return s;
    }
  }
  return Ok();
}

Status SnappyWriter::Close() {
  if (closed_) return Ok();
  closed_ = true;
  // Flush writes the identifier if nothing was written yet, then the final partial chunk.
  return Flush();
}

// ---- LZ4 frame ----

namespace {
constexpr size_t kLz4Block = 64 * 1024;
}

// If creating the context fails, cctx_ stays null and Begin reports the failure on first use.
Lz4Writer::Lz4Writer(Writer& out) : out_(out) {
  LZ4F_cctx* c = nullptr;
  LZ4F_createCompressionContext(&c, LZ4F_VERSION);
  cctx_ = c;
  // buf_ can hold either the frame header or the compressed bound of one 64 KiB slice, the most
  // that Write hands to compressUpdate at a time.
  buf_.resize(std::max<size_t>(LZ4F_compressBound(kLz4Block, nullptr), LZ4F_HEADER_SIZE_MAX));
}

Lz4Writer::~Lz4Writer() { LZ4F_freeCompressionContext(static_cast<LZ4F_cctx*>(cctx_)); }

// Emits the frame header once, lazily, so both Write and Close may call it. Close on an untouched
// writer still yields a header followed by the end mark.
Status Lz4Writer::Begin() {
  if (started_) return Ok();
  if (cctx_ == nullptr) return Error("lz4: cannot create the compression context");
  started_ = true;
  size_t n = LZ4F_compressBegin(static_cast<LZ4F_cctx*>(cctx_), buf_.data(), buf_.size(), nullptr);
  if (LZ4F_isError(n)) return Error(fmt::format("lz4: {}", LZ4F_getErrorName(n)));
  return out_.Write(std::string_view(buf_.data(), n));
}

Status Lz4Writer::Write(std::string_view data) {
  if (closed_) return Closed("lz4");
  if (Status s = Begin(); !s.ok()) return s;
  while (!data.empty()) {
    size_t take = std::min(data.size(), kLz4Block);
    // The library may keep input buffered and return 0 bytes. Nothing is written then; later
    // updates or compressEnd emit it.
    size_t n = LZ4F_compressUpdate(static_cast<LZ4F_cctx*>(cctx_), buf_.data(), buf_.size(),
                                   data.data(), take, nullptr);
    if (LZ4F_isError(n)) return Error(fmt::format("lz4: {}", LZ4F_getErrorName(n)));
    data.remove_prefix(take);
    if (n > 0) {
      if (Status s = out_.Write(std::string_view(buf_.data(), n)); !s.ok()) return s;
    }
  }
  return Ok();
}

Status Lz4Writer::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (Status s = Begin(); !s.ok()) return s;
  // compressEnd flushes whatever input the context still holds and appends the end mark into buf_.
  size_t n = LZ4F_compressEnd(static_cast<LZ4F_cctx*>(cctx_), buf_.data(), buf_.size(), nullptr);
  if (LZ4F_isError(n)) return Error(fmt::format("lz4: {}", LZ4F_getErrorName(n)));
  return out_.Write(std::string_view(buf_.data(), n));
}

// ---- tar ----

namespace {

// Tar block size: each header is one block, and each entry's data is zero-padded to a multiple of
// it.
constexpr size_t kBlock = 512;

// True only when every byte is non-NUL and below 0x80; an empty string counts as ASCII.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u != 0 && u < 0x80;
  });
}

// Splits `name` into the ustar prefix and name fields; false when it does not fit.
bool SplitUstarName(std::string_view name, std::string_view* prefix, std::string_view* rest) {
  if (name.size() <= 100) {
    *prefix = {};
    *rest = name;
    return true;
  }
  // A name longer than 256 bytes cannot fit a 155-byte prefix, a slash and a 100-byte name, so the
  // caller falls back to pax.
  if (name.size() > 256) return false;
  // The search starts at index 155 and moves down, so the prefix is as long as possible. The part
  // after the slash must be 1 to 100 bytes, and a slash at index 0 is never chosen. For example,
  // 120 'd', a '/' and 90 'f' (211 bytes) splits at index 120 into a 120-byte prefix and a 90-byte
  // name.
  for (size_t i = std::min<size_t>(name.size() - 1, 155); i > 0; --i) {
    if (name[i] != '/') continue;
    if (name.size() - i - 1 > 100 || name.size() - i - 1 == 0) continue;
    *prefix = name.substr(0, i);
    *rest = name.substr(i + 1);
    return true;
  }
  return false;
}

// Writes v as zero-padded octal in width - 1 characters followed by a NUL; width 8 with v 0 gives
// seven '0' digits and a NUL.
void PutOctal(char* field, size_t width, int64_t v) {
  // width - 1 digits, then NUL.
  std::string digits = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// The leading length counts the whole record, including its own digits, so it is found by
// iteration. For key "path" and value "abc", body is 10 and the guess 11 has two digits, giving
// 12. 12 is stable, producing "12 path=abc\n".
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t body = key.size() + value.size() + 3;  // " " "=" "\n"
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return fmt::format("{} {}={}\n", len, key, value);
}

// Builds one 512-byte ustar header. name and prefix are copied unchecked, and every caller here
// passes at most 100 and 155 bytes respectively.
std::string Header(std::string_view prefix, std::string_view name, int64_t size, int64_t mtime,
                   char type) {
  std::string h(kBlock, '\0');
  if (!name.empty()) std::memcpy(h.data(), name.data(), name.size());
  PutOctal(&h[100], 8, 0);  // mode
  PutOctal(&h[108], 8, 0);  // uid
  PutOctal(&h[116], 8, 0);  // gid
  PutOctal(&h[124], 12, size);
  PutOctal(&h[136], 12, mtime);
  h[156] = type;
  // The literal is split so that the "\0" after ustar is not read together with the following 00
  // as a single octal escape.
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  PutOctal(&h[329], 8, 0);  // devmajor
  PutOctal(&h[337], 8, 0);  // devminor
  if (!prefix.empty()) std::memcpy(&h[345], prefix.data(), prefix.size());
  // The checksum is summed with its own 8-byte field set to spaces, then stored as six octal
  // digits, a NUL and a space.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(&h[148], chk.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// Zeros needed to reach the next block boundary: a 6-byte entry gets 506, and a 1024-byte entry
// gets none.
std::string Padding(int64_t size) {
  size_t rem = static_cast<size_t>(size % kBlock);
  return rem == 0 ? std::string() : std::string(kBlock - rem, '\0');
}

}  // namespace

// Runs before each new header and on Close. It refuses to continue while the previous entry still
// owes data, then pads what was written to a block boundary. With no previous entry both counters
// are 0 and nothing is written.
Status TarWriter::FinishEntry() {
  if (remaining_ > 0) {
    return Error(fmt::format("archive/tar: missed writing {} bytes", remaining_));
  }
  std::string pad = Padding(written_in_entry_);
  written_in_entry_ = 0;
  if (pad.empty()) return Ok();
  return out_.Write(pad);
}

Status TarWriter::WriteHeader(const ArchiveEntry& entry) {
  if (closed_) return Closed("archive/tar");
  if (Status s = FinishEntry(); !s.ok()) return s;
  if (entry.size < 0) return Error("archive/tar: negative size");
  // The entry time rounded to the nearest whole second.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(entry.mod_time.time_since_epoch())
                .count();
  // For example, 1700000000.6 seconds rounds to 1700000001.
  int64_t mtime = static_cast<int64_t>(std::llround(static_cast<long double>(ns) / 1e9L));

  // 2^33 - 1 is the largest value that fits in 11 octal digits, the width of the size and mtime
  // fields.
  constexpr int64_t kMaxOctal11 = (int64_t{1} << 33) - 1;  // 8 GiB - 1
  std::string pax;
  std::string_view prefix, rest;
  // A pax path record is needed when the name has any NUL or non-ASCII byte, or cannot be split
  // into prefix and name.
  bool name_fits = IsAscii(entry.name) && SplitUstarName(entry.name, &prefix, &rest);
  if (!name_fits) pax += PaxRecord("path", entry.name);
  if (entry.size > kMaxOctal11) pax += PaxRecord("size", std::to_string(entry.size));
  if (mtime < 0 || mtime > kMaxOctal11) pax += PaxRecord("mtime", std::to_string(mtime));
  if (!pax.empty()) {
    // The ustar fields then hold what fits; readers take the pax values.
    std::string base = entry.name.substr(entry.name.rfind('/') + 1);
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole name becomes the
    // base.
    std::string pax_name = "PaxHeaders.0/" + base;
    std::string ascii;
    // NUL and non-ASCII bytes become '_' so the pax entry's own name is plain ASCII.
    for (char c : pax_name) ascii.push_back(static_cast<unsigned char>(c) < 0x80 && c ? c : '_');
    if (ascii.size() > 100) ascii.resize(100);
    // The pax records travel as a type 'x' entry with zero mode, owner and time, padded to a
    // block, ahead of the real entry's header.
    std::string block = Header({}, ascii, static_cast<int64_t>(pax.size()), 0, 'x');
    block += pax;
    block += Padding(static_cast<int64_t>(pax.size()));
    if (Status s = out_.Write(block); !s.ok()) return s;
    if (!name_fits) {
      // When the name goes through pax, the ustar name field gets only an ASCII-substituted copy
      // truncated to 100 bytes, with no prefix.
      std::string short_name;
      for (char c : entry.name) {
        short_name.push_back(static_cast<unsigned char>(c) < 0x80 && c ? c : '_');
      }
      if (short_name.size() > 100) short_name.resize(100);
      prefix = {};
      std::string h = Header({}, short_name, std::min(entry.size, kMaxOctal11),
                             std::clamp<int64_t>(mtime, 0, kMaxOctal11), '0');
      remaining_ = entry.size;
      return out_.Write(h);
    }
  }
  // Size and time are clamped to 11 octal digits; when clamping changed them, the pax records
  // above carry the exact values. remaining_ takes the true size, so Write still accepts all of
  // the entry's data.
  std::string h = Header(prefix, rest, std::min(entry.size, kMaxOctal11),
                         std::clamp<int64_t>(mtime, 0, kMaxOctal11), '0');
  remaining_ = entry.size;
  return out_.Write(h);
}

Status TarWriter::Write(std::string_view data) {
  if (closed_) return Closed("archive/tar");
  // Data beyond the declared size is refused whole, before any of it is written.
  if (static_cast<int64_t>(data.size()) > remaining_) return Error("archive/tar: write too long");
  if (Status s = out_.Write(data); !s.ok()) return s;
  remaining_ -= static_cast<int64_t>(data.size());
  written_in_entry_ += static_cast<int64_t>(data.size());
  return Ok();
}

Status TarWriter::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (Status s = FinishEntry(); !s.ok()) return s;
  // Two zero blocks, 1024 bytes in all, end the archive.
  return out_.Write(std::string(2 * kBlock, '\0'));
}

// ---- zip ----

struct ZipWriter::State {
  explicit State(Writer& w) : out(w) {}
  Writer& out;
  // Put is the only path to out, so offset always equals the archive position; local header
  // offsets and the central directory start are read from it.
  uint64_t offset = 0;  // bytes written so far
  // What the central directory needs about each finished entry: DOS time and date, the extra-field
  // time, CRC, compressed and uncompressed sizes, and the local header offset.
  struct Done {
    std::string name;
    uint16_t time, date;
    uint32_t mtime, crc;
    uint64_t csize, usize, offset;
  };
  std::vector<Done> done;
  bool in_entry = false;
  // The entry being written; Write and Deflate grow its crc, usize and csize.
  Done cur{};
  z_stream zs{};
  // The deflate stream is created for the first entry and reset for each later one.
  bool zs_init = false;
  std::vector<unsigned char> buf = std::vector<unsigned char>(64 * 1024);
  bool closed = false;

  Status Put(std::string_view s) {
    if (Status st = out.Write(s); !st.ok()) return st;
    offset += s.size();
    return Ok();
  }
  // Same loop as the gzip writer's, but it also adds every emitted byte to cur.csize.
  Status Deflate(std::string_view data, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    while (true) {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return Error("zip: deflate failed");
      size_t n = buf.size() - zs.avail_out;
      if (n > 0) {
        if (Status s = Put(std::string_view(reinterpret_cast<char*>(buf.data()), n)); !s.ok()) {
          return s;
        }
        cur.csize += n;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) {
        return Ok();
      }
    }
  }
};

ZipWriter::ZipWriter(Writer& out) : st_(std::make_unique<State>(out)) {}

ZipWriter::~ZipWriter() {
  if (st_->zs_init) deflateEnd(&st_->zs);
}

namespace {
constexpr uint16_t kZipVersion = 20;
constexpr uint16_t kFlagDescriptor = 0x8;
constexpr uint16_t kFlagUtf8 = 0x800;
// Sizes and offsets are written as 32-bit fields, so the checks below keep them under this value.
constexpr uint32_t kZipLimit = 0xffffffffu;

// Bit 3 announces the trailing data descriptor. Bit 11 marks the name as UTF-8 and is set only for
// names with a NUL or non-ASCII byte.
uint16_t ZipFlags(std::string_view name) {
  return static_cast<uint16_t>(kFlagDescriptor | (IsAscii(name) ? 0 : kFlagUtf8));
}

// Extended timestamp extra field with the modification time.
std::string TimeExtra(uint32_t mtime) {
  // Nine bytes: a 2-byte tag, a 2-byte data size of 5, a flags byte of 1 saying only the
  // modification time follows, and that time as 32 bits.
  std::string x;
  PutLe16(x, 0x5455);
  PutLe16(x, 5);
  x.push_back('\x01');
  PutLe32(x, mtime);
  return x;
}
}  // namespace

Status ZipWriter::CreateEntry(const ArchiveEntry& entry) {
  State& st = *st_;
  if (st.closed) return Closed("zip");
  if (Status s = FinishEntry(); !s.ok()) return s;
  // The name length must fit the 16-bit length field.
  if (entry.name.size() > 0xffff) return Error("zip: FileHeader.Name too long");
  // The new local header's offset is stored in 32 bits, so it must start below the limit.
  if (st.offset >= kZipLimit) return Error("zip: archive too large");
  std::time_t t = std::chrono::system_clock::to_time_t(entry.mod_time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  State::Done cur{};
  cur.name = entry.name;
  if (tm.tm_year < 80) {  // DOS times start in 1980
    // Times before 1980 are written as month 1, day 1 of the DOS base year, at time 0.
    cur.date = (1 << 5) | 1;
    cur.time = 0;
  } else {
    // tm_year counts from 1900, so tm_year 123 becomes 43 in the top seven bits, followed by month
    // (1 to 12) and day.
    cur.date =
        static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    // Seconds are stored halved, so 59 becomes 29 and odd seconds are lost.
    cur.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  }
  // The extra-field time is clamped to 0..0xffffffff, so a time before the epoch becomes 0.
  cur.mtime = static_cast<uint32_t>(std::max<int64_t>(0, std::min<int64_t>(t, kZipLimit)));
  cur.crc = 0;
  cur.offset = st.offset;
  std::string extra = TimeExtra(cur.mtime);
  std::string h;
  PutLe32(h, 0x04034b50);
  PutLe16(h, kZipVersion);
  PutLe16(h, ZipFlags(entry.name));
  // Compression method 8, deflate.
  PutLe16(h, 8);
  PutLe16(h, cur.time);
  PutLe16(h, cur.date);
  PutLe32(h, 0);  // crc, sizes: in the data descriptor
  PutLe32(h, 0);
  PutLe32(h, 0);
  PutLe16(h, static_cast<uint16_t>(entry.name.size()));
  PutLe16(h, static_cast<uint16_t>(extra.size()));
  h += entry.name;
  h += extra;
  if (Status s = st.Put(h); !s.ok()) return s;
  if (!st.zs_init) {
    // Negative window bits give raw deflate, without the zlib wrapper, which is the form zip
    // entries store.
    if (deflateInit2(&st.zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return Error("zip: cannot initialise the deflate stream");
    }
    st.zs_init = true;
  } else {
    // deflateReset restarts compression for the new entry while keeping the allocated stream.
    deflateReset(&st.zs);
  }
  st.cur = std::move(cur);
  st.in_entry = true;
  return Ok();
}

Status ZipWriter::Write(std::string_view data) {
  State& st = *st_;
  // Without an open entry, Write fails with the same write-after-close error as after Close.
  if (st.closed || !st.in_entry) return Closed("zip");
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    std::string_view part = data.substr(0, n);
    // CRC and uncompressed size come from the input before deflating. The entry is refused once
    // usize reaches 0xffffffff.
    st.cur.crc = static_cast<uint32_t>(
        crc32(st.cur.crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(n)));
    st.cur.usize += n;
    if (st.cur.usize >= kZipLimit) return Error("zip: entry too large");
    if (Status s = st.Deflate(part, Z_NO_FLUSH); !s.ok()) return s;
    data.remove_prefix(n);
  }
  return Ok();
}

// Runs before each new entry and from Close; it does nothing when no entry is open.
Status ZipWriter::FinishEntry() {
  State& st = *st_;
  if (!st.in_entry) return Ok();
  st.in_entry = false;
  // Finishing the stream adds the last compressed bytes to csize before the 32-bit check.
  if (Status s = st.Deflate({}, Z_FINISH); !s.ok()) return s;
  if (st.cur.csize >= kZipLimit) return Error("zip: entry too large");
  std::string d;
  // The data descriptor carries the CRC and 32-bit sizes that the local header left as zero.
  PutLe32(d, 0x08074b50);
  PutLe32(d, st.cur.crc);
  PutLe32(d, static_cast<uint32_t>(st.cur.csize));
  PutLe32(d, static_cast<uint32_t>(st.cur.usize));
  if (Status s = st.Put(d); !s.ok()) return s;
  // An entry is recorded for the central directory only after its descriptor was written.
  st.done.push_back(st.cur);
  return Ok();
}

Status ZipWriter::Close() {
  State& st = *st_;
  if (st.closed) return Ok();
  if (Status s = FinishEntry(); !s.ok()) return s;
  st.closed = true;
  // The end record holds the entry count in 16 bits.
  if (st.done.size() > 0xffff) return Error("zip: too many entries");
  uint64_t start = st.offset;
  std::string cd;
  // One central directory record per finished entry, in write order, repeating the local header
  // fields plus that entry's offset.
  for (const auto& e : st.done) {
    std::string extra = TimeExtra(e.mtime);
    PutLe32(cd, 0x02014b50);
    PutLe16(cd, (3 << 8) | kZipVersion);  // made by Unix
    PutLe16(cd, kZipVersion);
    PutLe16(cd, ZipFlags(e.name));
    PutLe16(cd, 8);
    PutLe16(cd, e.time);
    PutLe16(cd, e.date);
    PutLe32(cd, e.crc);
    PutLe32(cd, static_cast<uint32_t>(e.csize));
    PutLe32(cd, static_cast<uint32_t>(e.usize));
    PutLe16(cd, static_cast<uint16_t>(e.name.size()));
    PutLe16(cd, static_cast<uint16_t>(extra.size()));
    PutLe16(cd, 0);  // comment
    PutLe16(cd, 0);  // disk
    PutLe16(cd, 0);  // internal attributes
    PutLe32(cd, 0);  // external attributes
    PutLe32(cd, static_cast<uint32_t>(e.offset));
    cd += e.name;
    cd += extra;
  }
  // The end record stores the directory's start in 32 bits, so the directory must end below the
  // limit.
  if (start + cd.size() >= kZipLimit) return Error("zip: archive too large");
  std::string end;
  // End record: disk numbers 0, the entry count twice (this disk and in total), the directory size
  // and start offset, and an empty comment.
  PutLe32(end, 0x06054b50);
  PutLe16(end, 0);
  PutLe16(end, 0);
  PutLe16(end, static_cast<uint16_t>(st.done.size()));
  PutLe16(end, static_cast<uint16_t>(st.done.size()));
  PutLe32(end, static_cast<uint32_t>(cd.size()));
  PutLe32(end, static_cast<uint32_t>(start));
  PutLe16(end, 0);
  // The directory and end record go out in a single Put.
  return st.Put(cd + end);
}

}  // namespace vireth::common::compress
