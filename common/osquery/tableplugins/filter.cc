/*
 * Pre-filters table values against osqueryd's constraints by reproducing SQLite's LIKE, GLOB and
 * numeric comparison rules. FilterRecord takes one column from the record and hands it to
 * FilterValue, which picks text or numeric checking from the affinity and requires every
 * constraint to hold. Patterns are decoded into code points and turned into Element lists that the
 * shared Match routine walks. Any operator or affinity not modelled here lets the value through.
 */
#include "common/osquery/tableplugins/filter.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/utils/format.h"

namespace vireth::common::osquery::tableplugins {

namespace {

// Reads one UTF-8 character leniently (as SQLite does); advances `i`.
uint32_t NextChar(std::string_view s, size_t& i) {
  // Bytes below 0xC0, stray continuation bytes included, are returned as single characters. A lead
  // byte keeps only its payload bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9. A missing
  // continuation byte ends the character early instead of failing.
  uint32_t c = static_cast<unsigned char>(s[i++]);
  if (c < 0xC0) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  c &= 0x3F >> extra;
  while (extra-- > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return c;
}

std::vector<uint32_t> Decode(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(NextChar(s, i));
  return out;
}

// Only a to z fold, so non-ASCII letters such as é and É stay distinct.
uint32_t FoldAscii(uint32_t c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// One element of a pattern: a literal, any one character, any run, or a class.
struct Element {
  enum Kind { kLiteral, kOne, kRun, kClass };
  static Element Of(Kind k, uint32_t c = 0) {
    Element e;
    e.kind = k;
    e.ch = c;
    return e;
  }
  Kind kind = kLiteral;
  uint32_t ch = 0;
  bool negate = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;

  bool Matches(uint32_t c, bool fold) const {
    switch (kind) {
      case kLiteral:
        return fold ? FoldAscii(c) == FoldAscii(ch) : c == ch;
      case kOne:
        return true;
      case kClass: {
        bool in = false;
        for (const auto& [lo, hi] : ranges) {
          if (c >= lo && c <= hi) in = true;
        }
        // A class hits when any range contains the character; negation flips that answer.
        return in != negate;
      }
      case kRun:
        return false;
    }
    return false;
  }
};

// Iterative wildcard matching: O(text * pattern), no deep recursion.
bool Match(const std::vector<uint32_t>& text, const std::vector<Element>& pat, bool fold) {
  // star_p is the last run seen and star_t the text position that run currently reaches; SIZE_MAX
  // means no run yet.
  size_t t = 0, p = 0;
  size_t star_p = SIZE_MAX, star_t = 0;
  while (t < text.size()) {
    if (p < pat.size() && pat[p].kind == Element::kRun) {
      star_p = p++;
      star_t = t;
    } else if (p < pat.size() && pat[p].Matches(text[t], fold)) {
      ++p;
      ++t;
    } else if (star_p != SIZE_MAX) {
      // On a mismatch after a run, the run absorbs one more character and matching resumes just
      // after it. For text a\nc and pattern a%c, c fails against the line break, the run takes it,
      // then c matches.
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p].kind == Element::kRun) ++p;
  // Trailing runs match an empty rest, so the pattern % accepts the empty text.
  return p == pat.size();
}

// An integer or real as SQLite reads a numeric text; nullopt when the text is
// not a plain decimal number (SQLite would then compare it as text).
std::optional<long double> SqliteNumber(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) {
    --e;
  }
  std::string t(s.substr(b, e - b));
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  bool real = false;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    real = true;
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  // A lone sign or point has no digits and is not a number.
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    real = true;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // Integer texts are read exactly through strtoll; one that overflows long long, and every real,
  // goes through strtod instead.
  if (!real) {
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno != ERANGE) return static_cast<long double>(v);
  }
  return static_cast<long double>(std::strtod(t.c_str(), nullptr));
}

// The value osqueryd stores for a numeric column's text; nullopt for NULL
// (an empty text, or one that does not convert).
std::optional<long double> ColumnNumber(std::string_view value, const std::string& affinity) {
  if (value.empty()) return std::nullopt;
  std::string v(value);
  char* end = nullptr;
  errno = 0;
  // DOUBLE columns take strtod's reading of the whole text and treat NaN as NULL.
  if (affinity == sdk::kColumnDouble) {
    double d = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || *end != '\0' || std::isnan(d)) return std::nullopt;
    return static_cast<long double>(d);
  }
  // Base 0 accepts hex, so 0x10 reads as 16; trailing characters, such as the .0 of 3.0, or a
  // value beyond long long make it NULL.
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (end == v.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
  // 4294967297 is 2^32 + 1, which keeps only the value 1 in 32 bits.
  if (affinity == sdk::kColumnInteger) n = static_cast<int32_t>(n);  // stored as 32 bits
  return static_cast<long double>(n);
}

bool TextConstraint(std::string_view value, const Constraint& c) {
  // Only =, !=, LIKE and GLOB are judged on text; every other operator passes.
  switch (c.Operator) {
    case sdk::kOpEquals:
      return value == c.Expression;
    case sdk::kOpNotEquals:
      return value != c.Expression;
    case sdk::kOpLike:
      return LikeOperator(value, c.Expression);
    case sdk::kOpGlob:
      return GlobOperator(value, c.Expression);
    default:
      return true;
  }
}

bool NumericConstraint(std::string_view value, const std::string& affinity, const Constraint& c) {
  switch (c.Operator) {
    case sdk::kOpEquals:
    case sdk::kOpNotEquals:
    case sdk::kOpGreaterThan:
    case sdk::kOpLessThanOrEquals:
    case sdk::kOpLessThan:
    case sdk::kOpGreaterThanOrEquals:
      break;
    default:
      return true;
  }
  // The expression follows SQLite's number rules and the value the column's conversion, so 1 = 1.0
  // holds on an INTEGER column.
  auto expr = SqliteNumber(c.Expression);
  if (!expr) return true;  // SQLite compares it as text: let SQLite decide
  auto v = ColumnNumber(value, affinity);
  if (!v) return false;  // NULL meets no comparison
  switch (c.Operator) {
    case sdk::kOpEquals:
      return *v == *expr;
    case sdk::kOpNotEquals:
      return *v != *expr;
    case sdk::kOpGreaterThan:
      return *v > *expr;
    case sdk::kOpLessThanOrEquals:
      return *v <= *expr;
    case sdk::kOpLessThan:
      return *v < *expr;
    case sdk::kOpGreaterThanOrEquals:
      return *v >= *expr;
  }
  return true;
}

}  // namespace

bool LikeOperator(std::string_view text, std::string_view pattern) {
  std::vector<Element> pat;
  // No escape character is recognised; everything but % and _ is a literal.
  for (size_t i = 0; i < pattern.size();) {
    uint32_t c = NextChar(pattern, i);
    if (c == '%') {
      pat.push_back(Element::Of(Element::kRun));
    } else if (c == '_') {
      pat.push_back(Element::Of(Element::kOne));
    } else {
      pat.push_back(Element::Of(Element::kLiteral, c));
    }
  }
  return Match(Decode(text), pat, /*fold=*/true);
}

bool GlobOperator(std::string_view text, std::string_view pattern) {
  std::vector<uint32_t> p = Decode(pattern);
  std::vector<Element> pat;
  for (size_t i = 0; i < p.size();) {
    uint32_t c = p[i++];
    if (c == '*') {
      pat.push_back(Element::Of(Element::kRun));
    } else if (c == '?') {
      pat.push_back(Element::Of(Element::kOne));
    } else if (c == '[') {
      Element cls = Element::Of(Element::kClass);
      // ^ negates only directly after the opening bracket, and a ] right after that is taken as a
      // member.
      if (i < p.size() && p[i] == '^') {
        cls.negate = true;
        ++i;
      }
      if (i < p.size() && p[i] == ']') {
        cls.ranges.emplace_back(']', ']');
        ++i;
      }
      bool closed = false;
      bool can_start_range = false;  // the last entry was a single character
      while (i < p.size()) {
        uint32_t a = p[i++];
        if (a == ']') {
          closed = true;
          break;
        }
        // A dash extends the previous single character into a range when something other than ]
        // follows; at the start, after a range or before ], it is a literal member. [a-c] gives
        // the one range a to c.
        if (a == '-' && can_start_range && i < p.size() && p[i] != ']') {
          cls.ranges.back().second = p[i++];
          can_start_range = false;
          continue;
        }
        cls.ranges.emplace_back(a, a);
        can_start_range = true;
      }
      if (!closed) return false;  // an unterminated class matches nothing
      pat.push_back(std::move(cls));
    } else {
      pat.push_back(Element::Of(Element::kLiteral, c));
    }
  }
  return Match(Decode(text), pat, /*fold=*/false);
}

utils::Result<std::pair<double, double>> ConvertStringToFloat(std::string_view a,
                                                              std::string_view b) {
  double out[2];
  std::string_view in[2] = {a, b};
  for (int k = 0; k < 2; ++k) {
    std::string s(in[k]);
    char* end = nullptr;
    // strtod must consume the whole text; an empty text or trailing characters make the error,
    // naming that text quoted.
    out[k] = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) {
      return utils::Error("invalid number " + utils::Quote(s));
    }
  }
  return std::make_pair(out[0], out[1]);
}

bool FilterValue(std::string_view value, const ConstraintList& list) {
  const std::string& aff = list.Affinity;
  const bool text = aff == sdk::kColumnText;
  const bool numeric =
      aff == sdk::kColumnInteger || aff == sdk::kColumnBigInt || aff == sdk::kColumnDouble;
  // Other affinities such as BLOB and UNSIGNED BIGINT are never checked, and an empty constraint
  // list passes too.
  if (!text && !numeric) return true;
  for (const auto& c : list.Constraints) {
    if (text ? !TextConstraint(value, c) : !NumericConstraint(value, aff, c)) return false;
  }
  return true;
}

bool FilterRecord(const TableRecord& record, const ConstraintList& list,
                  const std::string& column) {
  // ToRow builds the whole row on each call, even though only one column is read.
  const Row row = record.ToRow();
  auto it = row.find(column);
  return FilterValue(it == row.end() ? std::string_view() : std::string_view(it->second), list);
}

}  // namespace vireth::common::osquery::tableplugins
