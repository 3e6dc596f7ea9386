/*
 * Turns log records into text lines, one JSON object per line or tab-separated console text,
 * masking secrets on the way. Both encoders write fields through AppendFields and
 * AppendFieldValue, so masking, string escaping and number forms are shared; only durations
 * differ. A field whose normalized key contains a secret word has its string, list, error or JSON
 * value replaced by kMasked. JSON values under other keys are parsed and masked member by member
 * when their text mentions a secret word.
 */
#include "common/logging/encoder.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

namespace vireth::common::logging {

namespace {

// Matched as substrings of the normalized key, so "tokens", "securityToken" and "token_ttl" all
// count; the words are lower case without separators to match Normalize's output.
constexpr std::string_view kSecretWords[] = {
    "token",         "password",  "passwd",          "passphrase", "privatekey",
    "authorization", "proxyauth", "proxycredential", "secret",
};

// Lower-cases and drops "_", "-", "." and blanks, e.g. "PROXY_AUTH" becomes "proxyauth" and
// "private_key" becomes "privatekey".
std::string Normalize(std::string_view key) {
  std::string n;
  n.reserve(key.size());
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return n;
}

bool MentionsSecret(std::string_view text) {
  // A cheap test before parsing a JSON value: does any secret word appear at
  // all (ignoring case and separators)?
  return IsSecretKey(text);
}

// Walks objects and arrays in place; a member whose key names a secret loses its whole value
// (string, object or array) to kMasked, while numbers, booleans and null stay, e.g. "token_ttl":5
// is kept.
void MaskJson(nlohmann::ordered_json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretKey(it.key()) && !it.value().is_number() && !it.value().is_boolean() &&
          !it.value().is_null()) {
        it.value() = std::string(kMasked);
      } else {
        MaskJson(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) MaskJson(e);
  }
}

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped, invalid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A multi-byte character: copy it when well formed.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The lead byte gives the length (110xxxxx two, 1110xxxx three, 11110xxx four, anything else
    // 0); 0xC0 and 0xC1 only start overlong forms, leads above 0xF4 exceed U+10FFFF, and a
    // sequence cut off by the end of the text is rejected.
    bool valid = len != 0 && i + len <= s.size() && !(c == 0xC0 || c == 0xC1 || c > 0xF4);
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (valid && len == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Rejects overlong three-byte forms (after 0xE0 the next byte must be at least 0xA0) and
      // UTF-16 surrogates (0xED followed by 0xA0 or more).
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) valid = false;
    }
    if (valid && len == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Rejects overlong four-byte forms and code points above U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) valid = false;
    }
    if (!valid) {
      // Only the lead byte is replaced and skipped, and scanning resumes at the next byte, so a
      // lone "\xff" and a trailing "\xc3" each give one U+FFFD.
      out->append("\\ufffd");
      ++i;
      continue;
    }
    out->append(s.substr(i, len));
    i += len;
  }
  out->push_back('"');
}

void AppendFloat(double v, std::string* out) {
  // JSON has no NaN or infinity, so these are written as strings.
  if (std::isnan(v)) {
    out->append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  char buf[400];
  // Fixed notation without a precision gives the shortest text that reads back exactly, with no
  // exponent: 0.1 stays "0.1" and 1e21 becomes 22 digits; the buffer fits the longest fixed form
  // of a double.
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendRawJson(const std::string& text, bool mask, std::string* out) {
  if (text.empty()) {
    out->append("null");
    return;
  }
  // Non-empty text is copied verbatim unless masking is on and a secret word appears somewhere in
  // it; only then is it parsed.
  if (!mask || !MentionsSecret(text)) {
    out->append(text);
    return;
  }
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
    MaskJson(j);
    // Indent -1 writes compact JSON, the replace handler substitutes invalid UTF-8 instead of
    // throwing, and ordered_json keeps members in their original order.
    out->append(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (const nlohmann::ordered_json::exception&) {
    // Not JSON after all: it may hold the secret in any form.
    AppendJsonString(kMasked, out);
  }
}

enum class DurationForm { kSeconds, kText };

void AppendFieldValue(const Field& f, DurationForm durations, std::string* out) {
  // Decided once from the key; integers, floats, booleans, durations and nulls are written even
  // under a secret key, e.g. "token_count":3.
  const bool secret = IsSecretKey(f.key);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(secret ? kMasked : std::string_view(v), out);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out->append(std::to_string(v));
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(v, out);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          if (durations == DurationForm::kSeconds) {
            // Nanoseconds divided by 1e9, e.g. 1500 ms gives 1.5 and 1 ns gives 0.000000001.
            AppendFloat(static_cast<double>(v.count()) / 1e9, out);
          } else {
            AppendJsonString(utils::FormatDuration(v), out);
          }
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (secret) {
            AppendJsonString(kMasked, out);
            return;
          }
          out->push_back('[');
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out->push_back(',');
            AppendJsonString(v[i], out);
          }
          out->push_back(']');
        } else if constexpr (std::is_same_v<T, RawJson>) {
          if (secret) {
            AppendJsonString(kMasked, out);
          } else {
            AppendRawJson(v.text, true, out);
          }
        } else {
          out->append("null");
        }
      },
      f.value);
}

