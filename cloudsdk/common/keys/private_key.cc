#include "cloudsdk/common/keys/private_key.h"

#include "common/crypto/pem.h"

namespace vireth::cloudsdk::common::keys {

namespace crypto = vireth::common::crypto;
using vireth::common::utils::Error;
using vireth::common::utils::Result;

namespace {

Result<crypto::PrivateKey> ParsePkcsPrivateKey(std::string_view der) {
  if (auto rsa = crypto::PrivateKey::FromPkcs1Der(der); rsa.ok()) return rsa;
  auto key = crypto::PrivateKey::FromPkcs8Der(der);
  if (!key.ok()) return Error("failed to parse private key");
  if (key->Kind() != crypto::KeyKind::kRsa) {
    return Error("unsupportesd private key type in PKCS8 wrapping");
  }
  return key;
}

}  // namespace

Result<crypto::PrivateKey> PrivateKeyFromBytesWithPassword(
    std::string_view pem, std::optional<std::string_view> password) {
  auto decoded = crypto::PemDecode(pem);
  if (!decoded) return Error("PEM data was not found in buffer");
  const crypto::PemBlock& block = decoded->block;
  if (!crypto::IsEncryptedPemBlock(block)) return ParsePkcsPrivateKey(block.bytes.view());
  if (!password) return Error("private key password is required for encrypted private keys");
  auto plain = crypto::DecryptPemBlock(block, *password);
  if (!plain.ok()) return plain.error();
  return ParsePkcsPrivateKey(plain->view());
}

Result<crypto::PrivateKey> PrivateKeyFromBytes(std::string_view pem,
                                               std::optional<std::string_view> password) {
  return PrivateKeyFromBytesWithPassword(pem, password);
}

}  // namespace vireth::cloudsdk::common::keys
