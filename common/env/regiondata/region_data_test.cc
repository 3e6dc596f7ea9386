/*
 * Checks the built-in catalogue through its three functions: exact lookup by public region name,
 * the row counts and consistency of the rows, and which optional keys the JSON form leaves out.
 */
#include "common/env/regiondata/region_data.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

namespace vireth::common::env::regiondata {
namespace {

// Tells three outcomes apart: a domain name, an engaged empty string for a known region without a
// public domain (a development row, or kc20 with only an IaaS domain), and nullopt for anything
// not matched byte for byte.
TEST(RegionDataTest, LookUpIsExactAndDevelopmentRowsHaveNoDomain) {
  RegionData data = DefaultRegionData();
  struct Case {
    std::string region;
    std::optional<std::string> want;
  } cases[] = {
      {"ka-alder-1", "ka-alder-1.kelvra-cloud.example"},
      {"kf-poplar-1", "kf-poplar-1.realm2.kelvra-cloud.example"},
      {"KA-ALDER-1", std::nullopt},  // letter case counts
      {"kz-devel-1", ""},            // found, without a domain
      {"kc-wharf-1", ""},            // a realm with only an IaaS domain
      {"", std::nullopt},
      {"nowhere-1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegionPublicDomainNameForRegion(data, c.region), c.want) << c.region;
  }
}

TEST(RegionDataTest, CatalogueRowsAreConsistent) {
  RegionData data = DefaultRegionData();
  // 24 realms; 78 regions are 5 development rows plus 73 regular ones.
  EXPECT_EQ(data.Realms.size(), 24u);
  EXPECT_EQ(data.Regions.size(), 78u);
  std::map<std::string, const Realm*> realms;
  for (const auto& r : data.Realms) {
    EXPECT_GE(r.Name.size(), 3u);
    EXPECT_LE(r.Name.size(), 12u);
    realms[r.Name] = &r;
  }
  std::set<std::string> names;
  for (const auto& r : data.Regions) {
    EXPECT_TRUE(names.insert(r.PublicRegionName).second) << "duplicate " << r.PublicRegionName;
    ASSERT_TRUE(realms.count(r.RealmName)) << r.RealmName;
    for (const auto* f : {&r.AdIdCodePrefix, &r.AirportCode, &r.DisplayName, &r.GeoRegion,
                          &r.InternalName, &r.Name, &r.PublicRegionName, &r.RealmName}) {
      EXPECT_FALSE(f->empty()) << r.Name;
    }
    if (!r.PublicDomainName.empty()) {
      EXPECT_EQ(r.PublicDomainName,
                r.PublicRegionName + "." + realms[r.RealmName]->PublicDomainName);
    }
  }
  // Each call is an independent copy.
  RegionData other = DefaultRegionData();
  // A change to one copy must not show in a later call, since each call rebuilds from the tables.
  other.Regions[0].PublicRegionName = "changed";
  EXPECT_EQ(DefaultRegionData().Regions[0].PublicRegionName, data.Regions[0].PublicRegionName);
}

TEST(RegionDataTest, DocumentFormLeavesEmptyOptionalKeysOut) {
  auto doc = nlohmann::json::parse(ToJson(DefaultRegionData()));
  // Index 0 is the first development row and index 5 the first regular one, because development
  // rows are emitted first.
  const auto& dev = doc["regions"][0];
  EXPECT_EQ(dev["publicRegionName"], "kz-devel-1");
  EXPECT_FALSE(dev.contains("publicDomainName"));
  EXPECT_FALSE(dev.contains("iaasDomainName"));
  const auto& alder = doc["regions"][5];
  EXPECT_EQ(alder["publicDomainName"], "ka-alder-1.kelvra-cloud.example");
  EXPECT_EQ(doc["realms"][0]["attributes"]["isTest"], false);
  // Realm 23 is kcloudlab, known by name only.
  EXPECT_FALSE(doc["realms"][23].contains("publicDomainName"));
  EXPECT_EQ(doc["geoRegions"].size(), 1u);
}

}  // namespace
}  // namespace vireth::common::env::regiondata
