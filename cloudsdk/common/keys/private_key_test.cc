#include "cloudsdk/common/keys/private_key.h"

#include <gtest/gtest.h>

#include "common/crypto/pem.h"
#include "common/crypto/test_support.h"

namespace vireth::cloudsdk::common::keys {
namespace {

namespace crypto = vireth::common::crypto;
using crypto::testing::Openssl;
using crypto::testing::ReadFile;
using crypto::testing::TempDir;

// PEM texts of every form, written by the openssl tool once for the suite.
class PrivateKeyFromBytesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto f = [](const char* n) { return dir_->File(n); };
    Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
             f("pkcs8.pem")});
    Openssl({"rsa", "-in", f("pkcs8.pem"), "-traditional", "-out", f("pkcs1.pem")});
    Openssl({"rsa", "-in", f("pkcs8.pem"), "-traditional", "-aes256", "-passout", "pass:s3cret",
             "-out", f("rfc1423.pem")});
    // The openssl tool refuses empty passphrases, so this one is made here.
    Openssl(
        {"rsa", "-in", f("pkcs8.pem"), "-traditional", "-outform", "DER", "-out", f("pkcs1.der")});
    auto empty = crypto::EncryptPemBlock("RSA PRIVATE KEY", ReadFile(f("pkcs1.der")), "",
                                         crypto::PemCipher::kDes3Cbc);
    crypto::testing::WriteFile(f("rfc1423-empty.pem"), crypto::PemEncode(empty.value()));
    Openssl({"pkcs8", "-topk8", "-in", f("pkcs8.pem"), "-passout", "pass:s3cret", "-out",
             f("pkcs8-encrypted.pem")});
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             f("ec-pkcs8.pem")});
    Openssl({"ec", "-in", f("ec-pkcs8.pem"), "-out", f("ec-sec1.pem")});
    Openssl({"genpkey", "-algorithm", "ED25519", "-out", f("ed25519.pem")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Pem(const char* name) { return ReadFile(dir_->File(name)); }
  static TempDir* dir_;
};
TempDir* PrivateKeyFromBytesTest::dir_ = nullptr;

TEST_F(PrivateKeyFromBytesTest, KeyFormatMatrix) {
  auto reference = PrivateKeyFromBytes(Pem("pkcs1.pem"));
  ASSERT_TRUE(reference.ok()) << reference.error().Text();
  const std::string kRsaOnly = "unsupportesd private key type in PKCS8 wrapping";
  struct Case {
    const char* file;
    std::optional<std::string> password;
    std::vector<std::string> errors;  // empty: the reference key comes back
  } cases[] = {
      {"pkcs1.pem", std::nullopt, {}},
      {"pkcs8.pem", std::nullopt, {}},
      {"pkcs1.pem", "ignored for plain keys", {}},
      {"rfc1423.pem", "s3cret", {}},
      {"rfc1423-empty.pem", "", {}},
      {"rfc1423.pem",
       std::nullopt,
       {"private key password is required for encrypted private keys"}},
      {"rfc1423-empty.pem",
       std::nullopt,
       {"private key password is required for encrypted private keys"}},
      // A wrong password shows as bad padding, except in the rare case where
      // the garbage happens to end in valid padding; then parsing fails.
      {"rfc1423.pem", "wrong", {"decryption password incorrect", "failed to parse private key"}},
      {"rfc1423.pem", "", {"decryption password incorrect", "failed to parse private key"}},
      // PKCS #8 encryption is not the legacy scheme: there is no DEK-Info.
      {"pkcs8-encrypted.pem", "s3cret", {"failed to parse private key"}},
      {"ec-pkcs8.pem", std::nullopt, {kRsaOnly}},
      {"ed25519.pem", std::nullopt, {kRsaOnly}},
      {"ec-sec1.pem", std::nullopt, {"failed to parse private key"}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> pw;
    if (c.password) pw = *c.password;
    auto key = PrivateKeyFromBytes(Pem(c.file), pw);
    std::string label = std::string(c.file) + " / " + c.password.value_or("<none>");
    if (c.errors.empty()) {
      ASSERT_TRUE(key.ok()) << label << ": " << key.error().Text();
      EXPECT_TRUE(*key == *reference) << label;
    } else {
      ASSERT_FALSE(key.ok()) << label;
      EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), key.error().Text()), c.errors.end())
          << label << ": " << key.error().Text();
    }
  }
}

TEST(PrivateKeyFromBytesPlainTest, BrokenInput) {
  struct Case {
    std::string pem, want;
  } cases[] = {
      {"", "PEM data was not found in buffer"},
      {"no armour at all", "PEM data was not found in buffer"},
      {"-----BEGIN RSA PRIVATE KEY-----\nYWJj\n-----END RSA PRIVATE KEY-----\n",
       "failed to parse private key"},
  };
  for (const auto& c : cases) {
    auto key = PrivateKeyFromBytes(c.pem);
    ASSERT_FALSE(key.ok()) << c.pem;
    EXPECT_EQ(key.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace vireth::cloudsdk::common::keys
