/*
 * Plain record for decoded substrate instance metadata, with optional Metadata and RegionInfo
 * parts that readers test before use.
 */
#pragma once

// The instance metadata of one of the cloud's own service hosts.

#include <chrono>
#include <optional>
#include <string>

namespace vireth::common::env::substrate {

struct Metadata {
  std::string Hostclass;
  std::string PkiHostKey;
};

struct RegionInfo {
  std::string RealmKey;
  std::string RealmDomainComponent;
  std::string RegionKey;
  std::string RegionIdentifier;
};

struct InstanceMetadata {
  std::string AvailabilityDomain;
  std::string CompartmentId;
  std::string DisplayName;
  std::string Id;
  std::string ImageId;
  std::string IpAddress;
  std::string FleetId;
  std::string LifecycleState;
  std::string FirstBootStatus;
  std::optional<substrate::Metadata> Metadata;
  std::string Region;
  // Without this part, ResolveEndpoint fails and GetRealm returns an empty string.
  std::optional<substrate::RegionInfo> RegionInfo;
  std::string Shape;
  // Value-initialized to the system_clock epoch until a decoded record sets it.
  std::chrono::system_clock::time_point TimeCreated{};
};

}  // namespace vireth::common::env::substrate
