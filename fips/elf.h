#pragma once

// Just enough of an ELF reader for the self-check: the file header, the
// section headers and the static symbol table (SHT_SYMTAB). 32- and 64-bit
// files of either byte order are read.

#include <cstdint>
#include <string>
#include <vector>

#include "common/utils/result.h"

namespace vireth::fips {

// Random-access reads of a file's bytes.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to `n` bytes at `offset`; fewer only at the end of the data.
  virtual common::utils::Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) = 0;
  virtual uint64_t Size() const = 0;
};

// Reads an open file descriptor (not owned) with pread.
class FdReaderAt : public ReaderAt {
 public:
  explicit FdReaderAt(int fd);
  common::utils::Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) override;
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// Bytes held in memory.
class StringReaderAt : public ReaderAt {
 public:
  explicit StringReaderAt(std::string data) : data_(std::move(data)) {}
  common::utils::Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) override;
  uint64_t Size() const override { return data_.size(); }

 private:
  std::string data_;
};

struct ElfSection {
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
};

class ElfFile {
 public:
  // Reads and checks the file header and the section header table. The reader
  // must outlive the ElfFile.
  static common::utils::Result<ElfFile> Parse(ReaderAt& reader);

  const std::vector<ElfSection>& sections() const { return sections_; }
  bool is64() const { return is64_; }

  // Names of the static symbol table's entries, without the null entry at
  // index 0. Fails with "no symbol section" when the file has no SHT_SYMTAB.
  common::utils::Result<std::vector<std::string>> SymbolNames() const;

 private:
  ElfFile(ReaderAt& reader, bool is64, bool little)
      : reader_(&reader), is64_(is64), little_(little) {}
  common::utils::Result<std::string> ReadSection(const ElfSection& s) const;

  ReaderAt* reader_;
  bool is64_;
  bool little_;
  std::vector<ElfSection> sections_;
};

}  // namespace vireth::fips
