/*
 * Tests the query principals against a fake cloud driven by a fake clock. The fixture registers
 * the agent's session key with the cloud and points the batch token path and the exchange endpoint
 * at fake services, so the fake cloud counts every request. The scheduled client's tests cover
 * renewal batching, keeping each query's token and key as a pair, and failures that reach only one
 * query. The ad-hoc client's tests cover its exchange and its construction errors. The cache's
 * tests cover how query kinds are told apart, the 12-hour lifetime that restarts on use, and the
 * 3-hour sweep.
 */
#include "common/kelvra/auth/query_principals.h"

#include <gtest/gtest.h>

#include <functional>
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
class AgentPrincipal : public ckeys::ConfigurationProvider {
 public:
  explicit AgentPrincipal(tools::fakecloud::FakeCloud& cloud) {
    // The key pair must be refreshed before its private key and public PEM exist, so a failed
    // Refresh breaks every signed request in the test.
    cauth::InMemorySessionKeySupplier keys(2048);
    EXPECT_TRUE(keys.Refresh().ok());
    key_ = *keys.GetPrivateKey();
    // Registers the public half under the same token that KeyID returns after "ST$", so the fake
    // cloud can check any request signed as the agent.
    cloud.AddSessionKey(kToken, *keys.PublicKeyPemRaw());
  }
  Result<ckeys::AuthConfig> AuthType() override { return ckeys::AuthConfig{}; }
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

// Every id carries the scheduled marker, so AuthProvider builds its provider on demand instead of
// requiring it to be added first.
const std::string kQ1 = "ocid1.juntradatasource.q1";
const std::string kQ2 = "ocid1.juntradatasource.q2";
const std::string kQ3 = "ocid1.juntradatasource.q3";

class QueryPrincipalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The batch request goes to the path in QueryRpTokenPath; the BatchFailure test relies on this
    // when it fails that path at the token service.
    auth_.RpTokenEndpoint = cloud_.TokenServiceUrl() + "/ignored/path";
    auth_.QueryRpTokenPath = tools::fakecloud::kQueryTokenPath;
    // Clients built from deps_ read the fake clock, so token lifetimes and cache ages change only
    // when a test advances it.
    deps_.clock = &clock_;
    deps_.transport = transport_;
  }

  // Records a construction failure and returns null so that the test fails at that point.
  std::shared_ptr<ScheduledQueryResourcePrincipalFederationClient> Scheduled(
      std::vector<std::string> ids = {}) {
    auto c = NewScheduledQueryResourcePrincipalFederationClient(agent_, ids, auth_, env_, deps_);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }

  std::shared_ptr<ckeys::ConfigurationProvider> Provider(
      std::shared_ptr<QueryResourcePrincipalFederationClient> client, const std::string& id) {
    auto p = NewQueryResourcePrincipalConfigurationProvider(std::move(client), id);
    EXPECT_TRUE(p.ok());
    return *p;
  }

  // Sends a request signed by `provider` to the fake certificates service,
  // which checks the signature against the key registered for the token.
  int SignedStatus(std::shared_ptr<ckeys::ConfigurationProvider> provider) {
    auto client =
        sdk::client::NewBaseClient(sdk::signer::DefaultRequestSigner(provider), transport_);
    client.host = cloud_.CertificatesUrl();
    // Signing uses the fake clock, which keeps request dates in step with the fake cloud's clock.
    client.clock = &clock_;
    http::Request req;
    req.url = "/20210224/certificateBundles/agent-cert";
    auto r = client.Call(utils::Context::Background(), req);
    return r.response ? r.response->status : -1;
  }

  // The fake token service keeps every batch's id list, so this count and Batches().back() show
  // which ids a renewal asked for.
  size_t BatchCount() { return cloud_.QueryTokens().Batches().size(); }

  utils::FakeClock clock_;
  // Declared after clock_ because members are built in declaration order and the cloud needs the
  // clock. agent_ comes later for the same reason, since its constructor registers a key with
  // cloud_.
  tools::fakecloud::FakeCloud cloud_{clock_};
  // Sends the exchanges to the fake auth service. The AdhocQuerySigns test fails
  // "/v1/resourcePrincipalSessionToken" at "auth", which shows that path is used whatever suffix
  // this value has.
  utils::ScopedEnv rpst_endpoint_{"KELVRA_RESOURCE_PRINCIPAL_RPST_ENDPOINT",
                                  cloud_.AuthUrl() + "/dropped"};
  std::shared_ptr<http::Client> transport_ = std::make_shared<http::Client>(http::ClientOptions{});
  std::shared_ptr<AgentPrincipal> agent_ = std::make_shared<AgentPrincipal>(cloud_);
  std::shared_ptr<env::FakeEnvironmenter> env_ = std::make_shared<env::FakeEnvironmenter>();
  config::AuthConfig auth_;
  QueryPrincipalDeps deps_;
};

