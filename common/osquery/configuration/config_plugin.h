#pragma once

// The osquery config plugin "vrkConfig". osqueryd asks it for its
// configuration ("genConfig"); it answers with one source, "config1": an
// osquery configuration built from the detector rules and scheduled queries
// of the remote configuration plus the agent's monitoring queries. While
// building it writes the remote log batch intervals and per-query limits
// back into the shared agent configuration, where the logger plugin reads
// them, hands the remote table settings to the loader and makes the next
// fetch conditional on the configuration's time stamp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/agent_config.h"
#include "common/logging/logger.h"
#include "common/osquery/sdk/plugin.h"
#include "common/osquery/tableplugins/loader/loader.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/result.h"
#include "common/utils/rng.h"
#include "common/vrk-dp-api/vrk_dp_client.h"

namespace vireth::common::osquery::configuration {

using vrk_dp_api::ConfigResponse;

inline constexpr std::string_view kConfigPluginName = "vrkConfig";
inline constexpr std::string_view kConfigSourceName = "config1";

// After client-error answers (400, 401, 404) have lasted this long, a further
// one yields an empty configuration instead of an error.
inline constexpr std::chrono::seconds kClientErrorThreshold{21600};

// Hands the ids of all scheduled queries, in list order, to the per-query
// credential source, which keeps credentials for exactly these ids. It may
// fetch before it returns; it reports no failure.
using UpdateQueryIdsFunc = std::function<void(const std::vector<std::string>& query_ids)>;

struct ConfigPluginDeps {
  logging::Logger logger;
  // Load testing: with a load-test configuration, it replaces every fetch.
  bool load_test = false;
  std::optional<ConfigResponse> load_test_config;
  // The agent's first fetch; used by the first call that builds a
  // configuration, then dropped.
  std::optional<ConfigResponse> initial_config;
  // Skips the jitter wait before a fetch.
  bool skip_jitter = false;
  // Required; must outlive the plugin.
  vrk_dp_api::VrkDpService* dp = nullptr;
  // Required; must outlive the plugin.
  tableplugins::loader::Loader* loader = nullptr;
  // Called only while query authorisation is on; may be empty otherwise.
  UpdateQueryIdsFunc update_query_ids;
  // Required. Read and written back.
  std::shared_ptr<config::AgentConfig> agent_config;
  // Required. Guards the settings of `agent_config` that the config plugin
  // rewrites and the logger plugin reads on its own tasks: the two snapshot
  // batch intervals of LogPluginBatch, the Max of the JitterVrkCall entries
  // "postScheduledQueryLog" and "postDetectorRuleLog", and the
  // ScheduledQueryConfig map. The writer holds it exclusively, readers
  // shared; the same mutex must be handed to the logger plugin.
  std::shared_mutex* settings_mu = nullptr;
  // Time of the client-error threshold and of the jitter wait; the system
  // clock when null.
  utils::Clock* clock = nullptr;
  // The jitter draw; a fresh generator seeded from the clock when null.
  utils::Rng* rng = nullptr;
  // The wait of the fault guard; the system clock and a fresh generator when
  // null.
  utils::Clock* panic_clock = nullptr;
  utils::Rng* panic_rng = nullptr;
};

// The genConfig callback with its state: the held initial configuration and
// the start of the current run of client-error answers.
class ConfigGenerator {
 public:
  // Applies the initial configuration's batch intervals at once, so that a
  // logger plugin created afterwards starts with the remote intervals.
  explicit ConfigGenerator(ConfigPluginDeps deps);
  ConfigGenerator(const ConfigGenerator&) = delete;
  ConfigGenerator& operator=(const ConfigGenerator&) = delete;

  // Source name to configuration JSON: {"config1": ...} when a configuration
  // was built; empty when the service says "not modified", or after client
  // errors lasting longer than the threshold. Overlapping calls are served
  // one after the other.
  utils::Result<std::map<std::string, std::string>> GenConfig(const utils::Context& ctx);

 private:
  utils::Result<std::map<std::string, std::string>> GenConfigLocked(const utils::Context& ctx);
  // The configuration to build from, or an empty answer (nullopt).
  utils::Result<std::optional<ConfigResponse>> Fetch(const utils::Context& ctx);

  ConfigPluginDeps deps_;
  utils::Clock& clock_;
  std::mutex mu_;  // held for a whole call; guards initial_ and start_4xx_
  std::optional<ConfigResponse> initial_;
  std::optional<utils::WallTime> start_4xx_;
};

// The genConfig callback over a new generator.
sdk::ConfigPluginAdapter::GenerateConfigsFunc GenerateConfigsFunc(ConfigPluginDeps deps);

// The config plugin "vrkConfig" over a new generator.
std::shared_ptr<sdk::OsqueryPlugin> NewConfigPlugin(ConfigPluginDeps deps);

// Writes the remote batch intervals (seconds; 0 or less changes nothing)
// into the snapshot batch settings, and interval / 10 + 30 seconds into the
// Max of the matching jitter entry where that entry exists. The caller holds
// the settings lock exclusively.
void SetLoggerBatchIntervalWithRemoteConfig(int64_t scheduled_query_interval,
                                            int64_t detector_rule_interval,
                                            config::AgentConfig& agent_config,
                                            const logging::Logger& logger);

}  // namespace vireth::common::osquery::configuration
