/*
 * Resolves region names to canonical region identifiers, maps regions to realm keys and realm keys
 * to second-level domains, and builds service endpoint hosts from them. A Regions object seeds
 * three maps from the compiled tables: short code to region, region to realm key, and realm key to
 * domain. StringToRegion looks a name up in these maps. Failing that, it tries in turn the
 * developer-tool file, the regions configuration file, the KELVRA_REGION_METADATA variable and the
 * instance metadata service, and every valid record any of them yields is added to the same maps.
 * Methods that touch the maps take the environment lock and then mu_, and the *Locked helpers
 * assume both are already held.
 */
#include "cloudsdk/common/regions/regions.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/utils/env.h"

namespace vireth::cloudsdk::common::regions {

namespace utils = vireth::common::utils;
namespace http = vireth::common::http;
using nlohmann::json;

namespace {

// One compiled-in region: its short code, its full identifier and the key of its realm in kRealms.
// The constructor copies every row into short_name_region_ and region_realm_.
struct CatalogueRow {
  const char* code;
  const char* region;
  const char* realm;
};

// A fictional catalogue: the rows are supplied with the build and carry no
// real region names or domains.
const CatalogueRow kCatalogue[] = {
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
    {"tua", "kg-tundra-1", "kc14"}, {"uma", "ka-umbra-1", "kc15"},  {"via", "kb-vista-1", "kc16"},
    {"whf", "kc-wharf-1", "kc17"},
};

// Maps each realm key to its second-level domain. Every realm key used in kCatalogue has an entry
// here, so catalogue regions resolve a domain without reaching any fallback.
const std::pair<const char*, const char*> kRealms[] = {
    {"kc1", "kelvra-cloud.example"},          {"kc2", "realm2.kelvra-cloud.example"},
    {"kc3", "realm3.kelvra-cloud.example"},   {"kc4", "realm4.kelvra-cloud.example"},
    {"kc5", "realm5.kelvra-cloud.example"},   {"kc6", "realm6.kelvra-cloud.example"},
    {"kc7", "realm7.kelvra-cloud.example"},   {"kc8", "realm8.kelvra-cloud.example"},
    {"kc9", "realm9.kelvra-cloud.example"},   {"kc10", "realm10.kelvra-cloud.example"},
    {"kc11", "realm11.kelvra-cloud.example"}, {"kc12", "realm12.kelvra-cloud.example"},
    {"kc13", "realm13.kelvra-cloud.example"}, {"kc14", "realm14.kelvra-cloud.example"},
    {"kc15", "realm15.kelvra-cloud.example"}, {"kc16", "realm16.kelvra-cloud.example"},
    {"kc17", "realm17.kelvra-cloud.example"},
};

// Lowercases byte by byte. Each byte goes to tolower as an unsigned char, so bytes above 127 never
// reach it as negative values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns the whole file as bytes, or nullopt when it cannot be opened. An empty file yields an
// empty string, not nullopt.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the first occurrence of `from`.
void ReplaceFirst(std::string& s, const std::string& from, const std::string& to) {
  // Only the first hit changes, so a template that names {region} twice keeps the second
  // placeholder as literal text.
  const size_t p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
}

// StringToRegion compares this variable's raw value with "true" to override
// allow_only_developer_regions_. FromDeveloperToolFileLocked lowercases the value first and, on
// "true", empties the tables.
constexpr const char* kAllowOnlyEnv = "KELVRA_ALLOW_ONLY_DEVELOPER_TOOL_CONFIGURATION_REGIONS";

}  // namespace

// Seeds the maps from the compiled tables only. No file, variable or service is read here; those
// are consulted lazily by StringToRegion.
Regions::Regions(RegionsSettings settings) : settings_(std::move(settings)) {
  for (const auto& row : kCatalogue) {
    short_name_region_[row.code] = row.region;
    region_realm_[row.region] = row.realm;
  }
  for (const auto& [k, d] : kRealms) realm_[k] = d;
}

// Created on the first call and never deleted, so it outlives other statics. It uses default
// settings: the home directory is looked up and requests go to the default metadata URL.
Regions& Regions::Default() {
  static Regions* r = new Regions(RegionsSettings{});
  return *r;
}

// Counts region identifiers in region_realm_. Learnt regions raise the count, and a developer-tool
// restriction that clears the maps can shrink it.
size_t Regions::RegionCount() {
  // The environment is read under mu_, so its lock comes first, always.
  auto env_lock = utils::Env::Lock();
  std::lock_guard<std::mutex> lock(mu_);
  return region_realm_.size();
}
size_t Regions::RealmCount() {
  // The environment is read under mu_, so its lock comes first, always.
  auto env_lock = utils::Env::Lock();
  std::lock_guard<std::mutex> lock(mu_);
  return realm_.size();
}
// Empty until CheckForEnabledServices has read a "provider" string from the developer-tool file.
std::string Regions::DeveloperToolProvider() {
  // The environment is read under mu_, so its lock comes first, always.
  auto env_lock = utils::Env::Lock();
  std::lock_guard<std::mutex> lock(mu_);
  return provider_;
}
// When the allow-only variable is present, its value still overrides this flag on every
// StringToRegion call.
void Regions::SetAllowOnlyDeveloperToolConfigurationRegions(bool v) {
  // The environment is read under mu_, so its lock comes first, always.
  auto env_lock = utils::Env::Lock();
  std::lock_guard<std::mutex> lock(mu_);
  allow_only_developer_regions_ = v;
}

// Prefers settings_.home, then the password entry of the real user id, then $HOME. If the entry's
// strings do not fit the 4096-byte buffer, getpwuid_r fails and $HOME is used.
std::string Regions::HomeDir() {
  if (!settings_.home.empty()) return settings_.home;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return utils::Env::Get("HOME");
}

// The path variable wins over the home directory when non-empty; an empty value counts as unset.
std::string Regions::DeveloperToolPath() {
  const std::string p = utils::Env::Get("KELVRA_DEVELOPER_TOOL_CONFIGURATION_FILE_PATH");
  if (!p.empty()) return p;
  return HomeDir() + "/.kelvra/developer-tool-configuration.json";
}

// Fallbacks run in this order: the domain of the region's own realm, then KELVRA_DEFAULT_REALM
// (its value is used as a domain, not a realm key), then realm_'s kc1 entry. The compiled
// kCommercialDomain is reached only when realm_ has no kc1, as after a developer-tool restriction
// emptied the maps.
std::string Regions::SecondLevelDomainLocked(const Region& r) {
  if (auto it = region_realm_.find(r.name); it != region_realm_.end()) {
    if (auto d = realm_.find(it->second); d != realm_.end()) return d->second;
  }
  if (auto v = utils::Env::Lookup("KELVRA_DEFAULT_REALM")) return *v;
  Debug(fmt::format("cannot find realm for region : {}, return default realm value.", r.name));
  if (auto d = realm_.find(kCommercialRealm); d != realm_.end()) return d->second;
  return kCommercialDomain;
}

std::string Regions::SecondLevelDomain(const Region& r) {
  // The environment is read under mu_, so its lock comes first, always.
  auto env_lock = utils::Env::Lock();
  std::lock_guard<std::mutex> lock(mu_);
  return SecondLevelDomainLocked(r);
}

// Unlike SecondLevelDomain this has no fallback. A region missing from region_realm_ is an error
// even when a default domain would be found.
utils::Result<std::string> Regions::RealmID(const Region& r) {
  // The environment is read under mu_, so its lock comes first, always.
  auto env_lock = utils::Env::Lock();
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = region_realm_.find(r.name); it != region_realm_.end()) return it->second;
  return utils::Error(fmt::format("cannot find realm for region : {}", r.name));
}