// The buffer is 3 hours, so the 4-minute and 2-hour tokens both qualify for renewal and the 5-hour
// one does not. Asking for kQ1 triggers a batch of kQ1 and kQ2. Asking for kQ2 alone triggers
// nothing, because its token can still sign.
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
  // The fake cloud and its counters are shared by every case, while each case builds a fresh
  // client; that is why counts are compared with the snapshots taken before and start.
  cloud_.QueryTokens().SetLifetime(kQ1, minutes(4));
  cloud_.QueryTokens().SetLifetime(kQ2, hours(2));
  cloud_.QueryTokens().SetLifetime(kQ3, hours(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto client = Scheduled();
    const size_t before_update = BatchCount();
    // A fresh client has no RPTs yet, so the first list fetches all three ids in one batch and
    // exchanges each of them.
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
      // An id in the expected batch is exchanged exactly once more; any other id must not be
      // exchanged at all.
      const bool renewed = std::find(c.batch.begin(), c.batch.end(), id) != c.batch.end();
      EXPECT_EQ(cloud_.QueryTokens().Exchanged(id), exchanged[id] + (renewed ? 1 : 0)) << id;
    }
  }
}

// A renewal that fails for one query must leave that query's token and key
// as they were: both still sign together at the cloud.
TEST_F(QueryPrincipalsTest, FailedExchangeKeepsTheQuerysKeyAndTokenTogether) {
  cloud_.AddCertificateBundle("agent-cert", "cert", "chain");
  cloud_.QueryTokens().SetLifetime(kQ1, minutes(4));
  cloud_.QueryTokens().SetLifetime(kQ2, hours(2));
  auto client = Scheduled();
  client->UpdateQueryIds({kQ1, kQ2});
  auto q1 = Provider(client, kQ1);
  auto q2 = Provider(client, kQ2);
  // The key id and public key are captured before the failure so that they can be compared with
  // the pair that is left afterwards.
  const std::string q2_key_id = q2->KeyID().value();
  const std::string q2_key = cauth::PublicKeyPem(q2->PrivateRSAKey().value()).value();
  ASSERT_EQ(SignedStatus(q2), 200);

  // The 4-minute token pulls the 2-hour one into the batch; its exchange fails.
  cloud_.QueryTokens().FailExchanges(kQ2, 1, 500);
  cloud_.QueryTokens().SetLifetime(kQ1, hours(1));
  ASSERT_TRUE(q1->KeyID().ok());
  // Two requests: the first exchange from UpdateQueryIds and the failed one from this renewal.
  ASSERT_EQ(cloud_.QueryTokens().ExchangeRequests(kQ2), 2);

  EXPECT_EQ(q2->KeyID().value(), q2_key_id);
  EXPECT_EQ(cauth::PublicKeyPem(q2->PrivateRSAKey().value()).value(), q2_key);
  EXPECT_EQ(SignedStatus(q2), 200) << "the old token was left with another key";
  // The query whose exchange succeeded moved to its new key and token.
  EXPECT_EQ(cloud_.QueryTokens().Exchanged(kQ1), 2);
  EXPECT_EQ(SignedStatus(q1), 200);
}

