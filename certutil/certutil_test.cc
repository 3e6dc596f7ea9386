#include "certutil/certutil.h"

#include <gtest/gtest.h>

#include "common/crypto/digest.h"
#include "common/crypto/test_support.h"

namespace vireth::certutil {
namespace {

namespace crypto = common::crypto;
using crypto::testing::Openssl;
using crypto::testing::ReadFile;
using crypto::testing::RunCommand;
using crypto::testing::TempDir;
using crypto::testing::WriteFile;

// Keys and a chain of three certificates made once by the openssl tool.
class CertutilTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto f = [](const std::string& n) { return dir_->File(n); };
    std::string chain;
    for (int i = 0; i < 3; ++i) {
      std::string n = std::to_string(i);
      Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", f("k" + n + ".pem"),
               "-out", f("c" + n + ".pem"), "-days", "1", "-subj", "/CN=cert-" + n});
      Openssl({"x509", "-in", f("c" + n + ".pem"), "-outform", "DER", "-out", f("c" + n + ".der")});
      chain += ReadFile(f("c" + n + ".pem"));
    }
    WriteFile(f("chain.pem"), chain);
    Openssl({"rsa", "-in", f("k0.pem"), "-traditional", "-out", f("rsa1.pem")});
    Openssl({"rsa", "-in", f("k0.pem"), "-traditional", "-aes128", "-passout", "pass:pw", "-out",
             f("rsa-enc.pem")});
    Openssl({"pkey", "-in", f("k0.pem"), "-pubout", "-out", f("rsa-pub.pem")});
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             f("ec8.pem")});
    Openssl({"genpkey", "-algorithm", "ED25519", "-out", f("ed.pem")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Read(const std::string& name) { return ReadFile(dir_->File(name)); }
  static TempDir* dir_;
};
TempDir* CertutilTest::dir_ = nullptr;

TEST_F(CertutilTest, DecodesAChainInOrderAndOnlyTheAskedType) {
  auto certs = DecodePEM(Read("chain.pem"), "CERTIFICATE");
  ASSERT_TRUE(certs.ok()) << certs.error().Text();
  ASSERT_EQ(certs->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<crypto::Certificate>((*certs)[i]).Der(),
              Read("c" + std::to_string(i) + ".der"));
  }
  for (std::string_view other : {"PRIVATE KEY", "", "CERT"}) {
    auto none = DecodePEM(Read("chain.pem"), other);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty()) << other;
  }
  auto blocks = DecodePEMs(Read("chain.pem") + "trailing text");
  ASSERT_TRUE(blocks.ok());
  EXPECT_EQ(blocks->size(), 3u);
}

TEST_F(CertutilTest, TextWithoutPem) {
  EXPECT_EQ(DecodePEM("just text", "CERTIFICATE").error().Text(), "failed to decode PEM");
  EXPECT_EQ(DecodePEMs("just text").error().Text(), "no PEM blocks found");
  EXPECT_EQ(LoadKey("just text").error().Text(), "no key found in PEM");
  EXPECT_FALSE(LoadCert("just text").ok());
}

TEST_F(CertutilTest, CorruptCertificateFailsTheWholeDecode) {
  std::string bad = "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n";
  auto r = DecodePEM(Read("chain.pem") + bad, "CERTIFICATE");
  EXPECT_FALSE(r.ok());
}

TEST_F(CertutilTest, LoadKeyFindsTheKeyOfEveryForm) {
  struct Case {
    std::string text;
    crypto::KeyKind kind;
  } cases[] = {
      {Read("c0.pem") + Read("rsa1.pem"), crypto::KeyKind::kRsa},  // certificate block skipped
      {Read("k0.pem"), crypto::KeyKind::kRsa},                     // PKCS #8
      {Read("ec8.pem"), crypto::KeyKind::kEc},                     // EC in "PRIVATE KEY"
  };
  for (const auto& c : cases) {
    auto key = LoadKey(c.text);
    ASSERT_TRUE(key.ok()) << key.error().Text();
    EXPECT_EQ(key->Kind(), c.kind);
  }
  auto ed = DecodePEMs(Read("ed.pem"));
  ASSERT_TRUE(ed.ok());
  EXPECT_EQ(ParseKey(ed->front()).error().Text(), "key type not recognized: Ed25519 private key");
  EXPECT_EQ(LoadKey(Read("ed.pem")).error().Text(), "no key found in PEM");
  auto enc = DecodePEMs(Read("rsa-enc.pem"));
  EXPECT_EQ(ParseKey(enc->front()).error().Text(), "no key found");
}

