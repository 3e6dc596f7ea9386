/*
 * Mints unsigned JWTs: the header {"alg":"none"} and the payload are each base64url-encoded
 * without padding, joined by dots, and followed by an empty signature part. MintJwt first sets
 * "exp" from the injected clock.
 */
#include "tools/fakecloud/jwt_mint.h"

#include <nlohmann/json.hpp>

namespace vireth::tools::fakecloud {

// Three bytes become four characters; a leftover byte gives two and a leftover pair gives three,
// with no '='. For example, "ab" encodes to three characters.
std::string Base64UrlNoPad(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string MintJwtRaw(const std::string& payload_json) {
  return Base64UrlNoPad(R"({"alg":"none","typ":"JWT"})") + "." + Base64UrlNoPad(payload_json) + ".";
}

std::string MintJwt(const vireth::common::utils::Clock& clock, std::chrono::seconds lifetime,
                    const std::string& payload_json) {
  // Parsing throws on malformed JSON; an "exp" already in the payload is overwritten with the
  // clock's seconds since its epoch plus the lifetime.
  nlohmann::json payload = nlohmann::json::parse(payload_json);
  payload["exp"] =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch() + lifetime)
          .count();
  return MintJwtRaw(payload.dump());
}

}  // namespace vireth::tools::fakecloud
