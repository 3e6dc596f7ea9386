#include "common/env/environment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/config/document.h"
#include "common/config/onprem_files.h"
#include "common/utils/env.h"
#include "tools/fakeimds/host_fixture.h"
#include "tools/fakeimds/node_cert.h"

namespace vireth::common::env {
namespace {

using tools::fakeimds::ClosedLoopbackUrl;

constexpr const char* kOverlayInstance =
    R"({"id": "ocid1.instance.o", "tenantId": "ocid1.tenancy.o",
  "availabilityDomain": "kIXf:KA-ALDER-1-AD-1",
  "regionInfo": {"realmKey": "kc1", "realmDomainComponent": "kelvra-cloud.example",
                 "regionIdentifier": "ka-alder-1"}})";

constexpr const char* kSubstrateInstance = R"({"id": "ocid1.host.s", "displayName": "storage-7",
  "availabilityDomain": "kIXf:KA-ALDER-1-ad-2",
  "regionInfo": {"realmKey": "kc1", "realmDomainComponent": "kc1.kelvra-cloud.example",
                 "regionIdentifier": "ka-alder-1"},
  "timeCreated": "2026-01-02T03:04:05Z"})";

class EnvironmentTest : public ::testing::Test {
 protected:
  EnvironmentTest() {
    auth.MetadataOverlayEndpoint = host.v2.BaseUrl();
    auth.MetadataSubstrateEndpoint = host.substrate_service.BaseUrl();
    // The link-local endpoint is down on every test host.
    host.settings.overlay_v1_endpoint = ClosedLoopbackUrl("/vsk/v1");
  }
  utils::Result<std::unique_ptr<Environmenter>> Detect() {
    return GetEnvironment(host.logger, auth, host.settings);
  }
  tools::fakeimds::HostFixture host;
  config::AuthConfig auth;
};

TEST_F(EnvironmentTest, OverlayFromTheSecondEndpointWithItsBearer) {
  host.v2.SetInstance(kOverlayInstance);
  auto env = Detect();
  ASSERT_TRUE(env.ok()) << env.error().Text();
  EXPECT_FALSE((*env)->IsOnPrem());
  EXPECT_FALSE((*env)->IsSubstrate());
  EXPECT_EQ(*(*env)->GetTenantId(), "ocid1.tenancy.o");
  EXPECT_EQ((*(*env)->GetOverlayMetadata())->ImdsVersion, "2");
  EXPECT_EQ(host.v2.InstanceRequests()[0].Header("Authorization"), "Bearer Corvane");

  auto endpoints = host.records->WithMessage("retrieved metadata service endpoints");
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].Text("overlay"), host.v2.BaseUrl());
  EXPECT_EQ(endpoints[0].Text("substrate"), host.substrate_service.BaseUrl());
  EXPECT_TRUE(host.records->Has("invalid on-prem instance environment"));
  auto identified = host.records->WithMessage("identified overlay environment");
  ASSERT_EQ(identified.size(), 1u);
  auto* field = identified[0].Find("overlay_instance_metadata");
  ASSERT_NE(field, nullptr);
  auto j = nlohmann::json::parse(std::get<logging::RawJson>(field->value).text);
  EXPECT_EQ(j["id"], "ocid1.instance.o");
}

TEST_F(EnvironmentTest, OverlayWithoutIdMovesOnToSubstrate) {
  host.v2.SetInstance(R"({"tenantId": "x"})");
  host.Write("zolt-instance.json", kSubstrateInstance);
  host.Write("cert.pem", tools::fakeimds::MintCertificatePem(
                             {{"CN", "storage-7"}, {"OU", "vsk-tenant:ocid1.tenancy.s"}}));
  auto env = Detect();
  ASSERT_TRUE(env.ok()) << env.error().Text();
  EXPECT_TRUE((*env)->IsSubstrate());
  EXPECT_EQ(*(*env)->GetTenantId(), "ocid1.tenancy.s");
  EXPECT_EQ(*(*env)->GetHostname(), "storage-7");
  EXPECT_EQ(utils::Env::Get(kHttpsProxyKey).rfind("egress-proxy", 0), 0u);
  auto invalid = host.records->WithMessage("invalid overlay environment");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].Find("error"), nullptr);  // decoded, but without an id
  EXPECT_TRUE(host.records->Has("identified substrate environment"));
  EXPECT_TRUE(host.substrate_service.InstanceRequests().empty());
}

