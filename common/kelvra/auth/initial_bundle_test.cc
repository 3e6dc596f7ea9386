/*
 * Runs the on-prem bootstrap end to end against a fake cloud. An operator key pair and a minted
 * token form the user session. A store over an empty key directory produces a signing request,
 * which openssl, acting as a test CA, signs through an intermediate. The store then fetches its
 * bundle through CertificatesBundleFetcher. Finally, the certified store backs a cert-based
 * resource principal that obtains its own session token.
 */
#include "common/kelvra/auth/initial_bundle.h"

#include <gtest/gtest.h>

#include "common/crypto/test_support.h"
#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/kelvra/auth/cert_based_resource_principal.h"
#include "common/logging/recording_logger.h"
#include "common/utils/env.h"
#include "tools/fakecloud/fake_cloud.h"
#include "tools/fakecloud/jwt_mint.h"

namespace vireth::common::kelvra::auth {
namespace {

namespace ct = crypto::testing;
using namespace std::chrono_literals;

// Puts the openssl binary in front of the arguments and fails the test with the command's output
// on a nonzero exit. An ASSERT inside a void helper returns only from the helper, so the calling
// test keeps running.
void Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), ct::kOpenssl);
  auto r = ct::RunCommand(args);
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

// From an empty key directory to a certified store and a session token.
TEST(InitialBundle, EmptyKeyDirectoryToCertifiedStoreAndSessionToken) {
  utils::FakeClock clock;
  tools::fakecloud::FakeCloud cloud(clock);
  ct::TempDir dir;
  auto env = std::make_shared<env::FakeEnvironmenter>();
  env->kind = env::FakeEnvironmenter::Kind::kOnPrem;

  // The operator's user session.
  Openssl({"genrsa", "-out", dir.File("op.key"), "2048"});
  Openssl({"rsa", "-in", dir.File("op.key"), "-pubout", "-out", dir.File("op.pub")});
  std::string token = tools::fakecloud::MintJwt(clock, 1h);
  ct::WriteFile(dir.File("token"), token + "\n");
  // Registers op.pub as the key for this token, so the fake cloud can check what is signed with
  // op.key.
  cloud.AddSessionKey(token, ct::ReadFile(dir.File("op.pub")));
  env->onprem_config.SecurityTokenPath = dir.File("token");
  env->onprem_config.PrivateKeyPath = dir.File("op.key");
  env->onprem_config.HostId = "host-1";
  env->onprem_config.TenantId = "tenant-1";
  env->onprem_config.CompartmentId = "comp-1";

  std::filesystem::create_directory(dir.File("keys"));
  auto [logger, core] = logging::NewRecordingLogger();
  // Points every certificates client the fetcher builds at the fake cloud instead of a real
  // region.
  auto fetcher = CertificatesBundleFetcher([&](cloudsdk::certificates::CertificatesClient& c) {
    c.base.host = cloud.CertificatesUrl();
  });
  auto [store, status] = cert::ResourceSecretProvider::New(dir.File("keys"), fileio::CurrentFs(),
                                                           env, logger, fetcher);
  ASSERT_TRUE(status.ok());
  // A store created over an empty key directory has no certificate id yet.
  EXPECT_EQ(store->GetCertId(), "");

  // The registry's part, until it exists: a test CA signs the request.
  ct::WriteFile(dir.File("agent.csr"), store->CreateCertificateSignedRequest().value());
  // Builds a three-level chain: a self-signed root, an intermediate signed by the root (serial 2),
  // and the agent's certificate signed by the intermediate (serial 3), each valid for two days.
  Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("ca.key"), "-out",
           dir.File("ca.pem"), "-subj", "/CN=root", "-days", "2"});
  Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("int.key"), "-out",
           dir.File("int.csr"), "-subj", "/CN=int"});
  Openssl({"x509", "-req", "-in", dir.File("int.csr"), "-CA", dir.File("ca.pem"), "-CAkey",
           dir.File("ca.key"), "-set_serial", "2", "-days", "2", "-out", dir.File("int.pem")});
  Openssl({"x509", "-req", "-in", dir.File("agent.csr"), "-CA", dir.File("int.pem"), "-CAkey",
           dir.File("int.key"), "-set_serial", "3", "-days", "2", "-out", dir.File("agent.pem")});
  std::string agent = ct::ReadFile(dir.File("agent.pem"));
  std::string intermediate = ct::ReadFile(dir.File("int.pem"));
  // The bundle's chain holds the intermediate followed by the root, yet the store is later
  // expected to keep only the intermediate as its chain.
  cloud.AddCertificateBundle("cert-1", agent, intermediate + ct::ReadFile(dir.File("ca.pem")));

  auto got = store->GetInitialCertBundle(utils::Context::Background(), "cert-1");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The fetch must leave the default-retry variable unset in the process environment.
  EXPECT_FALSE(utils::Env::Lookup(cert::kDefaultRetryEnabledVar).has_value());
  EXPECT_TRUE(cloud.Rejections().empty());
  auto reqs = cloud.CertificatesRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // Exactly one request, for cert-1 at stage LATEST, shows that the fetcher's request reached the
  // fake cloud with the stage it sets.
  EXPECT_EQ(reqs[0].target, "/20210224/certificateBundles/cert-1?stage=LATEST");
  // The request id the store generates is expected to be 32 characters long.
  EXPECT_EQ(reqs[0].Header("vsk-request-id").size(), 32u);
  EXPECT_EQ(store->GetCertId(), "cert-1");
  EXPECT_EQ(store->GetCert(), agent);
  EXPECT_EQ(store->GetCertChain(), intermediate);

  // The certified store now yields the agent's own session token.
  config::AuthConfig auth;
  auth.RpTokenEndpoint = cloud.TokenServiceUrl();
  cloudsdk::common::auth::AuthDeps deps;
  deps.clock = &clock;
  deps.transport = std::make_shared<http::Client>(http::ClientOptions{});
  auto rp = NewCertBasedResourcePrincipalConfigurationProvider(store, auth, env, deps);
  ASSERT_TRUE(rp.ok()) << rp.error().Text();
  auto id = rp.value()->KeyID();
  ASSERT_TRUE(id.ok()) << id.error().Text();
  // Asking for KeyID makes the provider get its token, so exactly one cert-based session token is
  // expected to be issued.
  EXPECT_EQ(cloud.Issued(tools::fakecloud::kCertBasedRpstPath), 1);
  EXPECT_TRUE(cloud.Rejections().empty());
}

}  // namespace
}  // namespace vireth::common::kelvra::auth
