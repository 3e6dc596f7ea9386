#include "common/kelvra/auth/query_principals.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloudsdk/common/client/base_client.h"
#include "cloudsdk/common/signer/signer.h"
#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/utils/env.h"
#include "tools/fakecloud/fake_cloud.h"

namespace vireth::common::kelvra::auth {
namespace {

namespace sdk = vireth::cloudsdk::common;
using std::chrono::hours;
using std::chrono::minutes;
using utils::Error;
using utils::Result;

// The agent's own principal: a fixed session token and key that the fake
// cloud knows, so that it can check every request the query clients sign
// as the agent.
class AgentPrincipal : public qp_ckeys::ConfigurationProvider {
 public:
  explicit AgentPrincipal(tools::fakecloud::FakeCloud& cloud) {
    qp_cauth::InMemorySessionKeySupplier keys(2048);
    EXPECT_TRUE(keys.Refresh().ok());
    key_ = *keys.GetPrivateKey();
    cloud.AddSessionKey(kToken, *keys.PublicKeyPemRaw());
  }
  Result<qp_ckeys::AuthConfig> AuthType() override { return qp_ckeys::AuthConfig{}; }
  Result<std::string> KeyFingerprint() override { return std::string(); }
  Result<std::string> KeyID() override { return std::string("ST$") + kToken; }
  Result<crypto::PrivateKey> PrivateRSAKey() override { return *key_; }
  Result<std::string> Region() override { return std::string("us-phoenix-1"); }
  Result<std::string> TenancyKREF() override { return std::string(); }
  Result<std::string> UserKREF() override { return std::string(); }

 private:
  static constexpr const char* kToken = "agent-session-token";
  std::optional<crypto::PrivateKey> key_;
};

const std::string kQ1 = "ocid1.juntradatasource.q1";
const std::string kQ2 = "ocid1.juntradatasource.q2";
const std::string kQ3 = "ocid1.juntradatasource.q3";

class QueryPrincipalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_.RpTokenEndpoint = cloud_.TokenServiceUrl() + "/ignored/path";
    auth_.QueryRpTokenPath = tools::fakecloud::kQueryTokenPath;
    deps_.clock = &clock_;
    deps_.transport = transport_;
  }

  std::shared_ptr<ScheduledQueryResourcePrincipalFederationClient> Scheduled(
      std::vector<std::string> ids = {}) {
    auto c = NewScheduledQueryResourcePrincipalFederationClient(agent_, ids, auth_, env_, deps_);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }

  std::shared_ptr<qp_ckeys::ConfigurationProvider> Provider(
      std::shared_ptr<QueryResourcePrincipalFederationClient> client, const std::string& id) {
    auto p = NewQueryResourcePrincipalConfigurationProvider(std::move(client), id);
    EXPECT_TRUE(p.ok());
    return *p;
  }

  // Sends a request signed by `provider` to the fake certificates service,
  // which checks the signature against the key registered for the token.
  int SignedStatus(std::shared_ptr<qp_ckeys::ConfigurationProvider> provider) {
    auto client =
        sdk::client::NewBaseClient(sdk::signer::DefaultRequestSigner(provider), transport_);
    client.host = cloud_.CertificatesUrl();
    client.clock = &clock_;
    http::Request req;
    req.url = "/20210224/certificateBundles/agent-cert";
    auto r = client.Call(utils::Context::Background(), req);
    return r.response ? r.response->status : -1;
  }

  size_t BatchCount() { return cloud_.QueryTokens().Batches().size(); }

  utils::FakeClock clock_;
  tools::fakecloud::FakeCloud cloud_{clock_};
  utils::ScopedEnv rpst_endpoint_{"KELVRA_RESOURCE_PRINCIPAL_RPST_ENDPOINT",
                                  cloud_.AuthUrl() + "/dropped"};
  std::shared_ptr<http::Client> transport_ = std::make_shared<http::Client>(http::ClientOptions{});
  std::shared_ptr<AgentPrincipal> agent_ = std::make_shared<AgentPrincipal>(cloud_);
  std::shared_ptr<env::FakeEnvironmenter> env_ = std::make_shared<env::FakeEnvironmenter>();
  config::AuthConfig auth_;
  QueryPrincipalDeps deps_;
};

TEST_F(QueryPrincipalsTest, RenewsInOneBatchWhatHasLessThanThreeHoursLeft) {
  struct Case {
    std::string asked;
    std::vector<std::string> batch;  // empty: no request
  };
  const Case cases[] = {
      {kQ1, {kQ1, kQ2}},  // 4 minutes left: renewed, and the 2-hour one with it
      {kQ2, {}},          // 2 hours left: still valid for signing
      {kQ3, {}},
  };
  cloud_.QueryTokens().SetLifetime(kQ1, minutes(4));
  cloud_.QueryTokens().SetLifetime(kQ2, hours(2));
  cloud_.QueryTokens().SetLifetime(kQ3, hours(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto client = Scheduled();
    const size_t before_update = BatchCount();
    client->UpdateQueryIds({kQ1, kQ2, kQ3});
    ASSERT_EQ(BatchCount(), before_update + 1);
    EXPECT_EQ(cloud_.QueryTokens().Batches().back(), (std::vector<std::string>{kQ1, kQ2, kQ3}));
    const size_t start = BatchCount();
    std::map<std::string, int> exchanged;
    for (const auto& id : {kQ1, kQ2, kQ3}) exchanged[id] = cloud_.QueryTokens().Exchanged(id);

    auto token = client->SecurityToken(c.asked);
    ASSERT_TRUE(token.ok()) << token.error().Text();
    if (c.batch.empty()) {
      EXPECT_EQ(BatchCount(), start);
    } else {
      ASSERT_EQ(BatchCount(), start + 1);
      EXPECT_EQ(cloud_.QueryTokens().Batches().back(), c.batch);
    }
    for (const auto& id : {kQ1, kQ2, kQ3}) {
      const bool renewed = std::find(c.batch.begin(), c.batch.end(), id) != c.batch.end();
      EXPECT_EQ(cloud_.QueryTokens().Exchanged(id), exchanged[id] + (renewed ? 1 : 0)) << id;
    }
  }
}

}  // namespace
}  // namespace vireth::common::kelvra::auth
