/*
 * Tests the instance-principal configuration provider against an in-process fake cloud whose time
 * comes from a fake clock. The fixture points the metadata and auth environment variables at the
 * fake and builds the provider through NewInstancePrincipalConfigurationProvider. Retry sleeps are
 * ended by a helper thread that waits until the code under test arms a timer and then advances the
 * clock, so no test sleeps in real time. The cases cover lazy federation and renewal at the
 * 300-second margin, region fallback from v2 to v1 paths, retry timings for metadata reads and the
 * x509 exchange, dispatcher modifiers, and the SDK flavour's circuit breaker.
 */
#include "cloudsdk/common/auth/instance_principal.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloudsdk/common/circuitbreaker/sdk_circuit_breaker.h"
#include "cloudsdk/common/errors.h"
#include "common/http/client.h"
#include "common/utils/env.h"
#include "common/utils/rng.h"
#include "tools/fakecloud/fake_cloud.h"

namespace vireth::cloudsdk::common::auth {
namespace {

using std::chrono::seconds;
using vireth::common::utils::FakeClock;
using vireth::common::utils::ScopedEnv;
using vireth::common::utils::SeededRng;
using vireth::tools::fakecloud::FakeCloud;

class InstancePrincipalTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not in the order of this list. clock_ and cloud_ are
  // declared before base_ and auth_, so the fake exists by the time its URLs are read into the
  // environment variables.
  InstancePrincipalTest()
      : cloud_(clock_),
        base_("KELVRA_METADATA_SERVICE_URL", cloud_.MetadataBaseUrl()),
        auth_("KELVRA_SDK_AUTH_CLIENT_REGION_URL", cloud_.AuthUrl()) {
    // The agent flavour's version-one base is rooted at the fake's metadata root.
    // RegionNotFoundFallsBackToVersionOne later expects addresses_ to point there.
    flavour_.v1_base = cloud_.MetadataRoot() + "/vsk/v1";
  }
  // Passes the fixture's fake clock and seeded RNG and leaves the last two members null. Tests
  // that need a dispatcher modifier copy this and set deps.modifier.
  AuthDeps Deps() { return AuthDeps{&clock_, &rng_, nullptr, nullptr}; }
  // An empty region makes the provider find the region itself. ExplicitRegionWins shows that a
  // given region is used as passed.
  Result<std::shared_ptr<InstancePrincipalConfigurationProvider>> Build(
      const std::string& region = "") {
    return NewInstancePrincipalConfigurationProvider(region, flavour_, addresses_, Deps());
  }
  // Advances the fake clock by each wait in turn as the code reaches it.
  std::jthread Advancer(std::vector<seconds> waits) {
    // waits is captured by value, so the thread does not depend on the caller's vector. Because it
    // captures this, the returned jthread must be joined, or destroyed (which joins), before the
    // fixture goes away.
    return std::jthread([this, waits] {
      for (auto w : waits) {
        // The clock is only moved once a timer is pending. If it moved earlier, the sleep armed
        // afterwards would never see its deadline pass. A false return fails the test and ends
        // this thread's loop.
        ASSERT_TRUE(clock_.WaitForTimers(1));
        clock_.Advance(w);
      }
    });
  }

