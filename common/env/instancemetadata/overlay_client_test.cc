/*
 * Tests the overlay client against HostFixture, which serves a fake first and second endpoint,
 * records requests and log entries, and drives a fake clock. They cover endpoint order and the
 * second endpoint's credential, the errors when both endpoints fail, and a fetch retried after an
 * undecodable body. They also cover the 300-second cache window, missing record parts, endpoint
 * resolution, proxy setup, the marker check and concurrent use.
 */
#include "common/env/instancemetadata/overlay_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/config/document.h"
#include "common/utils/env.h"
#include "tools/fakeimds/host_fixture.h"

namespace vireth::common::env::instancemetadata {
namespace {

using tools::fakeimds::ClosedLoopbackUrl;

// The body says imdsVersion "2", so tests can show the client replaces it with the endpoint that
// actually answered.
constexpr const char* kInstance = R"({
  "availabilityDomain": "kIXf:KA-ALDER-1-AD-2",
  "compartmentId": "ocid1.compartment.c",
  "tenantId": "ocid1.tenancy.t",
  "id": "ocid1.instance.i",
  "hostname": "web-1",
  "region": "alr",
  "metadata": {"hostclass": "WEB"},
  "regionInfo": {"realmKey": "kc1", "realmDomainComponent": "kelvra-cloud.example",
                 "regionKey": "ALR", "regionIdentifier": "ka-alder-1"},
  "imdsVersion": "2"
})";

class OverlayClientTest : public ::testing::Test {
 protected:
  // The settings are copied when the client is built, so any change to host.settings must come
  // before this call.
  std::unique_ptr<OverlayIMDSClient> Client() {
    return NewOverlayIMDSClient(host.logger, host.settings);
  }
  tools::fakeimds::HostFixture host;
};

TEST_F(OverlayClientTest, FirstEndpointAnswers) {
  host.v1.SetInstance(kInstance);
  host.v2.SetInstance(kInstance);
  auto client = Client();
  auto md = client->GetOverlayMetadata();
  ASSERT_TRUE(md.ok()) << md.error().Text();
  EXPECT_EQ((*md)->ImdsVersion, "1");  // the endpoint that answered, not the body
  // The first endpoint answered, so the second endpoint must not have been asked at all.
  EXPECT_TRUE(host.v2.InstanceRequests().empty());
  EXPECT_FALSE(host.v1.InstanceRequests()[0].HasHeader("Authorization"));

  // The getters run inside the initializer, and all of them are served from the one cached fetch.
  struct Case {
    std::string name;
    utils::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"tenant", client->GetTenantId(), "ocid1.tenancy.t"},
      {"compartment", client->GetCompartmentId(), "ocid1.compartment.c"},
      {"host id", client->GetHostId(), "ocid1.instance.i"},
      {"hostname", client->GetHostname(), "web-1"},
      {"hostclass", client->GetHostclass(), "WEB"},
      {"region", client->GetRegion(), "alr"},
      {"realm", client->GetRealm(), "kc1"},
      {"ad", client->GetAvailabilityDomain(), "kIXf:KA-ALDER-1-AD-2"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
  EXPECT_FALSE(client->IsOnPrem());
  EXPECT_FALSE(client->IsSubstrate());
  EXPECT_EQ(client->GetSubstrateMetadata().error().Text(),
            "get substrate method is not supported by this overlayIMDSClient");
  EXPECT_EQ(client->GetOnPremConfig().error().Text(),
            "get onPremConfig method is not supported by this overlayIMDSClient");
}

TEST_F(OverlayClientTest, SecondEndpointWithItsCredentialWhenTheFirstIsDown) {
  // A loopback address with no listener, so the first request fails in transport and the client
  // falls back.
  host.settings.overlay_v1_endpoint = ClosedLoopbackUrl("/vsk/v1");
  host.v2.SetInstance(kInstance);
  auto client = Client();
  auto md = client->GetOverlayMetadata();
  ASSERT_TRUE(md.ok()) << md.error().Text();
  EXPECT_EQ((*md)->ImdsVersion, "2");
  auto reqs = host.v2.InstanceRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer Corvane");
  // The first endpoint's transport failure is logged once by GetMetadata, with the URL quoted in
  // the error text.
  auto failed = host.records->WithMessage("failed to call IMDS");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].Text("error")->find("failed to get \"" + host.settings.overlay_v1_endpoint +
                                          "/instance\": "),
            std::string::npos);
}

