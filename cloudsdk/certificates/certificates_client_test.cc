#include "cloudsdk/certificates/certificates_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cloudsdk/common/errors.h"
#include "cloudsdk/common/sdk_logger.h"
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
    auto out = client.value().GetCertificateBundle(Context::Background(), req);
    ASSERT_FALSE(out.error) << out.error->Text();
    const auto& resp = out.response;
    const auto& bundle = resp.CertificateBundle;
    EXPECT_EQ(bundle.As<CertificateBundlePublicOnly>() != nullptr, c.public_only);
    EXPECT_EQ(bundle.As<CertificateBundleWithPrivateKey>() != nullptr, c.with_key);
    EXPECT_EQ(BundleCertificatePem(bundle), "CERT");
    EXPECT_EQ(BundleCertChainPem(bundle), "CHAIN");
    EXPECT_EQ(resp.Etag, "e1");
    EXPECT_EQ(resp.VskRequestId, "rid");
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
  auto out = client.value().GetCertificateBundle(Context::Background(), req);
  ASSERT_TRUE(out.error);
  const auto* f = common::IsServiceError(*out.error);
  ASSERT_NE(f, nullptr) << out.error->Text();
  EXPECT_EQ(f->StatusCode, 404);
  EXPECT_EQ(f->TargetService, "Certificates");
  EXPECT_EQ(f->OperationName, "GetCertificateBundle");
  // The caller still sees the answer and its request id.
  ASSERT_NE(out.response.RawResponse, nullptr);
  EXPECT_EQ(out.response.RawResponse->status, 404);
  EXPECT_EQ(out.response.VskRequestId, "rid-404");
}

// Records the SDK log lines as "<level> <text>".
class RecordingSdkLogger : public common::SdkLogger {
 public:
  vireth::common::utils::Status Log(int level, std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::to_string(level) + " " + std::string(message));
    return vireth::common::utils::Ok();
  }
  int LogLevel() const override { return common::kSdkLevelDebug; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
};

class CertificatesServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewCertificatesClientWithConfigurationProvider(std::make_shared<KeyProvider>());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = std::move(c).value();
    client_.base.host = server_.BaseUrl();
  }
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  testhttp::TestServer server_{
      testhttp::ServerOptions{}, [this](const testhttp::RecordedRequest&) {
        return testhttp::Reply{status_, headers_, body_, "application/json"};
      }};
  CertificatesClient client_;
};

TEST_F(CertificatesServer, EnumerationsAreCheckedBeforeSending) {
  const std::string stages = "CURRENT,PENDING,LATEST,PREVIOUS,DEPRECATED";
  const std::string types = "CERTIFICATE_CONTENT_PUBLIC_ONLY,CERTIFICATE_CONTENT_WITH_PRIVATE_KEY";
  struct Case {
    std::string stage, type;
    std::string error;  // empty: sent
    std::string query;  // of the request sent
  } cases[] = {
      {"latest", "", "", "stage=latest"},
      {"", "", "", ""},
      {"", "certificate_content_with_private_key", "",
       "certificateBundleType=certificate_content_with_private_key"},
      {"FAILED", "",
       "unsupported enum value for Stage: FAILED. Supported values are: " + stages + ".", ""},
      {"FAILED", "PEM",
       "unsupported enum value for Stage: FAILED. Supported values are: " + stages +
           ".\nunsupported enum value for CertificateBundleType: PEM. Supported values are: " +
           types + ".",
       ""},
  };
  body_ = std::string("{\"certificateBundleType\":\"CERTIFICATE_CONTENT_PUBLIC_ONLY\",") + kCommon +
          "}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage + "/" + c.type);
    const size_t before = server_.Requests().size();
    GetCertificateBundleRequest req;
    req.CertificateId = "c1";
    req.Stage = c.stage;
    req.CertificateBundleType = c.type;
    auto out = client_.GetCertificateBundle(Context::Background(), req);
    auto reqs = server_.Requests();
    if (!c.error.empty()) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->Text(), c.error);
      EXPECT_EQ(reqs.size(), before) << "nothing is sent";
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->Text();
    ASSERT_EQ(reqs.size(), before + 1);
    const std::string& target = reqs.back().target;
    const size_t q = target.find('?');
    EXPECT_EQ(q == std::string::npos ? "" : target.substr(q + 1), c.query);
  }
}

