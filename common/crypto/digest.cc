/*
 * Digest functions over OpenSSL's EVP interface. DigestMethod and DigestSize map HashAlgorithm to
 * a method and its length. Sha256 and Sha1 return fixed arrays and abort on failure, while Digest
 * returns any algorithm's bytes or an error. Hasher keeps an EVP context and its method in a
 * private State; New must succeed before Update and Finish, and Finish re-arms the context for
 * reuse.
 */
#include "common/crypto/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "common/crypto/digest_internal.h"
#include "common/crypto/openssl_error.h"

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

const EVP_MD* DigestMethod(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kSha1:
      return EVP_sha1();
    case HashAlgorithm::kSha256:
      return EVP_sha256();
    case HashAlgorithm::kSha384:
      return EVP_sha384();
    case HashAlgorithm::kSha512:
      return EVP_sha512();
    case HashAlgorithm::kMd5:
      return EVP_md5();
  }
  // Only a value outside the enumerators, such as a cast integer, gets here; the process aborts
  // instead of returning a null method.
  std::abort();
}

size_t DigestSize(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kSha1:
      return 20;
    case HashAlgorithm::kSha256:
      return 32;
    case HashAlgorithm::kSha384:
      return 48;
    case HashAlgorithm::kSha512:
      return 64;
    case HashAlgorithm::kMd5:
      return 16;
  }
  std::abort();
}

namespace {

template <size_t N>
std::array<uint8_t, N> FixedDigest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // SHA-1 and SHA-256 are always present; a failure here is a broken library.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    std::abort();
  }
  return out;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) { return FixedDigest<32>(EVP_sha256(), data); }

Sha1Digest Sha1(std::string_view data) { return FixedDigest<20>(EVP_sha1(), data); }

utils::Result<std::string> Digest(HashAlgorithm algorithm, std::string_view data) {
  // EVP_MAX_MD_SIZE covers the largest OpenSSL digest. The string is trimmed to len afterwards,
  // e.g. 20 for SHA-1.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 DigestMethod(algorithm), nullptr) != 1) {
    return OpenSslError("digest failed");
  }
  out.resize(len);
  return out;
}

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  // Kept so Finish can re-initialise the context with the same method.
  const EVP_MD* md = nullptr;
  // EVP_MD_CTX_free ignores null, so a State whose context was never created can be destroyed.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

utils::Result<Hasher> Hasher::New(HashAlgorithm algorithm) {
  auto state = std::make_unique<State>();
  state->md = DigestMethod(algorithm);
  state->ctx = EVP_MD_CTX_new();
  // On failure, returning drops state, whose destructor frees any context already made.
  if (state->ctx == nullptr || EVP_DigestInit_ex(state->ctx, state->md, nullptr) != 1) {
    return OpenSslError("digest init failed");
  }
  return Hasher(std::move(state));
}

void Hasher::Update(std::string_view data) {
  // Update has no error channel, so a failure aborts. A moved-from Hasher has no state_ and must
  // not be used.
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) std::abort();
}

std::string Hasher::Finish() {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      EVP_DigestInit_ex(state_->ctx, state_->md, nullptr) != 1) {
    std::abort();
  }
  out.resize(len);
  return out;
}

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
