/*
 * Implements the JWT-backed security token. NewPrincipalToken parses the text once and keeps the
 * raw string, the decoded token and a pointer to the clock in a PrincipalToken. Claims are looked
 * up in the decoded payload, and validity is worked out on each call by ExpiredWithBuffer against
 * that clock. A missing or non-numeric "exp" counts as expired. A parse failure is wrapped with
 * its cause but without the token text.
 */
#include "cloudsdk/common/auth/security_token.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "cloudsdk/common/sdk_logger.h"

namespace vireth::cloudsdk::common::auth {

// The NoSuchClaim payload, not the text, is what IsNoSuchClaim looks for.
Error ErrNoSuchClaim() { return Error::WithPayload(std::string(kNoSuchClaim), NoSuchClaim{}); }

// Tests for the payload type rather than comparing message text.
bool IsNoSuchClaim(const Error& e) { return e.Find<NoSuchClaim>() != nullptr; }

// Only used for the debug line when a token is found expired.
std::string TimeOfDay(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Milliseconds within the second. For a time before the epoch, such as -1500 ms, % gives -500,
  // which the next line turns into 500.
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// A non-finite number is treated like a missing one. Checking it before the integer cast below
// keeps NaN and infinity out of that cast.
bool ExpiredWithBuffer(const JwtToken& jwt, const Clock& clock, std::chrono::seconds buffer) {
  using namespace std::chrono;
  auto it = jwt.payload.find("exp");
  if (it == jwt.payload.end() || it->second.kind != JwtValue::Kind::kNumber ||
      !std::isfinite(it->second.number)) {
    return true;
  }
  // The fraction is cut: exp 1000.9 compares as 1000.
  const auto exp = static_cast<int64_t>(std::trunc(it->second.number));
  const int64_t now = duration_cast<seconds>(clock.Now().time_since_epoch()).count();
  // With buffer 300: exp = now+300 gives 300 <= 300, so expired; exp = now+301 is still valid.
  const bool expired = exp <= now + buffer.count();
  if (expired) {
    Debugf("Token expires at:  {}, currently expired due to bufferTime: {}",
           TimeOfDay(system_clock::time_point(seconds(exp))), true);
  }
  return expired;
}

// A claim holding JSON null is found and returned with kind kNull. Only a missing key gives
// ErrNoSuchClaim.
Result<JwtValue> PrincipalToken::GetClaim(std::string_view name) const {
  auto it = jwt_.payload.find(std::string(name));
  if (it == jwt_.payload.end()) return ErrNoSuchClaim();
  return it->second;
}

bool PrincipalToken::ValidWithExp(std::chrono::seconds buffer) const {
  // Reads the clock the token was created with, so that clock must outlive the token.
  return !ExpiredWithBuffer(jwt_, *clock_, buffer);
}

Result<std::shared_ptr<const SecurityToken>> NewPrincipalToken(std::string_view text,
                                                               const Clock& clock) {
  auto jwt = vireth::common::utils::ParseJwt(text);
  if (!jwt.ok()) {
    // Only the parser's message goes into the error, so the token text does not reach logs through
    // it.
    return Error::WithCause("failed to parse the token string: " + jwt.error().Text(), jwt.error());
  }
  return std::shared_ptr<const SecurityToken>(
      std::make_shared<PrincipalToken>(std::string(text), std::move(jwt).value(), clock));
}

}  // namespace vireth::cloudsdk::common::auth