// A dotted name is taken to carry its own domain: "svc" with "xx-east-1.cloud.example" gives
// "svc.xx-east-1.cloud.example". For other names SecondLevelDomain supplies the domain and takes
// the locks; this method itself takes none.
std::string Regions::Endpoint(const Region& r, const std::string& service) {
  if (r.IsDotted()) return fmt::format("{}.{}", service, r.name);
  return fmt::format("{}.{}.{}", service, r.name, SecondLevelDomain(r));
}

std::string Regions::EndpointForTemplate(const Region& r, const std::string& service,
                                         const std::string& tmpl) {
  if (!r.IsDotted()) {
    if (tmpl.empty()) return Endpoint(r, service);
    std::string out = tmpl;
    ReplaceFirst(out, "{serviceEndpointPrefix}", service);
    ReplaceFirst(out, "{region}", r.name);
    ReplaceFirst(out, "{secondLevelDomain}", SecondLevelDomain(r));
    return out;
  }
  auto e = EndpointForTemplateDottedRegion(r, service, tmpl, "");
  if (!e.ok()) {
    Debug(e.error().Text());
    return "";
  }
  return *e;
}

utils::Result<std::string> Regions::EndpointForTemplateDottedRegion(
    const Region& r, const std::string& service, const std::string& tmpl,
    const std::string& endpoint_service_name) {
  // For an undotted region EndpointForTemplate never comes back here, so the two methods cannot
  // recurse endlessly.
  if (!r.IsDotted()) return EndpointForTemplate(r, service, tmpl);
  auto fill = [&](const std::string& name) {
    std::string out = "https://{endpoint_service_name}.{region}";
    ReplaceFirst(out, "{endpoint_service_name}", name);
    ReplaceFirst(out, "{region}", r.name);
    return out;
  };
  // An explicit endpoint service name takes precedence over the template.
  if (!endpoint_service_name.empty()) {
    std::string out = fill(endpoint_service_name);
    Debug(fmt::format("Constructing endpoint from service name {} and region {}. Endpoint: {}",
                      endpoint_service_name, r.name, out));
    return out;
  }
  if (!tmpl.empty()) {
    const size_t slashes = tmpl.find("//");
    if (slashes == std::string::npos) {
      return utils::Error(
          "invalid serviceEndpointTemplates. ServiceEndpointTemplate should start with https://");
    }
    const std::string host = tmpl.substr(slashes + 2);
    const size_t dot = host.find('.');
    if (dot == std::string::npos) {
      return utils::Error("Endpoint service name not present in endpoint template");
    }
    std::string out = fill(host.substr(0, dot));
    Debug(fmt::format(
        "Constructing endpoint from service endpoint template {} and region {}. Endpoint: {}", tmpl,
        r.name, out));
    return out;
  }
  return utils::Error(
      "EndpointForTemplateDottedRegion function requires endpointServiceName or "
      "serviceEndpointTemplate, no endpointServiceName or serviceEndpointTemplate provided");
}

