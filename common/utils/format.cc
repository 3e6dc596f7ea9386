/*
 * Produces and parses the fixed text forms used across the system: durations, escaped quoted
 * strings, shortest float forms, RFC 3339 times and HTTP dates. Durations are built right to left
 * by prepending the unit, the fraction and the integer parts. Parsing adds up unsigned nanoseconds
 * capped at 2^63, so the most negative int64 duration still fits. Quote walks the text one UTF-8
 * sequence at a time and escapes what is not printable. Floats are laid out again from
 * std::to_chars' shortest scientific digits, and times are broken down with gmtime_r or
 * localtime_r.
 */
#include "common/utils/format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace vireth::common::utils {

namespace {

// Nanoseconds per unit, from which each formatted or parsed unit is scaled.
constexpr uint64_t kNs = 1, kUs = 1000 * kNs, kMs = 1000 * kUs, kSec = 1000 * kMs, kMin = 60 * kSec,
                   kHour = 60 * kMin;

// Writes the fraction v / 10^prec (".12") before `end`, trailing zeros and a
// bare point dropped; returns the integer part.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Example: v=1500000 and prec=6 (1.5ms). The low zeros are skipped until the 5, so frac becomes
  // ".5" and 1 is returned.
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  out.insert(0, frac);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

// The duration parser's quoting: non-ASCII and control bytes as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negation done in unsigned arithmetic, so the minimum int64 gives 2^63 instead of overflowing.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second, a single unit is chosen. For example, 1500ns falls in the µs band with prec
  // 3, and PrependFrac gives ".5" and returns 1, so the result is "1.5µs".
  if (u < kSec) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < kUs) {
      out = "ns";
      prec = 0;
    } else if (u < kMs) {
      out = "\xC2\xB5s";  // µs, the micro sign
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    // Example: 5400s. There is no fraction, and 5400 % 60 gives "0s". Then 90 % 60 gives "30m" and
    // 1 gives "1h", for "1h30m0s". Lower fields are always printed once a higher one is.
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with an optional sign, is the only form accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // 2^63 is the magnitude of the most negative duration. Positive totals are checked against
  // 2^63-1 at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so v*10 cannot wrap in uint64.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits that no longer fit are consumed but ignored, so they cost precision
        // rather than fail the parse.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Rejects ".s" but accepts "1.s" and ".5s".
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    // The unit runs until the next digit or point, so "1h30m" splits into "h" and then "30m".
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Error("time: missing unit in duration " + TimeQuote(orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = kNs;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = kUs;
    } else if (unit_text == "ms") {
      unit = kMs;
    } else if (unit_text == "s") {
      unit = kSec;
    } else if (unit_text == "m") {
      unit = kMin;
    } else if (unit_text == "h") {
      unit = kHour;
    } else {
      return Error("time: unknown unit " + TimeQuote(unit_text) + " in duration " +
                   TimeQuote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled through double. For example, "1.5h" has v=3.6e12, f=5 and scale=10,
      // and adds 5*(3.6e12/10)=1.8e12.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A negative total of up to 2^63 negates to the most negative int64.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Decodes one UTF-8 sequence; returns the code point and its length, or
// (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s) {
  // s must be non-empty; Quote only calls this with i < size.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto b = [&](size_t i) { return static_cast<int32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only encode values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1F) << 6) | b(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((b0 & 0x0F) << 12) | (b(1) << 6) | b(2);
    // Rejects overlong three-byte forms and surrogate halves.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((b0 & 0x07) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
    // Rejects overlong four-byte forms and values above U+10FFFF.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// Printable as Go's strconv.IsPrint counts it, for the code points that
// matter in practice: controls, format characters, separators other than the
// ASCII space, surrogates, private use and non-characters are not.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E ||
      r == 0x1680)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0x3000)
    return false;
  if ((r >= 0xD800 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE ||
      r == 0xFFFF)
    return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto [r, len] = DecodeRune(text.substr(i));
    // Only the bad byte is escaped, and scanning resumes at the next byte, so the valid text after
    // it is still kept.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    // Quote and backslash are escaped even though they are printable.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(text.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// The shortest decimal digits of v and the position of the point: v equals
// 0.d1d2d3... * 10^point.
struct Digits {
  bool neg = false;
  std::string digits;
  int point = 0;
};

// to_chars with no precision gives the shortest digits that round-trip. For example, 1500.0 gives
// "1.5e+03", so digits is "15" and point is 4.
Digits ShortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::stoi(std::string(s.substr(e + 1)));
  for (char c : mant) {
    if (c != '.') d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

// Called only for non-finite values, so anything other than NaN is an infinity.
std::string SpecialFloat(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string ExpForm(const Digits& d) {
  std::string out = d.neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  // A zero value always prints exponent 0, giving "0e+00".
  int exp = d.digits == "0" ? 0 : d.point - 1;
  // At least two exponent digits, as in 1e+02 and 1e-05.
  out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return out;
}

}  // namespace

std::string FormatFloatE(double v) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  return ExpForm(ShortestDigits(v));
}

std::string FormatFloatG(double v) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  Digits d = ShortestDigits(v);
  int exp = d.digits == "0" ? 0 : d.point - 1;
  // For the shortest form the exponent form starts at 1e-05 and 1e+06, as %v.
  if (exp < -4 || exp >= 6) return ExpForm(d);
  std::string out = d.neg ? "-" : "";
  if (d.digits == "0") return out + "0";
  // Example: 0.001 has digits "1" and point -2, giving "0." then two zeros then "1".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    // Example: 1.5 has digits "15" and point 1, giving "1.5".
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

namespace {

struct Civil {
  std::tm tm{};
  long offset_seconds = 0;
  int64_t nanos = 0;
};

Civil ToCivil(std::chrono::system_clock::time_point t, TimeZone zone) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Floor division: -1ns becomes secs=-1 with 999999999ns, so it falls in the second before the
  // epoch.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  Civil c;
  c.nanos = frac;
  if (zone == TimeZone::kUtc) {
    gmtime_r(&tt, &c.tm);
  } else {
    localtime_r(&tt, &c.tm);
    // Offset east of UTC, in seconds, for the local zone at that instant.
    c.offset_seconds = c.tm.tm_gmtoff;
  }
  return c;
}

std::string ZoneText(const Civil& c, TimeZone zone) {
  // A local zone whose offset is zero also prints "Z".
  if (zone == TimeZone::kUtc || c.offset_seconds == 0) return "Z";
  long off = c.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Example: -19800s prints "-05:30".
  return fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string DateTime(const Civil& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.tm.tm_year + 1900,
                     c.tm.tm_mon + 1, c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
}

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t, TimeZone zone) {
  Civil c = ToCivil(t, zone);
  return DateTime(c) + ZoneText(c, zone);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, TimeZone zone) {
  Civil c = ToCivil(t, zone);
  std::string frac;
  if (c.nanos != 0) {
    // Example: 500000000ns gives ".500000000", which is trimmed to ".5".
    frac = fmt::format(".{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return DateTime(c) + frac + ZoneText(c, zone);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto fail = [&] {
    return Error("parsing time " + Quote(text) + " as \"2006-01-02T15:04:05Z07:00\": invalid time");
  };
  // Reads exactly len decimal digits at pos, with no sign, and fails if the text is too short.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The length check comes before any fixed index is read. 20 is the shortest valid form,
  // YYYY-MM-DDTHH:MM:SSZ.
  if (!num(0, 4, y) || text.size() < 20 || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' ||
      !num(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) || text[13] != ':' ||
      !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s)) {
    return fail();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return fail();
  // February allows 29 here; the next line rejects the 29th in non-leap years.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return fail();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Each digit is weighted from 0.1s down. Digits after the ninth get a scale of 0 and add
    // nothing.
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail();
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // num already proved that pos+3 <= size, and the explicit check guards the read of
    // text[pos+3].
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !num(pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  // Days from the civil date (proleptic Gregorian).
  int yy = y - (mo <= 2 ? 1 : 0);
  int era = (yy >= 0 ? yy : yy - 399) / 400;
  int yoe = yy - era * 400;
  int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  // The offset is subtracted, so "+01:00" maps to one hour earlier in UTC.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Always formatted in UTC, which the fixed "GMT" suffix states.
  Civil c = ToCivil(t, TimeZone::kUtc);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[c.tm.tm_wday],
                     c.tm.tm_mday, kMonths[c.tm.tm_mon], c.tm.tm_year + 1900, c.tm.tm_hour,
                     c.tm.tm_min, c.tm.tm_sec);
}

}  // namespace vireth::common::utils