  FakeClock clock_;
  // A fixed seed makes the jittered waits repeat from run to run.
  SeededRng rng_{7};
  FakeCloud cloud_;
  ScopedEnv base_;
  ScopedEnv auth_;
  // Agent flavour by default; tests of the SDK flavour build their own provider.
  AuthFlavour flavour_ = AgentFlavour();
  // Receives the metadata URLs the provider settles on, which the fallback test reads back after
  // construction.
  MetadataAddresses addresses_;
};

// Worked timeline, assuming a token lifetime of 3600 s: after 3299 s, 301 s remain, and 301 > 300,
// so the cached token is reused. One second later 300 s remain. ExpiredWithBuffer tests exp <= now
// + 300, which now holds, so the next KeyID starts a second exchange and returns a new ID.
TEST_F(InstancePrincipalTest, FederatesAndRenewsAtTheMargin) {
  auto p = Build();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(cloud_.Issued("/v1/x509"), 0);  // nothing is exchanged until first use
  auto id = (*p)->KeyID();
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->rfind("ST$", 0), 0u);
  EXPECT_TRUE(cloud_.Rejections().empty());
  EXPECT_EQ(*(*p)->TenancyKREF(), "ten1");
  EXPECT_EQ(*(*p)->Region(), "us-phoenix-1");
  // This provider gives an error for AuthType rather than a value.
  EXPECT_FALSE((*p)->AuthType().ok());
  auto key = (*p)->PrivateRSAKey();
  ASSERT_TRUE(key.ok());
  // The session key handed out is a 2048-bit RSA key.
  EXPECT_EQ(key->Bits(), 2048);
  EXPECT_EQ(*(*p)->KeyID(), *id);
  // Repeated calls reuse the cached token: still one exchange after several reads.
  EXPECT_EQ(cloud_.Issued("/v1/x509"), 1);

  auto reqs = cloud_.AuthRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The exchange body carries the intermediate certificates as well as the leaf.
  EXPECT_NE(reqs[0].body.find("\"intermediateCertificates\""), std::string::npos);
  // The fake's own check accepts the request as sent and refuses it altered.
  vireth::common::http::Client client({});
  // The leaf certificate is fetched from the fake's metadata endpoint so the captured exchange
  // request can be checked against it.
  const std::string cert = HttpGet(client, cloud_.MetadataBaseUrl() + "/identity/cert.pem").body;
  EXPECT_EQ(vireth::tools::fakecloud::VerifySignature(reqs[0], cert, nullptr), "");
  auto altered = reqs[0];
  altered.target = "/v1/x509?x";
  EXPECT_EQ(vireth::tools::fakecloud::VerifySignature(altered, cert, nullptr), "bad signature");
  altered = reqs[0];
  altered.body += " ";
  EXPECT_EQ(vireth::tools::fakecloud::VerifySignature(altered, cert, nullptr),
            "body hash mismatch");
  // Every metadata read carries the same bearer Authorization header.
  for (const auto& m : cloud_.MetadataRequests()) {
    EXPECT_EQ(m.Header("Authorization"), "Bearer Corvane");
  }

  clock_.Advance(seconds(3600 - 301));
  EXPECT_EQ(*(*p)->KeyID(), *id);
  clock_.Advance(seconds(1));  // 300 s left: renewed
  auto renewed = (*p)->KeyID();
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(*renewed, *id);
  EXPECT_EQ(cloud_.Issued("/v1/x509"), 2);
}

TEST_F(InstancePrincipalTest, ExplicitRegionWins) {
  auto p = Build("eu-frankfurt-1");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*(*p)->Region(), "eu-frankfurt-1");
}

// The first exchange is made with tenancy ten1. The fake then switches to ten2, and moving the
// clock a full lifetime forces a renewal. The renewed leaf names a different tenancy, so the
// provider refuses it.
TEST_F(InstancePrincipalTest, TenancyChangeIsRefused) {
  auto p = Build();
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->KeyID().ok());
  cloud_.SetTenancy("ten2");
  // 3600 s puts the token past its expiry margin, so the next KeyID must renew.
  clock_.Advance(seconds(3600));
  auto id = (*p)->KeyID();
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().Text().find("unexpected update of tenancy KREF in the leaf certificate. "
                                   "Previous tenancy: ten1, Updated: ten2"),
            std::string::npos)
      << id.error().Text();
  // The failure carries an InstancePrincipalError payload that callers can look for, not only
  // text.
  EXPECT_NE(id.error().Find<InstancePrincipalError>(), nullptr);
}