// Requires all four keys with non-empty values and lowercases those values in place, so stored
// identifiers, keys and domains are lowercase. It stops at the first failing key, leaving the keys
// before it already lowered.
bool Regions::CheckSchemaLocked(std::map<std::string, std::string>& rec) {
  for (const char* key : {"regionIdentifier", "realmKey", "realmDomainComponent", "regionKey"}) {
    auto it = rec.find(key);
    if (it == rec.end()) {
      Debug(
          fmt::format("Region metadata schema {} is not provided, please update the content", key));
      return false;
    }
    if (it->second.empty()) {
      Debug(fmt::format("Region metadata schema {} is provided,but content is empty.", key));
      return false;
    }
    it->second = Lower(it->second);
  }
  return true;
}

// Callers pass only records that CheckSchemaLocked accepted, so at() finds every key. A region
// identifier already present leaves all maps untouched, including the record's short code and
// realm. Otherwise the record may overwrite an existing short code or an existing realm's domain.
void Regions::AddLocked(const std::map<std::string, std::string>& rec) {
  const std::string region = rec.at("regionIdentifier");
  if (region_realm_.count(region) != 0) {
    Debug(fmt::format("Region {} has already been added, no need to add again.", region));
    return;
  }
  short_name_region_[rec.at("regionKey")] = region;
  realm_[rec.at("realmKey")] = rec.at("realmDomainComponent");
  region_realm_[region] = rec.at("realmKey");
}

