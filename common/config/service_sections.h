#pragma once

// Sections of the agent configuration that tell the agent where its services
// are, how it authenticates and what it runs.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/config/document.h"
#include "common/utils/result.h"

namespace vireth::common::config {

enum class ClientType : int {
  VrkDpClient = 0,
  VrkAdhocClient = 1,
  VrkWebsocketClient = 2,
  JuntraAgentClient = 3,
  ZoltClient = 4,
};

struct DPClientOverrideConfigs {
  std::string CompartmentId;
  std::string InstanceId;
};

struct VrkDpClientConfig {
  std::string Endpoint;  // may be a template the environment resolves
  std::vector<std::string> Schemes;
  std::string Basepath;
  DPClientOverrideConfigs Overrides;
};

inline constexpr std::string_view DefaultMetadataOverlayEndpoint = "http://127.0.0.1:8001/vsk/v2";
inline constexpr std::string_view DefaultMetadataSubstrateEndpoint =
    "http://substrate-imds.vireth.internal/vsk/se20170311";

struct AuthConfig {
  std::string RpVersion;
  std::string RpTokenEndpoint;
  std::string RpTokenPath;
  std::string RpSessionTokenPath;
  std::string QueryRpTokenPath;
  std::string MetadataOverlayEndpoint;
  std::string MetadataSubstrateEndpoint;
  bool IsQueryAuthEnabled = false;
  // Checks the required fields and fills the metadata endpoint defaults.
  utils::Status Validate();
};

struct CertConfig {
  Duration CertExpiresAfter{0};
  utils::Status Validate() const;
};

struct QueryConfig {
  std::string Query;
  std::string Interval;
  std::string Removed;
  std::string Snapshot;
  std::string Platform;
  std::string Denylist;
  utils::Status Validate() const;
};

// A result larger than this many bytes is dropped; one megabyte, the unit the
// remote configuration uses for its own limits.
inline constexpr int64_t DefaultSizeLimit = 1000000;
inline constexpr int64_t DefaultScheduledQueryInterval = 900;  // seconds

struct ScheduledQueryConfigData {
  int64_t SizeLimit = 0;  // bytes
  int64_t Interval = 0;   // seconds
};

struct PerfTestConfig {
  bool IsEnabled = false;
};

struct IntegrationTestConfig {
  std::vector<std::string> AllowedList;
};

// The section of `type`; no record for a value outside the known types.
utils::Result<std::optional<VrkDpClientConfig>> GetVrkDpClientConfig(const Document& doc,
                                                                     ClientType type);
// Both return the record even when it fails its check; the check's error is
// in `error`.
struct AuthConfigResult {
  AuthConfig config;
  std::optional<utils::Error> error;
};
AuthConfigResult GetAuthConfig(const Document& doc);
struct CertConfigResult {
  CertConfig config;
  std::optional<utils::Error> error;
};
CertConfigResult GetCertConfig(const Document& doc);

utils::Result<std::map<std::string, QueryConfig>> GetQueryConfig(const Document& doc);
utils::Result<std::map<std::string, ScheduledQueryConfigData>> GetScheduledQueryConfig(
    const Document& doc);

}  // namespace vireth::common::config
