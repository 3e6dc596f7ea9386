/*
 * Reads just enough of an ELF file to list its section headers and symbol names, through a
 * positional reader over a file descriptor or an in-memory string. Parse checks the identification
 * bytes and reads the header fields for the file's class and byte order. It then resolves extended
 * section numbering and loads every section header. ReadSection and SymbolNames later read bytes
 * on demand through the reader that Parse was given. Every read goes through ReadFull, which
 * checks offsets against the reader's size before reading.
 */
#include "fips/elf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vireth::fips {

using common::utils::Error;
using common::utils::Result;

// The size is taken from fstat once; a failed fstat or a zero size leaves size_ as it was
// initialised.
FdReaderAt::FdReaderAt(int fd) : fd_(fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) size_ = static_cast<uint64_t>(st.st_size);
}

// Loops because pread may return fewer bytes than asked; EINTR retries, end of file stops early,
// and the short count is returned for the caller to check.
Result<size_t> FdReaderAt::ReadAt(char* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("read: ") + std::strerror(errno));
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// An offset at or past the end reads nothing; otherwise copies up to the end of the string, e.g.
// size 10, offset 8, n 4 gives 2 bytes.
Result<size_t> StringReaderAt::ReadAt(char* buf, size_t n, uint64_t offset) {
  if (offset >= data_.size()) return size_t{0};
  size_t len = std::min<uint64_t>(n, data_.size() - offset);
  std::memcpy(buf, data_.data() + offset, len);
  return len;
}

namespace {

constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtNobits = 8;
constexpr uint16_t kShnXindex = 0xffff;

// Reads exactly `n` bytes at `offset`, staying within the file.
Result<std::string> ReadFull(ReaderAt& r, uint64_t offset, uint64_t n) {
  // Checking n > Size - offset keeps offset + n from overflowing; e.g. size 100, offset 90, n 20
  // fails before any read.
  if (offset > r.Size() || n > r.Size() - offset) return Error("unexpected EOF");
  std::string out(n, '\0');
  auto got = r.ReadAt(out.data(), n, offset);
  if (!got.ok()) return got.error();
  if (*got != n) return Error("unexpected EOF");
  return out;
}

// Integer fields in the file's byte order.
struct Fields {
  const std::string& data;
  bool little;
  // Builds a width-byte unsigned value; e.g. bytes 01 02 read as 0x0201 little-endian or 0x0102
  // big-endian.
  uint64_t U(size_t off, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      uint64_t b = static_cast<uint8_t>(data[off + i]);
      v |= little ? b << (8 * i) : b << (8 * (width - 1 - i));
    }
    return v;
  }
};

}  // namespace

