#pragma once

// Settings that only tests and the demonstration use: they shorten the long
// random waits and point host look-ups at loopback fakes. They are read from
// the JSON file named by VRK_AGENT_TEST_SETTINGS, and never in production
// builds, whose waits and host addresses stay as they are.

#include <optional>
#include <string>

#include "common/env/host_settings.h"
#include "common/utils/result.h"

namespace vireth::internal::agent {

inline constexpr const char* kTestSettingsEnv = "VRK_AGENT_TEST_SETTINGS";

struct TestSettings {
  // Multiplies the long random waits (the exit wait, the wait before the
  // first configuration fetch and before deriving the agent id, the wait
  // after registration); 1 leaves them alone, 0 removes them. Only values
  // between 0 and 1 are taken.
  double wait_scale = 1;
  // Host addresses and paths the environment detection reads.
  std::string overlay_v1_endpoint;
  std::string substrate_metadata_file;
  std::string substrate_cert_path;
  std::string tolmar_marker;
  // The systemctl program asked for the service limits.
  std::string systemctl;
  // The files of the start-up log and the event log (their built-in paths
  // are under /var/log).
  std::string start_log_file;
  std::string event_log_file;
};

// {"waitScale": 0, "overlayV1Endpoint": "...", "substrateMetadataFile": "...",
//  "substrateCertPath": "...", "tolmarMarker": "...", "systemctl": "...",
//  "startLogFile": "...", "eventLogFile": "..."}
common::utils::Result<TestSettings> ParseTestSettings(const std::string& json);

// The settings of the file named by VRK_AGENT_TEST_SETTINGS; the defaults when
// the variable is unset or the build is a production build. A file that does
// not read or parse is an error.
common::utils::Result<TestSettings> LoadTestSettings(std::string_view agent_suffix);

// The host settings with the test's addresses put in.
common::env::HostSettings ApplyTestSettings(const TestSettings& settings,
                                            common::env::HostSettings host = {});

// `d` multiplied by the wait scale.
common::utils::Duration ScaleWait(const TestSettings& settings, common::utils::Duration d);

}  // namespace vireth::internal::agent