// Four callers race for a token that has not been fetched yet. All receive the same key ID, and
// the fake records one exchange.
TEST_F(InstancePrincipalTest, ConcurrentAskersCauseOneExchange) {
  auto p = Build();
  ASSERT_TRUE(p.ok());
  std::vector<std::future<Result<std::string>>> ids;
  for (int i = 0; i < 4; i++) {
    ids.push_back(std::async(std::launch::async, [&] { return (*p)->KeyID(); }));
  }
  std::string first;
  for (auto& f : ids) {
    auto id = f.get();
    ASSERT_TRUE(id.ok());
    // The first result sets the reference ID, and every other caller must match it.
    if (first.empty()) first = *id;
    EXPECT_EQ(*id, first);
  }
  // One exchange in total shows that concurrent callers waited for a single renewal instead of
  // each starting one.
  EXPECT_EQ(cloud_.Issued("/v1/x509"), 1);
}

// With the base variable unset, construction fails before any metadata request is made.
TEST_F(InstancePrincipalTest, MissingBaseVariable) {
  ScopedEnv unset("KELVRA_METADATA_SERVICE_URL", std::nullopt);
  auto p = Build();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(),
            "failed to create a new key provider for instance principal: missing "
            "KELVRA_METADATA_SERVICE_URL env var");
  // No metadata request means the failure was detected before any network access.
  EXPECT_TRUE(cloud_.MetadataRequests().empty());
}

// A single 404 on the v2 region path makes the provider switch to the v1 paths. The one-second
// advance ends the one sleep that follows the 404.
TEST_F(InstancePrincipalTest, RegionNotFoundFallsBackToVersionOne) {
  cloud_.FailNext("metadata", "/vsk/v2/instance/region", 1, 404);
  // One wait of 1 s: the provider sleeps once between the failed v2 read and the v1 read.
  auto waits = Advancer({seconds(1)});
  auto p = Build();
  waits.join();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto reqs = cloud_.MetadataRequests();
  // The requests go in order: the v2 region, then the v1 region, then the v1 leaf certificate.
  // Every later read therefore uses the v1 root.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/vsk/v2/instance/region");
  EXPECT_EQ(reqs[1].target, "/vsk/v1/instance/region");
  EXPECT_EQ(reqs[2].target, "/vsk/v1/identity/cert.pem");
  // The switch is written back into the caller's addresses, so the leaf URL now uses the v1 path.
  EXPECT_EQ(addresses_.leaf(), cloud_.MetadataRoot() + "/vsk/v1/identity/cert.pem");
  // The other package's addresses are untouched.
  EXPECT_EQ(SdkAddresses().leaf().find("/vsk/v1"), std::string::npos);
}

// Three 500 answers on the region path use up the attempts. A 1 s sleep follows each attempt, the
// last one included, so the clock ends exactly 3 s on.
TEST_F(InstancePrincipalTest, RegionFailureSleepsAfterEveryAttempt) {
  cloud_.FailNext("metadata", "/vsk/v2/instance/region", 3, 500);
  auto start = clock_.Now();
  auto waits = Advancer({seconds(1), seconds(1), seconds(1)});
  auto p = Build();
  waits.join();
  ASSERT_FALSE(p.ok());
  // 3 × 1 s: one second per attempt, with the sleep after the final failure counted too.
  EXPECT_EQ(clock_.Now() - start, seconds(3));
  EXPECT_NE(p.error().Text().find("failed to get the region name from "), std::string::npos);
  EXPECT_NE(p.error().Text().find("Status: 500"), std::string::npos) << p.error().Text();
}

