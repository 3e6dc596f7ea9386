/*
 * Checks ElfFile against small files that BuildElf makes in memory, then against this test's own
 * executable read through FdReaderAt. Single header fields are patched to reach each error path.
 * Every case parses first and only then calls SymbolNames, so header errors and symbol-table
 * errors are checked apart.
 */
#include "fips/elf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "fips/elf_test_util.h"

namespace vireth::fips {
namespace {

using testing::BuildElf;
using testing::ElfSpec;

// The trailing empty name points at its own terminating NUL in the string table, so it must come
// back as "" in third place. The expected list also shows that the null entry at index 0 is
// dropped and that order is kept.
TEST(ElfTest, ReadsSymbolNamesInEveryClassAndByteOrder) {
  const std::vector<std::string> names{"main", "_ZN1a14vrkfips_bridge1fEv", ""};
  for (bool is64 : {true, false}) {
    for (bool little : {true, false}) {
      StringReaderAt reader(BuildElf({is64, little, true, names}));
      auto file = ElfFile::Parse(reader);
      ASSERT_TRUE(file.ok()) << file.error().Text();
      EXPECT_EQ(file->is64(), is64);
      auto got = file->SymbolNames();
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, names) << is64 << little;
    }
  }
}

// With with_symtab false only the null and string table sections exist, so parsing succeeds but
// SymbolNames finds no SHT_SYMTAB.
TEST(ElfTest, MissingOrBrokenSymbolTable) {
  StringReaderAt stripped(BuildElf({true, true, false, {"main"}}));
  auto file = ElfFile::Parse(stripped);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->SymbolNames().error().Text(), "no symbol section");

  std::string bad_size = BuildElf({true, true, true, {"main"}});
  // Section 2's size field: make it one byte longer than whole entries.
  size_t shoff = static_cast<uint8_t>(bad_size[40]) | (static_cast<uint8_t>(bad_size[41]) << 8);
  // shoff is read from bytes 40 and 41, the low half of the 64-bit little-endian section header
  // offset, which is enough for files this small. Section 2 starts 2 * 64 bytes into the table and
  // its size field sits 32 bytes in; 49 is the two 24-byte entries (null plus "main") plus one.
  testing::Put(bad_size, shoff + 2 * 64 + 32, 49, 8, true);
  StringReaderAt r1(bad_size);
  auto f1 = ElfFile::Parse(r1);
  ASSERT_TRUE(f1.ok());
  EXPECT_EQ(f1->SymbolNames().error().Text(),
            "length of symbol section is not a multiple of SymSize");

  // The same spec builds the same layout, so shoff taken from bad_size still points at this file's
  // section headers.
  std::string bad_link = BuildElf({true, true, true, {"main"}});
  // The link field at 40 now names section 9, but only three sections exist.
  testing::Put(bad_link, shoff + 2 * 64 + 40, 9, 4, true);
  StringReaderAt r2(bad_link);
  auto f2 = ElfFile::Parse(r2);
  ASSERT_TRUE(f2.ok());
  EXPECT_EQ(f2->SymbolNames().error().Text(), "section 2: invalid link");

  std::string past_end = BuildElf({true, true, true, {"main"}});
  // The offset field at 24 now points 1 GiB in, far past the end of the file, so the read comes up
  // short.
  testing::Put(past_end, shoff + 2 * 64 + 24, 1u << 30, 8, true);
  StringReaderAt r3(past_end);
  auto f3 = ElfFile::Parse(r3);
  ASSERT_TRUE(f3.ok());
  EXPECT_EQ(f3->SymbolNames().error().Text(), "cannot load symbol section: unexpected EOF");
}

// Each case changes one byte of a valid 64-bit file: byte 1 is in the magic, 4 is the class, 5 the
// encoding, 6 the version, and 58 the section header entry size, which must be 64 here. A 20-byte
// prefix is shorter than the 64-byte header.
TEST(ElfTest, RejectsMalformedHeaders) {
  std::string good = BuildElf({true, true, true, {"main"}});
  auto with = [&](size_t off, char c) {
    std::string s = good;
    s[off] = c;
    return s;
  };
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"empty", "", "unexpected EOF"},
      {"bad magic", with(1, 'X'), "bad magic number"},
      {"class", with(4, 3), "unknown ELF class 3"},
      {"encoding", with(5, 0), "unknown ELF data encoding 0"},
      {"version", with(6, 2), "unknown ELF version 2"},
      {"entry size", with(58, 10), "invalid ELF section header entry size"},
      {"truncated section headers", good.substr(0, good.size() - 10),
       "invalid ELF section header table: unexpected EOF"},
      {"header only", good.substr(0, 20), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    StringReaderAt reader(c.data);
    auto file = ElfFile::Parse(reader);
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_EQ(file.error().Text(), c.want) << c.name;
  }
}

// Passes only while this binary keeps its static symbol table; without it SymbolNames fails with
// "no symbol section".
TEST(ElfTest, ReadsThisTestProgram) {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdReaderAt reader(fd);
  auto file = ElfFile::Parse(reader);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  auto names = file->SymbolNames();
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_NE(std::find(names->begin(), names->end(), "main"), names->end());
  close(fd);
}

}  // namespace
}  // namespace vireth::fips
