#pragma once

// Byte helpers of the crypto bridge: a buffer for secrets that wipes itself,
// standard base64 (RFC 4648 section 4, padded), hex and the CSPRNG.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utils/result.h"

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

// Holds key material, passphrases and decrypted plaintext. The bytes are
// overwritten with zeros when the buffer is destroyed, assigned over or moved
// from. It has no text form on purpose.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : data_(bytes) {}
  explicit SecretBytes(std::string&& bytes) : data_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) : data_(other.data_) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { Wipe(); }

  std::string_view view() const { return data_; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(data_.data()); }
  uint8_t* mutable_data() { return reinterpret_cast<uint8_t*>(data_.data()); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  void resize(size_t n) { data_.resize(n); }
  // Zeros and empties the buffer.
  void Wipe();

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.data_ == b.data_; }

 private:
  std::string data_;
};

// Standard base64 with + and / and = padding.
std::string Base64Encode(std::string_view bytes);
// Decodes standard padded base64; white space is not accepted.
utils::Result<std::string> Base64Decode(std::string_view text);

std::string HexEncode(std::string_view bytes);  // lower case
utils::Result<std::string> HexDecode(std::string_view text);

// n bytes from the system's cryptographic random source.
utils::Result<std::string> RandomBytes(size_t n);

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
