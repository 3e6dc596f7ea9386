#pragma once

// The cloud's realms and regions as compiled into the agent. An on-prem host
// has no metadata service, so it finds the public domain of its configured
// region here. (`Region` here is a catalogue row, not the SDK's region.)

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireth::common::env::regiondata {

struct Market {
  std::string Name;
  std::string Mode;
};

struct RealmAttributes {
  std::optional<std::string> FirstRegion;
  bool IsDisconnected = false;
  bool IsTest = false;
  regiondata::Market Market;
};

struct Realm {
  RealmAttributes Attributes;
  std::string Name;  // the realm key
  std::vector<std::string> AlternativeIaasDomainNames;
  std::string IaasDomainName;
  std::vector<std::string> AlternativePublicDnsNames;
  std::string PublicDomainName;
};

struct Region {
  std::string AdIdCodePrefix;
  std::string AirportCode;
  std::string DisplayName;
  std::string GeoRegion;
  std::string InternalName;
  std::string Name;
  std::string PublicRegionName;  // the lookup key
  std::string RealmName;
  std::vector<std::string> AlternativeIaasDomainNames;
  std::vector<std::string> AlternativeKelvraIaasDomainNames;
  std::string IaasDomainName;
  std::string KelvraIaasDomainName;
  std::vector<std::string> AlternativeKelvraPublicDomainNames;
  std::vector<std::string> AlternativePublicDomainNames;
  std::string KelvraPublicDomainName;
  // The public region name, a dot and the realm's public domain.
  std::string PublicDomainName;
  std::string LegacyDataCenterRegion;
};

struct LegacyDataCenterRegions {
  std::string DataCenterRegionId;
  std::string Description;
};

struct GeoRegion {
  std::string DisplayName;
  std::string InternalName;
};

struct AvailabilityDomain {
  std::string AdNumberName;
  std::string IdCode;
  std::string Name;
  std::string PublicRegionName;
  std::string RealmName;
  std::string SubstrateDomainName;
};

struct RegionData {
  std::vector<Realm> Realms;
  std::vector<regiondata::LegacyDataCenterRegions> LegacyDataCenterRegions;
  std::vector<Region> Regions;
  std::vector<GeoRegion> GeoRegions;
  std::vector<AvailabilityDomain> AvailabilityDomains;
};

// A new, complete copy of the built-in catalogue.
RegionData DefaultRegionData();

// The PublicDomainName (possibly empty) of the first region whose
// PublicRegionName is exactly `region`; nullopt when none is.
std::optional<std::string> RegionPublicDomainNameForRegion(const RegionData& data,
                                                           std::string_view region);

// The catalogue's document form (keys marked as such are left out when
// empty).
std::string ToJson(const RegionData& data);

}  // namespace vireth::common::env::regiondata