// Timing table: the agent flavour retries 401 five times with doubling waits 1+2+4+8+16 = 31 s.
// The SDK flavour retries 500 three times with 1+2+4 = 7 s and does not retry 401 at all, so that
// case has one request and no wait. In every case the number of waits equals the number of
// requests.
TEST_F(InstancePrincipalTest, FederationRetryTimings) {
  struct Case {
    AuthFlavour flavour;
    int status;
    std::vector<seconds> waits;
    int attempts;
    std::string error;
  } cases[] = {
      {AgentFlavour(),
       401,
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)},
       5,
       "failed to call: "},
      {SdkFlavour(), 500, {seconds(1), seconds(2), seconds(4)}, 3, "failed to call: "},
      {SdkFlavour(), 401, {}, 1, "error 401 Unauthorized returned by auth service: "},
  };
  // Each case has its own clock, fake cloud, environment and addresses, so no state from one case
  // reaches the next. Only rng_ is shared.
  for (auto& c : cases) {
    FakeClock clock;
    FakeCloud cloud(clock);
    ScopedEnv base("KELVRA_METADATA_SERVICE_URL", cloud.MetadataBaseUrl());
    // Both metadata-base variables point at the fake so that either flavour finds its base.
    ScopedEnv sdk_base("KELVRA_METADATA_BASE_URL", cloud.MetadataBaseUrl());
    ScopedEnv auth("KELVRA_SDK_AUTH_CLIENT_REGION_URL", cloud.AuthUrl());
    MetadataAddresses addresses;
    auto p = NewInstancePrincipalConfigurationProvider("", c.flavour, addresses,
                                                       AuthDeps{&clock, &rng_, nullptr, nullptr});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    // Failures are injected only after construction, so construction's metadata reads succeed. Ten
    // failures outnumber the attempts of every case.
    cloud.FailNext("auth", "/v1/x509", 10, c.status);
    const auto start = clock.Now();
    // Same as Advancer but driving this case's local clock.
    std::jthread advancer([&] {
      for (auto w : c.waits) {
        ASSERT_TRUE(clock.WaitForTimers(1));
        clock.Advance(w);
      }
    });
    auto id = (*p)->KeyID();
    advancer.join();
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.error().Text().find(c.error), std::string::npos) << id.error().Text();
    // The answer reaches the caller as the SDK's typed service error.
    const auto* failure = id.error().Find<ServiceFailure>();
    ASSERT_NE(failure, nullptr) << id.error().Text();
    EXPECT_EQ(failure->StatusCode, c.status);
    // The request count is the attempt count; compare it with the case's attempts.
    EXPECT_EQ(static_cast<int>(cloud.AuthRequests().size()), c.attempts);
    seconds total{0};
    for (auto w : c.waits) total += w;
    // The elapsed fake time must equal the sum of the case's waits, for example 31 s for the agent
    // case.
    EXPECT_EQ(clock.Now() - start, total);
  }
}

// Three 503 answers on the v2 leaf-certificate path make construction fail. The leaf certificate
// is read during construction, unlike the x509 exchange, which waits for first use.
TEST_F(InstancePrincipalTest, CertificateReadsWaitWithJitterAfterEveryFailure) {
  cloud_.FailNext("metadata", "/vsk/v2/identity/cert.pem", 3, 503);
  const auto start = clock_.Now();
  // Each jittered wait is below 3 minutes; an advance of 3 minutes ends it.
  auto waits =
      Advancer({std::chrono::minutes(3), std::chrono::minutes(3), std::chrono::minutes(3)});
  auto p = Build();
  waits.join();
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Text().find("failed to refresh the leaf certificate: failed to renew "
                                  "certificate: failed to get certificate (after retries) from " +
                                  cloud_.MetadataBaseUrl() + "/identity/cert.pem: "),
            std::string::npos)
      << p.error().Text();
  // Each advance moves the clock by the full 3 minutes, whatever jittered wait ended the sleep. So
  // the total is 3 × 3 = 9 minutes regardless of the random draws.
  EXPECT_EQ(clock_.Now() - start, std::chrono::minutes(9));
}

// Counts the requests that pass through it.
class CountingTransport : public Transport {
 public:
  // Takes shared ownership of the wrapped transport and forwards every call to it.
  explicit CountingTransport(std::shared_ptr<Transport> next) : next_(std::move(next)) {}
  Result<vireth::common::http::Response> Do(const vireth::common::utils::Context& ctx,
                                            vireth::common::http::Request& req) override {
    count++;
    return next_->Do(ctx, req);
  }
  // Atomic so the counter can be read with load() after calls that may come from other threads.
  std::atomic<int> count{0};

 private:
  std::shared_ptr<Transport> next_;
};

