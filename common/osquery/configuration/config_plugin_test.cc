/*
 * Tests for ConfigGenerator and the osquery config plugin built on it. Each test makes a Fixture:
 * a loopback HTTP server that serves whatever reply the test last set, a real data-plane client
 * pointed at it, a recording logger, a recording table loader and a fake clock. The test then
 * calls GenConfig and checks the returned "config1" JSON, the number of requests, the log records
 * and the values written back into the shared AgentConfig. Jitter waits, the client-error
 * threshold and the panic wait all run on fake clocks. When a call must block on one of those
 * timers, the test runs it on a second thread and advances the clock from the test thread.
 */
#include "common/osquery/configuration/config_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "cloudsdk/common/binding.h"
#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/logging/recording_logger.h"
#include "common/utils/panic_guard.h"
#include "tools/testhttp/server.h"

namespace vireth::common::osquery::configuration {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using tools::testhttp::RecordedRequest;
using tools::testhttp::Reply;

// Fixed prefix of every expected config1. Config1 places packs and then schedule after it, so
// expected strings must match this key order byte for byte.
constexpr char kDecorators[] =
    R"("decorators":{"always":["select interface_addresses.address as ip_address from system_info,interface_addresses where interface_addresses.interface like \"en%\" order by address limit 1;","select hostname, hostclass, compartment_id AS compartmentId from kelvra_instance_metadata;","select version AS vrk_agent_version, last_updated from kelvra_agent_metadata;"]},"options":{})";

// For example, Config1("{}", "{}") yields "{" + kDecorators + ",\"packs\":{},\"schedule\":{}}",
// which is the config built when the reply configures nothing.
std::string Config1(const std::string& packs, const std::string& schedule) {
  return std::string("{") + kDecorators + ",\"packs\":" + packs + ",\"schedule\":" + schedule + "}";
}

Reply Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  return r;
}

// Table loader that keeps a copy of every ConfigResponse the generator passes to UpdateConfigs, so
// tests can check what reached it. It adds no plugins and does nothing on UpdateRows.
class RecordingLoader : public tableplugins::loader::Loader {
 public:
  std::vector<std::shared_ptr<sdk::OsqueryPlugin>> CustomTablePlugins(
      const tableplugins::loader::TableConfigs&) override {
    return {};
  }
  void UpdateConfigs(const tableplugins::loader::ConfigResponse& response) override {
    // Generation may run on another thread while the test reads updates, so both sides take mu.
    std::lock_guard lock(mu);
    updates.push_back(response);
    // The response is recorded before the throw, so a failing call still leaves a trace in
    // updates.
    if (throw_on_update) throw std::runtime_error("loader fault");
  }
  void UpdateRows() override {}

  std::mutex mu;  // guards updates
  std::vector<tableplugins::loader::ConfigResponse> updates;
  // Set by the test only between calls. When true, the call raises a fault from inside generation.
  bool throw_on_update = false;
};

// The real data-plane client against a loopback server whose answer the test
// sets, so the fetches see the client's own typed errors and headers.
struct Fixture {
  // The handler reads reply under mu, so each request gets the reply most recently set by Answer,
  // even while a call is in flight on another thread.
  Fixture()
      : server({},
               [this](const RecordedRequest&) {
                 std::lock_guard lock(mu);
                 return reply;
               }),
        client(http::ClientOptions{}) {
    auto lr = logging::NewRecordingLogger();
    logger = lr.first;
    log = lr.second;
    // The server picks its own port. The client reaches it over plain http with this base path.
    cfg.Endpoint = "127.0.0.1:" + std::to_string(server.port());
    cfg.Schemes = {"http"};
    cfg.Basepath = "/20230505";
    // dp keeps a pointer to client. Members are destroyed in reverse order of declaration, so dp
    // goes before client and environment.
    dp = vrk_dp_api::VrkDpClient::New(cfg, logging::Logger(), &client, environment, nullptr);
    agent = std::make_shared<config::AgentConfig>();
  }

  void Answer(Reply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }

