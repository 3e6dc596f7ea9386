#pragma once

// What the environments reach on the host, as settings whose defaults are
// the host's real addresses and paths, so that a test can point them at
// loopback servers and temporary directories.

#include <chrono>
#include <memory>
#include <string>

#include "common/build/build.h"
#include "common/config/onprem_files.h"
#include "common/fileio/file_io.h"
#include "common/http/transport.h"
#include "common/utils/clock.h"

namespace vireth::common::env {

inline constexpr const char* kTolmarMarkerPath = "/etc/tolmar-release.json";
inline constexpr const char* kOverlayV1Endpoint = "http://169.254.169.254/vsk/v1";
// The fixed credential that the second overlay endpoint requires.
inline constexpr const char* kOverlayV2Authorization = "Bearer Corvane";
inline constexpr const char* kSubstrateMetadataFile = "/etc/zolt-instance.json";
inline constexpr const char* kSubstrateNodeCertPath =
    "/var/certs/static/vostra/node-instance-principal-cert/cert.pem";

struct HostSettings {
  // Null: the system clock.
  utils::Clock* clock = nullptr;
  // Null: the host file system.
  const fileio::FileIo* file_io = nullptr;
  // Sends the metadata requests. Null: a plain client of the HTTP layer
  // without a proxy (the metadata services are reached directly, and proxy
  // credentials never go to them).
  std::shared_ptr<http::Transport> transport;
  // Per-request limit of a metadata request.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::string tolmar_marker = kTolmarMarkerPath;
  std::string overlay_v1_endpoint = kOverlayV1Endpoint;
  std::string overlay_v2_authorization = kOverlayV2Authorization;
  std::string substrate_metadata_file = kSubstrateMetadataFile;
  std::string substrate_cert_path = kSubstrateNodeCertPath;
  // Where the on-prem and proxy configuration files are looked for.
  config::SideFileOptions side_files;
  // The build flavour that endpoints and the substrate proxy are written for.
  std::string build_suffix = std::string(build::agentSuffix);

  utils::Clock& Clock() const;
  const fileio::FileIo& FileIo() const;
  // The transport, made on first use when none was given.
  std::shared_ptr<http::Transport> Transport() const;
};

// The tolmar marker test, asked afresh on every call.
bool IsTolmarMarkerPresent(const fileio::FileIo& file_io, const std::string& marker_path);

}  // namespace vireth::common::env
