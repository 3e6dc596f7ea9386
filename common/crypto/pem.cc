#include "common/crypto/pem.h"

#include <openssl/evp.h>

#include <algorithm>

#include "common/crypto/openssl_error.h"

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

using utils::Error;
using utils::Result;

std::optional<std::string_view> PemBlock::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

void PemBlock::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = value;
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  while (!s.empty() && kSpace.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return TrimRight(s, kSpace);
}

// One line without its line feed and trailing blanks, tabs and carriage
// returns, and what follows it.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  std::string_view line, rest;
  if (i == std::string_view::npos) {
    line = data;
  } else {
    line = data.substr(0, i);
    rest = data.substr(i + 1);
  }
  return {TrimRight(line, " \t\r"), rest};
}

}  // namespace

std::optional<PemDecodeResult> PemDecode(std::string_view data) {
  std::string_view rest = data;
  while (true) {
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t i = rest.find(kBegin); i != std::string_view::npos) {
      rest.remove_prefix(i + kBegin.size());
    } else {
      return std::nullopt;
    }
    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PemDecodeResult out;
    out.block.type = std::string(type_line);
    bool truncated = false;
    while (true) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = GetLine(rest);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      out.block.SetHeader(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
      rest = next;
    }
    if (truncated) return std::nullopt;

    size_t end_index, trailer_index;
    if (out.block.headers.empty() && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    std::string b64;
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64 += c;
    }
    auto bytes = Base64Decode(b64);
    if (!bytes.ok()) continue;
    out.block.bytes = SecretBytes(std::move(bytes).value());
    out.rest = GetLine(rest.substr(end_index + kEnd.size() - 1)).second;
    return out;
  }
}

std::string PemEncode(const PemBlock& block) {
  std::string out = "-----BEGIN " + block.type + "-----\n";
  if (!block.headers.empty()) {
    std::vector<std::pair<std::string, std::string>> sorted = block.headers;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      bool ap = a.first == "Proc-Type", bp = b.first == "Proc-Type";
      if (ap != bp) return ap;
      return a.first < b.first;
    });
    for (const auto& [k, v] : sorted) out += k + ": " + v + "\n";
    out += "\n";
  }
  std::string b64 = Base64Encode(block.bytes.view());
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + block.type + "-----\n";
  return out;
}

bool IsEncryptedPemBlock(const PemBlock& block) { return block.Header("DEK-Info").has_value(); }

namespace {

struct CipherSpec {
  std::string_view name;
  const char* openssl_name;
  size_t key_size;
  size_t block_size;
};

constexpr CipherSpec kCiphers[] = {
    {"DES-CBC", "DES-CBC", 8, 8},           {"DES-EDE3-CBC", "DES-EDE3-CBC", 24, 8},
    {"AES-128-CBC", "AES-128-CBC", 16, 16}, {"AES-192-CBC", "AES-192-CBC", 24, 16},
    {"AES-256-CBC", "AES-256-CBC", 32, 16},
};

const CipherSpec* CipherByName(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const CipherSpec& SpecOf(PemCipher cipher) {
  switch (cipher) {
    case PemCipher::kDes3Cbc:
      return kCiphers[1];
    case PemCipher::kAes128Cbc:
      return kCiphers[2];
    case PemCipher::kAes192Cbc:
      return kCiphers[3];
    case PemCipher::kAes256Cbc:
      return kCiphers[4];
  }
  std::abort();
}

// OpenSSL's EVP_BytesToKey with MD5 and one round: D_i = MD5(D_{i-1} || pass || salt).
Result<SecretBytes> DeriveKey(std::string_view password, std::string_view salt, size_t size) {
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md5 == nullptr) return OpenSslError("MD5 is not available for the PEM key derivation");
  SecretBytes out;
  SecretBytes digest;
  bool ok = true;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string acc;
  while (ok && acc.size() < size) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md5, nullptr) == 1 &&
         EVP_DigestUpdate(ctx, digest.data(), digest.size()) == 1 &&
         EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
         EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, d, &len) == 1;
    if (ok) {
      digest = SecretBytes(std::string_view(reinterpret_cast<const char*>(d), len));
      acc.append(reinterpret_cast<const char*>(d), len);
    }
    OPENSSL_cleanse(d, sizeof(d));
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md5);
  if (!ok) {
    OPENSSL_cleanse(acc.data(), acc.size());
    return OpenSslError("PEM key derivation failed");
  }
  acc.resize(size);
  out = SecretBytes(std::move(acc));
  return out;
}

