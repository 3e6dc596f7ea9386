#include "cloudsdk/certificates/certificates_client.h"

#include <gtest/gtest.h>

#include "cloudsdk/common/errors.h"
#include "tools/testhttp/server.h"

namespace vireth::cloudsdk::certificates {
namespace {

using vireth::common::utils::Context;
using vireth::common::utils::Result;
namespace testhttp = vireth::tools::testhttp;

class KeyProvider : public common::keys::ConfigurationProvider {
 public:
  KeyProvider() : key_(vireth::common::crypto::PrivateKey::GenerateRsa(2048).value()) {}
  Result<common::keys::AuthConfig> AuthType() override { return common::keys::AuthConfig{}; }
  Result<std::string> KeyFingerprint() override { return std::string("fp"); }
  Result<std::string> KeyID() override { return std::string("tenant/user/fp"); }
  Result<vireth::common::crypto::PrivateKey> PrivateRSAKey() override { return key_; }
  Result<std::string> Region() override { return std::string("us-phoenix-1"); }
  Result<std::string> TenancyKREF() override { return std::string("tenant"); }
  Result<std::string> UserKREF() override { return std::string("user"); }

 private:
  vireth::common::crypto::PrivateKey key_;
};

constexpr const char* kCommon =
    R"("certificateId":"c1","certificateName":"n","versionNumber":3,"serialNumber":"0A",)"
    R"("timeCreated":"2026-01-02T03:04:05Z","certificatePem":"CERT","certChainPem":"CHAIN",)"
    R"("validity":{"timeOfValidityNotBefore":"2026-01-01T00:00:00Z",)"
    R"("timeOfValidityNotAfter":"2027-01-01T00:00:00Z"},"stages":["CURRENT"])";

TEST(CertificatesClient, GetCertificateBundleBindsRequestAndDecodesEachVariant) {
  std::string body;
  testhttp::TestServer server(testhttp::ServerOptions{}, [&](const testhttp::RecordedRequest&) {
    return testhttp::Reply{
        200, {{"vsk-request-id", "rid"}, {"etag", "e1"}}, body, "application/json"};
  });
  auto client = NewCertificatesClientWithConfigurationProvider(std::make_shared<KeyProvider>());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_NE(client.value().base.host.find("certificates.us-phoenix-1."), std::string::npos)
      << client.value().base.host;
  client.value().base.host = server.BaseUrl();

  struct Case {
    std::string type;
    bool public_only, with_key;
  };
  const Case cases[] = {
      {R"("CERTIFICATE_CONTENT_PUBLIC_ONLY")", true, false},
      {R"("CERTIFICATE_CONTENT_WITH_PRIVATE_KEY","privateKeyPem":"KEY")", false, true},
      {R"("SOMETHING_NEW")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    body = std::string("{\"certificateBundleType\":") + c.type + "," + kCommon + "}";
    GetCertificateBundleRequest req;
    req.CertificateId = "ocid1.cert/x";
    req.VskRequestId = "ABC";
    req.Stage = "LATEST";
    req.VersionNumber = 7;
    auto resp = client.value().GetCertificateBundle(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    const auto& bundle = resp.value().CertificateBundle;
    EXPECT_EQ(bundle.As<CertificateBundlePublicOnly>() != nullptr, c.public_only);
    EXPECT_EQ(bundle.As<CertificateBundleWithPrivateKey>() != nullptr, c.with_key);
    EXPECT_EQ(BundleCertificatePem(bundle), "CERT");
    EXPECT_EQ(BundleCertChainPem(bundle), "CHAIN");
    EXPECT_EQ(resp.value().Etag, "e1");
    EXPECT_EQ(resp.value().VskRequestId, "rid");
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target.substr(0, reqs[0].target.find('?')),
            "/20210224/certificateBundles/ocid1.cert%2Fx");
  EXPECT_NE(reqs[0].target.find("stage=LATEST"), std::string::npos);
  EXPECT_NE(reqs[0].target.find("versionNumber=7"), std::string::npos);
  EXPECT_EQ(reqs[0].Header("vsk-request-id"), "ABC");
  EXPECT_NE(reqs[0].Header("authorization").find("keyId=\"tenant/user/fp\""), std::string::npos);
}

TEST(CertificatesClient, ServiceErrorNamesTheOperation) {
  testhttp::TestServer server(testhttp::ServerOptions{}, [](const testhttp::RecordedRequest&) {
    return testhttp::Reply{404,
                           {{"vsk-request-id", "rid-404"}},
                           R"({"code":"NotAuthorizedOrNotFound","message":"no such cert"})",
                           "application/json"};
  });
  auto client = NewCertificatesClientWithConfigurationProvider(std::make_shared<KeyProvider>());
  ASSERT_TRUE(client.ok());
  client.value().base.host = server.BaseUrl();
  GetCertificateBundleRequest req;
  req.CertificateId = "c1";
  auto resp = client.value().GetCertificateBundle(Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  const auto* f = common::IsServiceError(resp.error());
  ASSERT_NE(f, nullptr) << resp.error().Text();
  EXPECT_EQ(f->StatusCode, 404);
  EXPECT_EQ(f->TargetService, "Certificates");
  EXPECT_EQ(f->OperationName, "GetCertificateBundle");
}

}  // namespace
}  // namespace vireth::cloudsdk::certificates
