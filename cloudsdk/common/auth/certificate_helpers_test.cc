#include "cloudsdk/common/auth/certificate_helpers.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/crypto/pem.h"
#include "common/crypto/test_support.h"

namespace vireth::cloudsdk::common::auth {
namespace {

namespace crypto = vireth::common::crypto;
using crypto::testing::Openssl;
using crypto::testing::ReadFile;
using crypto::testing::TempDir;

TEST(FingerprintTest, MatchesTheOpensslToolAndHas59Characters) {
  TempDir dir;
  Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", dir.File("k.pem"), "-out",
           dir.File("c.pem"), "-days", "1", "-subj", "/CN=fp"});
  auto block = crypto::PemDecode(ReadFile(dir.File("c.pem")));
  ASSERT_TRUE(block.has_value());
  auto cert = crypto::Certificate::FromDer(block->block.bytes.view());
  ASSERT_TRUE(cert.ok());
  std::string fp = Fingerprint(*cert);
  EXPECT_EQ(fp.size(), 59u);
  EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9a-f]{2}:){19}[0-9a-f]{2}"))) << fp;
  // "sha1 Fingerprint=AB:CD:..." from the tool, lower-cased.
  std::string tool = Openssl({"x509", "-in", dir.File("c.pem"), "-noout", "-fingerprint", "-sha1"});
  tool = tool.substr(tool.find('=') + 1, 59);
  for (char& c : tool) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(fp, tool);
}

TEST(ColonSeparatedStringTest, FormatsEveryByte) {
  std::array<uint8_t, 20> d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 13 + 0x0a);
  EXPECT_EQ(ColonSeparatedString(d), "0a:17:24:31:3e:4b:58:65:72:7f:8c:99:a6:b3:c0:cd:da:e7:f4:01");
}

TEST(SanitizeCertificateStringTest, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----\nAAA\nBBB\n-----END CERTIFICATE-----\n", "AAABBB"},
      {"-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nCCC\n-----END CERTIFICATE-----\n",
       "AAACCC"},
      {"-----BEGIN PUBLIC KEY-----\nPPP\n-----END PUBLIC KEY-----\n", "PPP"},
      {"-----BEGIN CERTIFICATE-----\r\nAAA\r\n-----END CERTIFICATE-----\r\n", "\rAAA\r\r"},
      {"-----BEGIN RSA PRIVATE KEY-----\nKKK\n-----END RSA PRIVATE KEY-----\n",
       "-----BEGIN RSA PRIVATE KEY-----KKK-----END RSA PRIVATE KEY-----"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeCertificateString(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vireth::cloudsdk::common::auth