  // skip_jitter is true by default, so fetches start at once. Only the jitter test turns it off.
  // update_query_ids records each id list under mu so tests can compare whole calls.
  ConfigPluginDeps Deps() {
    ConfigPluginDeps d;
    d.logger = logger;
    d.skip_jitter = true;
    d.dp = dp.get();
    d.loader = &loader;
    d.update_query_ids = [this](const std::vector<std::string>& ids) {
      std::lock_guard lock(mu);
      updated_ids.push_back(ids);
    };
    d.agent_config = agent;
    d.settings_mu = &settings_mu;
    d.clock = &clock;
    return d;
  }

  // Counts every request the server has received since the fixture was built.
  size_t Requests() const { return server.Requests().size(); }

  std::mutex mu;  // guards reply, updated_ids
  // Default reply: a plain 200 with nothing configured.
  Reply reply = Json(200, R"({"notModified":false})");
  std::vector<std::vector<std::string>> updated_ids;
  // The server's handler captures this and reads mu and reply. Both are declared above, so they
  // are built before the server can serve a request.
  tools::testhttp::TestServer server;
  http::Client client;
  env::FakeEnvironmenter environment;
  config::VrkDpClientConfig cfg;
  logging::Logger logger;
  std::shared_ptr<logging::RecordingCore> log;
  std::unique_ptr<vrk_dp_api::VrkDpClient> dp;
  RecordingLoader loader;
  std::shared_ptr<config::AgentConfig> agent;
  std::shared_mutex settings_mu;
  utils::FakeClock clock;
};

// A decode failure is recorded as a test failure, but the partly filled value is still returned.
ConfigResponse Decode(const std::string& body) {
  ConfigResponse c;
  auto s = cloudsdk::common::DecodeJson(body, c);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return c;
}