TEST_F(QueryPrincipalsTest, PerQueryFailuresReachOnlyThatQuery) {
  const std::string missing = "ocid1.juntradatasource.missing";
  const std::string unlisted = "ocid1.juntradatasource.unlisted";
  // The batch answers without an RPT for this id. Its exchange is therefore never attempted, and
  // the error names the missing RPT.
  cloud_.QueryTokens().Withhold(missing);
  auto client = Scheduled();
  client->UpdateQueryIds({kQ1, missing});
  struct Case {
    std::string id;
    std::string error;  // empty: succeeds
  };
  // The texts are compared whole, so they must match the client's messages character for
  // character. The provider adds its own prefix on top of the client's error.
  const Case cases[] = {
      {kQ1, ""},
      {missing,
       "failed to renew resource prinicipal security token: resource principal session token "
       "does not exist for query " +
           missing + ": failed to retrieve session token for query " + missing +
           " due to missing resource principal token"},
      {unlisted,
       "failed to renew resource prinicipal security token: resource principal session token "
       "does not exist for query " +
           unlisted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto token = client->SecurityToken(c.id);
    auto key = client->PrivateKey(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(token.ok() && key.ok());
      continue;
    }
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().Text(), c.error);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().Text(), c.error);
    EXPECT_EQ(Provider(client, c.id)->KeyID().error().Text(),
              "failed to get resource principal security token: " + c.error);
    EXPECT_EQ(Provider(client, c.id)->PrivateRSAKey().error().Text(),
              "failed to get resource principal private key: " + c.error);
  }
}

TEST_F(QueryPrincipalsTest, EmptyListDropsEveryEntryWithoutARequest) {
  auto client = Scheduled();
  client->UpdateQueryIds({kQ1});
  ASSERT_TRUE(client->SecurityToken(kQ1).ok());
  const size_t batches = BatchCount();
  // The empty list drops every RPT and session without sending a batch. The next lookup for kQ1
  // also sends none, because kQ1 is no longer listed.
  client->UpdateQueryIds({});
  EXPECT_EQ(BatchCount(), batches);
  auto token = client->SecurityToken(kQ1);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Text(),
            "failed to renew resource prinicipal security token: resource principal session "
            "token does not exist for query " +
                kQ1);
  EXPECT_EQ(BatchCount(), batches);
}

TEST_F(QueryPrincipalsTest, BatchFailureLeavesTokensAndReachesTheCaller) {
  cloud_.QueryTokens().SetLifetime(kQ1, minutes(4));
  auto client = Scheduled();
  client->UpdateQueryIds({kQ1, kQ2});
  // kQ2 has no short lifetime set, so its token is read before the batch is made to fail. The
  // token read afterwards must be the same one.
  const std::string q2_token = client->SecurityToken(kQ2).value();
  // Fails just one batch request with 500. The retry at the end succeeds because the failure count
  // is used up.
  cloud_.FailNext("token", tools::fakecloud::kQueryTokenPath, 1, 500);
  auto token = client->SecurityToken(kQ1);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Text().rfind("failed to renew resource prinicipal security token: ", 0),
            0u)
      << token.error().Text();
  EXPECT_EQ(client->SecurityToken(kQ2).value(), q2_token);
  // The next call tries again.
  EXPECT_TRUE(client->SecurityToken(kQ1).ok());
}

// Both ids are passed at construction and no list update runs before the threads start. The lock
// is held across the renewal, so whichever caller comes second finds fresh tokens: there is one
// batch and one exchange per id.
TEST_F(QueryPrincipalsTest, ConcurrentCallersShareOneBatch) {
  auto client = Scheduled({kQ1, kQ2});
  Result<std::string> tokens[2] = {Error("not run"), Error("not run")};
  std::thread a([&] { tokens[0] = client->SecurityToken(kQ1); });
  std::thread b([&] { tokens[1] = client->SecurityToken(kQ2); });
  a.join();
  b.join();
  ASSERT_TRUE(tokens[0].ok() && tokens[1].ok());
  // Each query gets its own session token.
  EXPECT_NE(*tokens[0], *tokens[1]);
  ASSERT_EQ(BatchCount(), 1u);
  EXPECT_EQ(cloud_.QueryTokens().Batches()[0], (std::vector<std::string>{kQ1, kQ2}));
  EXPECT_EQ(cloud_.QueryTokens().Exchanged(kQ1), 1);
  EXPECT_EQ(cloud_.QueryTokens().Exchanged(kQ2), 1);
}

