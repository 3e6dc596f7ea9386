/*
 * Tests the signer factory against a fake cloud and a fake host environment. The fixture points
 * the token endpoint, token path and overlay metadata URL at the fake cloud. Scoped variables
 * clear the metadata URL and aim the region and session-token endpoints at the fake cloud's auth
 * URL for each test. The tests check which metadata endpoint is chosen and that each
 * resource-principal build fetches its own token. They also check that no build leaves the three
 * resource-principal variables set, even when it fails, and that the certificate-based signer
 * signs with a session token.
 */
#include "common/kelvra/auth/signer_factory.h"

#include <gtest/gtest.h>

#include "certutil/certutil.h"
#include "cloudsdk/common/signer/request.h"
#include "common/cert/resource_secret_provider.h"
#include "common/crypto/test_support.h"
#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/kelvra/auth/resource_principal_v11.h"
#include "common/logging/recording_logger.h"
#include "common/utils/env.h"
#include "tools/fakecloud/fake_cloud.h"

namespace vireth::common::kelvra::auth {
namespace {

namespace ct = crypto::testing;
using utils::Env;
using utils::ScopedEnv;

// Called after builds that succeed and builds that fail, since the factory unsets these variables
// on every path.
void ExpectNoRpVariables() {
  for (const char* v : {kRpVersion, kRpRptEndpoint, kRpRptPath}) {
    EXPECT_FALSE(Env::Lookup(v).has_value()) << v;
  }
}

class FactoryTest : public ::testing::Test {
 protected:
  FactoryTest() {
    auth_.RpVersion = "1.1";
    auth_.RpTokenEndpoint = cloud_.TokenServiceUrl();
    auth_.RpTokenPath = "/20230505/resourcePrincipalToken";
    auth_.MetadataOverlayEndpoint = cloud_.MetadataBaseUrl();
    auth_.MetadataSubstrateEndpoint = "http://127.0.0.1:1/substrate";
  }
  utils::FakeClock clock_;
  tools::fakecloud::FakeCloud cloud_{clock_};
  config::AuthConfig auth_;
  std::shared_ptr<env::FakeEnvironmenter> env_ = std::make_shared<env::FakeEnvironmenter>();
  // Unsets the metadata URL when each test starts, so the value SetMetadataBaseUrlEnv writes in
  // one test is not what the next test begins with.
  ScopedEnv metadata_{kMetadataServiceUrl, std::nullopt};
  ScopedEnv region_url_{"KELVRA_SDK_AUTH_CLIENT_REGION_URL", cloud_.AuthUrl()};
  // The session-token endpoint variable declared with the version-1.1 principal, pointed at the
  // fake cloud's auth service.
  ScopedEnv rpst_{kRpRpstEndpoint, cloud_.AuthUrl()};
};

// The same config gives different URLs as the fake host kind switches between substrate and
// overlay.
TEST_F(FactoryTest, MetadataEndpointFollowsHostKind) {
  env_->kind = env::FakeEnvironmenter::Kind::kSubstrate;
  ASSERT_TRUE(SetMetadataBaseUrlEnv(auth_, *env_).ok());
  EXPECT_EQ(Env::Get(kMetadataServiceUrl), auth_.MetadataSubstrateEndpoint);
  env_->kind = env::FakeEnvironmenter::Kind::kOverlay;
  ASSERT_TRUE(SetMetadataBaseUrlEnv(auth_, *env_).ok());
  EXPECT_EQ(Env::Get(kMetadataServiceUrl), auth_.MetadataOverlayEndpoint);
}

TEST_F(FactoryTest, OverlaySignersHaveTheirOwnPrincipalsAndLeaveNoVariables) {
  ASSERT_TRUE(SetMetadataBaseUrlEnv(auth_, *env_).ok());
  // The same deps go to every build, so any difference between p1 and p2 comes from the factory
  // and not from the inputs.
  ResourcePrincipalDeps deps{&clock_, nullptr, env_};
  auto p1 = NewResourcePrincipalConfigurationProvider(auth_, *env_, deps);
  // Checked before p1's status, so leftover variables are caught even if the build failed.
  ExpectNoRpVariables();
  ASSERT_TRUE(p1.ok()) << p1.error().Text();
  auto p2 = NewResourcePrincipalConfigurationProvider(auth_, *env_, deps);
  ASSERT_TRUE(p2.ok());
  // Once both providers have answered KeyID, the fake cloud has served two tokens, which shows the
  // providers share no cached token.
  auto id1 = p1.value()->KeyID();
  ASSERT_TRUE(id1.ok()) << id1.error().Text();
  ASSERT_TRUE(p2.value()->KeyID().ok());
  EXPECT_EQ(cloud_.Issued(auth_.RpTokenPath), 2) << "each principal fetches its own token";

  auto signer = GetResourcePrincipalSigner(auth_, *env_, deps);
  ASSERT_TRUE(signer.ok()) << signer.error().Text();
  ExpectNoRpVariables();

  // An unknown version passes endpoint resolution and fails inside the locked section, and the
  // variables must still be gone afterwards.
  auth_.RpVersion = "9.9";
  EXPECT_FALSE(NewResourcePrincipalConfigurationProvider(auth_, *env_, deps).ok());
  ExpectNoRpVariables();
  // This failure comes from endpoint resolution, before the lock is taken, which covers the other
  // early return.
  env_->errors["ResolveEndpoint"] = "no endpoint";
  EXPECT_FALSE(GetResourcePrincipalSigner(auth_, *env_, deps).ok());
  ExpectNoRpVariables();
}

TEST_F(FactoryTest, CertBasedSignerSignsWithSessionToken) {
  ct::TempDir dir;
  auto [logger, core] = logging::NewRecordingLogger();
  auto [store, status] =
      cert::ResourceSecretProvider::New(dir.path(), fileio::CurrentFs(), env_, logger);
  ASSERT_TRUE(status.ok());
  // Certify the store: a test root, an intermediate under it, the agent's
  // certificate for the store's request under the intermediate.
  auto run = [](std::vector<std::string> args) {
    // Each step runs the openssl binary and stops the test on a non-zero exit, printing its
    // output.
    args.insert(args.begin(), ct::kOpenssl);
    auto r = ct::RunCommand(args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  };
  run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("ca.key"), "-out",
       dir.File("ca.pem"), "-subj", "/CN=root", "-days", "2"});
  run({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("int.key"), "-out",
       dir.File("int.csr"), "-subj", "/CN=int"});
  run({"x509", "-req", "-in", dir.File("int.csr"), "-CA", dir.File("ca.pem"), "-CAkey",
       dir.File("ca.key"), "-set_serial", "2", "-days", "2", "-out", dir.File("int.pem")});
  // The CSR comes from the store itself, so the certificate issued from it belongs to the store's
  // own request.
  ct::WriteFile(dir.File("agent.csr"), store->CreateCertificateSignedRequest().value());
  run({"x509", "-req", "-in", dir.File("agent.csr"), "-CA", dir.File("int.pem"), "-CAkey",
       dir.File("int.key"), "-set_serial", "3", "-days", "2", "-out", dir.File("agent.pem")});
  // The chain passed is the intermediate followed by the root.
  ASSERT_TRUE(store
                  ->UpdateCertAndKey(cert::CertData{
                      "id", ct::ReadFile(dir.File("agent.pem")),
                      ct::ReadFile(dir.File("int.pem")) + ct::ReadFile(dir.File("ca.pem")), ""})
                  .ok());