TEST(ConfigPluginTest, GoldenConfig1) {
  struct Case {
    std::string name;
    std::string body;
    bool auth;
    std::map<std::string, config::QueryConfig> monitoring;
    std::string config1;
    // The ids handed to the per-query credentials; nullopt when not called.
    std::optional<std::vector<std::string>> ids;
  } cases[] = {
      {"nothing configured",
       R"({"notModified":false,"detectorRules":{"rules":[]}})",
       false,
       {},
       Config1("{}", "{}"),
       std::nullopt},
      {"detector rules",
       R"({"notModified":false,"detectorRules":{"rules":[
           {"ruleName":"R","ruleHash":42,"query":"select 1;","platform":"Linux","interval":60,
            "metadata":{"VRK":"r1,r2","other":"x"}},
           {"ruleName":"a<b","ruleHash":-7,"query":"select x from t where y < 2;","interval":0},
           {"ruleName":"empty","ruleHash":1,"query":""},
           {"ruleName":"noquery","ruleHash":2}]}})",
       false,
       {},
       Config1(
           "{}",
           R"({"{\"RuleName\":\"R\",\"RuleHash\":42,\"RuleRouters\":\"r1,r2\"}":{"interval":"60","platform":"linux","query":"select 1;","snapshot":"true"},)"
           R"("{\"RuleName\":\"a\\u003cb\",\"RuleHash\":-7,\"RuleRouters\":\"\"}":{"query":"select x from t where y < 2;","snapshot":"true"}})"),
       std::nullopt},
      {"scheduled queries, authorisation off",
       R"({"notModified":false,"queries":{"queries":[
           {"scheduledQueryId":"sq-1","query":"select * from kelvra_probe;","queryType":"SCHEDULED_QUERY",
            "platform":"Windows","interval":120,"sizeLimit":2},
           {"scheduledQueryId":"sq-2","query":"select 2;","queryType":"SCHEDULED_QUERY"},
           {"scheduledQueryId":"sq-3","query":"","queryType":"SCHEDULED_QUERY"}]}})",
       false,
       {},
       Config1(
           "{}",
           R"({"sq-1":{"interval":"120","platform":"windows","query":"select * from kelvra_probe;","snapshot":"true"},)"
           R"("sq-2":{"platform":"","query":"select 2;","snapshot":"true"}})"),
       std::nullopt},
      {"scheduled queries, authorisation on",
       R"({"notModified":false,
           "detectorRules":{"rules":[{"ruleName":"R","ruleHash":1,"query":"select 1;"}]},
           "queries":{"queries":[
           {"scheduledQueryId":"sq-0","query":"","queryType":"SCHEDULED_QUERY"},
           {"scheduledQueryId":"sq-1","queryType":"SCHEDULED_QUERY"},
           {"scheduledQueryId":"it's","query":"select path from kelvra_file_collection where path = '/etc/hosts'",
            "queryType":"SCHEDULED_QUERY","platform":"Linux","interval":300},
           {"scheduledQueryId":"sq-3","query":"select 1;","queryType":"SCHEDULED_QUERY"},
           {"scheduledQueryId":"sq-4","query":"select * from kelvra_file_collection","queryType":"SCHEDULED_QUERY"}]}})",
       true,
       {},
       Config1(
           R"({"scheduled_query_2":{"discovery":["select 1 from kelvra_query_auth where id = 'it''s';"],"platform":"linux",)"
           R"j("queries":{"it's":{"interval":"300","query":"select path from kelvra_file_collection where id = 'it''s' and (path = '/etc/hosts')","snapshot":"true"}}},)j"
           R"("scheduled_query_3":{"discovery":["select 1 from kelvra_query_auth where id = 'sq-3';"],"platform":"",)"
           R"("queries":{"sq-3":{"query":"select 1;","snapshot":"true"}}}})",
           R"({"{\"RuleName\":\"R\",\"RuleHash\":1,\"RuleRouters\":\"\"}":{"query":"select 1;","snapshot":"true"}})"),
       std::vector<std::string>{"sq-0", "sq-1", "it's", "sq-3", "sq-4"}},
      {"monitoring queries replace a scheduled query of the same name",
       R"({"notModified":false,"queries":{"queries":[
           {"scheduledQueryId":"plain","query":"select 'remote';","queryType":"SCHEDULED_QUERY"}]}})",
       false,
       {{"osquery_info", {"select * from osquery_info;", "3600", "False", "TRUE", "Linux", ""}},
        {"plain", {"select 1;", "", "", "", "", ""}}},
       Config1(
           "{}",
           R"({"osquery_info":{"interval":"3600","platform":"linux","query":"select * from osquery_info;","removed":"false","snapshot":"true"},)"
           R"("plain":{"interval":"","query":"select 1;"}})"),
       std::nullopt},
  };
  // A fresh Fixture per case, so requests, logs and write-backs never carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.agent->AuthConfig.IsQueryAuthEnabled = c.auth;
    f.agent->MonitoringQueries = c.monitoring;
    f.Answer(Json(200, c.body));
    ConfigGenerator gen(f.Deps());
    auto out = gen.GenConfig(utils::Context::Background());
    ASSERT_TRUE(out.ok()) << out.error().Text();
    // Exactly one key: the built configuration only ever appears as "config1".
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(out->at("config1"), c.config1);
    // updated_ids is guarded by mu. With auth on, the ids are every listed id in order, including
    // those whose query is empty, missing or refused.
    std::lock_guard lock(f.mu);
    if (c.ids) {
      EXPECT_THAT(f.updated_ids, ElementsAre(*c.ids));
    } else {
      EXPECT_TRUE(f.updated_ids.empty());
    }
  }
}

// With auth on, a rule without a query and a scheduled query with an empty query are each skipped
// with an info record naming them. The file-collection query without a where clause is refused at
// error level.
TEST(ConfigPluginTest, SkipsAndRefusalsAreLogged) {
  Fixture f;
  f.agent->AuthConfig.IsQueryAuthEnabled = true;
  f.Answer(Json(200, R"({"notModified":false,
      "detectorRules":{"rules":[{"ruleName":"norule","ruleHash":1}]},
      "queries":{"queries":[{"scheduledQueryId":"sq-0","query":"","queryType":"SCHEDULED_QUERY"},
        {"scheduledQueryId":"sq-1","query":"select * from kelvra_file_collection",
         "queryType":"SCHEDULED_QUERY"}]}})"));
  ConfigGenerator gen(f.Deps());
  ASSERT_TRUE(gen.GenConfig(utils::Context::Background()).ok());
  auto rule = f.log->WithMessage("skipping rule with empty query");
  ASSERT_EQ(rule.size(), 1u);
  EXPECT_EQ(rule[0].Text("rule"), "norule");
  auto query = f.log->WithMessage("skipping scheduled_query with empty query");
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].Text("scheduled_query_id"), "sq-0");
  auto refused = f.log->WithMessage("failed to append the query id to the scheduled query");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::Level::kError);
  EXPECT_EQ(refused[0].Text("scheduled_query_id"), "sq-1");
  // Only one "scheduled query Id" record appears for the two queries, so sq-0 is skipped before
  // that record is written.
  auto seen = f.log->WithMessage("scheduled query Id");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Text("query_type"), "SCHEDULED_QUERY");
}

