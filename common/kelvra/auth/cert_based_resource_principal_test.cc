/*
 * Runs the principal provider against a fake cloud with a self-signed certificate made by openssl.
 * It checks that concurrent KeyID calls share one token request and that the token carries the
 * host id. It also checks how a missing chain, a refused request and a missing key fail.
 */
#include "common/kelvra/auth/cert_based_resource_principal.h"

#include <gtest/gtest.h>

#include <thread>

#include "certutil/certutil.h"
#include "cloudsdk/common/errors.h"
#include "common/crypto/test_support.h"
#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/utils/jwt.h"
#include "tools/fakecloud/fake_cloud.h"

namespace vireth::common::kelvra::auth {
namespace {

namespace ct = crypto::testing;
using utils::Error;
using utils::Result;

// Holds a key and a certificate for it, as either store would.
class FixedSecrets : public cert::SecretProvider {
 public:
  Result<std::string> CreateCertificateSignedRequest() override { return Error("no"); }
  Result<std::string> CreateCertificateSignedRequestWithKey(
      const std::optional<crypto::PrivateKey>&) override {
    return Error("no");
  }
  std::string GetCert() override { return cert; }
  std::string GetCertChain() override { return chain; }
  std::string GetCertId() override { return ""; }
  utils::Status GetInitialCertBundle(const utils::Context&, const std::string&) override {
    return Error("no");
  }
  std::optional<crypto::PrivateKey> GetKey() override { return key; }
  Result<std::string> SerializeKey(const std::optional<crypto::PrivateKey>&) override {
    return Error("no");
  }
  utils::Status UpdateCertAndKey(const std::optional<cert::CertData>&) override {
    return Error("no");
  }
  // The test sets these fields directly, and the provider reads them on each request, so edits
  // between calls take effect.
  std::optional<crypto::PrivateKey> key;
  std::string cert, chain;
};

class CertBasedRpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A two-day self-signed RSA 2048 certificate with CN agent; its own PEM also serves as the
    // chain.
    auto r = ct::RunCommand({ct::kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                             "-keyout", dir_.File("k.pem"), "-out", dir_.File("c.pem"), "-subj",
                             "/CN=agent", "-days", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    secrets_->key = certutil::LoadKey(ct::ReadFile(dir_.File("k.pem"))).value();
    secrets_->cert = ct::ReadFile(dir_.File("c.pem"));
    secrets_->chain = secrets_->cert;
    // A path in the template is dropped.
    auth_.RpTokenEndpoint = cloud_.TokenServiceUrl() + "/some/path";
    // The fake cloud and the provider share clock_, so issuing tokens and checking their validity
    // use the same time.
    deps_.clock = &clock_;
    deps_.transport = std::make_shared<http::Client>(http::ClientOptions{});
  }
  ct::TempDir dir_;
  utils::FakeClock clock_;
  tools::fakecloud::FakeCloud cloud_{clock_};
  std::shared_ptr<FixedSecrets> secrets_ = std::make_shared<FixedSecrets>();
  std::shared_ptr<env::FakeEnvironmenter> env_ = std::make_shared<env::FakeEnvironmenter>();
  config::AuthConfig auth_;
  cloudsdk::common::auth::AuthDeps deps_;
};

TEST_F(CertBasedRpTest, ObtainsTokenOnceForConcurrentCallers) {
  auto p = NewCertBasedResourcePrincipalConfigurationProvider(secrets_, auth_, env_, deps_);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  std::string ids[2];
  // Two threads race on the first KeyID; both must get the same token, and the fake cloud must
  // have issued exactly one.
  std::thread a([&] { ids[0] = p.value()->KeyID().value_or("a failed"); });
  std::thread b([&] { ids[1] = p.value()->KeyID().value_or("b failed"); });
  a.join();
  b.join();
  EXPECT_EQ(ids[0], ids[1]);
  ASSERT_EQ(ids[0].rfind("ST$", 0), 0u) << ids[0];
  EXPECT_EQ(cloud_.Issued(tools::fakecloud::kCertBasedRpstPath), 1);
  EXPECT_TRUE(cloud_.Rejections().empty());
  auto jwt = utils::ParseJwt(ids[0]);
  ASSERT_TRUE(jwt.ok());
  EXPECT_EQ(jwt.value().StringClaim("res_id"), env_->host_id);
  EXPECT_TRUE(p.value()->PrivateRSAKey().ok());
  EXPECT_EQ(p.value()->Region().value(), env_->region);
}

TEST_F(CertBasedRpTest, Failures) {
  // An empty chain fails before any request reaches the cloud, and the text shows every wrapping
  // prefix in order.
  secrets_->chain = "";
  auto p = NewCertBasedResourcePrincipalConfigurationProvider(secrets_, auth_, env_, deps_);
  ASSERT_TRUE(p.ok());
  auto id = p.value()->KeyID();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Text(),
            "failed to get resource principal security token: failed to renew resource prinicipal "
            "security token: failed to get security token: the certBundle couldn't be empty");
  EXPECT_TRUE(cloud_.TokenRequests().empty());

  secrets_->chain = secrets_->cert;
  // One 401 from the token path: it is not retried, and the typed service failure is still found
  // through the wrapped chain.
  cloud_.FailNext("token", tools::fakecloud::kCertBasedRpstPath, 1, 401);
  auto refused = p.value()->KeyID();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(cloud_.TokenRequests().size(), 1u) << "a 401 is not retried";
  // The answer arrives as the SDK's service error.
  const auto* failure = refused.error().Find<cloudsdk::common::ServiceFailure>();
  ASSERT_NE(failure, nullptr) << refused.error().Text();
  EXPECT_EQ(failure->StatusCode, 401);
  EXPECT_EQ(refused.error().Text().rfind(
                "failed to get resource principal security token: failed to renew resource "
                "prinicipal security token: failed to get security token: Error returned by ",
                0),
            0u)
      << refused.error().Text();
  // No token was kept after the refusal, so this KeyID renews again and succeeds.
  EXPECT_TRUE(p.value()->KeyID().ok());

  // Without a key, creating the provider fails while the token client checks its configuration.
  secrets_->key.reset();
  auto bad = NewCertBasedResourcePrincipalConfigurationProvider(secrets_, auth_, env_, deps_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "can not create client, bad configuration: the rsa private key retrieved from the "
            "secret provider is nil");
}

}  // namespace
}  // namespace vireth::common::kelvra::auth
