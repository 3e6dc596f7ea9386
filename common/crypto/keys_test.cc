#include "common/crypto/keys.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/crypto/test_support.h"

namespace vireth::common::crypto {
namespace {

using testing::Openssl;
using testing::ReadFile;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

// Keys made once by the openssl tool, in every DER form the bridge reads.
class KeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto f = [](const char* n) { return dir_->File(n); };
    Openssl(
        {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", f("rsa.pem")});
    Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", f("rsa.pem"), "-outform", "DER", "-out",
             f("rsa.p8.der")});
    Openssl(
        {"rsa", "-in", f("rsa.pem"), "-traditional", "-outform", "DER", "-out", f("rsa.p1.der")});
    Openssl({"pkey", "-in", f("rsa.pem"), "-pubout", "-out", f("rsa.pub.pem")});
    Openssl({"pkey", "-in", f("rsa.pem"), "-pubout", "-outform", "DER", "-out", f("rsa.pub.der")});
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             f("ec.pem")});
    Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", f("ec.pem"), "-outform", "DER", "-out",
             f("ec.p8.der")});
    Openssl({"ec", "-in", f("ec.pem"), "-outform", "DER", "-out", f("ec.sec1.der")});
    Openssl({"pkey", "-in", f("ec.pem"), "-pubout", "-out", f("ec.pub.pem")});
    Openssl({"genpkey", "-algorithm", "ED25519", "-out", f("ed.pem")});
    Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", f("ed.pem"), "-outform", "DER", "-out",
             f("ed.p8.der")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Read(const char* name) { return ReadFile(dir_->File(name)); }
  static TempDir* dir_;
};
TempDir* KeysTest::dir_ = nullptr;

TEST_F(KeysTest, EachParserAcceptsOnlyItsOwnForm) {
  using Parser = utils::Result<PrivateKey> (*)(std::string_view);
  struct Case {
    const char* file;
    Parser parser;
    bool ok;
    KeyKind kind;
  } cases[] = {
      {"rsa.p1.der", &PrivateKey::FromPkcs1Der, true, KeyKind::kRsa},
      {"rsa.p1.der", &PrivateKey::FromPkcs8Der, false, KeyKind::kRsa},
      {"rsa.p1.der", &PrivateKey::FromSec1Der, false, KeyKind::kRsa},
      {"rsa.p8.der", &PrivateKey::FromPkcs8Der, true, KeyKind::kRsa},
      {"rsa.p8.der", &PrivateKey::FromPkcs1Der, false, KeyKind::kRsa},
      {"ec.sec1.der", &PrivateKey::FromSec1Der, true, KeyKind::kEc},
      {"ec.sec1.der", &PrivateKey::FromPkcs1Der, false, KeyKind::kEc},
      {"ec.sec1.der", &PrivateKey::FromPkcs8Der, false, KeyKind::kEc},
      {"ec.p8.der", &PrivateKey::FromPkcs8Der, true, KeyKind::kEc},
      {"ec.p8.der", &PrivateKey::FromSec1Der, false, KeyKind::kEc},
      {"ed.p8.der", &PrivateKey::FromPkcs8Der, true, KeyKind::kEd25519},
      {"ed.p8.der", &PrivateKey::FromPkcs1Der, false, KeyKind::kEd25519},
      {"rsa.pub.der", &PrivateKey::FromPkcs8Der, false, KeyKind::kRsa},
  };
  for (const auto& c : cases) {
    auto key = c.parser(Read(c.file));
    EXPECT_EQ(key.ok(), c.ok) << c.file << " case " << (&c - cases);
    if (key.ok()) {
      EXPECT_EQ(key->Kind(), c.kind) << c.file;
    }
  }
  std::string der = Read("rsa.p1.der");
  EXPECT_FALSE(PrivateKey::FromPkcs1Der(der + "x").ok()) << "trailing data";
  EXPECT_FALSE(PrivateKey::FromPkcs1Der(der.substr(0, der.size() - 1)).ok()) << "truncated";
  EXPECT_FALSE(PrivateKey::FromPkcs1Der("").ok());
}

