#include "common/crypto/pem.h"

#include <gtest/gtest.h>

#include "common/crypto/keys.h"
#include "common/crypto/test_support.h"

namespace vireth::common::crypto {
namespace {

using testing::Openssl;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(PemDecodeTest, SkipsLeadingTextAndReadsHeaders) {
  std::string text =
      "junk before\n"
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n"
      "\n"
      "Zm9v\r\n"
      "YmFy\n"
      "-----END RSA PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\n"
      "YQ==\n"
      "-----END CERTIFICATE-----\n"
      "tail";
  auto first = PemDecode(text);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->block.type, "RSA PRIVATE KEY");
  EXPECT_EQ(first->block.bytes.view(), "foobar");
  EXPECT_EQ(first->block.Header("Proc-Type").value(), "4,ENCRYPTED");
  EXPECT_TRUE(IsEncryptedPemBlock(first->block));
  auto second = PemDecode(first->rest);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->block.type, "CERTIFICATE");
  EXPECT_EQ(second->block.bytes.view(), "a");
  EXPECT_FALSE(IsEncryptedPemBlock(second->block));
  EXPECT_EQ(second->rest, "tail");
  EXPECT_FALSE(PemDecode(second->rest).has_value());
}

TEST(PemDecodeTest, SkipsMalformedBlocks) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
  } cases[] = {
      {"no block", "plain text", false},
      {"mismatched END type", "-----BEGIN A-----\nYQ==\n-----END B-----\n", false},
      {"bad base64", "-----BEGIN A-----\n!!!!\n-----END A-----\n", false},
      {"no END", "-----BEGIN A-----\nYQ==\n", false},
      {"text after END on its line", "-----BEGIN A-----\nYQ==\n-----END A----- x\n", false},
      {"malformed then good",
       "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\nYg==\n-----END B-----\n",
       true},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", true},
  };
  for (const auto& c : cases) {
    auto r = PemDecode(c.text);
    EXPECT_EQ(r.has_value(), c.found) << c.name;
  }
}

TEST(PemEncodeTest, RoundTripsWithSortedHeaders) {
  PemBlock b;
  b.type = "X";
  b.SetHeader("Zeta", "1");
  b.SetHeader("DEK-Info", "AES-128-CBC,00");
  b.SetHeader("Proc-Type", "4,ENCRYPTED");
  b.bytes = SecretBytes(std::string(100, 'q'));
  std::string text = PemEncode(b);
  EXPECT_EQ(text.substr(0, text.find("\n\n")),
            "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\nZeta: 1");
  auto back = PemDecode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->block.bytes.view(), std::string(100, 'q'));
  EXPECT_EQ(back->block.headers.size(), 3u);
}

class LegacyEncryptionTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(LegacyEncryptionTest, DecryptsBlocksWrittenByTheOpensslTool) {
  Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
           dir_.File("k.pem")});
  Openssl({"rsa", "-in", dir_.File("k.pem"), "-traditional", "-outform", "DER", "-out",
           dir_.File("k.der")});
  for (const char* cipher : {"-aes128", "-aes256", "-des3"}) {
    Openssl({"rsa", "-in", dir_.File("k.pem"), "-traditional", cipher, "-passout", "pass:s3cret",
             "-out", dir_.File("enc.pem")});
    auto block = PemDecode(ReadFile(dir_.File("enc.pem")));
    ASSERT_TRUE(block.has_value());
    auto plain = DecryptPemBlock(block->block, "s3cret");
    ASSERT_TRUE(plain.ok()) << cipher << ": " << plain.error().Text();
    EXPECT_EQ(plain->view(), ReadFile(dir_.File("k.der"))) << cipher;
    // A wrong password yields valid CBC padding by chance about once in 256
    // tries, so what matters is that it never yields the key.
    auto wrong = DecryptPemBlock(block->block, "wrong");
    if (wrong.ok()) {
      EXPECT_NE(wrong->view(), ReadFile(dir_.File("k.der"))) << cipher;
    }
  }
}

TEST_F(LegacyEncryptionTest, EncryptedBlocksOpenWithTheOpensslTool) {
  auto key = PrivateKey::GenerateRsa(1024);
  ASSERT_TRUE(key.ok());
  auto der = key->Pkcs1Der();
  auto block = EncryptPemBlock("RSA PRIVATE KEY", der->view(), "pw", PemCipher::kAes256Cbc);
  ASSERT_TRUE(block.ok());
  WriteFile(dir_.File("enc.pem"), PemEncode(*block));
  Openssl({"rsa", "-in", dir_.File("enc.pem"), "-passin", "pass:pw", "-traditional", "-outform",
           "DER", "-out", dir_.File("out.der")});
  EXPECT_EQ(ReadFile(dir_.File("out.der")), der->view());
}

TEST(DecryptPemBlockTest, MalformedHeaders) {
  struct Case {
    std::string dek;
    std::string want;
  } cases[] = {
      {"", "malformed DEK-Info header"},
      {"AES-128-CBC", "malformed DEK-Info header"},
      {"RC4,00", "unknown encryption mode"},
      {"AES-128-CBC,0011", "incorrect IV size"},
      {"AES-128-CBC,zz112233445566778899aabbccddeeff",
       "malformed DEK-Info header: invalid hex byte"},
  };
  for (const auto& c : cases) {
    PemBlock b;
    b.type = "RSA PRIVATE KEY";
    b.SetHeader("DEK-Info", c.dek);
    b.bytes = SecretBytes(std::string(32, 'x'));
    auto r = DecryptPemBlock(b, "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want) << c.dek;
  }
  PemBlock odd;
  odd.SetHeader("DEK-Info", "AES-128-CBC,00112233445566778899aabbccddeeff");
  odd.bytes = SecretBytes(std::string(17, 'x'));
  EXPECT_EQ(DecryptPemBlock(odd, "pw").error().Text(),
            "encrypted PEM data is not a multiple of the block size");
  PemBlock none;
  EXPECT_EQ(DecryptPemBlock(none, "pw").error().Text(), "no DEK-Info header in block");
}

}  // namespace
}  // namespace vireth::common::crypto
