/*
 * Reads test-only settings from the JSON file named by an environment variable and applies them,
 * skipping the file entirely in production builds. LoadTestSettings reads the file and hands its
 * text to ParseTestSettings, which fills only the keys present and leaves the rest at their
 * defaults. ApplyTestSettings then lays the non-empty host addresses over a HostSettings, and
 * ScaleWait shrinks a duration by wait_scale.
 */
#include "internal/agent/test_settings.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/build/build.h"
#include "common/utils/env.h"

namespace vireth::internal::agent {

using common::utils::Error;
using common::utils::Result;

Result<TestSettings> ParseTestSettings(const std::string& text) {
  // Exceptions are off here, so malformed text comes back as a discarded value and is caught by
  // the check below instead of throwing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Error("test settings are not a JSON object");
  TestSettings s;
  try {
    if (j.contains("waitScale")) {
      const double scale = j.at("waitScale").get<double>();
      // A scale outside 0 to 1, such as 2 or -0.5, is ignored without an error, and wait_scale
      // stays 1.
      if (scale >= 0 && scale <= 1) s.wait_scale = scale;
    }
    auto text_of = [&](const char* key, std::string& out) {
      // A missing key leaves the field empty. A present key of another type, such as a number,
      // makes get<std::string> throw, and the catch turns that into an error Result.
      if (j.contains(key)) out = j.at(key).get<std::string>();
    };
    text_of("overlayV1Endpoint", s.overlay_v1_endpoint);
    text_of("substrateMetadataFile", s.substrate_metadata_file);
    text_of("substrateCertPath", s.substrate_cert_path);
    text_of("tolmarMarker", s.tolmar_marker);
    text_of("systemctl", s.systemctl);
    text_of("startLogFile", s.start_log_file);
    text_of("eventLogFile", s.event_log_file);
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("invalid test settings: ") + e.what());
  }
  return s;
}

Result<TestSettings> LoadTestSettings(std::string_view agent_suffix) {
  if (common::build::IsProdBuild(agent_suffix)) return TestSettings{};
  auto path = common::utils::Env::Lookup(kTestSettingsEnv);
  // An unset or empty variable means there are no test settings, not an error.
  if (!path || path->empty()) return TestSettings{};
  std::ifstream in(*path);
  if (!in) return Error("cannot read the test settings file " + *path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseTestSettings(ss.str());
}

common::env::HostSettings ApplyTestSettings(const TestSettings& s, common::env::HostSettings host) {
  if (!s.overlay_v1_endpoint.empty()) host.overlay_v1_endpoint = s.overlay_v1_endpoint;
  if (!s.substrate_metadata_file.empty()) host.substrate_metadata_file = s.substrate_metadata_file;
  if (!s.substrate_cert_path.empty()) host.substrate_cert_path = s.substrate_cert_path;
  if (!s.tolmar_marker.empty()) host.tolmar_marker = s.tolmar_marker;
  return host;
}

common::utils::Duration ScaleWait(const TestSettings& s, common::utils::Duration d) {
  if (s.wait_scale >= 1) return d;
  // The result is truncated toward zero: 90 ticks at scale 0.25 give 22 (from 22.5), and scale 0
  // gives a zero duration.
  return common::utils::Duration(
      static_cast<int64_t>(static_cast<double>(d.count()) * s.wait_scale));
}

}  // namespace vireth::internal::agent