TEST_F(OverlayClientTest, FirstEndpointRefusingFallsBackToo) {
  // A 404 that carries a body still counts as a failed endpoint.
  host.v1.SetInstance("{}", 404);
  host.v2.SetInstance(kInstance);
  auto md = Client()->GetOverlayMetadata();
  ASSERT_TRUE(md.ok()) << md.error().Text();
  EXPECT_EQ((*md)->ImdsVersion, "2");
}

TEST_F(OverlayClientTest, BothEndpointsFail) {
  // v2_down decides the returned error: a transport failure is passed through ("failed to get
  // \"..."), while a 401 answer gives the generic message.
  struct Case {
    std::string name;
    bool v2_down;
    std::string error_prefix;
  } cases[] = {
      {"refused", false, "unable to get instance metadata from neither endpoints"},
      {"down", true, "failed to get \""},
  };
  for (const auto& c : cases) {
    host.records->Clear();
    host.settings.overlay_v1_endpoint = ClosedLoopbackUrl("/vsk/v1");
    // Without the credential the second endpoint answers 401.
    host.settings.overlay_v2_authorization = "Bearer wrong";
    // The second endpoint is either closed or the fake service refusing the wrong credential.
    SetMetadataEndpoints(c.v2_down ? ClosedLoopbackUrl("/vsk/v2") : host.v2.BaseUrl(), "");
    auto client = Client();
    auto hostname = client->GetHostname();
    ASSERT_FALSE(hostname.ok()) << c.name;
    // rfind with position 0 succeeds only at index 0, so this checks that the text starts with the
    // prefix.
    EXPECT_EQ(hostname.error().Text().rfind(c.error_prefix, 0), 0u) << hostname.error().Text();
    auto logged =
        host.records->WithMessage("unable to get instance metadata from neither endpoints");
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0].Text("instance_metadata_v1_endpoint"), host.settings.overlay_v1_endpoint);
    EXPECT_EQ(logged[0].Text("instance_metadata_v2_endpoint"), MetadataOverlayEndpoint());
    // The error field appears in the log only when the second call failed in transport.
    EXPECT_EQ(logged[0].Find("error") != nullptr, c.v2_down) << c.name;
    // Nothing was cached, so later getters and resolution fail as well.
    EXPECT_FALSE(client->GetRealm().ok());
    EXPECT_FALSE(client->ResolveEndpoint("https://x.{region}").ok());
  }
}

TEST_F(OverlayClientTest, BodyThatIsNotJsonIsAskedAgainNextTime) {
  // The body is not JSON, so decoding fails and nothing is cached.
  host.v1.SetInstance("<html>");
  auto client = Client();
  EXPECT_FALSE(client->GetOverlayMetadata().ok());
  EXPECT_TRUE(host.records->Has("failed to deserialize instance metadata"));
  host.v1.SetInstance(kInstance);
  EXPECT_TRUE(client->GetOverlayMetadata().ok());
  // Two requests show that the failed decode did not block or cache anything.
  EXPECT_EQ(host.v1.InstanceRequests().size(), 2u);
}

TEST_F(OverlayClientTest, RecordIsCachedForFiveMinutes) {
  host.v1.SetInstance(kInstance);
  auto client = Client();
  ASSERT_TRUE(client->GetHostId().ok());
  // 299 seconds is still fresh; one more second, 300 in total, makes the record stale and forces a
  // second request.
  host.clock.Advance(std::chrono::seconds(299));
  ASSERT_TRUE(client->GetRegion().ok());
  EXPECT_EQ(host.v1.InstanceRequests().size(), 1u);
  host.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(client->GetRegion().ok());
  EXPECT_EQ(host.v1.InstanceRequests().size(), 2u);
  // While refreshes fail, the stale record is not handed out as valid.
  host.clock.Advance(std::chrono::seconds(300));
  host.v1.SetInstance("", 500);
  host.v2.SetInstance("", 500);
  EXPECT_FALSE(client->GetRegion().ok());
}