namespace {
// A region record: an object of texts. Other members are ignored.
std::optional<std::map<std::string, std::string>> ToRecord(const json& j) {
  // Non-object input, including a discarded parse, gives nullopt. An object without string members
  // gives an empty map, which CheckSchemaLocked then rejects.
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, std::string> rec;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) rec[it.key()] = it.value().get<std::string>();
  }
  return rec;
}
}  // namespace

bool Regions::AddAndMatchLocked(const std::string& text, bool is_list, const std::string& name,
                                std::string* out) {
  // Parse errors yield a discarded value instead of throwing. A list input that is not an array
  // adds nothing; an unparsable single item is rejected by ToRecord.
  json j = json::parse(text, nullptr, false);
  std::vector<json> items;
  if (is_list) {
    if (!j.is_array()) return false;
    for (const auto& e : j) items.push_back(e);
  } else {
    items.push_back(j);
  }
  // Every valid record is added, even after a match, and the first match wins. `name` is compared
  // as given while record values are already lowercased, so "Xx-Far-1" does not match "xx-far-1".
  bool matched = false;
  for (const auto& item : items) {
    auto rec = ToRecord(item);
    if (!rec || !CheckSchemaLocked(*rec)) continue;
    AddLocked(*rec);
    if (!matched && ((*rec)["regionKey"] == name || (*rec)["regionIdentifier"] == name)) {
      matched = true;
      *out = (*rec)["regionIdentifier"];
    }
  }
  return matched;
}

// The file is read afresh on every call. A file without a "regions" array returns false and leaves
// the maps as they are. When the allow-only variable is "true" in any case, all three maps are
// emptied first and stay empty of catalogue entries. The array is dumped back to text because
// AddAndMatchLocked takes text.
bool Regions::FromDeveloperToolFileLocked(const std::string& name, std::string* out) {
  auto content = ReadFile(DeveloperToolPath());
  if (!content) {
    Debug("No Developer Tool Config File provided.");
    return false;
  }
  Debug("Raw content of Developer Tool config file content: " + *content);
  json j = json::parse(*content, nullptr, false);
  if (j.is_discarded()) {
    Debug("Can't unmarshal env var, the error info is invalid JSON");
    return false;
  }
  if (!j.is_object() || !j.contains("regions") || !j["regions"].is_array()) return false;
  if (Lower(utils::Env::Get(kAllowOnlyEnv)) == "true") {
    short_name_region_.clear();
    region_realm_.clear();
    realm_.clear();
  }
  return AddAndMatchLocked(j["regions"].dump(), true, name, out);
}

// The flag is cleared before reading, so this object never retries a missing or invalid file
// either.
bool Regions::FromRegionsFileLocked(const std::string& name, std::string* out) {
  if (!check_regions_file_) {
    Debug("metadata region config file had already been checked, no need to check again.");
    return false;
  }
  check_regions_file_ = false;
  auto content = ReadFile(HomeDir() + "/.kelvra/regions-config.json");
  if (!content) {
    Debug("No Region Metadata Config File provided.");
    return false;
  }
  Debug("Raw content of region metadata config file content: " + *content);
  // This parse only produces the log message; AddAndMatchLocked parses the text again.
  if (json::parse(*content, nullptr, false).is_discarded()) {
    Debug("Can't unmarshal config file, the error info is invalid JSON");
    return false;
  }
  return AddAndMatchLocked(*content, true, name, out);
}