// The modifier wraps each transport it receives in a counter and keeps that counter in a vector it
// shares with the test. Capturing the shared_ptr keeps the vector alive inside deps.
TEST_F(InstancePrincipalTest, DispatcherModifierReachesMetadataAndFederation) {
  auto counting = std::make_shared<std::vector<std::shared_ptr<CountingTransport>>>();
  AuthDeps deps = Deps();
  // Returns the wrapping counter, so every request the provider makes through this transport is
  // counted.
  deps.modifier = [counting](std::shared_ptr<Transport> t) -> Result<std::shared_ptr<Transport>> {
    counting->push_back(std::make_shared<CountingTransport>(std::move(t)));
    return std::shared_ptr<Transport>(counting->back());
  };
  auto p = NewInstancePrincipalConfigurationProvider("", flavour_, addresses_, deps);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_TRUE((*p)->KeyID().ok());
  // One modified dispatcher for the metadata reads, one for the auth client.
  ASSERT_EQ(counting->size(), 2u);
  // The metadata counter sees exactly the requests the fake recorded, and the auth counter sees
  // the one exchange.
  EXPECT_EQ((*counting)[0]->count.load(), static_cast<int>(cloud_.MetadataRequests().size()));
  EXPECT_EQ((*counting)[1]->count.load(), 1);
  EXPECT_EQ(cloud_.Issued("/v1/x509"), 1);
}

// A modifier that fails stops construction with an InstancePrincipalError, before any metadata
// request is sent.
TEST_F(InstancePrincipalTest, FailingDispatcherModifierStopsConstruction) {
  AuthDeps deps = Deps();
  deps.modifier = [](std::shared_ptr<Transport>) -> Result<std::shared_ptr<Transport>> {
    return Error("boom");
  };
  auto p = NewInstancePrincipalConfigurationProvider("", flavour_, addresses_, deps);
  ASSERT_FALSE(p.ok());
  // rfind(text, 0) == 0 tests that the error begins with this text. The trailing newline shows
  // that more text follows the modifier's own message.
  EXPECT_EQ(p.error().Text().rfind("failed to create a new key provider for instance principal: "
                                   "failed to modify client: boom\n",
                                   0),
            0u)
      << p.error().Text();
  EXPECT_NE(p.error().Find<InstancePrincipalError>(), nullptr);
  // The modifier runs before the first metadata read.
  EXPECT_TRUE(cloud_.MetadataRequests().empty());
}

// An empty DispatcherModifier hands back the same transport object. A list applies its functions
// in order and returns the first error without running the rest.
TEST(DispatcherModifierList, AppliesInOrderAndStopsAtTheFirstError) {
  std::vector<std::string> seen;
  // Builds a modifier that records its name, then fails or passes the transport through unchanged.
  auto step = [&seen](std::string name, bool fail) -> DispatcherModifierFn {
    return [&seen, name, fail](std::shared_ptr<Transport> t) -> Result<std::shared_ptr<Transport>> {
      seen.push_back(name);
      if (fail) return Error(name + " failed");
      return t;
    };
  };
  auto base = std::make_shared<vireth::common::http::Client>(vireth::common::http::ClientOptions{});
  auto same = DispatcherModifier().Modify(base);
  ASSERT_TRUE(same.ok());
  // Pointer equality shows the transport itself is returned, not a wrapper or copy.
  EXPECT_EQ(same->get(), base.get());
  auto stopped =
      DispatcherModifier({step("a", false), step("b", true), step("c", false)}).Modify(base);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Text(), "b failed");
  // "c" never ran, because "b" failed first.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Breaker table for the federation client. The SDK flavour gets a default breaker named