TEST_F(OverlayClientTest, MissingPartsOfTheRecord) {
  // Neither regionInfo nor metadata is present.
  host.v1.SetInstance(R"({"id": "ocid1.instance.i", "availabilityDomain": "x"})");
  auto client = Client();
  auto realm = client->GetRealm();
  ASSERT_TRUE(realm.ok());
  // The missing parts give empty strings, yet resolution, which needs region info, fails.
  EXPECT_EQ(*realm, "");
  auto hostclass = client->GetHostclass();
  ASSERT_TRUE(hostclass.ok());
  EXPECT_EQ(*hostclass, "");
  EXPECT_FALSE(client->ResolveEndpoint("https://x.{region}").ok());
}

TEST_F(OverlayClientTest, ResolvesWithTheFullAvailabilityDomain) {
  host.v1.SetInstance(kInstance);
  // Set before Client() because the client copies its settings.
  host.settings.build_suffix = "PROD";
  auto got = Client()->ResolveEndpoint("https://svc.{region}.{domain_name}:{port}/{ad}");
  ASSERT_TRUE(got.ok());
  // Region and domain come from regionInfo unchanged, the availability domain is kept whole, and
  // the port is filled in by env::ResolveEndpoint.
  EXPECT_EQ(*got, "https://svc.ka-alder-1.kelvra-cloud.example:443/kIXf:KA-ALDER-1-AD-2");
}

TEST_F(OverlayClientTest, ProxyCredentialsNeverGoToTheMetadataService) {
  // With proxy credentials in the environment, no request to the metadata service may carry a
  // Proxy-Authorization header.
  utils::Env::Set(kProxyAuthKey, "user:secret");
  host.settings.overlay_v1_endpoint = ClosedLoopbackUrl("/vsk/v1");
  host.v2.SetInstance(kInstance);
  ASSERT_TRUE(Client()->GetOverlayMetadata().ok());
  for (const auto& r : host.v2.InstanceRequests()) EXPECT_FALSE(r.HasHeader("Proxy-Authorization"));
}

TEST_F(OverlayClientTest, ProxyFileSetsTheProxyAndItsAbsenceIsOnlyLogged) {
  // Without a proxy file both messages are logged and no HTTPS proxy variable is set.
  auto missing = Client();
  EXPECT_TRUE(host.records->Has("error loading proxy config"));
  EXPECT_TRUE(host.records->Has("could not load proxy env"));
  EXPECT_FALSE(utils::Env::Lookup(kHttpsProxyKey));
  // The proxy file is HOCON, so the rest is skipped when that reader is unavailable.
  if (!config::ParseDocumentText("a = 1").ok()) GTEST_SKIP() << "needs the HOCON reader";
  utils::Env::Set(
      "VRK_PROXY_CONFIG_PATH",
      host.Write("proxy.conf", "proxyEndpoint = \"https://u:pw@proxy.example:3128\"\n"));
  auto client = Client();
  // The credentials are split out of the proxy URL into their own variable.
  EXPECT_EQ(utils::Env::Get(kHttpsProxyKey), "https://proxy.example:3128");
  EXPECT_EQ(utils::Env::Get(kProxyAuthKey), "u:pw");
}

TEST_F(OverlayClientTest, TolmarMarkerIsAskedEveryTime) {
  auto client = Client();
  EXPECT_FALSE(client->IsTolmar());
  // The marker is written after the client exists, and IsTolmar still sees it.
  host.Write("tolmar-release.json", "{}");
  EXPECT_TRUE(client->IsTolmar());
}

TEST_F(OverlayClientTest, SharedByManyTasks) {
  host.v1.SetInstance(kInstance);
  auto client = Client();
  // Each jthread joins when destroyed, so tasks.clear() waits for every task.
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto id = client->GetHostId();
        EXPECT_TRUE(id.ok());
        if (id.ok()) {
          EXPECT_EQ(*id, "ocid1.instance.i");
        }
      }
    });
  }
  // The clock moves past the cache window while tasks run, so refreshes race with reads; the
  // request count depends on timing, so only a lower bound is checked.
  for (int i = 0; i < 5; ++i) host.clock.Advance(std::chrono::seconds(301));
  tasks.clear();
  EXPECT_GE(host.v1.InstanceRequests().size(), 1u);
}

}  // namespace
}  // namespace vireth::common::env::instancemetadata