// Traced from the cases: a positive interval in seconds replaces the snapshot interval, and the
// matching jitter Max becomes interval/10 + 30s. For example, 300 gives 60s, 305 gives 60.5s and
// 120 gives 42s. Jitter Min is kept. Zero or negative leaves both interval and jitter untouched.
// Without jitter entries the intervals still change, and no entry is created.
TEST(ConfigPluginTest, BatchIntervalWriteBack) {
  struct Case {
    std::string name;
    int64_t scheduled, detector;
    bool jitter_entries;
    utils::Duration want_sq_interval, want_sq_jitter, want_dr_interval, want_dr_jitter;
  } cases[] = {
      {"scheduled only", 300, 0, true, 300s, 60s, 77s, 7s},
      {"fractional jitter", 305, 120, true, 305s, 60500ms, 120s, 42s},
      {"zero and negative change nothing", 0, -5, true, 77s, 7s, 77s, 7s},
      {"no jitter entries", 300, 300, false, 300s, 0s, 300s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AgentConfig agent;
    agent.LogPluginBatch.SnapshotLogBatchConfig.ScheduledQueryInterval = 77s;
    agent.LogPluginBatch.SnapshotLogBatchConfig.DetectorRuleInterval = 77s;
    if (c.jitter_entries) {
      agent.JitterVrkCall["postScheduledQueryLog"] = {7s, 1s};
      agent.JitterVrkCall["postDetectorRuleLog"] = {7s, 1s};
    }
    // Writes into agent in place. The logger passed is a default Logger.
    SetLoggerBatchIntervalWithRemoteConfig(c.scheduled, c.detector, agent, logging::Logger());
    const auto& snap = agent.LogPluginBatch.SnapshotLogBatchConfig;
    EXPECT_EQ(snap.ScheduledQueryInterval, c.want_sq_interval);
    EXPECT_EQ(snap.DetectorRuleInterval, c.want_dr_interval);
    if (c.jitter_entries) {
      EXPECT_EQ(agent.JitterVrkCall["postScheduledQueryLog"].Max, c.want_sq_jitter);
      EXPECT_EQ(agent.JitterVrkCall["postDetectorRuleLog"].Max, c.want_dr_jitter);
      EXPECT_EQ(agent.JitterVrkCall["postDetectorRuleLog"].Min, 1s);
    } else {
      EXPECT_TRUE(agent.JitterVrkCall.empty());
    }
  }
}

// Per-query limits are written back into ScheduledQueryConfig. A sizeLimit is stored times
// 1,000,000 (3 becomes 3000000), and int64 max stays at max. A field absent from the reply keeps
// its old value, as with "keep" and the interval of "partly". A new id starts at 0, and a negative
// interval stores 0. "notext" has no query text but still gets limits.
TEST(ConfigPluginTest, PerQueryLimitsWriteBack) {
  Fixture f;
  f.agent->ScheduledQueryConfig = {{"keep", {5000000, 600}}, {"partly", {1, 1}}};
  f.Answer(Json(200, R"({"notModified":false,"queries":{"queries":[
      {"scheduledQueryId":"keep","query":"select 1;","queryType":"SCHEDULED_QUERY"},
      {"scheduledQueryId":"partly","query":"select 1;","queryType":"SCHEDULED_QUERY","sizeLimit":3},
      {"scheduledQueryId":"fresh","query":"select 1;","queryType":"SCHEDULED_QUERY"},
      {"scheduledQueryId":"two","query":"select 1;","queryType":"SCHEDULED_QUERY","sizeLimit":2,"interval":30},
      {"scheduledQueryId":"notext","queryType":"SCHEDULED_QUERY","sizeLimit":1,"interval":-4},
      {"scheduledQueryId":"huge","query":"select 1;","queryType":"SCHEDULED_QUERY","sizeLimit":9223372036854775807}]}})"));
  ConfigGenerator gen(f.Deps());
  ASSERT_TRUE(gen.GenConfig(utils::Context::Background()).ok());
  auto limits = [](const config::ScheduledQueryConfigData& d) {
    return std::make_pair(d.SizeLimit, d.Interval);
  };
  // std::map sorts by id, which is the order ElementsAre expects.
  std::map<std::string, std::pair<int64_t, int64_t>> got;
  for (const auto& [id, d] : f.agent->ScheduledQueryConfig) got[id] = limits(d);
  EXPECT_THAT(got, ElementsAre(Pair("fresh", Pair(0, 0)),
                               Pair("huge", Pair(std::numeric_limits<int64_t>::max(), 0)),
                               Pair("keep", Pair(5000000, 600)), Pair("notext", Pair(1000000, 0)),
                               Pair("partly", Pair(3000000, 1)), Pair("two", Pair(2000000, 30))));
}

