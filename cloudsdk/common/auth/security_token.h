#pragma once

// Security tokens: every session token the cloud hands out is a JWT kept as
// the text received plus its decoded header and payload, so that validity
// can be tested against the clock and claims can be read.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/utils/clock.h"
#include "common/utils/jwt.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common::auth {

using vireth::common::utils::Clock;
using vireth::common::utils::Error;
using vireth::common::utils::JwtToken;
using vireth::common::utils::JwtValue;
using vireth::common::utils::Result;

// Text of the error returned for a claim the token lacks.
inline constexpr std::string_view kNoSuchClaim = "no such claim";
// Payload that marks that error.
struct NoSuchClaim {};
Error ErrNoSuchClaim();
bool IsNoSuchClaim(const Error& e);

// Time before expiry at which a token stops counting as valid.
inline constexpr std::chrono::seconds kTokenRenewalBuffer{300};

class SecurityToken {
 public:
  virtual ~SecurityToken() = default;
  // The payload's value of `name`; ErrNoSuchClaim when absent (a JSON null
  // is present).
  virtual Result<JwtValue> GetClaim(std::string_view name) const = 0;
  virtual const std::string& String() const = 0;
  // True while the expiry is more than 300 seconds away.
  virtual bool Valid() const = 0;
  // True while the expiry is more than `buffer` away.
  virtual bool ValidWithExp(std::chrono::seconds buffer) const = 0;
};

class PrincipalToken : public SecurityToken {
 public:
  PrincipalToken(std::string text, JwtToken jwt, const Clock& clock)
      : token_string_(std::move(text)), jwt_(std::move(jwt)), clock_(&clock) {}
  Result<JwtValue> GetClaim(std::string_view name) const override;
  const std::string& String() const override { return token_string_; }
  bool Valid() const override { return ValidWithExp(kTokenRenewalBuffer); }
  bool ValidWithExp(std::chrono::seconds buffer) const override;

 private:
  std::string token_string_;
  JwtToken jwt_;
  const Clock* clock_;
};

// Parses `text` as a JWT; the token text never goes into the error.
Result<std::shared_ptr<const SecurityToken>> NewPrincipalToken(
    std::string_view text, const Clock& clock = Clock::System());

// True when the token's "exp", cut to whole seconds, is at or before now plus
// `buffer` (whole seconds). A token without a numeric "exp" counts as
// expired, so that it is renewed rather than used.
bool ExpiredWithBuffer(const JwtToken& jwt, const Clock& clock, std::chrono::seconds buffer);

// "15:04:05.000" in local time.
std::string TimeOfDay(std::chrono::system_clock::time_point t);

}  // namespace vireth::cloudsdk::common::auth