  cauth::AuthDeps deps;
  deps.clock = &clock_;
  deps.transport = std::make_shared<http::Client>(http::ClientOptions{});
  auto signer = GetCertBasedResourcePrincipalSigner(store, auth_, env_, deps);
  ASSERT_TRUE(signer.ok()) << signer.error().Text();
  auto req = cloudsdk::common::signer::Request::New("GET", "https://example.invalid/x");
  ASSERT_TRUE(req.ok());
  auto signed_ok = signer.value()->Sign(*req);
  ASSERT_TRUE(signed_ok.ok()) << signed_ok.error().Text();
  std::string authz;
  for (const auto& [k, v] : req->Headers()) {
    if (k == "Authorization" || k == "authorization") authz = v;
  }
  // A keyId starting with ST$ shows that the request was signed with a session token.
  EXPECT_NE(authz.find("keyId=\"ST$"), std::string::npos) << authz;
  // Exactly one certificate-based session-token exchange took place, and the fake cloud rejected
  // no requests.
  EXPECT_EQ(cloud_.Issued(tools::fakecloud::kCertBasedRpstPath), 1);
  EXPECT_TRUE(cloud_.Rejections().empty());
  ExpectNoRpVariables();
}

}  // namespace
}  // namespace vireth::common::kelvra::auth
