/*
 * Implements the byte helpers. The SecretBytes move and copy-assignment members go through Wipe,
 * so old or handed-over contents are cleansed before their storage is reused or released. Base64
 * and hex codecs convert through fixed alphabets. The encoders cannot fail, and the decoders
 * return a Result error on the first character outside the alphabet. RandomBytes fills a zeroed
 * string from OpenSSL's RAND_bytes.
 */
#include "common/crypto/bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/crypto/openssl_error.h"

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

// data_ is copied, not moved, so the source's own allocation stays behind and Wipe can cleanse it
// rather than hand it over uncleaned.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(other.data_) { other.Wipe(); }

// Wiping first zeroes the bytes about to be overwritten. The self-check keeps a = a from erasing
// its own source.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    Wipe();
    data_ = other.data_;
  }
  return *this;
}

// Same copy-then-wipe as the move constructor, after first cleansing this buffer's old contents.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    data_ = other.data_;
    other.Wipe();
  }
  return *this;
}

void SecretBytes::Wipe() {
  // The whole capacity, so bytes left behind by an earlier shrink go too.
  data_.resize(data_.capacity());
  // After the resize, size equals capacity. OPENSSL_cleanse is used because a plain memset on
  // memory about to be freed may be optimised away.
  if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
  data_.clear();
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one character to its 6-bit value, e.g. 'Z' to 25, 'a' to 26, '0' to 52. Returns -1 for
// anything else, including '=' and white space.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Accepts both letter cases, so decoding is case-insensitive while encoding is lower case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters per three bytes, rounded up: 4 input bytes reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Example: "foo" is 0x66 0x6f 0x6f and packs to v = 0x666f6f. Its 6-bit groups 25, 38, 61, 47
  // give "Zm9v".
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters plus "==", two give three plus "=". For example, "f"
  // becomes "Zg==".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

utils::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return utils::Error("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // '=' is accepted only in the last quantum and only in positions 2 and 3, so "=Zm9" and "Z==="
    // reach Base64Value and fail.
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Once padding has started, any later non-'=' character is rejected, which refuses "Zg=a".
      if (pad > 0)
        return utils::Error("illegal base64 data at input byte " + std::to_string(i + j));
      v[j] = Base64Value(c);
      if (v[j] < 0)
        return utils::Error("illegal base64 data at input byte " + std::to_string(i + j));
    }
    // Padded positions count as zero bits. "Zg==" gives word 0x660000 with pad 2, so only the top
    // byte 0x66 ('f') is kept.
    uint32_t word = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out += static_cast<char>((word >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((word >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(word & 0xff);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xab becomes "ab".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

utils::Result<std::string> HexDecode(std::string_view text) {
  // An odd length is refused before any byte is converted, so "abc" fails without a partial
  // result.
  if (text.size() % 2 != 0) return utils::Error("odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return utils::Error("invalid hex byte");
    // "AB" gives hi 10 and lo 11, which make byte 0xab.
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

utils::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // For n = 0 RAND_bytes is not called and the empty string is returned. Any return other than 1
  // is treated as failure.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return OpenSslError("reading the random source failed");
  }
  return out;
}

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