// The client-error clock: six hours after the first 400/401/404 of a run, a
// further one yields an empty configuration; a success ends the run; other
// failures neither start nor end it.
TEST(ConfigPluginTest, ClientErrorThreshold) {
  // kConfig means ok with config1, kEmpty means ok with an empty map, and kError means the call
  // failed.
  enum Want { kConfig, kEmpty, kError };
  struct Step {
    utils::Duration advance;
    int status;
    Want want;
  };
  // Traces: first 404 at 0; the ones at 5h and exactly 6h still fail; at 6h+1s the call returns
  // empty, and it stays empty. A 200 at 7h ends the run, so a 404 one second later starts a new
  // one. A 500 keeps a run going. A 429 does not start one, so the six hours count from the 404 at
  // 7h.
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"404 for six hours and a second",
       {{0s, 404, kError},
        {5h, 404, kError},
        {1h, 404, kError},
        {1s, 404, kEmpty},
        {1h, 404, kEmpty}}},
      {"a success starts the six hours anew",
       {{0s, 404, kError},
        {7h, 200, kConfig},
        {1s, 404, kError},
        {6h, 401, kError},
        {1s, 400, kEmpty}}},
      {"server errors keep the run",
       {{0s, 400, kError}, {3h, 500, kError}, {3h + 1s, 401, kEmpty}}},
      {"429 does not start the run",
       {{0s, 429, kError}, {7h, 404, kError}, {6h + 1s, 404, kEmpty}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ConfigGenerator gen(f.Deps());
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(i++);
      f.clock.Advance(s.advance);
      // Error replies carry an error-shaped JSON body. Only a 200 carries a configuration.
      f.Answer(Json(s.status, s.status == 200 ? R"({"notModified":false})"
                                              : R"({"code":"X","message":"refused"})"));
      auto out = gen.GenConfig(utils::Context::Background());
      switch (s.want) {
        case kConfig:
          ASSERT_TRUE(out.ok());
          EXPECT_EQ(out->count("config1"), 1u);
          break;
        case kEmpty:
          ASSERT_TRUE(out.ok()) << out.error().Text();
          EXPECT_TRUE(out->empty());
          break;
        case kError:
          EXPECT_FALSE(out.ok());
          break;
      }
    }
  }
  // A separate fixture checks the log: the 4xx warning on the first failure, then one "over
  // threshold" record once the clock passes kClientErrorThreshold.
  Fixture f;
  ConfigGenerator gen(f.Deps());
  f.Answer(Json(404, "{}"));
  ASSERT_FALSE(gen.GenConfig(utils::Context::Background()).ok());
  EXPECT_TRUE(f.log->Has("get config returned 4xx"));
  f.clock.Advance(kClientErrorThreshold + 1s);
  ASSERT_TRUE(gen.GenConfig(utils::Context::Background()).ok());
  auto over = f.log->WithMessage(
      "returning empty config as getConfig returned 4xx error over threshold time");
  ASSERT_EQ(over.size(), 1u);
  ASSERT_NE(over[0].Find("threshold"), nullptr);
  // The threshold field is logged as the integer 6, matching the six hours the cases step through.
  EXPECT_EQ(std::get<int64_t>(over[0].Find("threshold")->value), 6);
}