TEST_F(KeysTest, EncodingsMatchTheOpensslTool) {
  auto rsa = PrivateKey::FromPkcs8Der(Read("rsa.p8.der"));
  ASSERT_TRUE(rsa.ok());
  EXPECT_EQ(rsa->Bits(), 2048);
  EXPECT_EQ(rsa->Pkcs1Der()->view(), Read("rsa.p1.der"));
  EXPECT_EQ(rsa->Pkcs8Der()->view(), Read("rsa.p8.der"));
  EXPECT_EQ(rsa->Public().PkixDer().value(), Read("rsa.pub.der"));
  EXPECT_FALSE(rsa->Sec1Der().ok());

  auto ec = PrivateKey::FromPkcs8Der(Read("ec.p8.der"));
  ASSERT_TRUE(ec.ok());
  auto back = PrivateKey::FromSec1Der(ec->Sec1Der()->view());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == *ec);
  EXPECT_FALSE(ec->Pkcs1Der().ok());

  auto pub = PublicKey::FromPkixDer(Read("rsa.pub.der"));
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(*pub == rsa->Public());
  EXPECT_EQ(pub->Kind(), KeyKind::kRsa);
}

TEST_F(KeysTest, SignaturesVerifyWithTheOpensslTool) {
  struct Case {
    const char* key_der;
    const char* pub_pem;
  } cases[] = {{"rsa.p8.der", "rsa.pub.pem"}, {"ec.p8.der", "ec.pub.pem"}};
  const std::string message = "date: Thu, 05 Jan 2014 21:31:40 GMT\n(request-target): get /";
  WriteFile(dir_->File("msg"), message);
  for (const auto& c : cases) {
    auto key = PrivateKey::FromPkcs8Der(Read(c.key_der));
    ASSERT_TRUE(key.ok());
    auto sig = key->SignMessage(HashAlgorithm::kSha256, message);
    ASSERT_TRUE(sig.ok()) << sig.error().Text();
    WriteFile(dir_->File("sig"), *sig);
    auto r = RunCommand({testing::kOpenssl, "dgst", "-sha256", "-verify", dir_->File(c.pub_pem),
                         "-signature", dir_->File("sig"), dir_->File("msg")});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(key->Public().VerifyMessage(HashAlgorithm::kSha256, message, *sig).ok());
    EXPECT_FALSE(key->Public().VerifyMessage(HashAlgorithm::kSha256, message + "x", *sig).ok());
  }
  auto rsa = PrivateKey::FromPkcs8Der(Read("rsa.p8.der"));
  EXPECT_FALSE(rsa->SignDigest(HashAlgorithm::kSha256, "short").ok());
  // PKCS #1 v1.5 is deterministic: the digest form gives the same bytes.
  auto digest = Digest(HashAlgorithm::kSha256, message);
  EXPECT_EQ(rsa->SignDigest(HashAlgorithm::kSha256, *digest).value(),
            rsa->SignMessage(HashAlgorithm::kSha256, message).value());
}

TEST_F(KeysTest, DecryptsWhatTheOpensslToolEncrypted) {
  auto key = PrivateKey::FromPkcs1Der(Read("rsa.p1.der"));
  ASSERT_TRUE(key.ok());
  WriteFile(dir_->File("plain"), "session secret");
  struct Case {
    RsaPadding padding;
    std::vector<std::string> opts;
  } cases[] = {
      {RsaPadding::kPkcs1v15, {"-pkeyopt", "rsa_padding_mode:pkcs1"}},
      {RsaPadding::kOaepSha256,
       {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
        "rsa_mgf1_md:sha256"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"pkeyutl",
                                  "-encrypt",
                                  "-pubin",
                                  "-inkey",
                                  dir_->File("rsa.pub.pem"),
                                  "-in",
                                  dir_->File("plain"),
                                  "-out",
                                  dir_->File("cipher")};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    Openssl(args);
    auto plain = key->Decrypt(c.padding, Read("cipher"));
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    EXPECT_EQ(plain->view(), "session secret");
  }
  auto wrong = key->Decrypt(RsaPadding::kOaepSha1, Read("cipher"));
  EXPECT_FALSE(wrong.ok());
  auto round = key->Public().Encrypt(RsaPadding::kOaepSha256, "x");
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(key->Decrypt(RsaPadding::kOaepSha256, *round)->view(), "x");
}

TEST(GenerateRsaTest, MakesAKeyOfTheAskedSize) {
  auto key = PrivateKey::GenerateRsa(2048);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Kind(), KeyKind::kRsa);
  EXPECT_EQ(key->Bits(), 2048);
  auto copy = *key;  // shares the key
  EXPECT_TRUE(copy == *key);
  EXPECT_FALSE(PrivateKey::GenerateRsa(512).ok());
}

}  // namespace
}  // namespace vireth::common::crypto
