#pragma once

// PEM text to keys, certificates and certificate requests and back, plus a
// passphrase-locked RSA key for encrypted private-key blocks.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/crypto/keys.h"
#include "common/crypto/pem.h"
#include "common/crypto/x509.h"
#include "common/utils/result.h"

namespace vireth::certutil {

using PemBlock = common::crypto::PemBlock;

// An RSA key kept in its encrypted PEM block until Unlock. Safe to share
// between threads. Has no text form.
class EncryptedKey {
 public:
  explicit EncryptedKey(PemBlock pem) : pem_(std::move(pem)) {}

  bool Locked() const;
  // The encrypted block exactly as read.
  const PemBlock& Pem() const { return pem_; }

  // Decrypts the block (RFC 1423) and parses the plaintext as PKCS #1; the
  // plaintext is wiped either way. On failure nothing changes.
  common::utils::Status Unlock(std::string_view passphrase);
  // Drops the key; it must be unlocked again before use.
  void Lock();

  // RSA PKCS #1 v1.5 signature over a digest made with `hash`.
  common::utils::Result<std::string> Sign(common::crypto::HashAlgorithm hash,
                                          std::string_view digest) const;
  common::utils::Result<common::crypto::SecretBytes> Decrypt(common::crypto::RsaPadding padding,
                                                             std::string_view ciphertext) const;
  // The public half; absent until the first Unlock. It stays available after
  // Lock, since it is not secret.
  std::optional<common::crypto::PublicKey> Public() const;

 private:
  const PemBlock pem_;
  mutable std::mutex mu_;  // guards key_ and pub_
  std::optional<common::crypto::PrivateKey> key_;
  std::optional<common::crypto::PublicKey> pub_;
};

// "Can't perform this operation on a locked key"
extern const char* const kErrLockedKey;

// A decoded PEM item. Private keys of every kind share PrivateKey (RSA, EC or
// another PKCS #8 kind, told apart by Kind()); public keys likewise.
using Item = std::variant<common::crypto::Certificate, common::crypto::CertificateRequest,
                          common::crypto::PublicKey, common::crypto::PrivateKey,
                          std::shared_ptr<EncryptedKey>>;

// The name of an item's kind, as error texts show it.
std::string ItemKindName(const Item& item);

// Every PEM block, in order; "no PEM blocks found" when there is none.
common::utils::Result<std::vector<PemBlock>> DecodePEMs(std::string_view data);

// The blocks of exactly `type`, decoded by that type; "failed to decode PEM"
// when the data holds no PEM block at all.
common::utils::Result<std::vector<Item>> DecodePEM(std::string_view data, std::string_view type);

// One PEM block without headers for the item.
common::utils::Result<std::string> EncodePEM(const Item& item);

// PKCS #1, SEC 1, then PKCS #8 (RSA or EC only); the block's type and headers
// are not looked at.
common::utils::Result<common::crypto::PrivateKey> ParseKey(const PemBlock& block);

// The first block that parses as a key.
common::utils::Result<common::crypto::PrivateKey> LoadKey(std::string_view data);

// The first certificate; nullopt (and no error) when the data holds PEM
// blocks but no certificate.
common::utils::Result<std::optional<common::crypto::Certificate>> LoadCert(std::string_view data);

}  // namespace vireth::certutil