Result<ElfFile> ElfFile::Parse(ReaderAt& reader) {
  auto ident = ReadFull(reader, 0, 16);
  if (!ident.ok()) return ident.error();
  if (ident->compare(0, 4,
                     "\x7f"
                     "ELF") != 0)
    return Error("bad magic number");
  // Identification bytes 4 to 6: class 1 or 2 (32- or 64-bit), data encoding 1 or 2 (little- or
  // big-endian), version 1.
  uint8_t cls = static_cast<uint8_t>((*ident)[4]);
  uint8_t enc = static_cast<uint8_t>((*ident)[5]);
  uint8_t version = static_cast<uint8_t>((*ident)[6]);
  if (cls != 1 && cls != 2) return Error("unknown ELF class " + std::to_string(cls));
  if (enc != 1 && enc != 2) return Error("unknown ELF data encoding " + std::to_string(enc));
  if (version != 1) return Error("unknown ELF version " + std::to_string(version));
  ElfFile file(reader, cls == 2, enc == 1);

  // The full header is 52 bytes for 32-bit files and 64 for 64-bit ones; the offsets below are the
  // section header table offset, entry size, count and name-table index for each class.
  auto hdr = ReadFull(reader, 0, file.is64_ ? 64 : 52);
  if (!hdr.ok()) return hdr.error();
  Fields h{*hdr, file.little_};
  uint64_t shoff;
  uint64_t shentsize, shnum, shstrndx;
  if (file.is64_) {
    shoff = h.U(40, 8);
    shentsize = h.U(58, 2);
    shnum = h.U(60, 2);
    shstrndx = h.U(62, 2);
  } else {
    shoff = h.U(32, 4);
    shentsize = h.U(46, 2);
    shnum = h.U(48, 2);
    shstrndx = h.U(50, 2);
  }
  const uint64_t want_entsize = file.is64_ ? 64 : 40;
  // A missing table is accepted only when there are no sections; the file then has an empty
  // section list.
  if (shoff == 0) {
    if (shnum != 0) return Error("invalid ELF section header offset");
    return file;  // no sections at all
  }
  if (shentsize != want_entsize) return Error("invalid ELF section header entry size");

  auto read_section = [&](uint64_t index) -> Result<ElfSection> {
    // Entry index lies at shoff + index * entsize; e.g. 64-bit entry 3 with shoff 0x1000 starts at
    // 0x10c0.
    auto raw = ReadFull(reader, shoff + index * want_entsize, want_entsize);
    if (!raw.ok()) return raw.error();
    Fields s{*raw, file.little_};
    ElfSection sec;
    sec.type = static_cast<uint32_t>(s.U(4, 4));
    if (file.is64_) {
      sec.offset = s.U(24, 8);
      sec.size = s.U(32, 8);
      sec.link = static_cast<uint32_t>(s.U(40, 4));
    } else {
      sec.offset = s.U(16, 4);
      sec.size = s.U(20, 4);
      sec.link = static_cast<uint32_t>(s.U(24, 4));
    }
    return sec;
  };

  // Extended numbering: the real counts live in the first section header.
  if (shnum == 0 || shstrndx == kShnXindex) {
    auto first = read_section(0);
    if (!first.ok()) return Error::Wrap("invalid ELF section header table", first.error());
    if (shnum == 0) shnum = first->size;
    if (shstrndx == kShnXindex) shstrndx = first->link;
  }
  // Caps the count by what the file could hold at want_entsize bytes per entry, which keeps the
  // reserve below bounded.
  if (shnum > reader.Size() / want_entsize) return Error("invalid ELF section header table");
  // An index of 0 is accepted even when there are no sections.
  if (shstrndx >= shnum && shstrndx != 0)
    return Error("invalid ELF shstrndx " + std::to_string(shstrndx));
  file.sections_.reserve(shnum);
  for (uint64_t i = 0; i < shnum; ++i) {
    auto sec = read_section(i);
    if (!sec.ok()) return Error::Wrap("invalid ELF section header table", sec.error());
    file.sections_.push_back(*sec);
  }
  return file;
}

Result<std::string> ElfFile::ReadSection(const ElfSection& s) const {
  // NOBITS sections take no bytes in the file, so they read as empty instead of reading at their
  // offset.
  if (s.type == kShtNobits) return std::string();
  return ReadFull(*reader_, s.offset, s.size);
}

// Uses only the first SYMTAB section; its link gives the string table that holds the names.
Result<std::vector<std::string>> ElfFile::SymbolNames() const {
  const ElfSection* symtab = nullptr;
  for (const auto& s : sections_) {
    if (s.type == kShtSymtab) {
      symtab = &s;
      break;
    }
  }
  if (symtab == nullptr) return Error("no symbol section");
  // Symbol entries are 24 bytes in 64-bit files and 16 in 32-bit ones; the name offset is the
  // first 4 bytes in both.
  const size_t entsize = is64_ ? 24 : 16;
  auto data = ReadSection(*symtab);
  if (!data.ok()) return Error::Wrap("cannot load symbol section", data.error());
  if (data->size() % entsize != 0) {
    return Error("length of symbol section is not a multiple of SymSize");
  }
  if (symtab->link >= sections_.size()) {
    return Error("section " + std::to_string(symtab - sections_.data()) + ": invalid link");
  }
  auto strtab = ReadSection(sections_[symtab->link]);
  if (!strtab.ok()) return Error::Wrap("cannot load string table section", strtab.error());

  std::vector<std::string> names;
  Fields f{*data, little_};
  // Names come back in table order without the null entry, so result index i is symbol i + 1.
  size_t count = data->size() / entsize;
  names.reserve(count > 0 ? count - 1 : 0);
  for (size_t i = 1; i < count; ++i) {  // entry 0 is the null symbol
    uint64_t name_off = f.U(i * entsize, 4);
    // An out-of-range name offset gives an empty name rather than an error, which keeps positions
    // aligned; a name with no terminator runs to the end of the table.
    if (name_off >= strtab->size()) {
      names.emplace_back();
      continue;
    }
    size_t end = strtab->find('\0', name_off);
    if (end == std::string::npos) end = strtab->size();
    names.emplace_back(*strtab, name_off, end - name_off);
  }
  return names;
}

}  // namespace vireth::fips