TEST_F(CertificatesServer, BundleBodies) {
  auto logger = std::make_shared<RecordingSdkLogger>();
  common::SetSdkLogger(logger);
  struct Case {
    std::string name;
    std::string body;
    bool error;
    bool has_bundle;
    bool base_record;  // the decoding base, with the info line
    std::string logged;
  } cases[] = {
      {"null body", "null", false, false, false, ""},
      {"empty body", "", true, false, false, ""},
      {"lower-case discriminator",
       std::string("{\"certificateBundleType\":\"certificate_content_public_only\",") + kCommon +
           "}",
       false, true, true,
       "1 Recieved unsupported enum value for CertificateBundle: certificate_content_public_only."},
      {"missing discriminator", std::string("{") + kCommon + "}", false, true, true,
       "1 Recieved unsupported enum value for CertificateBundle: ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger->lines.clear();
    body_ = c.body;
    GetCertificateBundleRequest req;
    req.CertificateId = "c1";
    auto out = client_.GetCertificateBundle(Context::Background(), req);
    EXPECT_EQ(out.error.has_value(), c.error);
    const auto& bundle = out.response.CertificateBundle;
    EXPECT_EQ(bundle.has_value(), c.has_bundle);
    EXPECT_EQ(bundle.As<CertificateBundle>() != nullptr, c.base_record);
    if (c.base_record) {
      EXPECT_EQ(BundleCertificatePem(bundle), "CERT");
    }
    std::vector<std::string> info;
    for (const auto& l : logger->Lines()) {
      if (l.rfind("1 Recieved", 0) == 0) info.push_back(l);
    }
    EXPECT_EQ(info,
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
  common::SetSdkLogger(nullptr);
}

TEST_F(CertificatesServer, FailedCallWithoutRequestIdHeaderHasAnEmptyOne) {
  status_ = 500;
  body_ = R"({"code":"InternalError","message":"down"})";
  GetCertificateBundleRequest req;
  req.CertificateId = "c1";
  auto out = client_.GetCertificateBundle(Context::Background(), req);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(server_.Requests().size(), 1u) << "no retry policy: one attempt";
  ASSERT_NE(out.response.RawResponse, nullptr);
  ASSERT_TRUE(out.response.VskRequestId.has_value());
  EXPECT_EQ(*out.response.VskRequestId, "");
  EXPECT_FALSE(out.response.CertificateBundle.has_value());
}

TEST(CertificateBundleJson, DiscriminatorFirstThenDeclarationOrderWithNulls) {
  CertificateBundlePublicOnly pub;
  pub.CertificateId = "c1";
  pub.VersionNumber = 3;
  pub.Stages = std::vector<std::string>{"CURRENT"};
  auto text = MarshalJSON(pub);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text,
            R"({"certificateBundleType":"CERTIFICATE_CONTENT_PUBLIC_ONLY","certificateId":"c1",)"
            R"("certificateName":null,"versionNumber":3,"serialNumber":null,"timeCreated":null,)"
            R"("validity":null,"certificatePem":null,"certChainPem":null,"versionName":null,)"
            R"("revocationStatus":null,"stages":["CURRENT"]})");

  CertificateBundleWithPrivateKey with_key;
  with_key.PrivateKeyPem = "SECRET-KEY";
  with_key.PrivateKeyPemPassphrase = "SECRET-PASS";
  with_key.CertificateId = "c2";
  auto keyed = MarshalJSON(with_key);
  ASSERT_TRUE(keyed.ok()) << keyed.error().Text();
  EXPECT_EQ(keyed->rfind(R"({"certificateBundleType":"CERTIFICATE_CONTENT_WITH_PRIVATE_KEY",)"
                         R"("certificateId":"c2",)",
                         0),
            0u)
      << *keyed;
  EXPECT_LT(keyed->find(R"("validity":null,"privateKeyPem":"SECRET-KEY","certificatePem")"),
            keyed->find(R"("revocationStatus":null,"privateKeyPemPassphrase":"SECRET-PASS")"));
  // The text form never shows the key or its pass phrase.
  const std::string shown = with_key.String();
  EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
  EXPECT_NE(shown.find("c2"), std::string::npos) << shown;
}

}  // namespace
}  // namespace vireth::cloudsdk::certificates
