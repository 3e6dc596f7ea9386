#pragma once

// Regions, realms and service endpoints. A service host is its endpoint
// template filled with the region name and the second-level domain of the
// region's realm. Regions missing from the built-in catalogue are learnt from
// a developer-tool configuration file, the regions configuration file, the
// KELVRA_REGION_METADATA variable and the instance metadata service.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/http/transport.h"
#include "common/logging/logger.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common::regions {

inline constexpr int kCatalogueRegions = 73;
inline constexpr int kCatalogueRealms = 17;
// The commercial realm and its domain in the built-in catalogue.
inline constexpr const char* kCommercialRealm = "kc1";
inline constexpr const char* kCommercialDomain = "kelvra-cloud.example";

struct RegionsSettings {
  // The user's home directory; empty: looked up.
  std::string home;
  // The instance metadata service and the credential it requires (deployment
  // settings).
  std::string metadata_base_url = "http://169.254.169.254";
  std::string metadata_authorization;
  // Sends the metadata request; unset: a plain client of the HTTP layer.
  std::shared_ptr<vireth::common::http::Transport> transport;
  vireth::common::logging::Logger logger;
};

class Regions;

// A cloud region's name; one with a dot is a fully qualified ("dotted") name.
struct Region {
  std::string name;
  bool IsDotted() const { return name.find('.') != std::string::npos; }
};

// The region tables and the sources of unknown regions. The process uses
// one (Default); tests make their own.
class Regions {
 public:
  explicit Regions(RegionsSettings settings);
  static Regions& Default();

  std::string Endpoint(const Region& r, const std::string& service);
  // Empty text on failure.
  std::string EndpointForTemplate(const Region& r, const std::string& service,
                                  const std::string& tmpl);
  vireth::common::utils::Result<std::string> EndpointForTemplateDottedRegion(
      const Region& r, const std::string& service, const std::string& tmpl,
      const std::string& endpoint_service_name);
  vireth::common::utils::Result<std::string> RealmID(const Region& r);
  std::string SecondLevelDomain(const Region& r);

  Region StringToRegion(const std::string& name);
  void EnableInstanceMetadataServiceLookup();
  bool CheckForEnabledServices(const std::string& word);
  // The developer-tool file's "allowOnlyDeveloperToolConfigurationRegions".
  void SetAllowOnlyDeveloperToolConfigurationRegions(bool v);

  size_t RegionCount();
  size_t RealmCount();
  std::string DeveloperToolProvider();

 private:
  struct Record {
    std::string region_identifier, realm_key, realm_domain_component, region_key;
  };
  std::string DeveloperToolPath();
  std::string HomeDir();
  bool CheckSchemaLocked(std::map<std::string, std::string>& rec);
  void AddLocked(const std::map<std::string, std::string>& rec);
  // Adds valid records of `list`; true with the matching identifier in *out.
  bool AddAndMatchLocked(const std::string& json_list_or_object, bool is_list,
                         const std::string& name, std::string* out);
  bool FromDeveloperToolFileLocked(const std::string& name, std::string* out);
  bool FromRegionsFileLocked(const std::string& name, std::string* out);
  bool FromEnvLocked(const std::string& name, std::string* out);
  bool FromMetadataLocked(const std::string& name, std::string* out);
  std::string CheckAndAddRegionMetadataLocked(const std::string& name);
  std::string SecondLevelDomainLocked(const Region& r);
  void Debug(const std::string& msg) const { settings_.logger.Debug(msg); }

  RegionsSettings settings_;
  std::mutex mu_;  // guards every field below
  std::map<std::string, std::string> short_name_region_;
  std::map<std::string, std::string> region_realm_;
  std::map<std::string, std::string> realm_;
  std::string provider_;
  bool allow_only_developer_regions_ = false;
  std::optional<std::map<std::string, bool>> enabled_services_;
  bool check_regions_file_ = true;
  bool check_env_ = true;
  bool visit_imds_ = false;
};

// The process-wide tables.
inline Region StringToRegion(const std::string& name) {
  return Regions::Default().StringToRegion(name);
}
inline void EnableInstanceMetadataServiceLookup() {
  Regions::Default().EnableInstanceMetadataServiceLookup();
}
inline bool CheckForEnabledServices(const std::string& word) {
  return Regions::Default().CheckForEnabledServices(word);
}

}  // namespace vireth::cloudsdk::common::regions
