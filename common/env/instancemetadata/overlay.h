/*
 * Plain records for the decoded overlay instance metadata. InstanceMetadata holds the identity
 * strings and nests three optional parts (Metadata, AgentConfig, RegionInfo), which readers must
 * test before use.
 */
#pragma once

// The instance metadata of a cloud virtual machine as the metadata service
// describes it.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vireth::common::env::overlay {

struct Metadata {
  std::string Hostclass;
};

struct PluginsConfig {
  std::string Name;
  std::string DesiredState;
};

struct AgentConfig {
  bool MonitoringDisabled = false;
  bool ManagementDisabled = false;
  bool AllPluginsDisabled = false;
  std::vector<overlay::PluginsConfig> PluginsConfig;
};

struct RegionInfo {
  std::string RealmKey;
  std::string RealmDomainComponent;
  std::string RegionKey;
  std::string RegionIdentifier;
};

struct InstanceMetadata {
  std::string AvailabilityDomain;
  std::string FaultDomain;
  std::string CompartmentId;
  std::string TenantId;
  std::string Id;
  std::string Image;
  // Carries the hostclass; the client's GetHostclass returns an empty string, not an error, when
  // this part is absent.
  std::optional<overlay::Metadata> Metadata;
  std::string Region;
  std::string CanonicalRegionName;
  std::string Shape;
  std::string State;
  std::string InstancePoolId;
  std::string DisplayName;
  std::string HostName;
  std::optional<overlay::AgentConfig> AgentConfig;
  // Endpoint resolution reads its RegionIdentifier and RealmDomainComponent and fails when this
  // part is absent, while GetRealm then returns an empty string.
  std::optional<overlay::RegionInfo> RegionInfo;
  std::map<std::string, std::string> FreeformTags;
  std::string KelvraAdName;
  std::string ImdsVersion;  // "1" or "2": the endpoint that answered
};

}  // namespace vireth::common::env::overlay
