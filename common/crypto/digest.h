#pragma once

// Message digests of the crypto bridge.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/utils/result.h"

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

enum class HashAlgorithm { kSha1, kSha256, kSha384, kSha512, kMd5 };

// Digest length in bytes.
size_t DigestSize(HashAlgorithm algorithm);

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;

Sha256Digest Sha256(std::string_view data);
Sha1Digest Sha1(std::string_view data);
// The digest as bytes; fails only where the algorithm is not available (MD5
// under a FIPS-only configuration).
utils::Result<std::string> Digest(HashAlgorithm algorithm, std::string_view data);

// The bytes of a digest array as a string.
template <size_t N>
std::string DigestBytes(const std::array<uint8_t, N>& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), N);
}

// An incremental digest.
class Hasher {
 public:
  static utils::Result<Hasher> New(HashAlgorithm algorithm);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void Update(std::string_view data);
  // The digest of everything added; the hasher starts over afterwards.
  std::string Finish();

 private:
  struct State;
  explicit Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
