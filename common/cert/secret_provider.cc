/*
 * Converts the four-field cert record to and from JSON text and holds the key helpers that both
 * providers share. DeserializeKey loads a key through certutil and refuses any key that is not
 * RSA. SerializeRsaKey turns a present key into PEM text. Each helper logs its outcome through the
 * caller's logger and reports failure as an error result.
 */
#include "common/cert/secret_provider.h"
#include "common/utils/strings.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "certutil/certutil.h"

namespace vireth::common::cert {

namespace lg = logging;
using utils::Error;
using utils::Result;

std::string EncodeCertData(const CertData& data) {
  // ordered_json keeps the keys in the order the file format fixes.
  nlohmann::ordered_json j;
  j["CertId"] = data.CertId;
  j["Cert"] = data.Cert;
  j["CertChain"] = data.CertChain;
  j["PrivateKey"] = data.PrivateKey;
  return j.dump();
}

namespace {

using utils::EqualFold;

}  // namespace

Result<CertData> DecodeCertData(std::string_view json) {
  // The third argument `false` makes parse report malformed input as a discarded value rather than
  // throw, and the next line checks for that value.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON in the cert data");
  if (!j.is_object()) return Error("the cert data is not a JSON object");
  CertData out;
  // Each pair ties a JSON key to the field it fills, so one loop handles all four fields; a key
  // absent from the input leaves its field empty.
  std::pair<const char*, std::string*> fields[] = {{"CertId", &out.CertId},
                                                   {"Cert", &out.Cert},
                                                   {"CertChain", &out.CertChain},
                                                   {"PrivateKey", &out.PrivateKey}};
  for (auto& [key, target] : fields) {
    // An exact match wins over a case-folded one, as a case-insensitive
    // decoder would prefer it.
    const nlohmann::json* found = nullptr;
    // For each field, every member is scanned. An exact key ends the scan; the first case-folded
    // match is kept only as a fallback. Example: with members "certid" then "CertId", "certid" is
    // remembered first, then "CertId" replaces it and stops the loop.
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == key) {
        found = &it.value();
        break;
      }
      if (found == nullptr && EqualFold(it.key(), key)) found = &it.value();
    }
    // A null value is treated like a missing key, but any other non-text value fails the whole
    // decode.
    if (found == nullptr || found->is_null()) continue;
    if (!found->is_string())
      return Error(std::string("the cert data field ") + key + " is not text");
    *target = found->get<std::string>();
  }
  return out;
}

Result<crypto::PrivateKey> DeserializeKey(std::string_view text, const lg::Logger& logger) {
  logger.Info("try deserializing the private key...");
  auto key = certutil::LoadKey(text);
  if (!key.ok()) {
    logger.Error("failed to parse private key bytes", {lg::Err(key.error())});
    return key.error();
  }
  // A key that parsed but is of another kind is still refused.
  if (key.value().Kind() != crypto::KeyKind::kRsa) {
    logger.Error("failed to parse private key to RSA key type");
    return Error("failed to parse private key to RSA key type");
  }
  logger.Info("successfully deserialize the RSA private key");
  return key;
}

Result<std::string> SerializeRsaKey(const std::optional<crypto::PrivateKey>& key,
                                    const lg::Logger& logger) {
  // An empty optional is refused before certutil is called.
  if (!key.has_value()) return Error("unable to serialize nil private key");
  auto pem = certutil::EncodePEM(*key);
  if (!pem.ok()) {
    logger.Error("failed to parse private key to key bytes", {lg::Err(pem.error())});
    return pem.error();
  }
  logger.Info("successfully serialized the private key");
  return pem;
}

}  // namespace vireth::common::cert
