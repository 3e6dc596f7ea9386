/*
 * Reads the load-test file and turns it into a LoadTestConfigResponse: the whole JSON text is
 * decoded into the embedded configuration, a second parse picks up dropResults, and the result is
 * validated. Each stage wraps its error with its own prefix, and the public functions write
 * progress lines to a PlainLogSink (the plain process log unless one is given).
 */
#include "common/vrk-dp-api/load_test_config.h"

#include <fmt/format.h>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "cloudsdk/common/binding.h"
#include "common/config/agent_config.h"
#include "common/fileio/file_io.h"
#include "common/logging/plain_log.h"
#include "common/vrk-dp-api/model_validation.h"

namespace vireth::common::vrk_dp_api {

using utils::Error;
using utils::Result;
using utils::Status;

namespace {

// Strips NUL bytes at the two ends only, so "\0\0{...}\0\0\0" becomes "{...}" while a NUL in the
// middle is kept.
std::string_view TrimNul(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

Result<LoadTestConfigResponse> Decode(std::string_view text) {
  LoadTestConfigResponse out;
  // The configuration is decoded first; its failure is returned before dropResults is looked at.
  if (Status s = cloudsdk::common::DecodeJson(text, out.Config); !s.ok()) return s.error();
  // allow_exceptions is false, so unparsable text yields a discarded value, which is not an
  // object, and is skipped without throwing.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object()) {
    // Keys match their field also when only the letter case differs.
    for (const auto& [key, value] : j.items()) {
      // The match ignores letter case and null leaves the default false; when several spellings
      // appear, the one iterated last wins.
      if (strcasecmp(key.c_str(), "dropResults") != 0 || value.is_null()) continue;
      if (!value.is_boolean()) {
        return Error("json: cannot unmarshal " + std::string(value.type_name()) +
                     " into field dropResults of type bool");
      }
      out.DropResults = value.get<bool>();
    }
  }
  return out;
}

Result<LoadTestConfigResponse> LoadConfigFromFile(const std::string& path) {
  auto text = fileio::CurrentFs().ReadFile(path);
  if (!text.ok()) return Error::Wrap("failed to read config file", text.error());
  auto cfg = Decode(*text);
  if (!cfg.ok()) return Error::Wrap("failed to unmarshal config file", cfg.error());
  // Decoding alone accepts "{}", and validation is what reports missing required members.
  if (Status s = cfg->Validate(); !s.ok()) {
    return Error::Wrap("config validation failed", s.error());
  }
  return cfg;
}

PlainLogSink DefaultSink() {
  return [](std::string_view line) { logging::PlainLog(line); };
}

}  // namespace

// Only the embedded configuration is checked; DropResults has no rule.
Status LoadTestConfigResponse::Validate() const { return vrk_dp_api::Validate(Config); }

Result<std::string> LoadTestConfigResponse::MarshalBinary() const {
  return cloudsdk::common::EncodeJson(Config);
}

// The data is decoded into a temporary and assigned only on success, so a failed call leaves *this
// as it was.
Status LoadTestConfigResponse::UnmarshalBinary(std::string_view data) {
  auto decoded = Decode(TrimNul(data));
  if (!decoded.ok()) return decoded.error();
  *this = std::move(*decoded);
  return utils::Ok();
}

bool IsLoadTestConfigProvided() {
  return IsLoadTestConfigProvided(config::DefaultLoadTestConfigFilePath(), DefaultSink());
}

// Presence means Stat succeeds; the file is not opened or parsed here.
bool IsLoadTestConfigProvided(const std::string& path, const PlainLogSink& log) {
  log("Checking for load test config file at: " + path);
  if (fileio::CurrentFs().Stat(path).ok()) {
    log("Load test config file found: " + path);
    return true;
  }
  log("Load test config file not found.");
  return false;
}

Result<LoadTestConfigResponse> GetLoadTestConfig() {
  return GetLoadTestConfig(config::DefaultLoadTestConfigFilePath(), DefaultSink());
}

Result<LoadTestConfigResponse> GetLoadTestConfig(const std::string& path, const PlainLogSink& log) {
  log("Attempting to load the load test config from " + path);
  auto cfg = LoadConfigFromFile(path);
  // The error is logged and still returned to the caller unchanged.
  if (!cfg.ok()) log("Failed to load the load test config " + cfg.error().Text());
  return cfg;
}

}  // namespace vireth::common::vrk_dp_api