TEST_F(EnvironmentTest, NothingFits) {
  host.v2.SetInstance("", 500);
  host.substrate_service.SetInstance("", 204);
  auto env = Detect();
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().Text(), "unable to determine instance environment");
  for (const char* msg : {"invalid on-prem instance environment", "invalid overlay environment",
                          "invalid substrate environment"}) {
    auto logged = host.records->WithMessage(msg);
    ASSERT_EQ(logged.size(), 1u) << msg;
    EXPECT_EQ(logged[0].level, logging::Level::kInfo) << msg;
    EXPECT_NE(logged[0].Find("error"), nullptr) << msg;
  }
}

TEST_F(EnvironmentTest, BrokenOnPremFileIsOnlyLoggedAndTheProbesGoOn) {
  utils::Env::Set("VRK_ON_PREM_AGENT_CONFIG_PATH",
                  host.Write("config", "region = \"ka-alder-1\"\n"));
  host.v2.SetInstance(kOverlayInstance);
  auto env = Detect();
  ASSERT_TRUE(env.ok()) << env.error().Text();
  EXPECT_FALSE((*env)->IsOnPrem());
  auto invalid = host.records->WithMessage("invalid on-prem instance environment");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].Text("error")->rfind(
                "failed to instantiate the environment for this on-prem instance, error ", 0),
            0u);
}

TEST_F(EnvironmentTest, OnPremFromAFileWinsOnACloudHost) {
  if (!config::ParseDocumentText("a = 1").ok()) GTEST_SKIP() << "needs the HOCON reader";
  utils::Env::Set("VRK_ON_PREM_AGENT_CONFIG_PATH",
                  host.Write("config",
                             "region = \"ka-alder-1\"\ncompartmentId = \"c\"\ntenantId = \"t\"\n"
                             "privateKeyPath = \"/k\"\nsecurityTokenPath = \"/t\"\n"
                             "proxyEndpoint = \"http://op:hunter2@proxy:3128\"\n"));
  host.v2.SetInstance(kOverlayInstance);
  auto env = Detect();
  ASSERT_TRUE(env.ok()) << env.error().Text();
  EXPECT_TRUE((*env)->IsOnPrem());
  EXPECT_EQ(*(*env)->GetTenantId(), "t");
  EXPECT_TRUE(host.v2.InstanceRequests().empty());
  EXPECT_TRUE(host.records->Has("identified on-prem instance environment"));
  EXPECT_TRUE(host.NeverLogged("hunter2"));
  EXPECT_TRUE(host.NeverLogged("op:"));
}

TEST(OnPremConfigLogJsonTest, CredentialsAreMaskedEverywhere) {
  config::OnPremConfig c;
  c.Region = "ka-alder-1";
  auto proxy = config::GetProxyConfigWithUrl("http://op%40corp:hunter2@proxy:3128/p", {});
  ASSERT_TRUE(proxy.ok());
  c.ProxyConfig = *proxy;
  std::string text = OnPremConfigLogJson(c);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("op"), std::string::npos) << text;
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["ProxyConfig"]["ProxyEndpoint"], "http://xxxxx@proxy:3128/p");
  EXPECT_EQ(j["ProxyConfig"]["ProxyUrl"], "http://proxy:3128/p");
  EXPECT_EQ(j["Region"], "ka-alder-1");
  EXPECT_TRUE(
      nlohmann::json::parse(OnPremConfigLogJson(config::OnPremConfig{}))["ProxyConfig"].is_null());
}

}  // namespace
}  // namespace vireth::common::env