// An initial configuration given at construction answers the first call with no request. It
// reaches the loader and is then cleared. Later calls fetch conditionally on its lastUpdatedAt.
TEST(ConfigPluginTest, InitialConfigThenConditionalFetches) {
  Fixture f;
  f.agent->JitterVrkCall["postScheduledQueryLog"] = {1s, 0s};
  ConfigPluginDeps deps = f.Deps();
  deps.initial_config = Decode(
      R"({"notModified":false,"batchInterval":300,"lastUpdatedAt":1700000000123,
          "isEventLoggingEnabled":true,
          "tableConfiguration":{"kelvra_ntp":{"table_name":"kelvra_ntp","frequency":"1m"},
                                "chkconfig":null}})");
  // The constructor applies the initial batchInterval at once: 300 sets the interval to 300s and
  // the jitter Max to 300/10 + 30 = 60s.
  ConfigGenerator gen(deps);
  // The logger plugin, created next, starts with the remote interval.
  EXPECT_EQ(f.agent->LogPluginBatch.SnapshotLogBatchConfig.ScheduledQueryInterval, 300s);
  EXPECT_EQ(f.agent->JitterVrkCall["postScheduledQueryLog"].Max, 60s);

  auto first = gen.GenConfig(utils::Context::Background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->count("config1"), 1u);
  // Zero requests: the first call is served wholly from the initial configuration.
  EXPECT_EQ(f.Requests(), 0u);
  EXPECT_TRUE(f.log->Has(
      "using the initial configs received from the first getConfig call when initializing the "
      "agent"));
  EXPECT_TRUE(f.log->Has("clean the initial configs after first config plugin call from osquery"));
  {
    std::lock_guard lock(f.loader.mu);
    ASSERT_EQ(f.loader.updates.size(), 1u);
    EXPECT_TRUE(f.loader.updates[0].isEventLoggingEnabled);
    EXPECT_EQ(f.loader.updates[0].tableConfiguration.at("kelvra_ntp").at("frequency"), "1m");
    // A null entry reaches the loader as an entry without settings.
    ASSERT_EQ(f.loader.updates[0].tableConfiguration.count("chkconfig"), 1u);
    // The null entry is kept as a key with no settings, not dropped.
    EXPECT_TRUE(f.loader.updates[0].tableConfiguration.at("chkconfig").empty());
  }

  // The next fetch asks only for a newer configuration; "not modified"
  // changes nothing and the call after it fetches again.
  f.Answer(Json(200, R"({"notModified":true,"lastUpdatedAt":1700000000123})"));
  auto second = gen.GenConfig(utils::Context::Background());
  ASSERT_TRUE(second.ok());
  // "Not modified" yields an empty map, and the loader is not called, as the update count of 2
  // after the third call shows.
  EXPECT_TRUE(second->empty());
  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // lastUpdatedAt, given in milliseconds, is sent as an HTTP date with the 123 milliseconds
  // dropped.
  EXPECT_EQ(reqs[0].Header("If-Modified-Since"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_TRUE(f.log->Has("config has not modified, using previous configs"));

  f.Answer(Json(200, R"({"notModified":false,"batchInterval":600})"));
  auto third = gen.GenConfig(utils::Context::Background());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->count("config1"), 1u);
  EXPECT_EQ(f.Requests(), 2u);
  // A fetched batchInterval of 600 is written back as a 600s snapshot interval.
  EXPECT_EQ(f.agent->LogPluginBatch.SnapshotLogBatchConfig.ScheduledQueryInterval, 600s);
  std::lock_guard lock(f.loader.mu);
  EXPECT_EQ(f.loader.updates.size(), 2u);
}

