#include "cloudsdk/common/auth/certificate_helpers.h"

#include "common/crypto/digest.h"

namespace vireth::cloudsdk::common::auth {

namespace crypto = vireth::common::crypto;

std::string Fingerprint(const crypto::Certificate& cert) {
  return ColonSeparatedString(crypto::Sha1(cert.Der()));
}

std::string ColonSeparatedString(const std::array<uint8_t, 20>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(59);
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

namespace {

void RemoveAll(std::string& s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    pos = hit + what.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string SanitizeCertificateString(std::string_view pem) {
  std::string s(pem);
  RemoveAll(s, "-----BEGIN CERTIFICATE-----");
  RemoveAll(s, "-----END CERTIFICATE-----");
  RemoveAll(s, "-----BEGIN PUBLIC KEY-----");
  RemoveAll(s, "-----END PUBLIC KEY-----");
  RemoveAll(s, "\n");
  return s;
}

}  // namespace vireth::cloudsdk::common::auth
