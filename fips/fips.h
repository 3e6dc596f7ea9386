#pragma once

// The start-up self-check: the running executable must carry the crypto
// bridge, which is proved by counting the static symbols whose names carry
// the bridge's marker (common/crypto/symbol_marker.h). Stripping the static
// symbol table, or building without the bridge, makes the check fail.

#include <source_location>
#include <string>
#include <string_view>

#include "common/utils/result.h"
#include "fips/elf.h"

namespace vireth::fips {

// The self-check's own plain line logger.
class LineLogger {
 public:
  virtual ~LineLogger() = default;
  virtual void Print(std::string_view message,
                     std::source_location where = std::source_location::current()) = 0;
};

// Writes "vrk-fips: <yyyy/mm/dd hh:mm:ss> <file>:<line>: <message>" lines to
// standard output.
class StdoutLineLogger : public LineLogger {
 public:
  void Print(std::string_view message,
             std::source_location where = std::source_location::current()) override;
};

// The number of static symbols that carry the bridge's marker.
common::utils::Result<int> CountBoringCryptoSymbols(const ElfFile& file);

// Parses `reader` as ELF and counts the bridge's symbols; on success writes the
// success line through `log`.
common::utils::Status CheckCompliance(std::string_view path, ReaderAt& reader, LineLogger& log);

// The line about OpenSSL's FIPS provider that follows the success line. With
// `strict`, an inactive provider is an error.
common::utils::Status ReportFipsProvider(bool active, bool strict, LineLogger& log);

using ProviderProbe = bool (*)();

// The check on /proc/self/exe; every failure ends the process with status 1
// after one fatal line. `probe` answers whether a FIPS provider is active.
void CompliantWith(ProviderProbe probe, bool strict);

// CompliantWith the bridge's probe and the build's VRK_STRICT_FIPS setting.
// Returns only when the check passed.
void Compliant();

}  // namespace vireth::fips
