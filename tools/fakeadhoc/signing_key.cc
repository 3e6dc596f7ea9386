/*
 * Each SigningKey generates a fresh 2048-bit RSA key. Its public half is encoded as a "PUBLIC KEY"
 * PEM from its PKIX DER form, for the fake's verifier. The private key is wrapped in a provider
 * with a fixed key ID and handed to the default request signer.
 */
#include "tools/fakeadhoc/signing_key.h"

#include <cstdio>
#include <cstdlib>

#include "common/crypto/keys.h"
#include "common/crypto/pem.h"

namespace vireth::tools::fakeadhoc {

namespace {

class StaticKey : public cloudsdk::common::keys::KeyProvider {
 public:
  explicit StaticKey(common::crypto::PrivateKey key) : key_(std::move(key)) {}
  common::utils::Result<std::string> KeyID() override { return std::string("test-key-id"); }
  common::utils::Result<common::crypto::PrivateKey> PrivateRSAKey() override { return key_; }

 private:
  common::crypto::PrivateKey key_;
};

}  // namespace

SigningKey::SigningKey() {
  auto key = common::crypto::PrivateKey::GenerateRsa(2048);
  // Without a key nothing can be signed, so a generation failure aborts the process.
  if (!key.ok()) {
    std::fprintf(stderr, "fakeadhoc: key generation failed\n");
    std::abort();
  }
  auto der = key->Public().PkixDer();
  common::crypto::PemBlock block;
  block.type = "PUBLIC KEY";
  block.bytes = common::crypto::SecretBytes(*der);
  public_pem = common::crypto::PemEncode(block);
  signer = cloudsdk::common::signer::DefaultRequestSigner(std::make_shared<StaticKey>(*key));
}

}  // namespace vireth::tools::fakeadhoc
