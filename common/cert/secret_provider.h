#pragma once

// The holder of the agent's own key and certificate, shared by the signing
// path and the renewal worker, and the helpers both of its implementations use.

#include <optional>
#include <string>
#include <string_view>

#include "common/crypto/keys.h"
#include "common/logging/logger.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::cert {

// Key data file name in the agent's key directory.
inline constexpr std::string_view kKeyDataFileName = "vrk-cert-key-data";

struct CertData {
  std::string CertId;
  std::string Cert;
  std::string CertChain;
  std::string PrivateKey;
  bool operator==(const CertData&) const = default;
};

// JSON with the four keys in order, no indentation.
std::string EncodeCertData(const CertData& data);
// Keys matched without regard to case; other keys ignored; missing ones empty.
utils::Result<CertData> DecodeCertData(std::string_view json);

class SecretProvider {
 public:
  virtual ~SecretProvider() = default;
  virtual utils::Result<std::string> CreateCertificateSignedRequest() = 0;
  virtual utils::Result<std::string> CreateCertificateSignedRequestWithKey(
      const std::optional<crypto::PrivateKey>& key) = 0;
  virtual std::string GetCert() = 0;
  virtual std::string GetCertChain() = 0;
  virtual std::string GetCertId() = 0;
  virtual utils::Status GetInitialCertBundle(const utils::Context& ctx,
                                             const std::string& cert_id) = 0;
  virtual std::optional<crypto::PrivateKey> GetKey() = 0;
  virtual utils::Result<std::string> SerializeKey(const std::optional<crypto::PrivateKey>& key) = 0;
  virtual utils::Status UpdateCertAndKey(const std::optional<CertData>& data) = 0;
};

// The first PEM block of `text` that parses as a key; it must be RSA. Logs as
// the key reader of both providers does.
utils::Result<crypto::PrivateKey> DeserializeKey(std::string_view text,
                                                 const logging::Logger& logger);

// One PKCS #1 "RSA PRIVATE KEY" block.
utils::Result<std::string> SerializeRsaKey(const std::optional<crypto::PrivateKey>& key,
                                           const logging::Logger& logger);

}  // namespace vireth::common::cert
