/*
 * Converts the SDK's time and date values to and from text, makes random request ids, and
 * deep-copies polymorphic record values. A time is stored as a UTC instant plus the zone offset it
 * was written in. Formatting adds the offset back through ToCivil. Parsing reads fixed-position
 * fields, checks them in FromCivil and subtracts the offset. ParseHeaderTime tries RFC 3339 first
 * and, only for the header names "date" and "lastmodified", then tries the strptime forms in
 * kHeaderForms; parse failures are returned as utils::Error values that quote the input.
 */
#include "cloudsdk/common/sdk_values.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "cloudsdk/common/descriptor.h"

namespace vireth::cloudsdk::common {

using utils::Error;
using utils::Result;
namespace chr = std::chrono;

// Joins the product token and the version with a slash, in that order.
std::string SdkClientVersion() { return fmt::format("{}/{}", kSdkProductToken, kSdkVersion); }

namespace {

// Wall-clock fields of an SDKTime in its own zone; nanos holds the part below one second, from 0
// to 999999999.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

// Shifts the UTC instant by the offset before splitting, so the fields read as the writer's local
// time: 2024-03-01T10:00Z with offset -19800 gives 04:30:00 on the same day.
Civil ToCivil(const SDKTime& t) {
  auto local = t.time + chr::seconds(t.offset_seconds);
  // floor, unlike truncation, keeps instants before 1970 on the right day, so the time of day
  // below is never negative.
  auto days = chr::floor<chr::days>(local);
  chr::year_month_day ymd{days};
  auto tod = local - days;
  auto secs = chr::duration_cast<chr::seconds>(tod);
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(secs.count() / 3600),
               static_cast<unsigned>(secs.count() / 60 % 60),
               static_cast<unsigned>(secs.count() % 60),
               (tod - secs).count()};
}

// ".5", ".000000001"; empty when zero.
std::string Fraction(int64_t nanos) {
  if (nanos == 0) return "";
  // Nine zero-padded digits put the value at the right decimal place before trailing zeros are
  // dropped: 500000000 stays "500000000" and becomes "5"; the input must stay below one second, as
  // ToCivil ensures.
  std::string f = fmt::format("{:09d}", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

// Reads exactly n ASCII digits starting at pos; a string too short for them fails before any
// index, so callers can probe positions without checking the length first; out may hold a partial
// value after a failure.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Builds the instant from local fields: the calendar check rejects dates such as February 30, the
// clock check rejects hour 24 and second 60, and subtracting the offset turns 10:00 at +02:00 into
// 08:00 UTC while the offset is kept for formatting back.
Result<SDKTime> FromCivil(int y, int mo, int d, int h, int mi, int s, int64_t nanos, int32_t offset,
                          std::string_view text) {
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)),
                          chr::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) {
    return Error(fmt::format("parsing time \"{}\": value out of range", text));
  }
  auto tp = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(s) +
            chr::nanoseconds(nanos) - chr::seconds(offset);
  return SDKTime{tp, offset};
}

// One message for every syntax failure of ParseSDKTime, quoting the whole input.
Error Rfc3339Error(std::string_view text) {
  return Error(fmt::format(
      "parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"{}\" as RFC 3339", text,
      text));
}

}  // namespace

std::string FormatSDKTime(const SDKTime& t) {
  Civil c = ToCivil(t);
  std::string zone = "Z";
  // A zero offset is written as "Z"; any seconds part of the offset is dropped, so -19800 gives
  // "-05:30".
  if (t.offset_seconds != 0) {
    int32_t off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, Fraction(c.nanos), zone);
}

std::string SDKTimeText(const SDKTime& t) {
  Civil c = ToCivil(t);
  int32_t off = t.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  int32_t a = off < 0 ? -off : off;
  // Always a numeric offset without a colon: 7200 gives "+0200".
  std::string num = fmt::format("{}{:02d}{:02d}", sign, a / 3600, a / 60 % 60);
  // The last field is "UTC" only for a zero offset; otherwise the numeric offset appears twice, as
  // in "2024-05-01 14:00:00 +0200 +0200".
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, Fraction(c.nanos), num,
                     off == 0 ? std::string("UTC") : num);
}

Result<SDKTime> ParseSDKTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // Positions 0 to 18 must hold the date, a 'T' or 't', and the time; the minimum length of 20
  // leaves room for a zone, so text with no zone fails here.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return Rfc3339Error(s);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  // An optional fraction of one to nine digits follows the seconds; ".Z" and ten digits both fail.
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return Rfc3339Error(s);
    // Pads the fraction to nine digits on the right, so ".5" gives 500000000 nanoseconds and
    // ".123" gives 123000000.
    for (size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
    }
  }
  int32_t offset = 0;
  // 'Z' or 'z' is accepted only as the last character; a numeric zone must be exactly six
  // characters ending the text, with hours up to 23 and minutes up to 59.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Rfc3339Error(s);
    }
    // "-05:30" gives -(5*3600 + 30*60) = -19800 seconds.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return Rfc3339Error(s);
  }
  // Range errors, such as hour 25, come from FromCivil with a different message than syntax
  // errors.
  return FromCivil(y, mo, d, h, mi, sec, nanos, offset, s);
}

