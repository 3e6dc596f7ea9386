#include "common/env/onprem_env.h"

#include <gtest/gtest.h>

#include "common/config/document.h"
#include "common/config/onprem_files.h"
#include "common/utils/env.h"
#include "tools/fakeimds/host_fixture.h"

namespace vireth::common::env {
namespace {

bool ParserAvailable() { return config::ParseDocumentText("a = 1").ok(); }

class OnPremEnvTest : public ::testing::Test {
 protected:
  config::OnPremConfig Config(std::string region) {
    config::OnPremConfig c;
    c.Region = std::move(region);
    c.CompartmentId = "ocid1.compartment.c";
    c.TenantId = "ocid1.tenancy.t";
    c.HostId = "hostid";
    c.PrivateKeyPath = "/k";
    c.SecurityTokenPath = "/t";
    return c;
  }
  std::unique_ptr<OnPremInstanceEnv> Env(std::string region) {
    return std::make_unique<OnPremInstanceEnv>(Config(std::move(region)), host.logger,
                                               host.settings);
  }
  tools::fakeimds::HostFixture host;
};

TEST_F(OnPremEnvTest, IdentityComesFromTheConfiguration) {
  auto env = Env("ka-alder-1");
  EXPECT_EQ(*env->GetRegion(), "ka-alder-1");
  EXPECT_EQ(*env->GetCompartmentId(), "ocid1.compartment.c");
  EXPECT_EQ(*env->GetTenantId(), "ocid1.tenancy.t");
  EXPECT_EQ(*env->GetHostId(), "hostid");
  EXPECT_EQ(env->GetOnPremConfig()->PrivateKeyPath, "/k");
  EXPECT_TRUE(env->IsOnPrem());
  EXPECT_FALSE(env->IsSubstrate());
  struct Case {
    std::string got, want;
  } cases[] = {
      {env->GetAvailabilityDomain().error().Text(),
       "the get availabiltiyDomain method is not supported"},
      {env->GetHostclass().error().Text(), "the get hostclass method is not supported"},
      {env->GetHostname().error().Text(), "the get hostname method is not supported"},
      {env->GetRealm().error().Text(), "the get realm method is not supported"},
      {env->GetOverlayMetadata().error().Text(),
       "get overlayMetadata method is not supported by this OnPremInstanceEnv"},
      {env->GetSubstrateMetadata().error().Text(),
       "get substrateMetadata method is not supported by this OnPremInstanceEnv"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_FALSE(env->IsTolmar());
  host.Write("tolmar-release.json", "{}");
  EXPECT_TRUE(env->IsTolmar());
}

TEST_F(OnPremEnvTest, ResolveEndpointWithTheCataloguesPublicDomain) {
  host.settings.build_suffix = "PROD";
  struct Case {
    std::string region, tmpl;
    std::optional<std::string> want;
  } cases[] = {
      {"ka-alder-1", "https://vrkdp.{region}.{domain_name}:{port}/{ad}",
       "https://vrkdp.ka-alder-1.kelvra-cloud.example:443/"},
      {"kf-poplar-1", "https://x.{region}.{domain_name}",
       "https://x.kf-poplar-1.realm2.kelvra-cloud.example"},
      // The development region resolves without a catalogue row.
      {"kdv", "https://x.{region}.{domain_name}", "https://x.kz-sandpoint-1.kelvra-cloud.example"},
      {"kz-devel-1", "https://x.{region}.{domain_name}",
       "https://x.kz-sandpoint-1.kelvra-cloud.example"},
      {"nowhere-1", "https://x.{region}.{domain_name}", std::nullopt},
      {"KA-ALDER-1", "https://x.{region}", std::nullopt},
  };
  for (const auto& c : cases) {
    host.records->Clear();
    auto got = Env(c.region)->ResolveEndpoint(c.tmpl);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.region;
      EXPECT_EQ(got.error().Text(), "public domain name not found for realm");
      auto logged = host.records->WithMessage("public domain name not found for region");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].Text("region"), c.region);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.region << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want);
    EXPECT_EQ(host.records->WithMessage("ad is not supported for on-prem scenario").size(), 1u);
  }
}

TEST_F(OnPremEnvTest, DomainNotStartingWithTheRegionIsUsedWhole) {
  host.settings.build_suffix = "PROD";
  regiondata::RegionData data;
  regiondata::Region row;
  row.PublicRegionName = "kq-odd-1";
  row.PublicDomainName = "odd.example";
  data.Regions.push_back(row);
  OnPremInstanceEnv env(Config("kq-odd-1"), host.logger, host.settings, data);
  EXPECT_EQ(*env.ResolveEndpoint("{region}.{domain_name}"), "kq-odd-1.odd.example");
}

TEST_F(OnPremEnvTest, ProxySection) {
  auto plain = Env("ka-alder-1");
  plain->LoadProxyEnv();
  EXPECT_TRUE(host.records->Has("no proxy environment found"));
  EXPECT_FALSE(utils::Env::Lookup(kHttpProxyKey));
  EXPECT_FALSE(utils::Env::Lookup(kHttpsProxyKey));

  config::OnPremConfig c = Config("ka-alder-1");
  c.ProxyConfig = *config::GetProxyConfigWithUrl("http://op:hunter2@proxy:3128", host.logger);
  OnPremInstanceEnv with_proxy(c, host.logger, host.settings);
  with_proxy.LoadProxyEnv();
  EXPECT_EQ(utils::Env::Get(kHttpProxyKey), "http://proxy:3128");
  EXPECT_EQ(utils::Env::Get(kProxyAuthKey), "op:hunter2");
  EXPECT_TRUE(host.NeverLogged("hunter2"));
}

TEST_F(OnPremEnvTest, ConstructionNeedsALoadableFile) {
  auto missing = NewOnPremInstanceEnv(host.logger, host.settings);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "failed to instantiate the environment for this on-prem instance due to missing "
            "on-prem configuration");
  utils::Env::Set("VRK_ON_PREM_AGENT_CONFIG_PATH",
                  host.Write("config", "region = \"ka-alder-1\"\n"));
  auto broken = NewOnPremInstanceEnv(host.logger, host.settings);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text().rfind(
                "failed to instantiate the environment for this on-prem instance, error ", 0),
            0u);
}

TEST_F(OnPremEnvTest, ConstructionFromAFile) {
  if (!ParserAvailable()) GTEST_SKIP() << "needs the HOCON reader";
  utils::Env::Set("VRK_ON_PREM_AGENT_CONFIG_PATH",
                  host.Write("config",
                             "region = \"ka-alder-1\"\ncompartmentId = \"c\"\ntenantId = \"t\"\n"
                             "privateKeyPath = \"/k\"\nsecurityTokenPath = \"/t\"\n"
                             "proxyEndpoint = \"https://proxy:3128\"\n"));
  auto env = NewOnPremInstanceEnv(host.logger, host.settings);
  ASSERT_TRUE(env.ok()) << env.error().Text();
  EXPECT_EQ(*(*env)->GetTenantId(), "t");
  EXPECT_FALSE((*env)->GetHostId()->empty());
  EXPECT_EQ(utils::Env::Get(kHttpsProxyKey), "https://proxy:3128");
}

}  // namespace
}  // namespace vireth::common::env
