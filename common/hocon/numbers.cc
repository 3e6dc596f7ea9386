/*
 * Converts number text to int64_t, double or float, returning an Error that quotes the input
 * rather than accepting a partial parse. The integer readers build the value in uint64_t and set a
 * flag on overflow, but keep scanning, so a bad character later in the text still reports invalid
 * syntax. The float reader checks the text's shape with WellFormed before handing it to
 * std::from_chars. It calls strtod only to tell an overflowing out-of-range result from an
 * underflowing one.
 */
#include "common/hocon/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/utils/format.h"
#include "common/utils/strings.h"

namespace vireth::common::hocon::internal {
namespace {

utils::Error Invalid(std::string_view text) {
  return utils::Error("parsing " + utils::Quote(text) + ": invalid syntax");
}

utils::Error OutOfRange(std::string_view text) {
  return utils::Error("parsing " + utils::Quote(text) + ": value out of range");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the shape of an unsigned decimal or hexadecimal float body.
bool WellFormed(std::string_view s, bool hex) {
  size_t i = 0;
  size_t digits = 0;
  auto is_digit = [&](char c) { return hex ? IsHex(c) : IsDigit(c); };
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  char e = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == e || s[i] == e - 'a' + 'A')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  return i == s.size();
}

template <typename F>
utils::Result<F> ParseFloat(std::string_view text) {
  std::string_view s = text;
  // std::from_chars accepts no leading "+", so the sign is stripped here and applied to the result
  // at the end; "-inf" and "-nan" take the same path.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  F value;
  if (utils::EqualFold(s, "inf") || utils::EqualFold(s, "infinity")) {
    value = std::numeric_limits<F>::infinity();
  } else if (utils::EqualFold(s, "nan")) {
    value = std::numeric_limits<F>::quiet_NaN();
  } else {
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    std::string_view body = hex ? s.substr(2) : s;
    if (!WellFormed(body, hex)) return Invalid(text);
    auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, fmt);
    // from_chars reports both overflow and underflow as result_out_of_range and leaves value
    // unset. strtod over s, which keeps any "0x" prefix, gives inf or a number above F's maximum
    // only on overflow. For float, "1e39" fails while "1e-50" becomes 0.
    if (ec == std::errc::result_out_of_range) {
      // Tell overflow (a failure) from underflow (a tiny or zero value).
      std::string copy(s);
      errno = 0;
      double d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d) || std::fabs(d) > std::numeric_limits<F>::max()) return OutOfRange(text);
      value = static_cast<F>(d);
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
      return Invalid(text);
    }
  }
  return negative ? -value : value;
}

}  // namespace

utils::Result<int64_t> ParseDecimalDigits(std::string_view text) {
  if (text.empty()) return Invalid(text);
  uint64_t v = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  for (char c : text) {
    if (!IsDigit(c)) return Invalid(text);
    if (overflow) continue;
    unsigned d = static_cast<unsigned>(c - '0');
    // Example: with v = 922337203685477580, digit 7 gives (kMax - 7) / 10 = 922337203685477580, so
    // v fits and ends at INT64_MAX; digit 8 gives 922337203685477579 and overflows.
    if (v > (kMax - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return OutOfRange(text);
  return static_cast<int64_t>(v);
}

utils::Result<int64_t> ParseSignedInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Invalid(text);
  uint64_t v = 0;
  // A negative value may reach one past INT64_MAX, so "-9223372036854775808" parses while
  // "+9223372036854775808" is out of range.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  bool overflow = false;
  for (char c : s) {
    if (!IsDigit(c)) return Invalid(text);
    if (overflow) continue;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return OutOfRange(text);
  // ~(v - 1) is the two's complement negation of v within uint64_t, so the largest negative
  // magnitude maps to INT64_MIN without negating a signed value.
  if (negative) return v == 0 ? int64_t{0} : static_cast<int64_t>(~(v - 1));
  return static_cast<int64_t>(v);
}

utils::Result<double> ParseFloat64(std::string_view text) { return ParseFloat<double>(text); }
utils::Result<float> ParseFloat32(std::string_view text) { return ParseFloat<float>(text); }

}  // namespace vireth::common::hocon::internal