namespace {

// The forms of the header rule besides RFC 3339, as strptime patterns
// followed by a zone abbreviation where the form has one.
struct HeaderForm {
  const char* layout;  // as shown in the error
  // strptime pattern for the part before the zone.
  const char* pattern;
  // Whether a space and an upper-case zone abbreviation must follow the pattern.
  bool zone;
};
// Tried in this order by ParseHeaderTime; the first that matches wins.
constexpr HeaderForm kHeaderForms[] = {
    {"Mon, 02 Jan 2006 15:04:05 MST", "%a, %d %b %Y %H:%M:%S", true},
    {"Mon, _2 Jan 2006 15:04:05 MST", "%a, %e %b %Y %H:%M:%S", true},
    {"Monday, 02-Jan-06 15:04:05 MST", "%A, %d-%b-%y %H:%M:%S", true},
    {"Mon Jan _2 15:04:05 2006", "%a %b %e %H:%M:%S %Y", false},
};

// The zone abbreviation is checked only for shape (a space, then three or more upper-case letters)
// and never read, so every result has offset 0 whatever the letters are; forms without a zone
// allow nothing after the pattern.
std::optional<SDKTime> TryForm(const std::string& text, const HeaderForm& form) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), form.pattern, &tm);
  if (end == nullptr) return std::nullopt;
  std::string_view rest(end);
  if (form.zone) {
    if (rest.size() < 2 || rest[0] != ' ') return std::nullopt;
    rest.remove_prefix(1);
    for (char c : rest) {
      if (!(c >= 'A' && c <= 'Z')) return std::nullopt;
    }
    if (rest.size() < 3) return std::nullopt;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, hence the corrections; FromCivil rechecks
  // the ranges, and a failure there counts as a non-match rather than an error.
  auto t = FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     0, 0, text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

}  // namespace

// Names are compared after lower-casing, so "Date" and "LastModified" also get the fallback forms;
// for any other name the RFC 3339 result, success or error, is returned as is.
Result<SDKTime> ParseHeaderTime(std::string_view text, std::string_view name) {
  std::string lname(name);
  for (char& c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lname != "date" && lname != "lastmodified") return ParseSDKTime(text);
  if (auto t = ParseSDKTime(text); t.ok()) return t;
  // strptime needs a NUL-terminated string, which a string_view does not guarantee.
  std::string s(text);
  // The final error lists these RFC 3339 layouts, then the layout of each form that failed, joined
  // by spaces; the RFC 3339 error itself is dropped.
  std::vector<std::string> tried = {"2006-01-02T15:04:05.999999999Z07:00",
                                    "2006-01-02T15:04:05Z07:00"};
  for (const auto& form : kHeaderForms) {
    if (auto t = TryForm(s, form)) return *t;
    tried.emplace_back(form.layout);
  }
  return Error(
      fmt::format("could not parse time: {} with formats: [{}]", text, fmt::join(tried, " ")));
}

std::string FormatSDKDate(const SDKDate& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

Result<SDKDate> ParseSDKDate(std::string_view s) {
  int y, m, d;
  // Exactly ten characters in the fixed year-month-day shape; "2024-3-1" fails here.
  if (s.size() != 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d)) {
    return Error(fmt::format("could not parse time: {} with formats: [2006-01-02]", s));
  }
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(m)),
                          chr::day(static_cast<unsigned>(d))};
  // The calendar check rejects dates such as 2024-02-30 with the same message as a syntax failure.
  if (!ymd.ok()) {
    return Error(fmt::format("could not parse time: {} with formats: [2006-01-02]", s));
  }
  return SDKDate{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

Result<std::string> GenerateRandUUID() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may fill fewer bytes than asked or be interrupted by a signal, so it is called until
  // all 16 bytes are in, retrying on EINTR and returning any other error.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("getrandom: {}", std::strerror(errno)));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Each byte becomes two digits, high nibble first, giving 32 characters with no dashes.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Deep copy: the descriptor's clone copies the held record and its destroy becomes the deleter, so
// the copy owns a separate record; an empty value stays empty.
PolyValue::PolyValue(const PolyValue& other)
    : desc_(other.desc_),
      value_(other.value_ ? std::shared_ptr<void>(other.desc_->clone(other.value_.get()),
                                                  other.desc_->destroy)
                          : nullptr),
      raw_json_(other.raw_json_) {}

PolyValue& PolyValue::operator=(const PolyValue& other) {
  // Builds the whole copy first and then moves it in; assigning an object to itself does nothing.
  if (this != &other) *this = PolyValue(other);
  return *this;
}

}  // namespace vireth::cloudsdk::common
