/*
 * Tests certificate and request parsing, request creation and the TLS context. The key material is
 * made by each test's SetUp, using the openssl command-line tool in a fresh temporary directory.
 */
#include "common/crypto/x509.h"

#include <gtest/gtest.h>

#include "common/crypto/pem.h"
#include "common/crypto/test_support.h"
#include "common/crypto/tls.h"

namespace vireth::common::crypto {
namespace {

using testing::Openssl;
using testing::ReadFile;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

class X509Test : public ::testing::Test {
 protected:
  // Makes a self-signed RSA-2048 certificate valid for two days. It then writes the certificate in
  // DER form and the key as unencrypted PKCS #8 DER, which are the forms the tests load.
  void SetUp() override {
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_.File("key.pem"),
             "-out", dir_.File("cert.pem"), "-days", "2", "-subj",
             "/O=Vireth/OU=opc-tenant:ocid1.tenancy.x/CN=agent"});
    Openssl(
        {"x509", "-in", dir_.File("cert.pem"), "-outform", "DER", "-out", dir_.File("cert.der")});
    Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", dir_.File("key.pem"), "-outform", "DER", "-out",
             dir_.File("key.der")});
  }
  TempDir dir_;
};

TEST_F(X509Test, ParsesCertificateFields) {
  std::string der = ReadFile(dir_.File("cert.der"));
  auto cert = Certificate::FromDer(der);
  ASSERT_TRUE(cert.ok()) << cert.error().Text();
  EXPECT_EQ(cert->Der(), der);
  std::vector<NameEntry> want{
      {"O", "Vireth"}, {"OU", "opc-tenant:ocid1.tenancy.x"}, {"CN", "agent"}};
  EXPECT_EQ(cert->Subject(), want);
  // Issuer equals subject because the certificate signs itself.
  EXPECT_EQ(cert->Issuer(), want);
  auto days = std::chrono::duration_cast<std::chrono::hours>(cert->NotAfter() - cert->NotBefore());
  // Two days of validity are 48 hours between NotBefore and NotAfter.
  EXPECT_EQ(days.count(), 48);
  auto key = PrivateKey::FromPkcs8Der(ReadFile(dir_.File("key.der")));
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(cert->PublicKeyOf() == key->Public());
  // One trailing byte after a valid certificate must fail, and so must bytes that are not DER at
  // all.
  EXPECT_FALSE(Certificate::FromDer(der + "x").ok());
  EXPECT_FALSE(Certificate::FromDer("not a certificate").ok());
}

TEST_F(X509Test, CreatedRequestVerifiesWithTheOpensslTool) {
  auto key = PrivateKey::FromPkcs8Der(ReadFile(dir_.File("key.der")));
  ASSERT_TRUE(key.ok());
  std::vector<NameEntry> subject{{"CN", "host-1"}, {"OU", "agents"}};
  auto req = CertificateRequest::Create(*key, subject);
  ASSERT_TRUE(req.ok()) << req.error().Text();
  EXPECT_TRUE(req->VerifySignature().ok());
  EXPECT_EQ(req->Subject(), subject);
  PemBlock block;
  block.type = "CERTIFICATE REQUEST";
  block.bytes = SecretBytes(req->Der());
  WriteFile(dir_.File("req.pem"), PemEncode(block));
  // The openssl tool reads the request back from a PEM file and checks the self-signature
  // independently of VerifySignature.
  auto r = RunCommand({testing::kOpenssl, "req", "-verify", "-noout", "-in", dir_.File("req.pem")});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Parsing the created DER back must recover the same public key.
  auto back = CertificateRequest::FromDer(req->Der());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->PublicKeyOf() == key->Public());
}

TEST_F(X509Test, TlsContextTakesTrustAndMatchingIdentityOnly) {
  auto cert = Certificate::FromDer(ReadFile(dir_.File("cert.der")));
  auto key = PrivateKey::FromPkcs8Der(ReadFile(dir_.File("key.der")));
  ASSERT_TRUE(cert.ok() && key.ok());
  auto ctx = TlsClientContext::New();
  ASSERT_TRUE(ctx.ok());
  EXPECT_TRUE(ctx->AddTrustedCertificate(*cert).ok());
  EXPECT_TRUE(ctx->SetClientIdentity(*cert, {}, *key).ok());
  // A freshly generated key differs from the certificate's key, so the key check inside
  // SetClientIdentity must reject the pair.
  auto other = PrivateKey::GenerateRsa(1024);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(ctx->SetClientIdentity(*cert, {}, *other).ok());
}

}  // namespace
}  // namespace vireth::common::crypto
