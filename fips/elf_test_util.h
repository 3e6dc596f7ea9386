/*
 * Assembles a minimal ELF image in a string: the header, then the string table, then the symbol
 * table, then the section header table at the end. Put writes each integer field at the chosen
 * width and byte order. Only the fields ElfFile reads are filled; everything else stays zero.
 */
#pragma once

// Builds small ELF files for the tests: a null section, a string table and
// (optionally) a static symbol table holding the given names.

#include <cstdint>
#include <string>
#include <vector>

namespace vireth::fips::testing {

struct ElfSpec {
  bool is64 = true;
  bool little = true;
  bool with_symtab = true;
  std::vector<std::string> symbols;
};

// Grows `out` with zero bytes as needed, then writes the low `width` bytes of v; for v = 0x0102
// and width 2, little order gives bytes 02 01 and big order gives 01 02.
inline void Put(std::string& out, size_t off, uint64_t v, size_t width, bool little) {
  if (out.size() < off + width) out.resize(off + width, '\0');
  for (size_t i = 0; i < width; ++i) {
    size_t shift = little ? 8 * i : 8 * (width - 1 - i);
    out[off + i] = static_cast<char>((v >> shift) & 0xff);
  }
}

inline std::string BuildElf(const ElfSpec& spec) {
  const bool w = spec.is64, le = spec.little;
  const size_t ehsize = w ? 64 : 52, shentsize = w ? 64 : 40, symsize = w ? 24 : 16;
  // Offset 0 holds a NUL, so names start at 1: {"main"} gives the table "\0main\0" of size 6, with
  // the name at offset 1.
  std::string strtab(1, '\0');
  std::vector<uint32_t> offsets;
  for (const auto& s : spec.symbols) {
    offsets.push_back(static_cast<uint32_t>(strtab.size()));
    strtab += s;
    strtab += '\0';
  }
  std::string symtab(symsize, '\0');  // the null symbol
  for (uint32_t off : offsets) {
    // Only the name offset is set; it is the first 4-byte field in both the 32- and the 64-bit
    // symbol layouts.
    std::string sym(symsize, '\0');
    Put(sym, 0, off, 4, le);
    symtab += sym;
  }
  std::string out(ehsize, '\0');
  out[0] = 0x7f;
  out[1] = 'E';
  out[2] = 'L';
  out[3] = 'F';
  out[4] = w ? 2 : 1;
  out[5] = le ? 1 : 2;
  out[6] = 1;
  const size_t strtab_off = out.size();
  out += strtab;
  const size_t symtab_off = out.size();
  out += symtab;
  // For a 64-bit file with {"main"}, shoff is 64 + 6 + 48 = 118.
  const size_t shoff = out.size();
  const size_t shnum = spec.with_symtab ? 3 : 2;
  Put(out, w ? 40 : 32, shoff, w ? 8 : 4, le);
  Put(out, w ? 58 : 46, shentsize, 2, le);
  Put(out, w ? 60 : 48, shnum, 2, le);
  Put(out, w ? 62 : 50, 1, 2, le);  // section names from the string table
  auto section = [&](size_t index, uint32_t type, uint64_t off, uint64_t size, uint32_t link) {
    size_t base = shoff + index * shentsize;
    out.resize(std::max(out.size(), base + shentsize), '\0');
    Put(out, base + 4, type, 4, le);
    Put(out, base + (w ? 24 : 16), off, w ? 8 : 4, le);
    Put(out, base + (w ? 32 : 20), size, w ? 8 : 4, le);
    Put(out, base + (w ? 40 : 24), link, 4, le);
  };
  section(0, 0, 0, 0, 0);
  section(1, 3, strtab_off, strtab.size(), 0);
  // Types 3 and 2 are SHT_STRTAB and SHT_SYMTAB; the symbol table's link of 1 names the string
  // table.
  if (spec.with_symtab) section(2, 2, symtab_off, symtab.size(), 1);
  return out;
}

}  // namespace vireth::fips::testing
