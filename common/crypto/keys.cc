/*
 * Wraps OpenSSL EVP_PKEY handles as PublicKey and PrivateKey. Public keys are read with
 * d2i_PUBKEY. Private keys go through DecodePrivate, which checks the DER outline with HasShape
 * and ReadTagLength before an OpenSSL decoder runs; EncodePrivate does the reverse, copying output
 * into SecretBytes. Each handle owns one reference to its EVP_PKEY: copies share it via up_ref,
 * and each destructor releases one. Signing, verifying and RSA encryption build a fresh OpenSSL
 * context per call, so calls share nothing mutable but the key itself.
 */
#include "common/crypto/keys.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <utility>

#include "common/crypto/digest_internal.h"
#include "common/crypto/openssl_error.h"

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

using utils::Error;
using utils::Result;
using utils::Status;

namespace {

// Maps OpenSSL's base key id to KeyKind; any other id, for example DSA, becomes kOther.
KeyKind KindOf(const EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
      return KeyKind::kRsa;
    case EVP_PKEY_EC:
      return KeyKind::kEc;
    case EVP_PKEY_ED25519:
      return KeyKind::kEd25519;
    case EVP_PKEY_ED448:
      return KeyKind::kEd448;
    default:
      return KeyKind::kOther;
  }
}

// Frees the context on every return path of the function that made it; a null ctx is accepted.
struct PkeyCtx {
  EVP_PKEY_CTX* ctx;
  ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
};

// Reads one DER tag and length at `pos`; false when malformed. Sets `pos` to
// the start of the contents.
bool ReadTagLength(std::string_view der, size_t& pos, uint8_t& tag, size_t& len) {
  // A tag and at least one length byte are needed.
  if (pos + 2 > der.size()) return false;
  tag = static_cast<uint8_t>(der[pos++]);
  uint8_t first = static_cast<uint8_t>(der[pos++]);
  // Short form: a first length byte below 0x80 is the length itself, e.g. 0x05 means 5.
  if (first < 0x80) {
    len = first;
  } else {
    // Long form: the low 7 bits count the length bytes that follow, so 0x82 0x01 0x00 gives 256. A
    // count of 0 or more than fits in size_t is refused.
    size_t n = first & 0x7f;
    if (n == 0 || n > sizeof(size_t) || pos + n > der.size()) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(der[pos++]);
  }
  // The length must fit in the bytes left, so callers can add pos + len without passing the end.
  return len <= der.size() - pos;
}

// The private-key structures differ in their second element: an INTEGER
// (PKCS #1 RSAPrivateKey), an OCTET STRING (SEC 1 ECPrivateKey) or a
// SEQUENCE (PKCS #8 AlgorithmIdentifier). OpenSSL's decoders take the
// structure name only as a hint and would accept the others too, so each
// parser checks the shape first. Also refuses trailing bytes.
bool HasShape(std::string_view der, uint8_t second_tag) {
  size_t pos = 0, len = 0;
  uint8_t tag = 0;
  // The outer element must be a SEQUENCE (0x30) that ends exactly at the end of the input; this is
  // what refuses trailing bytes.
  if (!ReadTagLength(der, pos, tag, len) || tag != 0x30 || pos + len != der.size()) return false;
  // The first inner element must be the version INTEGER (0x02); its contents are skipped to reach
  // the second element.
  if (!ReadTagLength(der, pos, tag, len) || tag != 0x02) return false;
  pos += len;
  return ReadTagLength(der, pos, tag, len) && tag == second_tag;
}

// Decodes one DER structure into a key pair; the whole input must be used.
Result<EVP_PKEY*> DecodePrivate(std::string_view der, const char* structure, const char* keytype,
                                std::string_view what) {
  // Chooses the expected second tag: a SEQUENCE for PrivateKeyInfo, an OCTET STRING for EC,
  // otherwise an INTEGER as in RSAPrivateKey.
  uint8_t second_tag = std::string_view(structure) == "PrivateKeyInfo" ? 0x30
                       : std::string_view(keytype) == "EC"             ? 0x04
                                                                       : 0x02;
  if (!HasShape(der, second_tag)) return Error("failed to parse " + std::string(what));
  EVP_PKEY* pkey = nullptr;
  // EVP_PKEY_KEYPAIR asks for both the private and public parts, so a public-only structure does
  // not decode.
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keytype,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return OpenSslError(std::string("no decoder for ") + std::string(what));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  int ok = der.empty() ? 0 : OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    // The returned error has a fixed message, so the decoder's queued OpenSSL errors are cleared
    // rather than reported.
    ClearOpenSslErrors();
    return Error("failed to parse " + std::string(what));
  }
  // left counts input bytes the decoder did not consume.
  if (left != 0) {
    EVP_PKEY_free(pkey);
    return Error("failed to parse " + std::string(what) + ": trailing data");
  }
  // The caller takes over this one reference and must wrap or free it.
  return pkey;
}

