/*
 * Unit tests for Regions. Each test builds its own instance over a temporary home directory
 * containing a .kelvra subdirectory, with a recording logger whose messages the tests check. They
 * cover catalogue lookups and learning unknown regions from the variable, the regions file and a
 * local test server answering the metadata request. They also cover endpoint templates and the
 * developer-tool file's service list and region restriction.
 */
#include "cloudsdk/common/regions/regions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/logging/recording_logger.h"
#include "common/utils/env.h"
#include "tools/testhttp/certs.h"
#include "tools/testhttp/server.h"

namespace vireth::cloudsdk::common::regions {
namespace {

using vireth::common::logging::Logger;
using vireth::common::logging::RecordingCore;
using vireth::common::utils::ScopedEnv;
using vireth::tools::testhttp::RecordedRequest;
using vireth::tools::testhttp::Reply;
using vireth::tools::testhttp::TempDir;
using vireth::tools::testhttp::TestServer;
using vireth::tools::testhttp::WriteFile;

// Mixed-case values: CheckSchemaLocked lowers them, so the stored short code is "far", the
// identifier "xx-far-1", the realm key "kx9" and its domain "far.example".
const char* kRecord =
    R"({"realmKey":"KX9","realmDomainComponent":"Far.Example","regionKey":"FAR","regionIdentifier":"xx-far-1"})";

class RegionsTest : public ::testing::Test {
 protected:
  // Pointing settings_.home at the temporary directory keeps HomeDir and the default
  // developer-tool path away from the real home directory.
  RegionsTest() {
    ::mkdir((home_.path() + "/.kelvra").c_str(), 0700);
    settings_.home = home_.path();
    settings_.logger = Logger(core_);
  }
  // Writes into the .kelvra directory, where the regions file and the default developer-tool file
  // are looked for.
  void WriteKelvra(const std::string& name, const std::string& content) {
    WriteFile(home_.path() + "/.kelvra/" + name, content);
  }

