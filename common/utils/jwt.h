#pragma once

// Taking a JSON Web Token apart: header and payload decoded, the signature
// neither decoded nor verified.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/utils/clock.h"
#include "common/utils/result.h"

namespace vireth::common::utils {

// The prefix that the credential sources put in front of a session token in
// their key id.
inline constexpr std::string_view kSecurityTokenPrefix = "ST$";

// One JSON value of a token's header or payload. Numbers are 64-bit floats;
// an array or object is kept as its JSON text.
struct JwtValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // the string, or the JSON text of an array or object

  bool operator==(const JwtValue&) const = default;
};

using JwtMap = std::map<std::string, JwtValue>;

struct JwtExpiry {
  std::chrono::system_clock::time_point expires_at;
  bool expired = false;
};

struct JwtToken {
  std::string raw;  // the token without its key-id prefix
  JwtMap header;
  JwtMap payload;

  // The payload's "exp" (seconds since the epoch, cut to whole seconds). The
  // token counts as expired when now, in whole seconds, plus five minutes is
  // at or past it. A payload without a numeric "exp" is an error.
  Result<JwtExpiry> IsExpired(const Clock& clock = Clock::System()) const;

  // A text claim of the payload.
  std::optional<std::string> StringClaim(std::string_view key) const;
};

inline constexpr std::chrono::seconds kJwtExpiryBuffer{300};

Result<JwtToken> ParseJwt(std::string_view token);

// Base64 with the URL-safe alphabet, "=" padding added up to a multiple of
// four before decoding. Errors read "illegal base64 data at input byte N".
Result<std::string> DecodeJwtPart(std::string_view part);

}  // namespace vireth::common::utils