Result<SecretBytes> EncodePrivate(const EVP_PKEY* pkey, const char* structure,
                                  std::string_view what) {
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
  // Zero encoders means no encoder fits this key and structure, so the failure is reported before
  // any encoding is attempted.
  if (ectx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ectx) == 0) {
    OSSL_ENCODER_CTX_free(ectx);
    return OpenSslError("no encoder for " + std::string(what));
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ectx, &data, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (ok != 1) return OpenSslError("encoding " + std::string(what) + " failed");
  // The DER is copied into SecretBytes, and OPENSSL_clear_free zeroes OpenSSL's buffer, so the key
  // bytes end up only in storage that gets wiped.
  SecretBytes out(std::string_view(reinterpret_cast<const char*>(data), len));
  OPENSSL_clear_free(data, len);
  return out;
}

Status SetRsaPadding(EVP_PKEY_CTX* ctx, RsaPadding padding) {
  switch (padding) {
    case RsaPadding::kPkcs1v15:
      if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) {
        return OpenSslError("setting RSA padding failed");
      }
      return utils::Ok();
    case RsaPadding::kOaepSha1:
    case RsaPadding::kOaepSha256: {
      // OAEP uses the same digest for the label hash and for MGF1, e.g. SHA-256 for both with
      // kOaepSha256.
      const EVP_MD* md = padding == RsaPadding::kOaepSha1 ? EVP_sha1() : EVP_sha256();
      if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
          EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) != 1 ||
          EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) != 1) {
        return OpenSslError("setting RSA OAEP padding failed");
      }
      return utils::Ok();
    }
  }
  // Reached only for a value outside the RsaPadding enumerators.
  return Error("unknown RSA padding");
}

}  // namespace

std::string_view KeyKindName(KeyKind kind) {
  switch (kind) {
    case KeyKind::kRsa:
      return "RSA";
    case KeyKind::kEc:
      return "EC";
    case KeyKind::kEd25519:
      return "Ed25519";
    case KeyKind::kEd448:
      return "Ed448";
    case KeyKind::kOther:
      break;
  }
  return "unknown";
}

// ---- PublicKey

PublicKey::PublicKey(const PublicKey& other) : pkey_(other.pkey_) {
  // A copy shares the key by taking one more OpenSSL reference; each handle later frees exactly
  // one.
  if (pkey_ != nullptr) EVP_PKEY_up_ref(pkey_);
}
// The moved-from handle holds null, which EVP_PKEY_free ignores in its destructor.
PublicKey::PublicKey(PublicKey&& other) noexcept : pkey_(std::exchange(other.pkey_, nullptr)) {}
// Copy-and-swap: the parameter already holds its own reference, and the old key is released when
// other is destroyed.
PublicKey& PublicKey::operator=(PublicKey other) noexcept {
  std::swap(pkey_, other.pkey_);
  return *this;
}
PublicKey::~PublicKey() { EVP_PKEY_free(pkey_); }

// No up_ref here: the caller's reference is transferred, not shared.
PublicKey PublicKey::Adopt(evp_pkey_st* pkey) { return PublicKey(pkey); }

Result<PublicKey> PublicKey::FromPkixDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PUBKEY advances p past what it consumed, so comparing p with the input end detects
  // trailing bytes.
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return OpenSslError("failed to parse PKIX public key");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    EVP_PKEY_free(pkey);
    return Error("failed to parse PKIX public key: trailing data");
  }
  return PublicKey(pkey);
}

KeyKind PublicKey::Kind() const { return KindOf(pkey_); }
int PublicKey::Bits() const { return EVP_PKEY_get_bits(pkey_); }