TEST_F(QueryPrincipalsTest, AdhocQuerySignsWithItsExchangedToken) {
  cloud_.AddCertificateBundle("agent-cert", "cert", "chain");
  const std::string id = "ocid1.juntraadhocquery.a1";
  auto p = NewAdhocQueryResourcePrincipalConfigurationProvider(agent_, id, "adhoc-rpt",
                                                               "adhoc-spst", env_, deps_);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // Fails only the first exchange. The failed KeyID leaves no token behind, and the signing call
  // that follows renews and succeeds.
  cloud_.FailNext("auth", "/v1/resourcePrincipalSessionToken", 1, 500);
  auto failed = (*p)->KeyID();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind(
                "failed to get resource principal security token: failed to renew resource "
                "prinicipal security token: failed to get security token: ",
                0),
            0u)
      << failed.error().Text();
  EXPECT_EQ(SignedStatus(*p), 200);
  // The ad-hoc client takes its region from the agent principal.
  EXPECT_EQ((*p)->Region().value(), "us-phoenix-1");
}

TEST_F(QueryPrincipalsTest, AdhocQueryWithoutSpstSendsNoExchange) {
  auto p = NewAdhocQueryResourcePrincipalConfigurationProvider(agent_, "ocid1.juntraadhocquery.a2",
                                                               "adhoc-rpt", "", env_, deps_);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  const size_t auth_requests = cloud_.AuthRequests().size();
  auto key = (*p)->PrivateRSAKey();
  ASSERT_FALSE(key.ok());
  // The booleans in the message report which input was empty, in the order RPT, SPST, key: here
  // only the SPST is.
  EXPECT_EQ(key.error().Text(),
            "failed to get resource principal private key: failed to renew resource prinicipal "
            "security token: failed to get security token: fail to get rpst due to empty rpt "
            "(false) or spst (true), or session public key (false)");
  // No request is sent for empty input: the count of auth requests does not change.
  EXPECT_EQ(cloud_.AuthRequests().size(), auth_requests);
}

TEST_F(QueryPrincipalsTest, ConstructionFailures) {
  class NoRegion : public AgentPrincipal {
   public:
    using AgentPrincipal::AgentPrincipal;
    Result<std::string> Region() override { return Error("no region"); }
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::shared_ptr<ckeys::ConfigurationProvider> agent;
    std::string error;
  };
  // Makes the host a substrate host whose endpoint resolution fails, so the client cannot build
  // the auth-{ad} address.
  auto substrate_unresolvable = [this] {
    env_->kind = env::FakeEnvironmenter::Kind::kSubstrate;
    env_->errors["ResolveEndpoint"] = "no ad";
  };
  const Case cases[] = {
      {"no region", [] {}, std::make_shared<NoRegion>(cloud_),
       "missing RPST env var and cannot determine region: no region"},
      {"substrate endpoint", substrate_unresolvable, agent_,
       "unable to resolve Auth service substrate endpoint: no ad"},
      {"no agent principal", [] {}, nullptr, "the agent's resource principal cannot be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case keeps one case's arrange step from reaching the next case.
    env_ = std::make_shared<env::FakeEnvironmenter>();
    c.arrange();
    auto p = NewAdhocQueryResourcePrincipalConfigurationProvider(
        c.agent, "ocid1.juntraadhocquery.a3", "rpt", "spst", env_, deps_);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.error);
  }
  {
    // Overrides the fixture's endpoint variable for this block only; the value cannot be read as a
    // URL.
    utils::ScopedEnv bad("KELVRA_RESOURCE_PRINCIPAL_RPST_ENDPOINT", "not a url");
    auto p = NewAdhocQueryResourcePrincipalConfigurationProvider(
        agent_, "ocid1.juntraadhocquery.a3", "rpt", "spst", env_, deps_);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text().rfind("resource principal session token endpoint is invalid: ", 0),
              0u)
        << p.error().Text();
  }
  // These checks come before any request is made: a null client and a blank query id are both
  // refused.
  EXPECT_EQ(NewQueryResourcePrincipalConfigurationProvider(nullptr, kQ1).error().Text(),
            "QueryResourcePrincipalFederationClient cannot be nil");
  EXPECT_EQ(NewQueryResourcePrincipalConfigurationProvider(Scheduled(), "").error().Text(),
            "QueryResourceId cannot be blank");
}

// A federation client that never talks to anyone: the cache does not
// depend on what its providers do.
class NullClient : public QueryResourcePrincipalFederationClient {
 public:
  Result<crypto::PrivateKey> PrivateKey(const std::string&) override { return Error("none"); }
  Result<std::string> Region() override { return std::string("us-phoenix-1"); }
  Result<std::string> SecurityToken(const std::string&) override { return Error("none"); }
  void UpdateQueryIds(const std::vector<std::string>&) override {}
};