// CBC without OpenSSL's own padding handling, so the padding check below
// gives the password error.
Result<SecretBytes> CbcCrypt(const CipherSpec& spec, std::string_view key, std::string_view iv,
                             std::string_view in, bool encrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, spec.openssl_name, nullptr);
  if (cipher == nullptr) {
    return OpenSslError("cipher " + std::string(spec.name) + " is not available");
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  SecretBytes out;
  out.resize(in.size());
  int len1 = 0, len2 = 0;
  bool ok = ctx != nullptr &&
            EVP_CipherInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0,
                               nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.mutable_data(), &len1,
                             reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.mutable_data() + len1, &len2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) return OpenSslError("PEM block cipher failed");
  out.resize(static_cast<size_t>(len1 + len2));
  return out;
}

}  // namespace

Result<SecretBytes> DecryptPemBlock(const PemBlock& block, std::string_view password) {
  auto dek = block.Header("DEK-Info");
  if (!dek) return Error("no DEK-Info header in block");
  size_t comma = dek->find(',');
  if (comma == std::string_view::npos) return Error("malformed DEK-Info header");
  const CipherSpec* spec = CipherByName(dek->substr(0, comma));
  if (spec == nullptr) return Error("unknown encryption mode");
  auto iv = HexDecode(dek->substr(comma + 1));
  if (!iv.ok()) return Error::Wrap("malformed DEK-Info header", iv.error());
  if (iv->size() != spec->block_size) return Error("incorrect IV size");
  if (block.bytes.size() % spec->block_size != 0) {
    return Error("encrypted PEM data is not a multiple of the block size");
  }
  auto key = DeriveKey(password, std::string_view(*iv).substr(0, 8), spec->key_size);
  if (!key.ok()) return key.error();
  auto plain = CbcCrypt(*spec, key->view(), *iv, block.bytes.view(), false);
  if (!plain.ok()) return plain.error();
  size_t n = plain->size();
  if (n == 0 || n % spec->block_size != 0) return Error("invalid padding");
  size_t last = plain->data()[n - 1];
  const Error incorrect("decryption password incorrect");
  if (last == 0 || last > spec->block_size || last > n) return incorrect;
  for (size_t i = n - last; i < n; ++i) {
    if (plain->data()[i] != last) return incorrect;
  }
  plain->resize(n - last);
  return plain;
}

Result<PemBlock> EncryptPemBlock(std::string_view type, std::string_view data,
                                 std::string_view password, PemCipher cipher) {
  const CipherSpec& spec = SpecOf(cipher);
  auto iv = RandomBytes(spec.block_size);
  if (!iv.ok()) return iv.error();
  auto key = DeriveKey(password, std::string_view(*iv).substr(0, 8), spec.key_size);
  if (!key.ok()) return key.error();
  size_t pad = spec.block_size - data.size() % spec.block_size;
  SecretBytes padded(data);
  padded.resize(data.size() + pad);
  std::fill(padded.mutable_data() + data.size(), padded.mutable_data() + padded.size(),
            static_cast<uint8_t>(pad));
  auto enc = CbcCrypt(spec, key->view(), *iv, padded.view(), true);
  if (!enc.ok()) return enc.error();
  PemBlock block;
  block.type = std::string(type);
  block.SetHeader("Proc-Type", "4,ENCRYPTED");
  std::string hex_iv = HexEncode(*iv);
  std::transform(hex_iv.begin(), hex_iv.end(), hex_iv.begin(), ::toupper);
  block.SetHeader("DEK-Info", std::string(spec.name) + "," + hex_iv);
  block.bytes = std::move(enc).value();
  return block;
}

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
