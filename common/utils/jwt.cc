/*
 * Splits a token on dots into exactly three parts and decodes the first two from URL-safe base64.
 * Each of those is read as JSON into a map of JwtValue, and the whole token minus the prefix is
 * kept in raw. Base64 errors give the offset of the bad character, and JSON errors carry the
 * parser's message. IsExpired and StringClaim read their claims only from the decoded payload map.
 */
#include "common/utils/jwt.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vireth::common::utils {

namespace {

// Maps the URL-safe alphabet to 0..63 and every other byte, '+' and '/' included, to -1.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error IllegalAt(size_t i) {
  return Error("illegal base64 data at input byte " + std::to_string(i));
}

// Every number is read as a double, so integers beyond 2^53 lose precision. Any type not listed
// becomes kNull.
JwtValue ToValue(const nlohmann::json& j) {
  JwtValue v;
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      v.kind = JwtValue::Kind::kBool;
      v.boolean = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      v.kind = JwtValue::Kind::kNumber;
      v.number = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = JwtValue::Kind::kString;
      v.text = j.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = JwtValue::Kind::kArray;
      v.text = j.dump();
      break;
    case nlohmann::json::value_t::object:
      v.kind = JwtValue::Kind::kObject;
      v.text = j.dump();
      break;
    default:
      v.kind = JwtValue::Kind::kNull;
  }
  return v;
}

Status FillMap(const nlohmann::json& j, JwtMap* out) {
  // A JSON null header or payload gives an empty map, not an error.
  if (j.is_null()) return Ok();
  if (!j.is_object()) {
    return Error(std::string("cannot decode a JSON ") + j.type_name() + " into a map");
  }
  for (auto it = j.begin(); it != j.end(); ++it) (*out)[it.key()] = ToValue(it.value());
  return Ok();
}

}  // namespace

Result<std::string> DecodeJwtPart(std::string_view part) {
  std::string s(part);
  while (s.size() % 4 != 0) s += '=';
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t q = 0; q < s.size(); q += 4) {
    int vals[4];
    int n = 0;  // characters before padding in this quantum
    for (size_t j = 0; j < 4; ++j) {
      const char c = s[q + j];
      if (c == '=') {
        // Only the last two characters of a quantum may be '=', and a '=' in position 2 must be
        // followed by another.
        if (j < 2) return IllegalAt(q + j);
        if (j == 2 && s[q + 3] != '=') return IllegalAt(q + j);
        if (q + 4 < s.size()) return IllegalAt(q + 4);  // data after the padding
        break;
      }
      int v = DecodeChar(c);
      if (v < 0) return IllegalAt(q + j);
      vals[n++] = v;
    }
    // n is at least 2 here, because padding in the first two positions is refused. Two characters
    // yield one byte, three yield two, and four yield three.
    const uint32_t bits = (static_cast<uint32_t>(vals[0]) << 18) |
                          (static_cast<uint32_t>(vals[1]) << 12) |
                          (n > 2 ? static_cast<uint32_t>(vals[2]) << 6 : 0) |
                          (n > 3 ? static_cast<uint32_t>(vals[3]) : 0);
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (n > 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (n > 3) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

Result<JwtToken> ParseJwt(std::string_view token) {
  // The prefix is optional and is removed at most once.
  if (token.substr(0, kSecurityTokenPrefix.size()) == kSecurityTokenPrefix) {
    token.remove_prefix(kSecurityTokenPrefix.size());
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty parts are kept, so an empty token is one part and "a..b" is three.
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Error("the given token string contains an invalid number of parts");
  JwtToken jwt;
  jwt.raw = std::string(token);

  auto header = DecodeJwtPart(parts[0]);
  if (!header.ok()) return Error("failed to decode the header bytes: " + header.error().Text());
  try {
    // parse throws on content after the header's JSON value, unlike the stream read of the payload
    // below.
    auto j = nlohmann::json::parse(*header);
    // Header map errors are returned with no "failed to decode" prefix.
    if (auto st = FillMap(j, &jwt.header); !st.ok()) return st.error();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }

  auto payload = DecodeJwtPart(parts[1]);
  if (!payload.ok()) return Error("failed to decode the payload bytes: " + payload.error().Text());
  try {
    // Only the first JSON value counts; whatever follows it is ignored.
    std::istringstream in(*payload);
    nlohmann::json j;
    in >> j;
    if (auto st = FillMap(j, &jwt.payload); !st.ok()) {
      return Error("failed to decode the payload json: " + st.error().Text());
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("failed to decode the payload json: ") + e.what());
  }
  return jwt;
}

Result<JwtExpiry> JwtToken::IsExpired(const Clock& clock) const {
  auto it = payload.find("exp");
  if (it == payload.end() || it->second.kind != JwtValue::Kind::kNumber ||
      !std::isfinite(it->second.number)) {
    return Error("the token has no numeric \"exp\" claim");
  }
  // Kept within what a time point can hold (about the year 2262).
  const double secs = std::clamp(it->second.number, -9e9, 9e9);
  // The cast truncates toward zero, so 1767366546.9 becomes 1767366546.
  const auto exp = std::chrono::seconds(static_cast<int64_t>(secs));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch());
  JwtExpiry e;
  e.expires_at = std::chrono::system_clock::time_point(exp);
  // Both sides are whole seconds, since duration_cast drops the clock's fraction. At 0.9 s past a
  // second, an exp exactly 300 s after that second counts as expired.
  e.expired = now + kJwtExpiryBuffer >= exp;
  return e;
}

std::optional<std::string> JwtToken::StringClaim(std::string_view key) const {
  auto it = payload.find(std::string(key));
  if (it == payload.end() || it->second.kind != JwtValue::Kind::kString) return std::nullopt;
  return it->second.text;
}

}  // namespace vireth::common::utils
