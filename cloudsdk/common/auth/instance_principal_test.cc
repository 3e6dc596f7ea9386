#include "cloudsdk/common/auth/instance_principal.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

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
  InstancePrincipalTest()
      : cloud_(clock_),
        base_("KELVRA_METADATA_SERVICE_URL", cloud_.MetadataBaseUrl()),
        auth_("KELVRA_SDK_AUTH_CLIENT_REGION_URL", cloud_.AuthUrl()) {
    flavour_.v1_base = cloud_.MetadataRoot() + "/vsk/v1";
  }
  AuthDeps Deps() { return AuthDeps{&clock_, &rng_, nullptr}; }
  Result<std::shared_ptr<InstancePrincipalConfigurationProvider>> Build(
      const std::string& region = "") {
    return NewInstancePrincipalConfigurationProvider(region, flavour_, addresses_, Deps());
  }
  // Advances the fake clock by each wait in turn as the code reaches it.
  std::jthread Advancer(std::vector<seconds> waits) {
    return std::jthread([this, waits] {
      for (auto w : waits) {
        ASSERT_TRUE(clock_.WaitForTimers(1));
        clock_.Advance(w);
      }
    });
  }

  FakeClock clock_;
  SeededRng rng_{7};
  FakeCloud cloud_;
  ScopedEnv base_;
  ScopedEnv auth_;
  AuthFlavour flavour_ = AgentFlavour();
  MetadataAddresses addresses_;
};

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
  EXPECT_FALSE((*p)->AuthType().ok());
  auto key = (*p)->PrivateRSAKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Bits(), 2048);
  EXPECT_EQ(*(*p)->KeyID(), *id);
  EXPECT_EQ(cloud_.Issued("/v1/x509"), 1);

  auto reqs = cloud_.AuthRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("\"intermediateCertificates\""), std::string::npos);
  // The fake's own check accepts the request as sent and refuses it altered.
  vireth::common::http::Client client({});
  const std::string cert = HttpGet(client, cloud_.MetadataBaseUrl() + "/identity/cert.pem").body;
  EXPECT_EQ(vireth::tools::fakecloud::VerifySignature(reqs[0], cert, nullptr), "");
  auto altered = reqs[0];
  altered.target = "/v1/x509?x";
  EXPECT_EQ(vireth::tools::fakecloud::VerifySignature(altered, cert, nullptr), "bad signature");
  altered = reqs[0];
  altered.body += " ";
  EXPECT_EQ(vireth::tools::fakecloud::VerifySignature(altered, cert, nullptr),
            "body hash mismatch");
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

TEST_F(InstancePrincipalTest, TenancyChangeIsRefused) {
  auto p = Build();
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->KeyID().ok());
  cloud_.SetTenancy("ten2");
  clock_.Advance(seconds(3600));
  auto id = (*p)->KeyID();
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().Text().find("unexpected update of tenancy KREF in the leaf certificate. "
                                   "Previous tenancy: ten1, Updated: ten2"),
            std::string::npos)
      << id.error().Text();
  EXPECT_NE(id.error().Find<InstancePrincipalError>(), nullptr);
}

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
    if (first.empty()) first = *id;
    EXPECT_EQ(*id, first);
  }
  EXPECT_EQ(cloud_.Issued("/v1/x509"), 1);
}

TEST_F(InstancePrincipalTest, MissingBaseVariable) {
  ScopedEnv unset("KELVRA_METADATA_SERVICE_URL", std::nullopt);
  auto p = Build();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(),
            "failed to create a new key provider for instance principal: missing "
            "KELVRA_METADATA_SERVICE_URL env var");
  EXPECT_TRUE(cloud_.MetadataRequests().empty());
}

TEST_F(InstancePrincipalTest, RegionNotFoundFallsBackToVersionOne) {
  cloud_.FailNext("metadata", "/vsk/v2/instance/region", 1, 404);
  auto waits = Advancer({seconds(1)});
  auto p = Build();
  waits.join();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto reqs = cloud_.MetadataRequests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/vsk/v2/instance/region");
  EXPECT_EQ(reqs[1].target, "/vsk/v1/instance/region");
  EXPECT_EQ(reqs[2].target, "/vsk/v1/identity/cert.pem");
  EXPECT_EQ(addresses_.leaf(), cloud_.MetadataRoot() + "/vsk/v1/identity/cert.pem");
  // The other package's addresses are untouched.
  EXPECT_EQ(SdkAddresses().leaf().find("/vsk/v1"), std::string::npos);
}

TEST_F(InstancePrincipalTest, RegionFailureSleepsAfterEveryAttempt) {
  cloud_.FailNext("metadata", "/vsk/v2/instance/region", 3, 500);
  auto start = clock_.Now();
  auto waits = Advancer({seconds(1), seconds(1), seconds(1)});
  auto p = Build();
  waits.join();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(clock_.Now() - start, seconds(3));
  EXPECT_NE(p.error().Text().find("failed to get the region name from "), std::string::npos);
  EXPECT_NE(p.error().Text().find("Status: 500"), std::string::npos) << p.error().Text();
}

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
      {SdkFlavour(), 401, {}, 1, "error 401 returned by auth service: "},
  };
  for (auto& c : cases) {
    FakeClock clock;
    FakeCloud cloud(clock);
    ScopedEnv base("KELVRA_METADATA_SERVICE_URL", cloud.MetadataBaseUrl());
    ScopedEnv sdk_base("KELVRA_METADATA_BASE_URL", cloud.MetadataBaseUrl());
    ScopedEnv auth("KELVRA_SDK_AUTH_CLIENT_REGION_URL", cloud.AuthUrl());
    MetadataAddresses addresses;
    auto p = NewInstancePrincipalConfigurationProvider("", c.flavour, addresses,
                                                       AuthDeps{&clock, &rng_, nullptr});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    cloud.FailNext("auth", "/v1/x509", 10, c.status);
    const auto start = clock.Now();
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
    EXPECT_EQ(static_cast<int>(cloud.AuthRequests().size()), c.attempts);
    seconds total{0};
    for (auto w : c.waits) total += w;
    EXPECT_EQ(clock.Now() - start, total);
  }
}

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
  EXPECT_EQ(clock_.Now() - start, std::chrono::minutes(9));
}

TEST(MetadataRead, StatusAndErrors) {
  FakeClock clock;
  FakeCloud cloud(clock);
  vireth::common::http::Client client({});
  cloud.FailNext("metadata", "/vsk/v2/instance/id", 1, 404);
  MetadataRead r = HttpGet(client, cloud.MetadataBaseUrl() + "/instance/id");
  EXPECT_EQ(r.status, 404);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "HTTP Get failed: URL: " + cloud.MetadataBaseUrl() +
                                 "/instance/id, Status: 404 Not Found, Message: failure injected");
  r = HttpGet(client, "http://127.0.0.1:1/x");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.error);
}

}  // namespace
}  // namespace vireth::cloudsdk::common::auth