Result<std::string> PublicKey::PkixDer() const {
  unsigned char* data = nullptr;
  // With data null, i2d_PUBKEY allocates the buffer, which is released with OPENSSL_free after
  // copying.
  int len = i2d_PUBKEY(pkey_, &data);
  if (len <= 0) return OpenSslError("encoding PKIX public key failed");
  std::string out(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(data);
  return out;
}

Status PublicKey::VerifyMessage(HashAlgorithm hash, std::string_view message,
                                std::string_view signature) const {
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  if (mctx == nullptr) return OpenSslError("verify init failed");
  // Only a return of 1 from either step counts. A bad signature and an internal error both come
  // back as the same failure.
  int ok = EVP_DigestVerifyInit(mctx, nullptr, DigestMethod(hash), nullptr, pkey_);
  if (ok == 1) {
    ok = EVP_DigestVerify(mctx, reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size());
  }
  EVP_MD_CTX_free(mctx);
  if (ok != 1) return OpenSslError("signature verification failed");
  return utils::Ok();
}

Result<std::string> PublicKey::Encrypt(RsaPadding padding, std::string_view plaintext) const {
  // Checked before any OpenSSL context is made, so a non-RSA key fails with a plain message.
  if (Kind() != KeyKind::kRsa) return Error("encryption needs an RSA key");
  PkeyCtx c{EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr)};
  if (c.ctx == nullptr || EVP_PKEY_encrypt_init(c.ctx) != 1) {
    return OpenSslError("encrypt init failed");
  }
  if (auto s = SetRsaPadding(c.ctx, padding); !s.ok()) return s.error();
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  size_t len = 0;
  // Two passes: with a null output the first call reports the needed length, e.g. 256 bytes for a
  // 2048-bit key. The second writes the data and sets the actual length.
  if (EVP_PKEY_encrypt(c.ctx, nullptr, &len, in, plaintext.size()) != 1) {
    return OpenSslError("encryption failed");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       plaintext.size()) != 1) {
    return OpenSslError("encryption failed");
  }
  out.resize(len);
  return out;
}

bool PublicKey::operator==(const PublicKey& other) const {
  // Only a return of 1 counts as equal; mismatched key types or errors compare unequal.
  return EVP_PKEY_eq(pkey_, other.pkey_) == 1;
}

// ---- PrivateKey

PrivateKey::PrivateKey(const PrivateKey& other) : pkey_(other.pkey_) {
  if (pkey_ != nullptr) EVP_PKEY_up_ref(pkey_);
}
PrivateKey::PrivateKey(PrivateKey&& other) noexcept : pkey_(std::exchange(other.pkey_, nullptr)) {}
PrivateKey& PrivateKey::operator=(PrivateKey other) noexcept {
  std::swap(pkey_, other.pkey_);
  return *this;
}
PrivateKey::~PrivateKey() { EVP_PKEY_free(pkey_); }

PrivateKey PrivateKey::Adopt(evp_pkey_st* pkey) { return PrivateKey(pkey); }