TEST_F(CertutilTest, EncodeRoundTrips) {
  auto rsa = LoadKey(Read("rsa1.pem"));
  ASSERT_TRUE(rsa.ok());
  auto pub_pem = EncodePEM(rsa->Public());
  ASSERT_TRUE(pub_pem.ok());
  EXPECT_TRUE(pub_pem->starts_with("-----BEGIN RSA PUBLIC KEY-----\n"));
  auto pubs = DecodePEM(*pub_pem, "RSA PUBLIC KEY");
  ASSERT_TRUE(pubs.ok());
  ASSERT_EQ(pubs->size(), 1u);
  EXPECT_TRUE(std::get<crypto::PublicKey>(pubs->front()) == rsa->Public());

  auto rsa_pem = EncodePEM(*rsa);
  ASSERT_TRUE(rsa_pem.ok());
  EXPECT_TRUE(rsa_pem->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(*rsa_pem, Read("rsa1.pem"));  // same PKCS #1 text as the openssl tool

  auto ec = LoadKey(Read("ec8.pem"));
  ASSERT_TRUE(ec.ok());
  auto ec_pem = EncodePEM(*ec);
  ASSERT_TRUE(ec_pem.ok());
  EXPECT_TRUE(ec_pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(DecodePEM(*ec_pem, "EC PRIVATE KEY")->empty());
  EXPECT_TRUE(LoadKey(*ec_pem).value() == *ec);
  EXPECT_TRUE(EncodePEM(ec->Public())->starts_with("-----BEGIN PUBLIC KEY-----\n"));

  auto cert = LoadCert(Read("c1.pem"));
  ASSERT_TRUE(cert.ok() && cert->has_value());
  EXPECT_EQ(*EncodePEM(**cert), Read("c1.pem"));

  auto ed = DecodePEM(Read("ed.pem"), "PRIVATE KEY");
  ASSERT_TRUE(ed.ok());
  ASSERT_EQ(ed->size(), 1u);
  EXPECT_EQ(EncodePEM(ed->front()).error().Text(),
            "unknown interface type Ed25519 private key for WritePEM");
}

TEST_F(CertutilTest, LoadCertOfKeyOnlyTextIsEmpty) {
  auto cert = LoadCert(Read("rsa1.pem"));
  ASSERT_TRUE(cert.ok());
  EXPECT_FALSE(cert->has_value());
  auto first = LoadCert(Read("chain.pem"));
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->Der(), Read("c0.der"));
}

TEST_F(CertutilTest, EncryptedKeyLocksAndUnlocks) {
  auto items = DecodePEM(Read("rsa-enc.pem"), "RSA PRIVATE KEY");
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  auto key = std::get<std::shared_ptr<EncryptedKey>>(items->front());
  EXPECT_TRUE(key->Locked());
  EXPECT_FALSE(key->Public().has_value());
  EXPECT_EQ(*EncodePEM(items->front()), Read("rsa-enc.pem"));  // the block unchanged

  const std::string message = "sign me";
  const std::string digest = crypto::DigestBytes(crypto::Sha256(message));
  EXPECT_EQ(key->Sign(crypto::HashAlgorithm::kSha256, digest).error().Text(), kErrLockedKey);
  EXPECT_FALSE(key->Unlock("wrong").ok());
  EXPECT_TRUE(key->Locked());

  ASSERT_TRUE(key->Unlock("pw").ok());
  EXPECT_FALSE(key->Locked());
  auto sig = key->Sign(crypto::HashAlgorithm::kSha256, digest);
  ASSERT_TRUE(sig.ok()) << sig.error().Text();
  WriteFile(dir_->File("msg"), message);
  WriteFile(dir_->File("sig"), *sig);
  auto verify =
      RunCommand({crypto::testing::kOpenssl, "dgst", "-sha256", "-verify",
                  dir_->File("rsa-pub.pem"), "-signature", dir_->File("sig"), dir_->File("msg")});
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  auto ct = key->Public()->Encrypt(crypto::RsaPadding::kOaepSha256, "secret");
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(key->Decrypt(crypto::RsaPadding::kOaepSha256, *ct)->view(), "secret");

  key->Lock();
  EXPECT_TRUE(key->Locked());
  EXPECT_EQ(key->Sign(crypto::HashAlgorithm::kSha256, digest).error().Text(), kErrLockedKey);
  EXPECT_EQ(key->Decrypt(crypto::RsaPadding::kOaepSha256, *ct).error().Text(), kErrLockedKey);
  EXPECT_TRUE(key->Public().has_value());
}

}  // namespace
}  // namespace vireth::certutil