// Follows the same once-only rule as the regions file. The variable holds one record object, not a
// list.
bool Regions::FromEnvLocked(const std::string& name, std::string* out) {
  if (!check_env_) {
    Debug("metadata region env variable had already been checked, no need to check again.");
    return false;
  }
  check_env_ = false;
  auto v = utils::Env::Lookup("KELVRA_REGION_METADATA");
  if (!v) {
    Debug("The Region Metadata Schema wasn't set in env variable - KELVRA_REGION_METADATA.");
    return false;
  }
  Debug("Raw content of region metadata env var: " + *v);
  if (json::parse(*v, nullptr, false).is_discarded()) {
    Debug("Can't unmarshal env var, the error info is invalid JSON");
    return false;
  }
  return AddAndMatchLocked(*v, false, name, out);
}

// Runs only after EnableInstanceMetadataServiceLookup, with a ten-second timeout. Without an
// injected transport a new default client is made for each call. A transport error or non-200
// status leaves the flag set, so the next unknown region asks again.
bool Regions::FromMetadataLocked(const std::string& name, std::string* out) {
  if (!visit_imds_) {
    Debug(
        "check from IMDS is disabled or IMDS had already been successfully visited, no need to "
        "check again.");
    return false;
  }
  std::shared_ptr<http::Transport> t = settings_.transport;
  if (!t) t = std::make_shared<http::Client>(http::ClientOptions{});
  http::Request req;
  req.url = settings_.metadata_base_url + "/vsk/v2/instance/regionInfo";
  req.timeout = std::chrono::seconds(10);
  if (!settings_.metadata_authorization.empty()) {
    req.headers.Add("Authorization", settings_.metadata_authorization);
  }
  auto resp = t->Do(utils::Context::Background(), req);
  if (!resp.ok()) {
    Debug(
        "Failed to get instance metadata. Error: failed to call instance metadata service. "
        "Error: " +
        resp.error().Text());
    return false;
  }
  if (resp->status != 200) {
    Debug(fmt::format(
        "Failed to get instance metadata. Error: HTTP Get failed: URL: {}, Status: {} {}, Message: "
        "{}",
        req.url, resp->status, resp->reason, resp->body));
    return false;
  }
  // Cleared as soon as a 200 arrives and before the body is checked, so a malformed body also ends
  // further requests.
  visit_imds_ = false;
  json j = json::parse(resp->body, nullptr, false);
  auto rec = j.is_discarded() ? std::nullopt : ToRecord(j);
  if (!rec) {
    Debug(fmt::format("Failed to unmarshal the response content: {} \nError: invalid region record",
                      resp->body));
    return false;
  }
  if (!CheckSchemaLocked(*rec)) {
    Debug("Region information is not valid.");
    return false;
  }
  AddLocked(*rec);
  // As in AddAndMatchLocked, the record stays added even when it does not match `name`.
  if ((*rec)["regionKey"] == name || (*rec)["regionIdentifier"] == name) {
    *out = (*rec)["regionIdentifier"];
    return true;
  }
  return false;
}

// Sources are tried in this order and stop at the first match. A source that does not match may
// still have added records. Without any match the name comes back unchanged, in its original case.
std::string Regions::CheckAndAddRegionMetadataLocked(const std::string& name) {
  std::string out;
  if (FromDeveloperToolFileLocked(name, &out) || FromRegionsFileLocked(name, &out) ||
      FromEnvLocked(name, &out) || FromMetadataLocked(name, &out)) {
    return out;
  }
  return name;
}

