#include "common/env/instancemetadata/substrate_client.h"

#include <gtest/gtest.h>

#include "common/utils/env.h"
#include "tools/fakeimds/host_fixture.h"
#include "tools/fakeimds/node_cert.h"

namespace vireth::common::env::instancemetadata {
namespace {

using tools::fakeimds::ClosedLoopbackUrl;
using tools::fakeimds::MintCertificatePem;
using tools::fakeimds::SubjectEntry;

std::string Instance(const std::string& id, const std::string& region = "ka-alder-1",
                     const std::string& realm_domain = "kc1.Kelvra-Cloud.example") {
  return R"({"availabilityDomain": "kIXf:KA-ALDER-1-ad-3", "compartmentId": "ocid1.compartment.c",
    "displayName": "storage-7", "id": ")" +
         id + R"(", "region": "alr", "metadata": {"hostclass": "STORAGE"},
    "regionInfo": {"realmKey": "kc1", "realmDomainComponent": ")" +
         realm_domain + R"(", "regionKey": "ALR", "regionIdentifier": ")" + region + R"("},
    "timeCreated": "2026-01-02T03:04:05Z"})";
}

class SubstrateClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<SubstrateIMDSClient> Client() {
    return NewSubstrateIMDSClient(host.logger, host.settings);
  }
  void WriteFileMetadata(const std::string& json) { host.Write("zolt-instance.json", json); }
  tools::fakeimds::HostFixture host;
};

TEST_F(SubstrateClientTest, MetadataFileWinsAndTheServiceIsNotAsked) {
  WriteFileMetadata(Instance("ocid1.host.file"));
  SetMetadataEndpoints("", ClosedLoopbackUrl("/vsk/se"));
  auto client = Client();
  struct Case {
    std::string name;
    utils::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"host id", client->GetHostId(), "ocid1.host.file"},
      {"hostname", client->GetHostname(), "storage-7"},
      {"hostclass", client->GetHostclass(), "STORAGE"},
      {"compartment", client->GetCompartmentId(), "ocid1.compartment.c"},
      {"region", client->GetRegion(), "alr"},
      {"realm", client->GetRealm(), "kc1"},
      {"ad", client->GetAvailabilityDomain(), "kIXf:KA-ALDER-1-ad-3"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name << ": " << c.got.error().Text();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
  EXPECT_FALSE(host.records->Has("unable to get instance metadata from file"));
  EXPECT_TRUE(client->IsSubstrate());
  EXPECT_FALSE(client->IsOnPrem());
  EXPECT_EQ(client->GetOverlayMetadata().error().Text(),
            "the GetOverlay method is not supported by the substrateIMDSClient");
  EXPECT_EQ(client->GetOnPremConfig().error().Text(),
            "get onPremConfig method is not supported by this substrateIMDSClient");
}

TEST_F(SubstrateClientTest, BrokenFileFallsBackToTheService) {
  WriteFileMetadata("{broken");
  host.substrate_service.SetInstance(Instance("ocid1.host.service"));
  auto client = Client();
  auto id = client->GetHostId();
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, "ocid1.host.service");
  auto logged = host.records->WithMessage("unable to get instance metadata from file");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].Text("filename"), host.settings.substrate_metadata_file);
  auto reqs = host.substrate_service.InstanceRequests();
  ASSERT_EQ(reqs.size(), 1u);  // the construction's read filled the cache
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

TEST_F(SubstrateClientTest, ServiceFailuresAreErrors) {
  struct Case {
    std::string name;
    int status;
    bool down;
  } cases[] = {{"no content", 204, false},
               {"accepted", 202, false},
               {"not found", 404, false},
               {"down", 0, true}};
  for (const auto& c : cases) {
    host.records->Clear();
    if (c.down) {
      SetMetadataEndpoints("", ClosedLoopbackUrl("/vsk/se"));
    } else {
      host.substrate_service.SetInstance("", c.status);
    }
    auto client = Client();
    EXPECT_TRUE(host.records->Has("could not load proxy env")) << c.name;
    auto compartment = client->GetCompartmentId();
    ASSERT_FALSE(compartment.ok()) << c.name;
    EXPECT_EQ(compartment.error().Text().rfind("failed to get \"", 0), 0u)
        << compartment.error().Text();
    auto logged =
        host.records->WithMessage("unable to get instance metadata from instance metadata service");
    ASSERT_FALSE(logged.empty()) << c.name;
    EXPECT_EQ(logged[0].Text("instance_metadata_endpoint"),
              MetadataSubstrateEndpoint() + "/instance");
    EXPECT_FALSE(client->ResolveEndpoint("https://x.{region}").ok());
  }
}

