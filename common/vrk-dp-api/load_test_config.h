#pragma once

// The load-test configuration file: one JSON object shaped like the remote
// configuration, plus "dropResults". The agent uses it instead of the remote
// configuration when it is given.

#include <functional>
#include <string>
#include <string_view>

#include "common/utils/result.h"
#include "common/vrk-dp-api/vrk_dp.h"

namespace vireth::common::vrk_dp_api {

struct LoadTestConfigResponse {
  models::ConfigResponse Config;  // its members sit at the top level of the file
  bool DropResults = false;       // "dropResults"

  // Both hand over to the embedded configuration, so the encoded form
  // carries the configuration's members only.
  utils::Status Validate() const;
  utils::Result<std::string> MarshalBinary() const;
  // NUL bytes at both ends are ignored; on failure the record is unchanged.
  utils::Status UnmarshalBinary(std::string_view data);
};

// A line of the plain process log.
using PlainLogSink = std::function<void(std::string_view)>;

// Whether the load-test file (config::DefaultLoadTestConfigFilePath() unless
// given) can be examined.
bool IsLoadTestConfigProvided();
bool IsLoadTestConfigProvided(const std::string& path, const PlainLogSink& log);

// Reads, decodes and validates the load-test file.
utils::Result<LoadTestConfigResponse> GetLoadTestConfig();
utils::Result<LoadTestConfigResponse> GetLoadTestConfig(const std::string& path,
                                                        const PlainLogSink& log);

}  // namespace vireth::common::vrk_dp_api