// Appends ,"key":value for each field (the caller opened the object).
void AppendFields(const std::vector<Field>& fields, DurationForm durations, bool leading_comma,
                  std::string* out) {
  for (const auto& f : fields) {
    // The first field gets a comma only when something, such as "msg", already precedes it in the
    // object.
    if (leading_comma) out->push_back(',');
    leading_comma = true;
    AppendJsonString(f.key, out);
    out->push_back(':');
    AppendFieldValue(f, durations, out);
  }
}

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  // Reached only for a value outside the four enumerators.
  return "info";
}

std::string_view LevelCapital(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

class JsonEncoder : public Encoder {
 public:
  JsonEncoder(JsonLayout layout, utils::TimeZone zone) : layout_(layout), zone_(zone) {}

  void Encode(const Record& r, std::string* out) const override {
    out->push_back('{');
    if (layout_ == JsonLayout::kLevelTimeMessage) {
      out->append("\"level\":\"");
      out->append(LevelText(r.level));
      out->append("\",\"ts\":\"");
      out->append(utils::FormatRFC3339(r.time, zone_));
      out->append("\",");
    }
    out->append("\"msg\":");
    AppendJsonString(r.message, out);
    // Fields follow "msg", so the first one needs a leading comma.
    AppendFields(r.fields, DurationForm::kSeconds, true, out);
    out->append("}\n");
  }

 private:
  JsonLayout layout_;
  utils::TimeZone zone_;
};

class ConsoleEncoder : public Encoder {
 public:
  explicit ConsoleEncoder(utils::TimeZone zone) : zone_(zone) {}

  void Encode(const Record& r, std::string* out) const override {
    out->append(FormatISO8601Millis(r.time, zone_));
    out->push_back('\t');
    out->append(LevelCapital(r.level));
    out->push_back('\t');
    out->append(r.message);
    if (!r.fields.empty()) {
      out->append("\t{");
      AppendFields(r.fields, DurationForm::kText, false, out);
      out->push_back('}');
    }
    out->push_back('\n');
  }

 private:
  utils::TimeZone zone_;
};

}  // namespace

// Any secret word anywhere in the normalized key counts, e.g. "key_passphrase" normalizes to
// "keypassphrase", which contains "passphrase".
bool IsSecretKey(std::string_view key) {
  const std::string n = Normalize(key);
  for (auto w : kSecretWords) {
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

std::unique_ptr<Encoder> NewJsonEncoder(JsonLayout layout, utils::TimeZone zone) {
  return std::make_unique<JsonEncoder>(layout, zone);
}

std::unique_ptr<Encoder> NewConsoleEncoder(utils::TimeZone zone) {
  return std::make_unique<ConsoleEncoder>(zone);
}

std::string FormatISO8601Millis(std::chrono::system_clock::time_point t, utils::TimeZone zone) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // Integer division truncates toward zero, so before the epoch the remainder is negative; e.g. -1
  // ms gives secs 0 and frac -1, corrected to secs -1 and frac 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  struct tm tm;
  if (zone == utils::TimeZone::kUtc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char fbuf[8];
  std::snprintf(fbuf, sizeof(fbuf), ".%03d", static_cast<int>(frac));
  out += fbuf;
  // tm_gmtoff is seconds east of UTC; an offset of 3600 prints as "+0100", and a local zone at
  // offset zero also prints "Z".
  long off = zone == utils::TimeZone::kUtc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char obuf[32];
    long a = off < 0 ? -off : off;
    std::snprintf(obuf, sizeof(obuf), "%c%02ld%02ld", off < 0 ? '-' : '+', a / 3600,
                  (a % 3600) / 60);
    out += obuf;
  }
  return out;
}

}  // namespace vireth::common::logging