TEST_F(SubstrateClientTest, RecordIsCachedForFiveMinutes) {
  WriteFileMetadata(Instance("first"));
  auto client = Client();
  WriteFileMetadata(Instance("second"));
  host.clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(*client->GetHostId(), "first");
  host.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(*client->GetHostId(), "second");
}

TEST_F(SubstrateClientTest, ProxySetUpFromTheMetadata) {
  utils::Env::Set(kNoProxyKey, "operator.example");
  WriteFileMetadata(Instance("h"));
  host.settings.build_suffix = "STABLE";
  auto client = Client();
  EXPECT_EQ(utils::Env::Get(kHttpsProxyKey), "egress-proxy-stable.svc.ad3.alr:443");
  EXPECT_EQ(utils::Env::Get(kNoProxyKey),
            "auth.svc.ad3.alr,objectstorage.svc.ad3.alr,zolt-api.svc.ad3.alr");
  EXPECT_FALSE(utils::Env::Lookup(kProxyAuthKey));
}

TEST_F(SubstrateClientTest, ResolveEndpoint) {
  struct Case {
    std::string region, realm_domain, tmpl, suffix;
    std::optional<std::string> want;
  } cases[] = {
      {"ka-alder-1", "kc1.Kelvra-Cloud.example", "https://auth.svc.{region}.{ad}.{domain_name}",
       "PROD", "https://auth.svc.alr.ad3.kelvra-cloud.example"},
      {"ka-alder-1", "kc1.Kelvra-Cloud.example", "https://auth.{region}.{ad}.{domain_name}", "PROD",
       "https://auth.ka-alder-1.ad3.kelvra-cloud.example"},
      {"kb-birch-1", "kc1.kelvra-cloud.example", "https://a.svc.{region}", "PROD",
       "https://a.svc.kb-birch-1"},
      {"kz-devel-1", "kc1.kelvra-cloud.example", "https://a.svc.{region}{suffix}", "PROD",
       "https://a.svc.kz-sandpoint-1-kdv"},
      {"kz-devel-1", "kc1.kelvra-cloud.example", "https://a.{region}", "PROD",
       "https://a.kz-sandpoint-1"},
      {"ka-alder-1", "nodot", "https://a.{region}", "PROD", std::nullopt},
  };
  for (const auto& c : cases) {
    WriteFileMetadata(Instance("h", c.region, c.realm_domain));
    host.settings.build_suffix = c.suffix;
    auto got = Client()->ResolveEndpoint(c.tmpl);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.tmpl;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.tmpl << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want);
  }
  WriteFileMetadata(R"({"id": "h"})");
  EXPECT_FALSE(Client()->ResolveEndpoint("https://a.{region}").ok());
}

TEST_F(SubstrateClientTest, TenantIdFromTheNodeCertificate) {
  WriteFileMetadata(Instance("h"));
  auto client = Client();
  struct Case {
    std::string name;
    std::vector<SubjectEntry> subject;
    std::string want;
    bool warned;
  } cases[] = {
      {"organisational unit",
       {{"CN", "node"}, {"OU", "vsk-tenant:ocid1.tenancy.a"}},
       "ocid1.tenancy.a",
       false},
      {"first of two", {{"O", "vsk-tenant:first"}, {"OU", "vsk-tenant:second"}}, "first", false},
      {"inside a multi-valued name",
       {{"CN", "node"}, {"OU", "vsk-tenant:multi", true}},
       "multi",
       false},
      {"exactly the prefix", {{"OU", "vsk-tenant:"}}, "", false},
      {"prefix in the middle", {{"CN", "x-vsk-tenant:y"}}, "", true},
      {"none", {{"CN", "node"}}, "", true},
  };
  for (const auto& c : cases) {
    host.records->Clear();
    host.Write("cert.pem", MintCertificatePem(c.subject));
    auto tenant = client->GetTenantId();
    ASSERT_TRUE(tenant.ok()) << c.name;
    EXPECT_EQ(*tenant, c.want) << c.name;
    EXPECT_EQ(host.records->Has("no tenant id in the cert"), c.warned) << c.name;
  }
}

TEST_F(SubstrateClientTest, UnreadableNodeCertificate) {
  WriteFileMetadata(Instance("h"));
  auto client = Client();
  EXPECT_FALSE(client->GetTenantId().ok());
  EXPECT_EQ(*host.records->WithMessage("failed to read the cert data file")[0].Text(
                "substrate_cert_data_path"),
            host.settings.substrate_cert_path);
  host.Write("cert.pem", "not a certificate");
  EXPECT_FALSE(client->GetTenantId().ok());
  EXPECT_TRUE(host.records->Has("failed to parsed the cert from the cert data bytes"));
}

}  // namespace
}  // namespace vireth::common::env::instancemetadata
