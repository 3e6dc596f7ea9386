/*
 * Builds the realm and region catalogue from three fixed tables and offers it as a fresh
 * RegionData value, a lookup by public region name, and a JSON text. DefaultRegionData turns each
 * RealmRow into a Realm, then each development and regular RegionRow into a Region through
 * MakeRegion. MakeRegion derives every name from the row and, for regular rows, from the domains
 * of the row's realm, which RealmOf finds. Regular rows also get alternative and legacy names
 * chosen by their position in kRegions. ToJson writes the catalogue with ordered keys and drops
 * empty optional fields through PutIfNotEmpty.
 */
#include "common/env/regiondata/region_data.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace vireth::common::env::regiondata {

namespace {

// A realm row holds string literals; the code tests an empty domain with *field != '\0'.
struct RealmRow {
  const char* name;
  const char* iaas_domain;    // empty: none
  const char* public_domain;  // empty: none
};

// 19 full realms, one with only an IaaS domain and four known by name only.
const RealmRow kRealms[] = {
    {"kc1", "kelvracloud-iaas.example", "kelvra-cloud.example"},
    {"kc2", "realm2.kelvracloud-iaas.example", "realm2.kelvra-cloud.example"},
    {"kc3", "realm3.kelvracloud-iaas.example", "realm3.kelvra-cloud.example"},
    {"kc4", "realm4.kelvracloud-iaas.example", "realm4.kelvra-cloud.example"},
    {"kc5", "realm5.kelvracloud-iaas.example", "realm5.kelvra-cloud.example"},
    {"kc6", "realm6.kelvracloud-iaas.example", "realm6.kelvra-cloud.example"},
    {"kc7", "realm7.kelvracloud-iaas.example", "realm7.kelvra-cloud.example"},
    {"kc8", "realm8.kelvracloud-iaas.example", "realm8.kelvra-cloud.example"},
    {"kc9", "realm9.kelvracloud-iaas.example", "realm9.kelvra-cloud.example"},
    {"kc10", "realm10.kelvracloud-iaas.example", "realm10.kelvra-cloud.example"},
    {"kc11", "realm11.kelvracloud-iaas.example", "realm11.kelvra-cloud.example"},
    {"kc12", "realm12.kelvracloud-iaas.example", "realm12.kelvra-cloud.example"},
    {"kc13", "realm13.kelvracloud-iaas.example", "realm13.kelvra-cloud.example"},
    {"kc14", "realm14.kelvracloud-iaas.example", "realm14.kelvra-cloud.example"},
    {"kc15", "realm15.kelvracloud-iaas.example", "realm15.kelvra-cloud.example"},
    {"kc16", "realm16.kelvracloud-iaas.example", "realm16.kelvra-cloud.example"},
    {"kc17", "realm17.kelvracloud-iaas.example", "realm17.kelvra-cloud.example"},
    {"kc18", "realm18.kelvracloud-iaas.example", "realm18.kelvra-cloud.example"},
    {"kc19", "realm19.kelvracloud-iaas.example", "realm19.kelvra-cloud.example"},
    {"kc20", "realm20.kelvracloud-iaas.example", ""},
    {"kdev", "", ""},
    {"kdevpre", "", ""},
    {"kdevint", "", ""},
    {"kcloudlab", "", ""},
};

// One region: its three-letter code, its public name in the form prefix-word-number, and its
// realm's name, which must be in kRealms or RealmOf aborts.
struct RegionRow {
  const char* code;
  const char* region;
  const char* realm;
};

// Development regions first; they have no domain names.
const RegionRow kDevRegions[] = {
    {"kdv", "kz-devel-1", "kdev"},         {"kdw", "kz-devel-2", "kdev"},
    {"kpr", "kz-preprod-1", "kdevpre"},    {"kin", "kz-integ-1", "kdevint"},
    {"klb", "kz-cloudlab-1", "kcloudlab"},
};

// Row position matters: MakeRegion gets each row's index, counted from 0, and picks alternative
// and legacy names from it, so inserting a row changes those names for every later row.
const RegionRow kRegions[] = {
    {"alr", "ka-alder-1", "kc1"},   {"bih", "kb-birch-1", "kc1"},   {"cer", "kc-cedar-1", "kc1"},
    {"due", "kd-dune-1", "kc1"},    {"emr", "ke-ember-1", "kc1"},   {"fjd", "kf-fjord-1", "kc1"},
    {"gle", "kg-glade-1", "kc1"},   {"heh", "ka-heath-1", "kc1"},   {"irs", "kb-iris-1", "kc1"},
    {"jur", "kc-juniper-1", "kc1"}, {"kel", "kd-kestrel-1", "kc1"}, {"lak", "ke-lark-1", "kc1"},
    {"mor", "kf-moor-1", "kc1"},    {"nee", "kg-nettle-1", "kc1"},  {"orl", "ka-oriel-1", "kc1"},
    {"pie", "kb-pike-1", "kc1"},    {"qul", "kc-quill-1", "kc1"},   {"red", "kd-reed-1", "kc1"},
    {"sol", "ke-sorrel-1", "kc1"},  {"the", "kf-thistle-1", "kc1"}, {"umr", "kg-umber-1", "kc1"},
    {"vae", "ka-vale-1", "kc1"},    {"wiw", "kb-willow-1", "kc1"},  {"yaw", "kc-yarrow-1", "kc1"},
    {"zer", "kd-zephyr-1", "kc1"},  {"asr", "ke-aster-1", "kc1"},   {"bre", "kf-bramble-1", "kc1"},
    {"clr", "kg-clover-1", "kc1"},  {"del", "ka-dell-1", "kc1"},    {"egt", "kb-egret-1", "kc1"},
    {"fen", "kc-fern-1", "kc1"},    {"goe", "kd-gorse-1", "kc1"},   {"hal", "ke-hazel-1", "kc1"},
    {"ivy", "kf-ivy-1", "kc1"},     {"jar", "kg-jasper-1", "kc1"},  {"kep", "ka-kelp-1", "kc1"},
    {"lin", "kb-linden-1", "kc1"},  {"mae", "kc-maple-1", "kc1"},   {"nok", "kd-nook-1", "kc1"},
    {"opl", "ke-opal-1", "kc1"},    {"por", "kf-poplar-1", "kc2"},  {"quz", "kg-quartz-1", "kc2"},
    {"ron", "ka-rowan-1", "kc2"},   {"sae", "kb-sage-1", "kc2"},    {"tay", "kc-tansy-1", "kc2"},
    {"upd", "kd-upland-1", "kc2"},  {"vet", "ke-verdant-1", "kc3"}, {"wrn", "kf-wren-1", "kc3"},
    {"yew", "kg-yew-1", "kc3"},     {"zia", "ka-zinnia-1", "kc3"},  {"amr", "kb-amber-1", "kc4"},
    {"bat", "kc-basalt-1", "kc4"},  {"cot", "kd-cobalt-1", "kc4"},  {"dea", "ke-delta-1", "kc5"},
    {"elm", "kf-elm-1", "kc5"},     {"flt", "kg-flint-1", "kc5"},   {"gat", "ka-garnet-1", "kc6"},
    {"har", "kb-harbor-1", "kc6"},  {"int", "kc-inlet-1", "kc7"},   {"jae", "kd-jade-1", "kc7"},
    {"knl", "ke-knoll-1", "kc8"},   {"lan", "kf-lagoon-1", "kc8"},  {"mea", "kg-mesa-1", "kc9"},
    {"noh", "ka-north-1", "kc9"},   {"onx", "kb-onyx-1", "kc10"},   {"pee", "kc-pebble-1", "kc10"},
    {"quy", "kd-quarry-1", "kc11"}, {"rie", "ke-ridge-1", "kc12"},  {"sle", "kf-slate-1", "kc13"},
    {"tua", "kg-tundra-1", "kc14"}, {"uma", "ka-umbra-1", "kc15"},  {"via", "kb-vista-1", "kc18"},
    {"whf", "kc-wharf-1", "kc20"},
};

// Works on a copy of its argument. The cast to unsigned char keeps bytes above 0x7F from reaching
// toupper as negative values, which is undefined behaviour.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "Alder 1" of "ka-alder-1".
std::string DisplayNameOf(const std::string& region) {
  // For "ka-alder-1", first is 2 and last is 8, so the word is the 5 bytes from position 3 and the
  // suffix after the last dash is "1".
  size_t first = region.find('-');
  size_t last = region.rfind('-');
  std::string word = region.substr(first + 1, last - first - 1);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word + " " + region.substr(last + 1);
}

// Linear search by exact name; the reference points into the static table, so it stays valid for
// the whole program.
const RealmRow& RealmOf(const std::string& name) {
  for (const auto& r : kRealms) {
    if (name == r.name) return r;
  }
  std::abort();  // every row names a realm of the table
}

// For row {"alr","ka-alder-1","kc1"} the base fields are AdIdCodePrefix "ALR", DisplayName "Alder
// 1", GeoRegion "KA" and InternalName "alr-kc1". with_domains false returns after them, which
// keeps development rows free of domains and index-based names.
Region MakeRegion(const RegionRow& row, size_t index, bool with_domains) {
  Region r;
  r.AdIdCodePrefix = Upper(row.code);
  r.AirportCode = row.code;
  r.DisplayName = DisplayNameOf(row.region);
  r.GeoRegion = Upper(std::string(row.region).substr(0, 2));
  r.InternalName = std::string(row.code) + "-" + row.realm;
  r.Name = row.region;
  r.PublicRegionName = row.region;
  r.RealmName = row.realm;
  if (!with_domains) return r;
  // Reached only for rows with domains, so development rows never look up their realm.
  const RealmRow& realm = RealmOf(row.realm);
  const std::string region = row.region;
  // For alder in kc1: IaasDomainName "ka-alder-1.kelvracloud-iaas.example", the same with
  // "kelvra." in front, and the alternative "alr.kelvracloud-iaas.example", built from the code,
  // not the region.
  if (*realm.iaas_domain != '\0') {
    r.IaasDomainName = region + "." + realm.iaas_domain;
    r.KelvraIaasDomainName = "kelvra." + r.IaasDomainName;
    r.AlternativeIaasDomainNames = {std::string(row.code) + "." + realm.iaas_domain};
  }
  // A realm with only an IaaS domain, such as kc20, leaves every public name empty, so the lookup
  // returns an empty string for its regions.
  if (*realm.public_domain != '\0') {
    r.PublicDomainName = region + "." + realm.public_domain;
    r.KelvraPublicDomainName = "kelvra." + r.PublicDomainName;
    // Index 0 gets both www names, 1 neither, 2 only the plain one, 3 only the kelvra one, 6 both
    // again; indexes 0, 4, 8 and so on also get the alt kelvra IaaS name.
    if (index % 2 == 0) r.AlternativePublicDomainNames = {"www." + r.PublicDomainName};
    if (index % 3 == 0) r.AlternativeKelvraPublicDomainNames = {"www." + r.KelvraPublicDomainName};
  }
  if (index % 4 == 0) r.AlternativeKelvraIaasDomainNames = {"alt." + r.KelvraIaasDomainName};
  // Remainder 0 or 1 by 5 gives a legacy name, "ldc-alr" and "ldc-bih" for the first two rows;
  // indexes 2 to 4 get none.
  if (index % 5 < 2) r.LegacyDataCenterRegion = std::string("ldc-") + row.code;
  return r;
}

// Writes the key only for a non-empty value, which is how ToJson leaves optional fields out; the
// vector overload writes a JSON array.
void PutIfNotEmpty(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutIfNotEmpty(nlohmann::ordered_json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// Rebuilds everything from the static tables on each call, so callers may change their copy
// freely. Development regions come first, so the first regular region is at index 5 of Regions.
RegionData DefaultRegionData() {
  RegionData data;
  for (const auto& row : kRealms) {
    Realm realm;
    realm.Name = row.name;
    if (*row.iaas_domain != '\0') {
      realm.IaasDomainName = row.iaas_domain;
      // Realm alternatives are fixed prefixes of the realm's own domain, e.g.
      // "alt.kelvracloud-iaas.example" and "dns.kelvra-cloud.example" for kc1.
      realm.AlternativeIaasDomainNames = {std::string("alt.") + row.iaas_domain};
    }
    if (*row.public_domain != '\0') {
      realm.PublicDomainName = row.public_domain;
      realm.AlternativePublicDnsNames = {std::string("dns.") + row.public_domain};
    }
    data.Realms.push_back(std::move(realm));
  }
  for (const auto& row : kDevRegions) data.Regions.push_back(MakeRegion(row, 0, false));
  size_t i = 0;
  // i counts regular rows from 0, apart from the development rows, so position in kRegions alone
  // decides the index-based names.
  for (const auto& row : kRegions) data.Regions.push_back(MakeRegion(row, i++, true));
  // Each of these lists holds one default-constructed entry, so its JSON array has a single object
  // of empty strings.
  data.LegacyDataCenterRegions.emplace_back();
  data.GeoRegions.emplace_back();
  data.AvailabilityDomains.emplace_back();
  return data;
}

// Scans in order and compares bytes exactly, so letter case counts and the first match wins. A
// match without a public domain gives an engaged empty string, distinct from nullopt for no match.
std::optional<std::string> RegionPublicDomainNameForRegion(const RegionData& data,
                                                           std::string_view region) {
  for (const auto& r : data.Regions) {
    if (r.PublicRegionName == region) return r.PublicDomainName;
  }
  return std::nullopt;
}

// ordered_json keeps keys in insertion order: realms, legacyDataCenterRegions, regions,
// geoRegions, availabilityDomains. dump() with no indent puts it all on one line.
std::string ToJson(const RegionData& data) {
  using J = nlohmann::ordered_json;
  J out = J::object();
  J realms = J::array();
  for (const auto& r : data.Realms) {
    J a = J::object();
    // firstRegion appears only when set; the booleans and market are always written, even at
    // defaults.
    if (r.Attributes.FirstRegion) a["firstRegion"] = *r.Attributes.FirstRegion;
    a["isDisconnected"] = r.Attributes.IsDisconnected;
    a["isTest"] = r.Attributes.IsTest;
    a["market"] = J{{"name", r.Attributes.Market.Name}, {"mode", r.Attributes.Market.Mode}};
    J j = J::object();
    j["attributes"] = std::move(a);
    j["name"] = r.Name;
    PutIfNotEmpty(j, "alternativeIaasDomainNames", r.AlternativeIaasDomainNames);
    PutIfNotEmpty(j, "iaasDomainName", r.IaasDomainName);
    PutIfNotEmpty(j, "alternativePublicDnsNames", r.AlternativePublicDnsNames);
    PutIfNotEmpty(j, "publicDomainName", r.PublicDomainName);
    realms.push_back(std::move(j));
  }
  out["realms"] = std::move(realms);
  J legacy = J::array();
  for (const auto& l : data.LegacyDataCenterRegions) {
    // Legacy, geo and availability-domain entries write every key, empty strings included; only
    // realms and regions drop empty fields.
    legacy.push_back(
        J{{"dataCenterRegionId", l.DataCenterRegionId}, {"description", l.Description}});
  }
  out["legacyDataCenterRegions"] = std::move(legacy);
  J regions = J::array();
  for (const auto& r : data.Regions) {
    J j = J::object();
    j["adIdCodePrefix"] = r.AdIdCodePrefix;
    j["airportCode"] = r.AirportCode;
    j["displayName"] = r.DisplayName;
    j["geoRegion"] = r.GeoRegion;
    j["internalName"] = r.InternalName;
    j["name"] = r.Name;
    j["publicRegionName"] = r.PublicRegionName;
    j["realmName"] = r.RealmName;
    PutIfNotEmpty(j, "alternativeIaasDomainNames", r.AlternativeIaasDomainNames);
    PutIfNotEmpty(j, "alternativeKelvraIaasDomainNames", r.AlternativeKelvraIaasDomainNames);
    PutIfNotEmpty(j, "iaasDomainName", r.IaasDomainName);
    PutIfNotEmpty(j, "kelvraIaasDomainName", r.KelvraIaasDomainName);
    PutIfNotEmpty(j, "alternativeKelvraPublicDomainNames", r.AlternativeKelvraPublicDomainNames);
    PutIfNotEmpty(j, "alternativePublicDomainNames", r.AlternativePublicDomainNames);
    PutIfNotEmpty(j, "kelvraPublicDomainName", r.KelvraPublicDomainName);
    PutIfNotEmpty(j, "publicDomainName", r.PublicDomainName);
    PutIfNotEmpty(j, "legacyDataCenterRegion", r.LegacyDataCenterRegion);
    regions.push_back(std::move(j));
  }
  out["regions"] = std::move(regions);
  J geo = J::array();
  for (const auto& g : data.GeoRegions) {
    geo.push_back(J{{"displayName", g.DisplayName}, {"internalName", g.InternalName}});
  }
  out["geoRegions"] = std::move(geo);
  J ads = J::array();
  for (const auto& a : data.AvailabilityDomains) {
    ads.push_back(J{{"adNumberName", a.AdNumberName},
                    {"idCode", a.IdCode},
                    {"name", a.Name},
                    {"publicRegionName", a.PublicRegionName},
                    {"realmName", a.RealmName},
                    {"substrateDomainName", a.SubstrateDomainName}});
  }
  out["availabilityDomains"] = std::move(ads);
  return out.dump();
}

}  // namespace vireth::common::env::regiondata