// "FederationClientCircuitBreaker". The environment value "False" turns it off. A process-wide
// setting takes precedence even when the environment says "false". The agent flavour gets no
// breaker.
TEST_F(InstancePrincipalTest, SdkFederationClientBreaker) {
  using circuitbreaker::CircuitBreakerSetting;
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<std::string> global_name;  // a process-wide setting of this name
    AuthFlavour flavour;
    bool breaker;
    std::string breaker_name;
  } cases[] = {
      {"sdk default", std::nullopt, std::nullopt, SdkFlavour(), true,
       "FederationClientCircuitBreaker"},
      {"switched off", "False", std::nullopt, SdkFlavour(), false, ""},
      {"global setting wins", "false", "globalauth", SdkFlavour(), true, "globalauth"},
      {"agent's package has none", std::nullopt, std::nullopt, AgentFlavour(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv sdk_base("KELVRA_METADATA_BASE_URL", cloud_.MetadataBaseUrl());
    ScopedEnv env("KELVRA_SDK_AUTH_CLIENT_CIRCUIT_BREAKER_ENABLED", c.env);
    // The process-wide setting is installed only for the case that names one, just before
    // construction.
    if (c.global_name) {
      circuitbreaker::SetGlobalAuthClientCircuitBreakerSetting(
          circuitbreaker::NewCircuitBreakerSettingWithOptions(
              {circuitbreaker::WithName(*c.global_name)}));
    }
    MetadataAddresses addresses;
    auto p = NewInstancePrincipalConfigurationProvider("", c.flavour, addresses, Deps());
    // Cleared right after construction and before any ASSERT. An ASSERT failure returns from the
    // test, so clearing later could leave the global setting in place for the other cases.
    circuitbreaker::SetGlobalAuthClientCircuitBreakerSetting(std::nullopt);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    // Reaches through the key provider to the federation client's auth configuration to inspect
    // the breaker it was given.
    const auto& breaker =
        (*p)->key_provider()->federation_client()->auth_client().configuration.circuit_breaker;
    ASSERT_EQ(breaker != nullptr, c.breaker);
    if (breaker) {
      EXPECT_EQ(breaker->setting()->name, c.breaker_name);
    }
  }
}

// SDK flavour with the exchange always failing. The first KeyID makes three attempts with waits of
// 1, 2 and 4 s and fails. Those three failures open the breaker, so the next calls fail without
// reaching the fake.
TEST_F(InstancePrincipalTest, OpenSdkBreakerKeepsExchangesFromTheService) {
  ScopedEnv sdk_base("KELVRA_METADATA_BASE_URL", cloud_.MetadataBaseUrl());
  auto p = NewInstancePrincipalConfigurationProvider("", SdkFlavour(), addresses_, Deps());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  cloud_.FailNext("auth", "/v1/x509", 100, 500);
  // Each round's advancer is joined when it leaves scope at the end of the iteration.
  for (int round = 0; round < 2; round++) {
    auto waits = Advancer({seconds(1), seconds(2), seconds(4)});
    EXPECT_FALSE((*p)->KeyID().ok());
  }
  // Three failed answers open the breaker; the second round never reaches
  // the service.
  EXPECT_EQ(cloud_.AuthRequests().size(), 3u);
  // This advancer lives until the end of the test.
  auto waits = Advancer({seconds(1), seconds(2), seconds(4)});
  auto id = (*p)->KeyID();
  ASSERT_FALSE(id.ok());
  // The failure comes from the breaker, and its text mentions "circuit".
  EXPECT_NE(id.error().Text().find("circuit"), std::string::npos) << id.error().Text();
}

// HttpGet reports both the HTTP status and an Error. A 404 keeps its status with a formatted
// message. A request that gets no HTTP answer gives status 0 with an error.
TEST(MetadataRead, StatusAndErrors) {
  FakeClock clock;
  FakeCloud cloud(clock);
  vireth::common::http::Client client({});
  // The failure is injected on the v2 path, yet the request below uses MetadataBaseUrl() +
  // "/instance/id". The fake's base URL therefore resolves to its v2 root.
  cloud.FailNext("metadata", "/vsk/v2/instance/id", 1, 404);
  MetadataRead r = HttpGet(client, cloud.MetadataBaseUrl() + "/instance/id");
  EXPECT_EQ(r.status, 404);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "HTTP Get failed: URL: " + cloud.MetadataBaseUrl() +
                                 "/instance/id, Status: 404 Not Found, Message: failure injected");
  // Nothing answers this address, so no status is set and only the error is filled.
  r = HttpGet(client, "http://127.0.0.1:1/x");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.error);
}

}  // namespace
}  // namespace vireth::cloudsdk::common::auth
