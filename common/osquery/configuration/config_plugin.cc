/*
 * Builds the osquery configuration text that the genConfig callback returns. Fetch picks the
 * response to build from: the load-test response, the held initial response, or a live GetConfig
 * after an optional jitter sleep. It also tracks how long client-error answers have lasted.
 * GenConfigLocked then writes batch intervals and per-query limits into the shared AgentConfig
 * under the settings lock. It turns detector rules, scheduled queries and monitoring queries into
 * schedule entries or packs and adds fixed decorators. Only then does it hand table settings to
 * the loader and set the conditional-fetch stamp. GenConfig serialises whole calls through mu_, so
 * initial_ and start_4xx_ see one call at a time.
 */
#include "common/osquery/configuration/config_plugin.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "cloudsdk/common/binding.h"
#include "common/osquery/query/append_query_id.h"
#include "common/osquery/query/query_key.h"
#include "common/utils/jitter.h"
#include "common/utils/panic_guard.h"
#include "common/vrk-dp-api/table_settings.h"

namespace vireth::common::osquery::configuration {

namespace {

using json = nlohmann::json;
using logging::Bool;
using logging::Dur;
using logging::Int;
using logging::String;
using utils::Duration;
using utils::Error;
using utils::Result;

// Picks the lowest address, in sort order, among interfaces whose name begins with en; no row
// results when none match.
constexpr char kIpDecorator[] =
    "select interface_addresses.address as ip_address from system_info,interface_addresses "
    "where interface_addresses.interface like \"en%\" order by address limit 1;";
// The aliases keep the decoration keys the result consumers know.
constexpr char kInstanceDecorator[] =
    "select hostname, hostclass, compartment_id AS compartmentId from kelvra_instance_metadata;";
constexpr char kAgentDecorator[] =
    "select version AS vrk_agent_version, last_updated from kelvra_agent_metadata;";

// Keys of AgentConfig::JitterVrkCall: the first two get their Max rewritten from the remote batch
// intervals, and the third sets the wait before each GetConfig.
constexpr char kPostScheduledQueryLog[] = "postScheduledQueryLog";
constexpr char kPostDetectorRuleLog[] = "postDetectorRuleLog";
constexpr char kGetConfig[] = "getConfig";

// Decimal megabytes: a limit of 5 becomes 5,000,000 bytes.
constexpr int64_t kBytesPerMegabyte = 1000000;

// The cast to unsigned char keeps negative char values away from std::tolower, which is undefined
// for them.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// `s` as an SQL string literal: single quotes around it, each quote inside
// doubled.
std::string SqlStringLiteral(std::string_view s) {
  // For example O'Brien becomes 'O''Brien', so a quote inside an id cannot end the literal of the
  // discovery query.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Seconds as a duration, held at the largest duration instead of wrapping.
Duration Seconds(int64_t seconds) {
  // The largest whole second count whose nanoseconds still fit in int64 is 9223372036; larger
  // inputs are held there, while negatives pass through unchanged.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000;
  return std::chrono::seconds(std::min(seconds, kMax));
}

// interval / 10 + 30 seconds, computed in floating point and cut to whole
// nanoseconds.
Duration JitterMax(int64_t interval_seconds) {
  // For an interval of 600: 600 / 10 + 30 = 90 s, which is 9e10 ns. Working in double avoids
  // integer overflow for huge intervals, and the check below holds the result at Duration::max().
  const double ns = (static_cast<double>(interval_seconds) / 10.0 + 30.0) * 1e9;
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return Duration::max();
  return Duration(static_cast<int64_t>(ns));
}

int64_t MegabytesToBytes(int64_t megabytes) {
  // Checked before multiplying, so an oversized limit becomes INT64_MAX instead of overflowing.
  if (megabytes > std::numeric_limits<int64_t>::max() / kBytesPerMegabyte) {
    return std::numeric_limits<int64_t>::max();
  }
  return megabytes * kBytesPerMegabyte;
}

// An absent string and an empty string count alike.
bool HasText(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// The data-plane client's typed answers 400, 401 and 404 of GetConfig.
bool IsClientErrorAnswer(const Error& e) {
  // Only a typed, non-default answer of GetConfig counts. Transport failures and any other code
  // return false, so Fetch passes them on as plain errors without touching the client-error run.
  const vrk_dp_api::ResultError* r = vrk_dp_api::FindResultError(e);
  if (r == nullptr || r->is_default || r->operation != "GetConfig") return false;
  return r->code == 400 || r->code == 401 || r->code == 404;
}

std::string RecordJson(const ConfigResponse& c) {
  // An encoding failure logs the text null instead of failing the call.
  auto text = cloudsdk::common::EncodeJson(c);
  return text.ok() ? *text : "null";
}

// Compact output. Invalid UTF-8 in query text is replaced instead of making dump throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

tableplugins::loader::ConfigResponse LoaderView(const ConfigResponse& c) {
  tableplugins::loader::ConfigResponse out;
  // A missing IsEventLoggingEnabled counts as false.
  out.isEventLoggingEnabled = c.IsEventLoggingEnabled.value_or(false);
  out.tableConfiguration = vrk_dp_api::TableSettings(c);
  return out;
}

// The schedule entries of the detector rules.
void AddRules(const ConfigResponse& c, json& schedule, const logging::Logger& logger) {
  if (!c.DetectorRules || !c.DetectorRules->Rules) return;
  for (const auto& rule : *c.DetectorRules->Rules) {
    // A missing name becomes empty. Two rules with the same encoded key leave only the later one
    // in schedule.
    const std::string name = rule.RuleName.value_or("");
    if (!HasText(rule.Query)) {
      logger.Info("skipping rule with empty query", {String("rule", name)});
      continue;
    }
    // The routers member starts empty and is filled only from a metadata entry under the key VRK.
    query::RuleKey key{name, rule.RuleHash.value_or(0), ""};
    if (rule.Metadata) {
      if (auto it = rule.Metadata->find("VRK"); it != rule.Metadata->end()) {
        key.rule_routers = it->second;
      }
    }
    logger.Info("rule name and hash",
                {String("ruleName", key.rule_name), Int("ruleHash", key.rule_hash),
                 String("routers", key.rule_routers)});
    // snapshot is written as the string "true" and interval as a decimal string. A missing or
    // non-positive interval leaves interval out of the entry.
    json entry = {{"query", *rule.Query}, {"snapshot", "true"}};
    if (rule.Platform) entry["platform"] = Lower(*rule.Platform);
    if (rule.Interval.value_or(0) > 0) entry["interval"] = std::to_string(*rule.Interval);
    schedule[query::EncodeRuleKey(key)] = std::move(entry);
  }
}

// The scheduled queries: schedule entries with authorisation off, one pack
// each with it on.
void AddScheduledQueries(const ConfigResponse& c, bool auth, json& schedule, json& packs,
                         const logging::Logger& logger) {
  if (!c.Queries || !c.Queries->Queries) return;
  const auto& list = *c.Queries->Queries;
  // pos counts every list entry, skipped ones included, so pack names follow list position. The
  // third query becomes scheduled_query_2 even if the first was skipped.
  for (size_t pos = 0; pos < list.size(); ++pos) {
    const auto& q = list[pos];
    const std::string id = q.ScheduledQueryID.value_or("");
    if (!HasText(q.Query)) {
      logger.Info("skipping scheduled_query with empty query", {String("scheduled_query_id", id)});
      continue;
    }
    logger.Info(auth ? "scheduled query Id" : "scheduled Query Id",
                {String("query_type", q.QueryType), String("scheduled_query_id", id),
                 Bool("query_auth_enabled", auth)});
    const bool has_interval = q.Interval.value_or(0) > 0;
    // A missing platform is written as an empty string.
    const std::string platform = Lower(q.Platform.value_or(""));
    if (!auth) {
      json entry = {{"query", *q.Query}, {"snapshot", "true"}, {"platform", platform}};
      if (has_interval) entry["interval"] = std::to_string(*q.Interval);
      // A repeated id replaces the earlier entry.
      schedule[id] = std::move(entry);
      continue;
    }
    // The received text stays as it is, so a configuration built twice is
    // rewritten from the same text each time.
    Result<std::string> rewritten = query::AppendQueryId(id, *q.Query, logger);
    if (!rewritten.ok()) {
      // A query that cannot be bound to its own id would act under no
      // principal of its own; it is left out rather than run unbound.
      logger.Error("failed to append the query id to the scheduled query",
                   {String("scheduled_query_id", id), logging::Err(rewritten.error())});
      continue;
    }
    // The entry has no platform; in the authorised path the pack carries it.
    json entry = {{"query", *rewritten}, {"snapshot", "true"}};
    if (has_interval) entry["interval"] = std::to_string(*q.Interval);
    // The discovery query gates the pack: osquery runs the pack's query only while this lookup of
    // the query-authorisation table yields a row for the id.
    json pack = {
        {"discovery",
         json::array({"select 1 from kelvra_query_auth where id = " + SqlStringLiteral(id) + ";"})},
        {"platform", platform},
        {"queries", {{id, std::move(entry)}}},
    };
    // For id sq-1 at position 0 the pack is scheduled_query_0 with the single query sq-1, which
    // osquery reports as pack_scheduled_query_0_sq-1.
    packs["scheduled_query_" + std::to_string(pos)] = std::move(pack);
  }
}

void AddMonitoringQueries(const std::map<std::string, config::QueryConfig>& queries,
                          json& schedule) {
  for (const auto& [name, q] : queries) {
    // Query and interval are written as QueryConfig holds them, not as strings like the remote
    // entries.
    json entry = {{"query", q.Query}, {"interval", q.Interval}};
    // Empty settings are left out; others are lowercased, so a Snapshot of True is written as
    // true.
    auto optional_member = [&](const char* key, const std::string& value) {
      if (!value.empty()) entry[key] = Lower(value);
    };
    optional_member("platform", q.Platform);
    optional_member("removed", q.Removed);
    optional_member("snapshot", q.Snapshot);
    optional_member("denylist", q.Denylist);
    schedule[name] = std::move(entry);
  }
}

// Writes the per-query limits of every listed scheduled query. The caller
// holds the settings lock exclusively.
void WriteQueryLimits(const std::vector<vrk_dp_api::models::Query>& list,
                      std::map<std::string, config::ScheduledQueryConfigData>& limits) {
  for (const auto& q : list) {
    // A missing or non-positive size limit or interval becomes 0, which below means "keep the
    // stored value".
    const int64_t size_limit =
        q.SizeLimit.value_or(0) > 0 ? MegabytesToBytes(*q.SizeLimit) : int64_t{0};
    const int64_t interval = q.Interval.value_or(0) > 0 ? *q.Interval : int64_t{0};
    const std::string id = q.ScheduledQueryID.value_or("");
    // A new id is stored with both values, zeros included. An existing id keeps its old value
    // wherever the new one is 0. Ids are never removed here, so limits of queries no longer sent
    // remain.
    auto it = limits.find(id);
    if (it == limits.end()) {
      limits.emplace(id, config::ScheduledQueryConfigData{size_limit, interval});
      continue;
    }
    if (size_limit != 0) it->second.SizeLimit = size_limit;
    if (interval != 0) it->second.Interval = interval;
  }
}

}  // namespace

void SetLoggerBatchIntervalWithRemoteConfig(int64_t scheduled_query_interval,
                                            int64_t detector_rule_interval,
                                            config::AgentConfig& agent_config,
                                            const logging::Logger& logger) {
  auto& snapshot = agent_config.LogPluginBatch.SnapshotLogBatchConfig;
  auto apply = [&](int64_t interval, Duration& batch_interval, const char* jitter_key,
                   const char* message, const char* interval_field, const char* jitter_field) {
    // A non-positive interval leaves both the batch interval and the jitter Max untouched.
    if (interval <= 0) return;
    batch_interval = Seconds(interval);
    const Duration jitter_max = JitterMax(interval);
    // A missing jitter key is not created; only the batch interval changes.
    if (auto it = agent_config.JitterVrkCall.find(jitter_key);
        it != agent_config.JitterVrkCall.end()) {
      it->second.Max = jitter_max;
    }
    logger.Info(message, {Dur(interval_field, batch_interval), Dur(jitter_field, jitter_max)});
  };
  apply(scheduled_query_interval, snapshot.ScheduledQueryInterval, kPostScheduledQueryLog,
        "updating scheduled query batch interval from config response",
        "scheduled_query_log_batch_interval", "scheduled_query_log_jitter_max");
  apply(detector_rule_interval, snapshot.DetectorRuleInterval, kPostDetectorRuleLog,
        "updating detector rule batch interval from config response",
        "detector_rule_log_batch_interval", "detector_rule_log_jitter_max");
}

// Members initialise in declaration order, so deps_ is filled before clock_ and initial_ read from
// it. clock_ refers to the injected clock or the system clock.
ConfigGenerator::ConfigGenerator(ConfigPluginDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : utils::Clock::System()),
      initial_(std::move(deps_.initial_config)) {
  // Every one of these is a wiring bug, not a condition of the host.
  if (deps_.dp == nullptr || deps_.loader == nullptr || deps_.agent_config == nullptr ||
      deps_.settings_mu == nullptr) {
    std::abort();
  }
  // A moved-from optional still reports a value; the reset makes deps_.initial_config read as
  // empty.
  deps_.initial_config.reset();
  if (initial_) {
    // Exclusive, as SetLoggerBatchIntervalWithRemoteConfig requires.
    std::unique_lock settings(*deps_.settings_mu);
    SetLoggerBatchIntervalWithRemoteConfig(initial_->BatchInterval.value_or(0),
                                           initial_->DetectorRuleBatchInterval.value_or(0),
                                           *deps_.agent_config, deps_.logger);
  }
}

Result<std::map<std::string, std::string>> ConfigGenerator::GenConfig(const utils::Context& ctx) {
  utils::PanicGuardOptions guard{deps_.panic_clock, deps_.panic_rng};
  return utils::RecoverAndLogPanic(
      deps_.logger,
      [&] {
        // mu_ is held across the fetch, the jitter sleep and the build, so a second genConfig
        // waits for the whole first call.
        std::lock_guard lock(mu_);
        return GenConfigLocked(ctx);
      },
      guard);
}

Result<std::optional<ConfigResponse>> ConfigGenerator::Fetch(const utils::Context& ctx) {
  const logging::Logger& logger = deps_.logger;
  // Load-test mode needs both the flag and the response. It skips jitter, the fetch and
  // client-error tracking, and returns the same response on every call.
  if (deps_.load_test && deps_.load_test_config) {
    logger.Info("Running Agent in Load Test Mode");
    logger.Info("LoadTest Config Response in Load Test Mode",
                {logging::Json("LoadTest configs", RecordJson(*deps_.load_test_config))});
    return std::optional<ConfigResponse>(*deps_.load_test_config);
  }
  // The held initial response is reused until a call builds from it or finds it marked not
  // modified.
  if (initial_) {
    logger.Info(
        "using the initial configs received from the first getConfig call when initializing the "
        "agent");
    return std::optional<ConfigResponse>(*initial_);
  }
  // Without a getConfig jitter entry there is no wait.
  if (!deps_.skip_jitter) {
    if (auto it = deps_.agent_config->JitterVrkCall.find(kGetConfig);
        it != deps_.agent_config->JitterVrkCall.end()) {
      const Duration jitter =
          deps_.rng ? utils::GetOneTimeSleepWithJitter(it->second.Min, it->second.Max, *deps_.rng)
                    : utils::GetOneTimeSleepWithJitter(it->second.Min, it->second.Max, clock_);
      logger.Info("waiting for jitter before getting config", {Dur("jitter", jitter)});
      // A cancelled context ends the wait early. The context's own error is returned, or a generic
      // one when it reports none.
      if (!clock_.Sleep(ctx, jitter)) {
        return ctx.Err().value_or(Error("context canceled"));
      }
    }
  }
  logger.Info("getting configs from vrk data plane");
  Result<ConfigResponse> fetched = deps_.dp->GetConfig(ctx);
  if (!fetched.ok()) {
    // Any other error returns unchanged and leaves start_4xx_ as it was.
    if (!IsClientErrorAnswer(fetched.error())) return fetched.error();
    const utils::WallTime now = clock_.Now();
    // The first client error records its time and fails. Later ones fail until more than 21600 s
    // have passed since that first one. For example, a 4xx at t + 21601 s yields an empty
    // configuration, and so does every further 4xx until a success.
    if (start_4xx_ && now - *start_4xx_ > kClientErrorThreshold) {
      logger.Info("returning empty config as getConfig returned 4xx error over threshold time",
                  {Int("threshold", 6)});
      return std::optional<ConfigResponse>();
    }
    logger.Warn("get config returned 4xx", {logging::Err(fetched.error())});
    if (!start_4xx_) start_4xx_ = now;
    return fetched.error();
  }
  // Any success ends the run, so the next client error opens a fresh threshold window.
  start_4xx_.reset();
  return std::optional<ConfigResponse>(std::move(*fetched));
}

Result<std::map<std::string, std::string>> ConfigGenerator::GenConfigLocked(
    const utils::Context& ctx) {
  const logging::Logger& logger = deps_.logger;
  config::AgentConfig& agent_config = *deps_.agent_config;

  auto chosen = Fetch(ctx);
  if (!chosen.ok()) return chosen.error();
  // An empty answer returns an empty map without touching the settings, the loader or the
  // modified-since stamp.
  if (!chosen->has_value()) return std::map<std::string, std::string>{};
  const ConfigResponse& c = **chosen;

  // Not modified: the settings, loader and conditional stamp keep what the last build wrote.
  if (c.NotModified.value_or(false)) {
    std::vector<logging::Field> fields = {Bool("notModified", true)};
    if (c.LastUpdatedAt) fields.push_back(Int("lastUpdated", *c.LastUpdatedAt));
    logger.Info("config has not modified, using previous configs", std::move(fields));
    // A held initial configuration that carries nothing would be used again
    // on every call and no fetch would ever happen; drop it.
    if (initial_ && !(deps_.load_test && deps_.load_test_config)) initial_.reset();
    return std::map<std::string, std::string>{};
  }

  const auto* rules =
      c.DetectorRules && c.DetectorRules->Rules ? &*c.DetectorRules->Rules : nullptr;
  const auto* queries = c.Queries && c.Queries->Queries ? &*c.Queries->Queries : nullptr;
  // Checked first, so the whole response is encoded to JSON only when debug output is on.
  if (logger.Enabled(logging::Level::kDebug)) {
    logger.Debug(
        "received configs from vrk data plane",
        {Int("number_of_detector_rules", rules ? static_cast<int64_t>(rules->size()) : 0),
         Int("number_of_scheduled_queries", queries ? static_cast<int64_t>(queries->size()) : 0),
         logging::Json("queries", RecordJson(c))});
  }

  {
    // Scoped so the exclusive lock is released before the JSON is built.
    std::unique_lock settings(*deps_.settings_mu);
    SetLoggerBatchIntervalWithRemoteConfig(
        c.BatchInterval.value_or(0), c.DetectorRuleBatchInterval.value_or(0), agent_config, logger);
  }

  json schedule = json::object();
  json packs = json::object();
  AddRules(c, schedule, logger);

  // Read at every call, so a change of the setting takes effect at the next
  // build.
  const bool auth = agent_config.AuthConfig.IsQueryAuthEnabled;
  if (queries) {
    {
      std::unique_lock settings(*deps_.settings_mu);
      // Limits are written for every listed query, including ones that AddScheduledQueries later
      // skips for empty text or a failed rewrite.
      WriteQueryLimits(*queries, agent_config.ScheduledQueryConfig);
    }
    // Ids go in list order. Skipped queries are included, and missing ids are passed as empty
    // strings.
    if (auth && deps_.update_query_ids) {
      std::vector<std::string> ids;
      ids.reserve(queries->size());
      for (const auto& q : *queries) ids.push_back(q.ScheduledQueryID.value_or(""));
      // Runs while mu_ is held, so a slow credential fetch delays this call and any genConfig
      // waiting behind it.
      deps_.update_query_ids(ids);
    }
  }
  AddScheduledQueries(c, auth, schedule, packs, logger);
  // Monitoring queries are written last, so one named like a rule key or a query id replaces that
  // entry.
  AddMonitoringQueries(agent_config.MonitoringQueries, schedule);

  json document = {
      {"decorators",
       {{"always", json::array({kIpDecorator, kInstanceDecorator, kAgentDecorator})}}},
      {"options", json::object()},
      {"packs", std::move(packs)},
      {"schedule", std::move(schedule)},
  };
  std::map<std::string, std::string> out;
  // The map's only key is config1.
  out.emplace(kConfigSourceName, Dump(document));

  // Stamp and loader are updated only after the document is built. A failed fetch or a
  // not-modified answer leaves the previous stamp in place.
  deps_.dp->SetIfConfigModifiedSince(c.LastUpdatedAt);
  deps_.loader->UpdateConfigs(LoaderView(c));

  // From here on initial_ is empty and the next call fetches live.
  if (initial_) {
    logger.Info("clean the initial configs after first config plugin call from osquery");
    initial_.reset();
  }
  if (logger.Enabled(logging::Level::kDebug)) {
    logger.Debug("return configs to the osquery daemon",
                 {logging::Json("configs", Dump(json(out)))});
  }
  return out;
}

sdk::ConfigPluginAdapter::GenerateConfigsFunc GenerateConfigsFunc(ConfigPluginDeps deps) {
  // The shared_ptr keeps the generator, with its mutex and state, alive for as long as any copy of
  // the callback exists.
  auto generator = std::make_shared<ConfigGenerator>(std::move(deps));
  return [generator](const utils::Context& ctx) { return generator->GenConfig(ctx); };
}

std::shared_ptr<sdk::OsqueryPlugin> NewConfigPlugin(ConfigPluginDeps deps) {
  return std::make_shared<sdk::ConfigPluginAdapter>(std::string(kConfigPluginName),
                                                    GenerateConfigsFunc(std::move(deps)));
}

}  // namespace vireth::common::osquery::configuration
