/*
 * Reads the systemd unit's memory and CPU limits and stores them in the build metadata. A
 * PropertyReader supplies each property's text: the real one runs systemctl, and tests pass a map
 * instead. SetAgentResourceLimits reads MemoryLimit directly and gets the CPU quota through
 * GetCpuLimit, which turns the quota into a percentage string. ParseUnsigned then decides whether
 * each value can be stored. The two limits are handled independently, so a failure on one only
 * logs a warning and never blocks the other.
 */
#include "internal/cmd/resource_limits.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>

#include "common/safeexec/cmd.h"
#include "common/utils/format.h"

namespace vireth::internal::cmd {

using logging::Err;
using logging::String;
using utils::Error;
using utils::Result;

namespace {

// Bytes go through unsigned char because std::isspace on a negative char is undefined. Input made
// only of white space gives an empty string.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// An unsigned decimal integer, all of the text.
template <typename T>
Result<T> ParseUnsigned(const std::string& text) {
  T v = 0;
  // For unsigned types from_chars accepts neither a sign nor leading spaces, so "-1", " 5" and
  // "+5" fail as invalid syntax.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // A partial parse such as "12.5" stops at the '.', so ptr is short of the end and it is
  // rejected. A value too big for T, such as "4294967296" for uint32_t, sets result_out_of_range.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return Error(
        "strconv.ParseUint: parsing " + utils::Quote(text) +
        (ec == std::errc::result_out_of_range ? ": value out of range" : ": invalid syntax"));
  }
  return v;
}

}  // namespace

std::string GetAgentSystemdServiceName(std::string_view suffix) {
  std::string upper(suffix);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The suffix is upper-cased first, so "prod", "Prod" and "PROD" all give the same unit name.
  if (upper == "PROD") return "vrk-agent-osqueryd";
  if (upper == "STABLE" || upper == "UNSTABLE") {
    std::string lower = upper;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return "vrk-agent-osqueryd-" + lower;
  }
  return "";
}

Result<std::string> ParsePropertyOutput(std::string_view output) {
  const size_t eq = output.find('=');
  // The text must hold exactly one '='. "A=b=c" and a line without '=' are both rejected, and so
  // is empty output.
  if (eq == std::string_view::npos || output.find('=', eq + 1) != std::string_view::npos) {
    return Error("unexpected output format from the systemd command");
  }
  // Trimming removes systemctl's trailing newline. "MemoryLimit=" gives an empty value, which
  // ParseUnsigned later rejects.
  return Trim(output.substr(eq + 1));
}

PropertyReader SystemctlPropertyReader(std::string unit, std::string systemctl) {
  // The lambda owns moved copies of both strings, so the reader stays usable after the caller's
  // strings are gone.
  return [unit = std::move(unit), systemctl = std::move(systemctl)](
             const utils::Context& ctx, const std::string& property) -> Result<std::string> {
    auto out =
        common::safeexec::CommandContext(ctx, {systemctl}, {"show", unit, "-p", property}).Output();
    // A failed run returns its error unchanged, and parsing is skipped.
    if (!out.ok()) return out.error();
    return ParsePropertyOutput(*out);
  };
}

Result<std::string> GetCpuLimit(const utils::Context& ctx, const PropertyReader& read) {
  auto text = read(ctx, "CPUQuotaPerSecUSec");
  if (!text.ok()) return text.error();
  // A value such as "infinity" fails here, so an unlimited unit gives an error rather than a
  // percentage.
  auto d = utils::ParseDuration(*text);
  if (!d.ok()) return d.error();
  // One percent of a CPU is 10 ms of CPU time per second.
  constexpr int64_t kNanosPerPercent = 10'000'000;
  const int64_t ns = d->count();
  const bool negative = ns < 0;
  // The magnitude is taken in uint64_t with 0 - x, which stays defined even for the most negative
  // int64_t.
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out = (negative ? "-" : "") + std::to_string(mag / kNanosPerPercent);
  uint64_t frac = mag % kNanosPerPercent;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // The remainder is below 10,000,000, so it has at most 7 digits and is padded to 7. For 100us,
    // 100000 becomes "0100000", then "01", giving "0.01". For 125ms, 5000000 becomes "5", giving
    // "12.5".
    digits.insert(0, 7 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

void SetAgentResourceLimits(const utils::Context& ctx, const logging::Logger& logger,
                            const PropertyReader& read) {
  auto mem = read(ctx, "MemoryLimit");
  if (!mem.ok()) {
    logger.Warn("failed to get memory limit", {Err(mem.error())});
  } else if (auto bytes = ParseUnsigned<uint64_t>(*mem); !bytes.ok()) {
    logger.Warn("failed to parse memory limit", {Err(bytes.error())});
  } else {
    common::build::SetAgentMemoryLimit(*bytes);
    logger.Info("updated the memory limit to agent metadata", {String("memory_limit", *mem)});
  }

  auto cpu = GetCpuLimit(ctx, read);
  if (!cpu.ok()) {
    logger.Warn("failed to get cpu limit", {Err(cpu.error())});
  } else if (auto pct = ParseUnsigned<uint32_t>(*cpu); !pct.ok()) {
    logger.Warn("failed to parse cpu limit", {Err(pct.error())});
  } else {
    common::build::SetAgentCpuLimit(*pct);
    logger.Info("updated the cpu limit to agent metadata", {String("cpu_limit", *cpu)});
  }
}

}  // namespace vireth::internal::cmd