TEST(QueryRptAuthProviderTest, TellsQueryKindsApart) {
  utils::FakeClock clock;
  auto scheduled = std::make_shared<NullClient>();
  auto cache = NewQueryRptAuthProvider(scheduled, clock);
  const std::string adhoc = "ocid1.juntraadhocquery.added";
  auto added = std::make_shared<QueryResourcePrincipalConfigurationProvider>(scheduled, adhoc);
  cache->AddAuthProvider(adhoc, added);
  struct Case {
    std::string id;
    std::string error;  // empty: a provider
  };
  const Case cases[] = {
      {"ocid1.juntradatasource.s1", ""},
      {"ocid1.juntraadhocquery.juntradatasource", ""},  // both markers: scheduled
      {adhoc, ""},
      {"ocid1.juntraadhocquery.other",
       "auth configuration provider doesn not exist for queryId ocid1.juntraadhocquery.other"},
      {"ocid1.instance.x", "invalid queryId ocid1.instance.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = cache->AuthProvider(c.id);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto* q = dynamic_cast<QueryResourcePrincipalConfigurationProvider*>(p->get());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->query_id(), c.id);
    // Looked up again: the same provider.
    EXPECT_EQ(cache->AuthProvider(c.id).value(), *p);
  }
  EXPECT_EQ(cache->AuthProvider(adhoc).value(), added);
}

TEST(QueryRptAuthProviderTest, EntriesLiveTwelveHoursFromTheirLastUse) {
  utils::FakeClock clock;
  auto scheduled = std::make_shared<NullClient>();
  auto cache = NewQueryRptAuthProvider(scheduled, clock);
  const std::string used = "ocid1.juntraadhocquery.used";
  const std::string idle = "ocid1.juntraadhocquery.idle";
  for (const auto& id : {used, idle}) {
    cache->AddAuthProvider(
        id, std::make_shared<QueryResourcePrincipalConfigurationProvider>(scheduled, id));
  }
  // The used entry is looked up every hour, which restarts its 12 hours each time, so it outlives
  // the idle one.
  for (int hour = 1; hour <= 30; hour++) {
    clock.Advance(hours(1));
    ASSERT_TRUE(cache->AuthProvider(used).ok()) << "hour " << hour;
    // Untouched from hour 11 on, the idle one is gone 12 hours later.
    if (hour == 11) {
      // This hit restarts the idle entry's lifetime at hour 11, so it expires at hour 23 rather
      // than hour 12. The lookup at exactly hour 23 already fails.
      EXPECT_TRUE(cache->AuthProvider(idle).ok());
    }
    if (hour == 23) {
      EXPECT_FALSE(cache->AuthProvider(idle).ok());
    }
  }
  // The used entry was last looked up at hour 30, so at hour 42 its 12 hours have passed and it is
  // gone.
  clock.Advance(hours(12));
  EXPECT_FALSE(cache->AuthProvider(used).ok());
}

TEST(QueryRptAuthProviderTest, SweepsExpiredEntriesEveryThreeHours) {
  utils::FakeClock clock;
  auto scheduled = std::make_shared<NullClient>();
  auto cache = NewQueryRptAuthProvider(scheduled, clock);
  clock.Advance(hours(1));
  // Expires at hour 13; the sweeps run at hours 3, 6, 9, 12, 15, ...
  ASSERT_TRUE(cache->AuthProvider("ocid1.juntradatasource.s1").ok());
  struct Step {
    int to_hour;
    size_t held;
  };
  // The entry expires at hour 13, yet it is still counted at hours 13 and 14. It disappears only
  // after the sweep at hour 15, since CachedEntries includes expired entries not yet swept.
  const Step steps[] = {{12, 1}, {13, 1}, {14, 1}, {15, 0}};
  int now = 1;
  for (const auto& s : steps) {
    // Advances one hour at a time, presumably so that each 3-hour sweep tick fires on its own
    // hour.
    for (; now < s.to_hour; now++) clock.Advance(hours(1));
    EXPECT_EQ(cache->CachedEntries(), s.held) << "hour " << s.to_hour;
  }
}

}  // namespace
}  // namespace vireth::common::kelvra::auth