// The load-test configuration is used only when both the flag and its decoded file are present,
// and it then answers every call with no request. An initial configuration that says not modified
// makes the first call return empty with no request, and the second call fetches.
TEST(ConfigPluginTest, ChoiceOfConfiguration) {
  struct Case {
    std::string name;
    bool load_test;
    std::optional<std::string> load_test_config;
    std::optional<std::string> initial;
    // Requests after each of two calls, and whether each built a config.
    std::vector<size_t> requests;
    std::vector<bool> built;
  } cases[] = {
      {"load test replaces every fetch",
       true,
       R"({"notModified":false})",
       R"({"notModified":false})",
       {0, 0},
       {true, true}},
      {"load test flag without its file fetches",
       true,
       std::nullopt,
       std::nullopt,
       {1, 2},
       {true, true}},
      {"load test file without the flag is ignored",
       false,
       R"({"notModified":false})",
       std::nullopt,
       {1, 2},
       {true, true}},
      // An initial configuration that says "not modified" carries nothing;
      // keeping it would answer every later call from it and never fetch.
      {"initial not modified is dropped",
       false,
       std::nullopt,
       R"({"notModified":true})",
       {0, 1},
       {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ConfigPluginDeps deps = f.Deps();
    // The flag and the file are set independently, so the cases cover each alone.
    deps.load_test = c.load_test;
    if (c.load_test_config) deps.load_test_config = Decode(*c.load_test_config);
    if (c.initial) deps.initial_config = Decode(*c.initial);
    ConfigGenerator gen(deps);
    for (size_t i = 0; i < c.requests.size(); ++i) {
      SCOPED_TRACE(i);
      auto out = gen.GenConfig(utils::Context::Background());
      ASSERT_TRUE(out.ok()) << out.error().Text();
      // built[i] says whether call i returned config1. requests[i] is the running total of
      // requests after it.
      EXPECT_EQ(out->count("config1") == 1, c.built[i]);
      EXPECT_EQ(f.Requests(), c.requests[i]);
    }
  }
}

// Jitter Max and Min are both 10s, so the wait is exactly 10s, whatever value is drawn.
TEST(ConfigPluginTest, JitterWaitsOnTheClockBeforeFetching) {
  Fixture f;
  f.agent->JitterVrkCall["getConfig"] = {10s, 10s};
  ConfigPluginDeps deps = f.Deps();
  deps.skip_jitter = false;
  ConfigGenerator gen(deps);

  std::optional<utils::Result<std::map<std::string, std::string>>> out;
  // GenConfig blocks on the fake clock, so it runs on a thread while the test drives time.
  std::thread call([&] { out.emplace(gen.GenConfig(utils::Context::Background())); });
  // Once the jitter timer is armed and before time moves, no request has been sent.
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  EXPECT_EQ(f.Requests(), 0u);
  f.clock.Advance(10s);
  call.join();
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ(f.Requests(), 1u);
  auto waited = f.log->WithMessage("waiting for jitter before getting config");
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(std::get<std::chrono::nanoseconds>(waited[0].Find("jitter")->value), 10s);

  // A call whose context ends during the wait fails without fetching.
  utils::CancelableContext ctx = utils::WithCancel(utils::Context::Background());
  std::optional<utils::Result<std::map<std::string, std::string>>> cancelled;
  std::thread second([&] { cancelled.emplace(gen.GenConfig(ctx)); });
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  ctx.Cancel();
  second.join();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->ok());
  EXPECT_EQ(f.Requests(), 1u);
}

// The logger plugin reads the write-backs on its own tasks under the shared
// settings lock; it must see the new values once a build has written them.
TEST(ConfigPluginTest, WriteBacksAreSeenByAConcurrentReader) {
  Fixture f;
  f.agent->JitterVrkCall["postScheduledQueryLog"] = {1s, 0s};
  ConfigGenerator gen(f.Deps());
  std::atomic<bool> seen{false};
  // Polls under the shared lock for up to 20s of real time. It succeeds only when one read sees
  // all of the last build's values together: 900s interval, 100s detector interval, jitter Max
  // 900/10 + 30 = 120s, and sq-9 limits of 4000000 and 45.
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::shared_lock lock(f.settings_mu);
      const auto& snap = f.agent->LogPluginBatch.SnapshotLogBatchConfig;
      auto it = f.agent->ScheduledQueryConfig.find("sq-9");
      const bool limits = it != f.agent->ScheduledQueryConfig.end() &&
                          it->second.SizeLimit == 4000000 && it->second.Interval == 45;
      if (snap.ScheduledQueryInterval == 900s && snap.DetectorRuleInterval == 100s &&
          f.agent->JitterVrkCall.at("postScheduledQueryLog").Max == 120s && limits) {
        seen = true;
        return;
      }
      lock.unlock();
      std::this_thread::yield();
    }
  });
  // Twenty builds. Only the last sends 900 and sizeLimit 4, so earlier builds can never satisfy
  // the reader.
  for (int i = 0; i < 20; ++i) {
    const bool last = i == 19;
    f.Answer(Json(
        200, std::string(R"({"notModified":false,"batchInterval":)") +
                 (last ? "900" : std::to_string(60 + i)) +
                 R"(,"detectorRuleBatchInterval":100,"queries":{"queries":[)"
                 R"({"scheduledQueryId":"sq-9","query":"select 1;","queryType":"SCHEDULED_QUERY",)"
                 R"("sizeLimit":)" +
                 (last ? "4" : "1") + R"(,"interval":45}]}})"));
    ASSERT_TRUE(gen.GenConfig(utils::Context::Background()).ok());
  }
  reader.join();
  EXPECT_TRUE(seen);
}

