#pragma once

// Public and private keys of the crypto bridge (RSA, EC and whatever else
// PKCS #8 can carry). Both are cheap shared handles: copies refer to the same
// immutable key, and every operation may run on many threads at once.
// A PrivateKey has no text form; its encodings come back as SecretBytes.

#include <string>
#include <string_view>

#include "common/crypto/bytes.h"
#include "common/crypto/digest.h"
#include "common/utils/result.h"

// OpenSSL's key type, kept out of the callers' includes.
struct evp_pkey_st;

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

enum class KeyKind { kRsa, kEc, kEd25519, kEd448, kOther };

// "RSA", "EC", "Ed25519", "Ed448" or "unknown".
std::string_view KeyKindName(KeyKind kind);

enum class RsaPadding { kPkcs1v15, kOaepSha1, kOaepSha256 };

class PublicKey {
 public:
  // SubjectPublicKeyInfo (PKIX) DER.
  static utils::Result<PublicKey> FromPkixDer(std::string_view der);

  PublicKey(const PublicKey& other);
  PublicKey(PublicKey&& other) noexcept;
  PublicKey& operator=(PublicKey other) noexcept;
  ~PublicKey();

  KeyKind Kind() const;
  int Bits() const;
  utils::Result<std::string> PkixDer() const;
  // Checks a signature over `message` (RSA: PKCS #1 v1.5; EC: ECDSA, DER).
  utils::Status VerifyMessage(HashAlgorithm hash, std::string_view message,
                              std::string_view signature) const;
  // RSA encryption (used to check decryption and by tests).
  utils::Result<std::string> Encrypt(RsaPadding padding, std::string_view plaintext) const;

  bool operator==(const PublicKey& other) const;

  // Takes over one reference to `pkey`.
  static PublicKey Adopt(evp_pkey_st* pkey);
  evp_pkey_st* native() const { return pkey_; }

 private:
  explicit PublicKey(evp_pkey_st* pkey) : pkey_(pkey) {}
  evp_pkey_st* pkey_;
};

class PrivateKey {
 public:
  // A new RSA key with public exponent 65537.
  static utils::Result<PrivateKey> GenerateRsa(int bits);
  // PKCS #1 RSAPrivateKey DER.
  static utils::Result<PrivateKey> FromPkcs1Der(std::string_view der);
  // SEC 1 ECPrivateKey DER.
  static utils::Result<PrivateKey> FromSec1Der(std::string_view der);
  // PKCS #8 PrivateKeyInfo DER (unencrypted), of any key kind.
  static utils::Result<PrivateKey> FromPkcs8Der(std::string_view der);

  PrivateKey(const PrivateKey& other);
  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey other) noexcept;
  ~PrivateKey();

  KeyKind Kind() const;
  int Bits() const;
  PublicKey Public() const;

  utils::Result<SecretBytes> Pkcs1Der() const;  // RSA only
  utils::Result<SecretBytes> Sec1Der() const;   // EC only
  utils::Result<SecretBytes> Pkcs8Der() const;

  // Signs a digest made with `hash` (RSA: PKCS #1 v1.5 with the digest
  // identifier; EC: ECDSA, DER). RSA blinding draws on the CSPRNG.
  utils::Result<std::string> SignDigest(HashAlgorithm hash, std::string_view digest) const;
  // Hashes `message` with `hash`, then signs as SignDigest does.
  utils::Result<std::string> SignMessage(HashAlgorithm hash, std::string_view message) const;
  // RSA decryption.
  utils::Result<SecretBytes> Decrypt(RsaPadding padding, std::string_view ciphertext) const;

  // True when both hold the same key.
  bool operator==(const PrivateKey& other) const;

  static PrivateKey Adopt(evp_pkey_st* pkey);
  evp_pkey_st* native() const { return pkey_; }

 private:
  explicit PrivateKey(evp_pkey_st* pkey) : pkey_(pkey) {}
  evp_pkey_st* pkey_;
};

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