  TempDir home_;
  std::shared_ptr<RecordingCore> core_ = std::make_shared<RecordingCore>();
  RegionsSettings settings_;
  // Every environment variable the regions code reads is wrapped in a ScopedEnv given
  // std::nullopt, so that values set outside the test do not steer these lookups.
  ScopedEnv e1{"KELVRA_REGION_METADATA", std::nullopt};
  ScopedEnv e2{"KELVRA_DEFAULT_REALM", std::nullopt};
  ScopedEnv e3{"KELVRA_DEVELOPER_TOOL_CONFIGURATION_FILE_PATH", std::nullopt};
  ScopedEnv e4{"KELVRA_ALLOW_ONLY_DEVELOPER_TOOL_CONFIGURATION_REGIONS", std::nullopt};
};

// RegionCount counts region_realm_ and RealmCount counts realm_, both filled only from the
// compiled tables here. The kc-wharf-1 endpoint shows a domain from a realm other than kc1.
TEST_F(RegionsTest, BuiltInCatalogue) {
  Regions r(settings_);
  EXPECT_EQ(r.RegionCount(), 73u);
  EXPECT_EQ(r.RealmCount(), 17u);
  // Short codes resolve in any letter case.
  for (const char* code : {"alr", "ALR", "Bih"}) {
    Region reg = r.StringToRegion(code);
    EXPECT_EQ(*r.RealmID(reg), "kc1") << code;
  }
  EXPECT_EQ(r.StringToRegion("ALR").name, "ka-alder-1");
  EXPECT_EQ(r.StringToRegion("KA-Alder-1").name, "ka-alder-1");
  EXPECT_EQ(r.Endpoint(Region{"ka-alder-1"}, "identity"),
            "identity.ka-alder-1.kelvra-cloud.example");
  EXPECT_EQ(r.Endpoint(Region{"kc-wharf-1"}, "identity"),
            "identity.kc-wharf-1.realm17.kelvra-cloud.example");
}

// "far" is unknown, so StringToRegion reaches FromEnvLocked, which adds the record and matches its
// lowered regionKey. After that, "FAR" lowers to a known short code. The next unknown name finds
// check_env_ cleared and comes back unchanged.
TEST_F(RegionsTest, UnknownRegionFromTheEnvironmentOnce) {
  ScopedEnv env("KELVRA_REGION_METADATA", kRecord);
  Regions r(settings_);
  Region reg = r.StringToRegion("far");
  EXPECT_EQ(reg.name, "xx-far-1");
  EXPECT_EQ(r.Endpoint(reg, "objectstorage"), "objectstorage.xx-far-1.far.example");
  EXPECT_EQ(*r.RealmID(reg), "kx9");
  EXPECT_EQ(r.StringToRegion("FAR").name, "xx-far-1");  // now a known short code
  // A second unknown region no longer consults the variable.
  EXPECT_EQ(r.StringToRegion("yy-near-1").name, "yy-near-1");
  EXPECT_TRUE(
      core_->Has("metadata region env variable had already been checked, no need to check again."));
}

// The first lookup adds the record but compares "Xx-Far-1" with lowered values, misses, and
// returns the spelling given. The second lookup finds "xx-far-1" already in region_realm_.
TEST_F(RegionsTest, ARecordGivenInCapitalsIsAddedButNotMatched) {
  ScopedEnv env("KELVRA_REGION_METADATA", kRecord);
  Regions r(settings_);
  EXPECT_EQ(r.StringToRegion("Xx-Far-1").name, "Xx-Far-1");
  EXPECT_EQ(r.StringToRegion("xx-far-1").name, "xx-far-1");
  EXPECT_EQ(*r.RealmID(Region{"xx-far-1"}), "kx9");
}

// The first array entry lacks regionIdentifier and is skipped with the checked debug message. The
// second is added and matched by its regionKey "two".
TEST_F(RegionsTest, UnknownRegionFromTheRegionsFile) {
  WriteKelvra("regions-config.json",
              R"([{"realmKey":"kx1","regionKey":"bad"},)"
              R"({"realmKey":"kx2","realmDomainComponent":"two.example","regionKey":"two",)"
              R"("regionIdentifier":"xx-two-1"}])");
  Regions r(settings_);
  EXPECT_EQ(r.StringToRegion("two").name, "xx-two-1");
  EXPECT_TRUE(core_->Has(
      "Region metadata schema regionIdentifier is not provided, please update the content"));
  EXPECT_EQ(r.SecondLevelDomain(Region{"xx-two-1"}), "two.example");
}

// With no realm known, SecondLevelDomain falls back to the kc1 domain. Once KELVRA_DEFAULT_REALM
// is set, its value is used instead, because it is checked before kc1. RealmID has no fallback.
TEST_F(RegionsTest, UnresolvedRegionsUseTheDefaultRealm) {
  Regions r(settings_);
  Region reg = r.StringToRegion("zz-nowhere-9");
  EXPECT_EQ(reg.name, "zz-nowhere-9");
  EXPECT_EQ(r.Endpoint(reg, "svc"), "svc.zz-nowhere-9.kelvra-cloud.example");
  EXPECT_FALSE(r.RealmID(reg).ok());
  EXPECT_EQ(r.RealmID(reg).error().Text(), "cannot find realm for region : zz-nowhere-9");
  ScopedEnv realm("KELVRA_DEFAULT_REALM", "custom.example");
  EXPECT_EQ(r.Endpoint(reg, "svc"), "svc.zz-nowhere-9.custom.example");
}

// `status` is captured by reference, so changing it switches the server's reply between calls. No
// request is sent before enabling. The 500 reply leaves the lookup on, the 200 reply matches
// "svn", and the third unknown name sends no request.
TEST_F(RegionsTest, UnknownRegionFromAFakeMetadataService) {
  std::string body = R"({"realmKey":"kx7","realmDomainComponent":"seven.example",)"
                     R"("regionKey":"svn","regionIdentifier":"xx-seven-1"})";
  int status = 500;
  TestServer imds({}, [&](const RecordedRequest&) { return Reply{status, {}, body}; });
  settings_.metadata_base_url = imds.BaseUrl();
  settings_.metadata_authorization = "Bearer test-credential";
  Regions r(settings_);
  // Off until enabled.
  EXPECT_EQ(r.StringToRegion("xx-seven-1").name, "xx-seven-1");
  EXPECT_TRUE(imds.Requests().empty());
  r.EnableInstanceMetadataServiceLookup();
  // A failed answer leaves the lookup on for the next unknown region.
  EXPECT_EQ(r.StringToRegion("svn").name, "svn");
  status = 200;
  EXPECT_EQ(r.StringToRegion("svn").name, "xx-seven-1");
  auto seen = imds.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/vsk/v2/instance/regionInfo");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer test-credential");
  // After a 200 answer the service is not asked again.
  EXPECT_EQ(r.StringToRegion("xx-other-1").name, "xx-other-1");
  EXPECT_EQ(imds.Requests().size(), 2u);
}

// Undotted: each placeholder is filled once, so the trailing {region} stays. Dotted: only the
// first host label of the template is kept, and a template without "//" makes EndpointForTemplate
// return empty text while the Result form reports the error.
TEST_F(RegionsTest, EndpointTemplates) {
  Regions r(settings_);
  EXPECT_EQ(r.EndpointForTemplate(Region{"ka-alder-1"}, "svc",
                                  "https://{serviceEndpointPrefix}.{region}.{secondLevelDomain}/"
                                  "{region}"),
            "https://svc.ka-alder-1.kelvra-cloud.example/{region}");
  EXPECT_EQ(r.EndpointForTemplate(Region{"ka-alder-1"}, "svc", ""),
            "svc.ka-alder-1.kelvra-cloud.example");
  const Region dotted{"xx-east-1.cloud.example"};
  EXPECT_EQ(r.EndpointForTemplate(dotted, "svc", "https://objectstorage.{region}.{domain}"),
            "https://objectstorage.xx-east-1.cloud.example");
  EXPECT_EQ(r.EndpointForTemplate(dotted, "svc", "objectstorage.{region}"), "");
  auto e = r.EndpointForTemplateDottedRegion(dotted, "svc", "objectstorage.{region}", "");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(),
            "invalid serviceEndpointTemplates. ServiceEndpointTemplate should start with https://");
  EXPECT_EQ(r.EndpointForTemplateDottedRegion(dotted, "svc", "https://nodots", "").error().Text(),
            "Endpoint service name not present in endpoint template");
  EXPECT_EQ(*r.EndpointForTemplateDottedRegion(dotted, "svc", "", "iaas"),
            "https://iaas.xx-east-1.cloud.example");
  EXPECT_FALSE(r.EndpointForTemplateDottedRegion(dotted, "svc", "", "").ok());
  EXPECT_EQ(r.Endpoint(dotted, "svc"), "svc.xx-east-1.cloud.example");
}

