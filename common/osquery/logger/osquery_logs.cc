/*
 * Decodes the JSON lines osqueryd writes (status, snapshot and differential logs) into typed
 * records, and pulls fields out of their names and times. Each decoder first repairs invalid UTF-8
 * and parses the text to a JSON object. It then fills record fields through the Read helpers,
 * which match member names exactly or else ignoring ASCII case, treat missing and null members as
 * absent, and stop at the first member of the wrong kind. Calendar times are parsed by hand and
 * written as RFC 3339, falling back to the clock, while rule names, scheduled query ids and
 * prefixed words come from plain string scanning.
 */
#include "common/osquery/logger/osquery_logs.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "common/utils/format.h"

namespace vireth::common::osquery::logger {

namespace {

using nlohmann::json;
using utils::Error;
using utils::Result;
using utils::Status;

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t ValidSequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0, C1 and F5 to FF are refused, and the narrowed second-byte ranges for E0, F0 and
  // F4 reject overlong forms and code points past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid, so its lead byte alone gets
  // replaced.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Parses osqueryd's JSON; an invalid byte costs only its own character.
Result<json> Parse(std::string_view text) {
  json doc;
  // Valid text is parsed as it stands, saving a copy; otherwise each invalid byte becomes U+FFFD
  // first.
  if (IsValidUtf8(text)) {
    doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  } else {
    doc = json::parse(ToValidUtf8(text), nullptr, /*allow_exceptions=*/false);
  }
  // With exceptions off, a parse error comes back as a discarded value; a top-level array or
  // number parses but is refused on the next line.
  if (doc.is_discarded()) return Error("invalid JSON text");
  if (!doc.is_object()) return Error("the log text is not a JSON object");
  return doc;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member named `key`: an exact match first, else one differing in case.
// Null members count as absent.
const json* Member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    // The fallback takes the first case-insensitive match in the object's key order, which
    // nlohmann's default map keeps sorted, so "NAME" wins over "Name" for the key "name".
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (SameName(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  // Because a null member gives nullptr, every reader leaves its field as it was.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error KindError(std::string_view key, std::string_view want) {
  return Error(fmt::format("json: the member \"{}\" is not {}", key, want));
}

Status ReadText(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return utils::Ok();
  if (!v->is_string()) return KindError(key, "a text");
  out = v->get<std::string>();
  return utils::Ok();
}

Status ReadInt(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return utils::Ok();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // An unsigned value above INT64_MAX, such as 2^63, fails here instead of wrapping to a
    // negative number.
    if (u > static_cast<uint64_t>(INT64_MAX)) return KindError(key, "a 64-bit integer");
    out = static_cast<int64_t>(u);
    return utils::Ok();
  }
  // A float such as 3.0 is not of an integer kind and fails.
  if (!v->is_number_integer()) return KindError(key, "an integer");
  out = v->get<int64_t>();
  return utils::Ok();
}

Status ReadFloat(const json& obj, std::string_view key, double& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return utils::Ok();
  if (!v->is_number()) return KindError(key, "a number");
  // Integer members pass too and are converted to double.
  out = v->get<double>();
  return utils::Ok();
}

Status ReadBool(const json& obj, std::string_view key, bool& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return utils::Ok();
  if (!v->is_boolean()) return KindError(key, "a boolean");
  out = v->get<bool>();
  return utils::Ok();
}

void ReadAny(json& obj, std::string_view key, json& out) {
  const json* v = Member(obj, key);
  // The value is moved out of the document, so any check on the member has to come before this
  // call.
  if (v != nullptr) out = std::move(*const_cast<json*>(v));
}

// Works in functions that return either Status or Result, since both can be built from the error.
#define LOGS_RETURN_IF_ERROR(expr)     \
  do {                                 \
    Status _st = (expr);               \
    if (!_st.ok()) return _st.error(); \
  } while (0)

// R needs every field named below; the first bad member ends the read, and callers then drop the
// half-filled record.
template <typename R>
Status ReadHeader(json& doc, R& r) {
  LOGS_RETURN_IF_ERROR(ReadText(doc, "action", r.Action));
  LOGS_RETURN_IF_ERROR(ReadText(doc, "calendarTime", r.CalendarTime));
  LOGS_RETURN_IF_ERROR(ReadFloat(doc, "counter", r.Counter));
  ReadAny(doc, "decorations", r.Decorations);
  LOGS_RETURN_IF_ERROR(ReadFloat(doc, "epoch", r.Epoch));
  LOGS_RETURN_IF_ERROR(ReadText(doc, "hostIdentifier", r.HostIdentifier));
  LOGS_RETURN_IF_ERROR(ReadBool(doc, "numerics", r.Numerics));
  LOGS_RETURN_IF_ERROR(ReadText(doc, "name", r.Name));
  LOGS_RETURN_IF_ERROR(ReadFloat(doc, "unixTime", r.UnixTime));
  return utils::Ok();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool ReadNumber(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<std::chrono::system_clock::time_point> ParseCalendarTime(std::string_view text) {
  std::vector<std::string_view> parts;
  // A run of blanks of any length splits the words, so the two spaces before a one-digit day are
  // fine; six words are expected: weekday, month, day, hh:mm:ss, four-digit year and zone.
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsBlank(text[j])) ++j;
    if (j > i) parts.push_back(text.substr(i, j - i));
    i = j;
  }
  if (parts.size() != 6) return std::nullopt;
  bool weekday = false;
  for (auto w : kWeekdays) weekday = weekday || w == parts[0];
  // The weekday must be a known abbreviation but is not checked against the date.
  if (!weekday) return std::nullopt;
  unsigned month = 0;
  for (unsigned m = 0; m < kMonths.size(); ++m) {
    if (kMonths[m] == parts[1]) month = m + 1;
  }
  int day, year, h, m, s;
  const std::string_view clock = parts[3];
  // from_chars refuses a leading +, and the clock must be exactly two digits, a colon, two digits,
  // a colon and two digits.
  if (month == 0 || !ReadNumber(parts[2], day) || !ReadNumber(parts[4], year) ||
      parts[4].size() != 4 || clock.size() != 8 || clock[2] != ':' || clock[5] != ':' ||
      !ReadNumber(clock.substr(0, 2), h) || !ReadNumber(clock.substr(3, 2), m) ||
      !ReadNumber(clock.substr(6, 2), s) || h > 23 || m > 59 || s > 59 || h < 0 || m < 0 || s < 0 ||
      parts[2].size() > 2) {
    return std::nullopt;
  }
  // The zone is only an abbreviation; osqueryd writes its times in UTC.
  for (char c : parts[5]) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // Rejects days past the end of the month, such as day 31 of a 30-day month or February 29 in a
  // common year.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s);
}

}  // namespace

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each bad byte becomes one U+FFFD and scanning resumes at the next byte, so a two-byte stub of
  // a three-byte sequence yields two replacement characters.
  for (size_t i = 0; i < text.size();) {
    size_t n = ValidSequence(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<StatusLog> DecodeStatusLog(std::string_view text) {
  Result<json> doc = Parse(text);
  if (!doc.ok()) return doc.error();
  StatusLog r;
  // Status logs use one-letter keys; severity, line and unix time must be integers here, while the
  // header's unixTime is read as a float.
  LOGS_RETURN_IF_ERROR(ReadInt(*doc, "s", r.Severity));
  LOGS_RETURN_IF_ERROR(ReadText(*doc, "f", r.File));
  LOGS_RETURN_IF_ERROR(ReadInt(*doc, "i", r.LineNumber));
  LOGS_RETURN_IF_ERROR(ReadText(*doc, "m", r.Message));
  LOGS_RETURN_IF_ERROR(ReadText(*doc, "h", r.Hostname));
  LOGS_RETURN_IF_ERROR(ReadText(*doc, "c", r.CalendarTime));
  LOGS_RETURN_IF_ERROR(ReadInt(*doc, "u", r.UnixTime));
  return r;
}

Result<SnapshotLog> DecodeSnapshotLog(std::string_view text) {
  Result<json> doc = Parse(text);
  if (!doc.ok()) return doc.error();
  SnapshotLog r;
  LOGS_RETURN_IF_ERROR(ReadHeader(*doc, r));
  const json* rows = Member(*doc, "snapshot");
  // The kind check has to come before ReadAny, which moves the member out.
  if (rows != nullptr && !rows->is_array()) return KindError("snapshot", "a list");
  ReadAny(*doc, "snapshot", r.Snapshot);
  return r;
}

Result<DifferentialLog> DecodeDifferentialLog(std::string_view text) {
  Result<json> doc = Parse(text);
  if (!doc.ok()) return doc.error();
  DifferentialLog r;
  LOGS_RETURN_IF_ERROR(ReadHeader(*doc, r));
  if (const json* cols = Member(*doc, "columns")) {
    if (!cols->is_object()) return KindError("columns", "a map of texts");
    for (const auto& [k, v] : cols->items()) {
      // A null column becomes an empty text; any other non-text fails with the column in the key,
      // as in "columns.pid".
      if (v.is_null()) {
        r.Columns[k] = "";
        continue;
      }
      if (!v.is_string()) return KindError("columns." + k, "a text");
      r.Columns[k] = v.get<std::string>();
    }
  }
  return r;
}

// Reads a text shaped like {"RuleName":"a","RuleHash":12} by splitting at commas rather than as
// JSON. The first piece loses its prefix and closing quote, giving a; the second loses its prefix
// and any trailing } or : characters, giving 12. A rule name that holds a comma is cut at that
// comma.
ParsedRuleName ParseRuleName(std::string_view name) {
  constexpr std::string_view kNamePrefix = R"({"RuleName":")";
  constexpr std::string_view kHashPrefix = R"("RuleHash":)";
  ParsedRuleName out;
  size_t comma = name.find(',');
  std::string_view first = name.substr(0, comma);
  if (first.starts_with(kNamePrefix)) first.remove_prefix(kNamePrefix.size());
  if (first.ends_with('"')) first.remove_suffix(1);
  out.rule_name = std::string(first);
  if (comma == std::string_view::npos) return out;  // a name cut short: no hash
  std::string_view rest = name.substr(comma + 1);
  std::string_view second = rest.substr(0, rest.find(','));
  if (second.starts_with(kHashPrefix)) second.remove_prefix(kHashPrefix.size());
  while (!second.empty() && (second.back() == '}' || second.back() == ':')) second.remove_suffix(1);
  int64_t hash = 0;
  const char* begin = second.data();
  const char* end = begin + second.size();
  if (begin != end && *begin == '+') ++begin;  // a sign is part of the decimal form
  auto [p, ec] = std::from_chars(begin, end, hash);
  // rule_hash is set only when the whole remaining piece is a decimal number; otherwise it keeps
  // its default.
  if (ec == std::errc() && p == end && begin != end) out.rule_hash = hash;
  return out;
}

std::string ExtractScheduledQueryId(std::string_view name) {
  // Takes the text after the last underscore, so "pack_scheduled_query_2_abc" gives abc; a name
  // with no underscore comes back whole.
  size_t pos = name.rfind('_');
  return std::string(pos == std::string_view::npos ? name : name.substr(pos + 1));
}

std::string Rfc3339Format(std::string_view calendar_time, const utils::Clock& clock) {
  // A parsed time is written in UTC; any other text falls back to the clock's current time, cut to
  // whole seconds and formatted with FormatRFC3339's default zone.
  if (auto t = ParseCalendarTime(calendar_time)) {
    return utils::FormatRFC3339(*t, utils::TimeZone::kUtc);
  }
  return utils::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock.Now()));
}

Result<std::string> ScanWord(std::string_view text, std::string_view prefix) {
  size_t i = 0;
  // Matches the prefix literally, except that a run of blanks in it needs at least one blank in
  // the text, then returns the next word without blanks; prefix "id: " on "id:   abc def" gives
  // abc.
  for (size_t p = 0; p < prefix.size();) {
    if (IsBlank(prefix[p])) {
      while (p < prefix.size() && IsBlank(prefix[p])) ++p;
      if (i >= text.size()) continue;  // blanks may meet the end of the text
      if (!IsBlank(text[i])) return Error("input does not match format");
      while (i < text.size() && IsBlank(text[i])) ++i;
      continue;
    }
    if (i >= text.size()) return Error("unexpected EOF");
    if (text[i] != prefix[p]) return Error("input does not match format");
    ++i;
    ++p;
  }
  while (i < text.size() && IsBlank(text[i])) ++i;
  size_t j = i;
  while (j < text.size() && !IsBlank(text[j])) ++j;
  // Text that ends right after the prefix, or after trailing blanks, has no word and fails.
  if (j == i) return Error("unexpected EOF");
  return std::string(text.substr(i, j - i));
}

}  // namespace vireth::common::osquery::logger