Result<PrivateKey> PrivateKey::GenerateRsa(int bits) {
  // Sizes below 1024 bits are refused before OpenSSL is called.
  if (bits < 1024) return Error("RSA key size below 1024 bits");
  PkeyCtx c{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
  EVP_PKEY* pkey = nullptr;
  // The calls short-circuit, and pkey is set only when generation succeeds.
  if (c.ctx == nullptr || EVP_PKEY_keygen_init(c.ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(c.ctx, bits) != 1 || EVP_PKEY_generate(c.ctx, &pkey) != 1) {
    return OpenSslError("RSA key generation failed");
  }
  return PrivateKey(pkey);
}

Result<PrivateKey> PrivateKey::FromPkcs1Der(std::string_view der) {
  // "type-specific" with "RSA" selects RSAPrivateKey, so DecodePrivate expects an INTEGER as the
  // second element.
  auto pkey = DecodePrivate(der, "type-specific", "RSA", "PKCS #1 private key");
  if (!pkey.ok()) return pkey.error();
  return PrivateKey(*pkey);
}

Result<PrivateKey> PrivateKey::FromSec1Der(std::string_view der) {
  auto pkey = DecodePrivate(der, "type-specific", "EC", "SEC 1 EC private key");
  if (!pkey.ok()) return pkey.error();
  return PrivateKey(*pkey);
}

Result<PrivateKey> PrivateKey::FromPkcs8Der(std::string_view der) {
  // The keytype is null because PrivateKeyInfo names its own algorithm.
  auto pkey = DecodePrivate(der, "PrivateKeyInfo", nullptr, "PKCS #8 private key");
  if (!pkey.ok()) return pkey.error();
  return PrivateKey(*pkey);
}

KeyKind PrivateKey::Kind() const { return KindOf(pkey_); }
int PrivateKey::Bits() const { return EVP_PKEY_get_bits(pkey_); }

PublicKey PrivateKey::Public() const {
  // Re-encoding keeps only the public half in the returned handle.
  unsigned char* data = nullptr;
  int len = i2d_PUBKEY(pkey_, &data);
  // If encoding fails, abort() ends the process.
  if (len <= 0) std::abort();  // every key the bridge holds has a public half
  auto pub = PublicKey::FromPkixDer(
      std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
  OPENSSL_free(data);
  // Parsing the DER just produced by i2d_PUBKEY should not fail, so failure aborts.
  if (!pub.ok()) std::abort();
  return std::move(pub).value();
}

Result<SecretBytes> PrivateKey::Pkcs1Der() const {
  // The kind is checked up front so a wrong key type fails with a clear message instead of an
  // encoder lookup error.
  if (Kind() != KeyKind::kRsa) return Error("PKCS #1 encoding needs an RSA key");
  return EncodePrivate(pkey_, "type-specific", "PKCS #1 private key");
}

Result<SecretBytes> PrivateKey::Sec1Der() const {
  if (Kind() != KeyKind::kEc) return Error("SEC 1 encoding needs an EC key");
  return EncodePrivate(pkey_, "type-specific", "SEC 1 EC private key");
}

Result<SecretBytes> PrivateKey::Pkcs8Der() const {
  // No kind check: PrivateKeyInfo can carry any key type OpenSSL has an encoder for.
  return EncodePrivate(pkey_, "PrivateKeyInfo", "PKCS #8 private key");
}

Result<std::string> PrivateKey::SignDigest(HashAlgorithm hash, std::string_view digest) const {
  // The digest length must equal the hash's, e.g. 32 bytes for SHA-256, and is checked before
  // OpenSSL is reached.
  if (digest.size() != DigestSize(hash)) return Error("digest length does not match the hash");
  PkeyCtx c{EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr)};
  if (c.ctx == nullptr || EVP_PKEY_sign_init(c.ctx) != 1) return OpenSslError("sign init failed");
  // Only RSA takes a padding setting; EC keys are signed without one.
  if (Kind() == KeyKind::kRsa) {
    if (auto s = SetRsaPadding(c.ctx, RsaPadding::kPkcs1v15); !s.ok()) return s.error();
  }
  // For RSA, this also picks the digest identifier wrapped around the digest before signing.
  if (EVP_PKEY_CTX_set_signature_md(c.ctx, DigestMethod(hash)) != 1) {
    return OpenSslError("setting the signature digest failed");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  size_t len = 0;
  if (EVP_PKEY_sign(c.ctx, nullptr, &len, in, digest.size()) != 1) {
    return OpenSslError("signing failed");
  }
  // For ECDSA the first length is an upper bound and the DER signature may be shorter, hence the
  // resize after the second call.
  std::string out(len, '\0');
  if (EVP_PKEY_sign(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in, digest.size()) !=
      1) {
    return OpenSslError("signing failed");
  }
  out.resize(len);
  return out;
}

Result<std::string> PrivateKey::SignMessage(HashAlgorithm hash, std::string_view message) const {
  auto digest = Digest(hash, message);
  // A digest failure, such as an algorithm the provider lacks, is passed on unchanged.
  if (!digest.ok()) return digest.error();
  return SignDigest(hash, *digest);
}

Result<SecretBytes> PrivateKey::Decrypt(RsaPadding padding, std::string_view ciphertext) const {
  if (Kind() != KeyKind::kRsa) return Error("decryption needs an RSA key");
  PkeyCtx c{EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr)};
  if (c.ctx == nullptr || EVP_PKEY_decrypt_init(c.ctx) != 1) {
    return OpenSslError("decrypt init failed");
  }
  if (auto s = SetRsaPadding(c.ctx, padding); !s.ok()) return s.error();
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t len = 0;
  if (EVP_PKEY_decrypt(c.ctx, nullptr, &len, in, ciphertext.size()) != 1) {
    return OpenSslError("decryption failed");
  }
  SecretBytes out;
  // Plaintext is written straight into SecretBytes. Wipe covers the full capacity, so bytes beyond
  // the final shrunk size are still cleansed later.
  out.resize(len);
  if (EVP_PKEY_decrypt(c.ctx, out.mutable_data(), &len, in, ciphertext.size()) != 1) {
    // On this return, out is destroyed and wipes whatever partial output OpenSSL wrote.
    return OpenSslError("decryption failed");
  }
  out.resize(len);
  return out;
}

bool PrivateKey::operator==(const PrivateKey& other) const {
  // Compares the keys through OpenSSL, so two separately parsed copies of one key are equal.
  return EVP_PKEY_eq(pkey_, other.pkey_) == 1;
}

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