// Restricted mode needs the allow-only setting (the variable if present, else the stored flag) and
// an existing developer-tool file; only that file is then consulted. Otherwise the lowercased name
// is tried as a short code, then as an identifier: "ALR" gives "ka-alder-1", and so does
// "KA-Alder-1". Only after both fail are the outside sources given the original spelling.
Region Regions::StringToRegion(const std::string& name) {
  // The environment is read under mu_, so its lock comes first, always.
  auto env_lock = utils::Env::Lock();
  std::lock_guard<std::mutex> lock(mu_);
  const std::string lower = Lower(name);
  bool restricted = allow_only_developer_regions_;
  if (auto v = utils::Env::Lookup(kAllowOnlyEnv)) restricted = *v == "true";
  struct stat st {};
  if (restricted && ::stat(DeveloperToolPath().c_str(), &st) == 0) {
    Debug(
        "Developer Tool config detected and KELVRA_ALLOW_ONLY_DEVELOPER_TOOL_CONFIGURATION_REGIONS "
        "is set to True, SDK will only use regions defined for Developer Tool Configuration "
        "Regions");
    // Without a match `out` keeps the name as given. A result missing from region_realm_ only
    // produces an info log and is still returned.
    std::string out = name;
    FromDeveloperToolFileLocked(name, &out);
    if (region_realm_.count(out) == 0) {
      settings_.logger.Info(fmt::format(
          "You're using the {0} Developer Tool configuration file, the region you're targeting is "
          "not declared in this config file. Please check if this is the correct region you're "
          "targeting or contact the {0} cloud provider for help. If you want to target both "
          "Kelvra regions and {0} regions, please set the "
          "KELVRA_ALLOW_ONLY_DEVELOPER_TOOL_CONFIGURATION_REGIONS env var to False.",
          provider_));
    }
    return Region{out};
  }
  if (auto it = short_name_region_.find(lower); it != short_name_region_.end()) {
    return Region{it->second};
  }
  if (region_realm_.count(lower) != 0) return Region{lower};
  Debug(fmt::format(
      "region named: {}, is not recognized from hard-coded region list, will check Region "
      "metadata info",
      name));
  return Region{CheckAndAddRegionMetadataLocked(name)};
}

void Regions::EnableInstanceMetadataServiceLookup() {
  // The environment is read under mu_, so its lock comes first, always.
  auto env_lock = utils::Env::Lock();
  std::lock_guard<std::mutex> lock(mu_);
  Debug("Set visitIMDS 'true' to enable IMDS Lookup.");
  visit_imds_ = true;
}

bool Regions::CheckForEnabledServices(const std::string& word) {
  // The environment is read under mu_, so its lock comes first, always.
  auto env_lock = utils::Env::Lock();
  std::lock_guard<std::mutex> lock(mu_);
  // The file is read only on the first call, and its result is cached even when empty, missing or
  // invalid. The same read sets provider_ and can switch allow_only_developer_regions_ off but
  // never on.
  if (!enabled_services_) {
    enabled_services_.emplace();
    auto content = ReadFile(DeveloperToolPath());
    json j = content ? json::parse(*content, nullptr, false) : json();
    if (j.is_object()) {
      if (j.contains("provider") && j["provider"].is_string()) {
        provider_ = j["provider"].get<std::string>();
      }
      if (j.contains("allowOnlyDeveloperToolConfigurationRegions") &&
          j["allowOnlyDeveloperToolConfigurationRegions"].is_boolean() &&
          !j["allowOnlyDeveloperToolConfigurationRegions"].get<bool>()) {
        allow_only_developer_regions_ = false;
      }
      if (j.contains("services") && j["services"].is_array()) {
        for (const auto& s : j["services"]) {
          // Non-string entries are dumped as JSON text first. Each entry is then lowercased and
          // stripped to letters, digits and underscores, so "Object Storage" becomes
          // "objectstorage".
          std::string text = s.is_string() ? s.get<std::string>() : s.dump();
          std::string clean;
          for (char c : Lower(text)) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') clean += c;
          }
          (*enabled_services_)[clean] = true;
        }
      }
    }
  }
  // An empty service list enables every service. The queried word is only lowercased, not
  // stripped, so "object storage" finds no entry.
  if (enabled_services_->empty()) return true;
  return enabled_services_->count(Lower(word)) != 0;
}

}  // namespace vireth::cloudsdk::common::regions