TEST(ConfigPluginTest, PluginAnswersOsqueryd) {
  Fixture f;
  // The plugin registers as "vrkConfig" under "config". Call with action genConfig returns status
  // 0 and one row holding config1.
  auto plugin = NewConfigPlugin(f.Deps());
  EXPECT_EQ(plugin->Name(), "vrkConfig");
  EXPECT_EQ(plugin->RegistryName(), "config");
  f.Answer(Json(200, R"({"notModified":false})"));
  auto ok = plugin->Call(utils::Context::Background(), {{"action", "genConfig"}});
  EXPECT_EQ(ok.status.code, 0);
  ASSERT_EQ(ok.response.size(), 1u);
  EXPECT_EQ(ok.response[0].at("config1"), Config1("{}", "{}"));

  f.Answer(Json(500, "{}"));
  // A failed fetch becomes status code 1, with the HTTP status in the message.
  auto failed = plugin->Call(utils::Context::Background(), {{"action", "genConfig"}});
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_THAT(failed.status.message, ::testing::HasSubstr("500"));
}

TEST(ConfigPluginTest, FaultInsideTheCallbackIsLoggedAndRaisedAgain) {
  Fixture f;
  // The loader throws inside generation. The panic guard then uses its own fake clock and a seeded
  // rng for its wait.
  f.loader.throw_on_update = true;
  utils::FakeClock panic_clock;
  utils::SeededRng rng(1);
  ConfigPluginDeps deps = f.Deps();
  deps.panic_clock = &panic_clock;
  deps.panic_rng = &rng;
  ConfigGenerator gen(deps);
  std::atomic<bool> raised{false};
  std::thread call([&] {
    try {
      (void)gen.GenConfig(utils::Context::Background());
    } catch (const std::runtime_error&) {
      raised = true;
    }
  });
  // The guard logs the details and arms one timer on panic_clock. Advancing it by kPanicWaitMax
  // ends the wait, and the fault is raised again to the caller.
  ASSERT_TRUE(panic_clock.WaitForTimers(1));
  EXPECT_TRUE(f.log->Has("panic error details"));
  panic_clock.Advance(utils::kPanicWaitMax);
  call.join();
  EXPECT_TRUE(raised);
  // The plugin lock was released on the way out.
  f.loader.throw_on_update = false;
  EXPECT_TRUE(gen.GenConfig(utils::Context::Background()).ok());
}

}  // namespace
}  // namespace vireth::common::osquery::configuration