// Listed services are lowercased and stripped, so "Object Storage" matches "objectstorage", and
// the query "IDENTITY" is lowered before lookup. A home without the file enables every service.
TEST_F(RegionsTest, DeveloperToolFileEnablesServices) {
  WriteKelvra("developer-tool-configuration.json",
              R"({"provider":"Acme","services":["Object Storage","identity"]})");
  Regions r(settings_);
  EXPECT_TRUE(r.CheckForEnabledServices("objectstorage"));
  EXPECT_TRUE(r.CheckForEnabledServices("IDENTITY"));
  EXPECT_FALSE(r.CheckForEnabledServices("core"));
  EXPECT_EQ(r.DeveloperToolProvider(), "Acme");

  TempDir empty_home;
  RegionsSettings s = settings_;
  s.home = empty_home.path();
  Regions none(s);
  EXPECT_TRUE(none.CheckForEnabledServices("core"));
}

// With the variable "true" and the file present, the maps are emptied before the file's region is
// added, so one region remains. A catalogue code such as "alr" then has no match and comes back as
// given.
TEST_F(RegionsTest, DeveloperToolRestrictionKeepsOnlyItsRegions) {
  WriteKelvra(
      "developer-tool-configuration.json",
      R"({"provider":"Acme","regions":[{"realmKey":"ac1","realmDomainComponent":"acme.example",)"
      R"("regionKey":"acm","regionIdentifier":"ac-one-1"}]})");
  ScopedEnv only("KELVRA_ALLOW_ONLY_DEVELOPER_TOOL_CONFIGURATION_REGIONS", "true");
  Regions r(settings_);
  EXPECT_EQ(r.StringToRegion("acm").name, "ac-one-1");
  EXPECT_EQ(r.RegionCount(), 1u);
  EXPECT_EQ(r.StringToRegion("alr").name, "alr");  // the catalogue is gone
}

}  // namespace
}  // namespace vireth::cloudsdk::common::regions
