/*
 * Runs the start-up self-check: resolves /proc/self/exe to a path, opens it, parses it with
 * ElfFile, counts the static symbols that carry the bridge marker, then reports the FIPS provider
 * state. Each layer wraps the error below it, so the final message carries the whole chain joined
 * by ": ". Any failure in CompliantWith prints one line through StdoutLineLogger and exits with
 * status 1.
 */
#include "fips/fips.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/crypto/symbol_marker.h"
#include "common/utils/format.h"

// Nothing in this file may call into the crypto bridge: a program that links
// only this file must count zero bridge symbols. The bridge's probe is bound
// in compliant.cc.

namespace vireth::fips {

using common::utils::Error;
using common::utils::Quote;
using common::utils::Result;
using common::utils::Status;

void StdoutLineLogger::Print(std::string_view message, std::source_location where) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::string_view file = where.file_name();
  // Keeps only the base name, so "/src/fips/fips.cc" prints as "fips.cc", the form the tests' line
  // regex expects.
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = "vrk-fips: ";
  line += stamp;
  line += ' ';
  line += file;
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Result<int> CountBoringCryptoSymbols(const ElfFile& file) {
  auto names = file.SymbolNames();
  if (!names.ok()) return Error::Wrap("could not read symbol table", names.error());
  int count = 0;
  for (const auto& name : *names) {
    // A substring match anywhere in the name, so a mangled name counts whenever the marker appears
    // inside it.
    if (name.find(common::crypto::kBridgeSymbolMarker) != std::string::npos) ++count;
  }
  return count;
}

Status CheckCompliance(std::string_view path, ReaderAt& reader, LineLogger& log) {
  auto file = ElfFile::Parse(reader);
  if (!file.ok()) {
    return Error::Wrap("could not parse " + Quote(path) + " as ELF executable", file.error());
  }
  auto count = CountBoringCryptoSymbols(*file);
  if (!count.ok()) {
    return Error::Wrap("could not count BoringCrypto symbols in " + Quote(path), count.error());
  }
  // A zero count is an error with no cause, and the success line is written only past this point,
  // so no failure logs anything here.
  if (*count == 0) return Error("too few BoringCrypto symbols found");
  log.Print("FIPS compliance check successful: found " + std::to_string(*count) +
            " BoringCrypto symbols");
  return common::utils::Ok();
}

Status ReportFipsProvider(bool active, bool strict, LineLogger& log) {
  log.Print(active ? "OpenSSL FIPS provider is active" : "OpenSSL FIPS provider is not active");
  if (strict && !active) {
    return Error("no active OpenSSL FIPS provider, which this build requires");
  }
  return common::utils::Ok();
}

namespace {

// The default `where` is evaluated at each call site, so the printed file and line are those of
// the Fatal call in CompliantWith, not of this function.
[[noreturn]] void Fatal(LineLogger& log, std::string_view message,
                        std::source_location where = std::source_location::current()) {
  log.Print(message, where);
  std::exit(1);
}

}  // namespace

void CompliantWith(ProviderProbe probe, bool strict) {
  StdoutLineLogger log;
  constexpr const char* kSelf = "/proc/self/exe";
  char buf[PATH_MAX];
  // readlink does not NUL-terminate, so the byte count n becomes the string length below.
  ssize_t n = readlink(kSelf, buf, sizeof(buf) - 1);
  if (n < 0) {
    std::string err = std::string("readlink ") + kSelf + ": " + std::strerror(errno);
    Fatal(log, "could not find target of " + Quote(kSelf) + ": " + Quote(err));
  }
  std::string path(buf, static_cast<size_t>(n));
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fatal(log, "could not open " + Quote(path) + " for FIPS compliance check: open " + path + ": " +
                   std::strerror(errno));
  }
  FdReaderAt reader(fd);
  Status status = CheckCompliance(path, reader, log);
  // The descriptor is closed once the symbol check is done, before any Fatal exit and before the
  // provider probe.
  close(fd);
  if (!status.ok()) Fatal(log, "FIPS compliance check failed: " + status.error().Text());
  // The probe runs only after the symbol check passed, which puts the success line before the
  // provider line.
  Status provider = ReportFipsProvider(probe(), strict, log);
  if (!provider.ok()) Fatal(log, "FIPS compliance check failed: " + provider.error().Text());
}

}  // namespace vireth::fips
