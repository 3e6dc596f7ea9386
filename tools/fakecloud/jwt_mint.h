#pragma once

// Unsigned JWTs for the fake cloud services and the tests: the header says
// "alg" "none" and the signature piece is empty.

#include <chrono>
#include <string>

#include "common/utils/clock.h"

namespace vireth::tools::fakecloud {

// Base64 with the URL-safe alphabet and no padding.
std::string Base64UrlNoPad(const std::string& bytes);

// A token whose payload is `payload_json` (a JSON object) with "exp" set to
// `clock.Now() + lifetime` in whole seconds.
std::string MintJwt(const vireth::common::utils::Clock& clock, std::chrono::seconds lifetime,
                    const std::string& payload_json = "{}");

// A token with exactly the given payload.
std::string MintJwtRaw(const std::string& payload_json);

}  // namespace vireth::tools::fakecloud
