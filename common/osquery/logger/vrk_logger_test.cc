#include "common/osquery/logger/vrk_logger.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/osquery/extensionmanager/extension_manager.h"
#include "common/osquery/testing/standin_process.h"
#include "tools/fakedataplane/fake_data_plane.h"

namespace vireth::common::osquery::logger {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr char kQueryId[] = "ocid1.juntradatasource.oc1..e2e";

// The logger plugin over the real data-plane client and a fake data plane
// on loopback.
struct Fixture {
  // Each test picks the batch sizes: small sizes post every record, large ones post only once
  // enough data has built up.
  explicit Fixture(int64_t snapshot_size, int64_t status_size)
      : fake(tools::fakedataplane::Options{}), http(common::http::ClientOptions{}) {
    cfg.Endpoint = fake.Endpoint();
    cfg.Schemes = {"http"};
    cfg.Basepath = "/20230505";
    dp = vrk_dp_api::VrkDpClient::New(cfg, {}, &http, environment, nullptr);
    dp->SetAgentId("agent-1");
    auto& snap = config.LogPluginBatch.SnapshotLogBatchConfig;
    // The 300 s and 600 s intervals never elapse under the fake clock, so only the sizes decide
    // when a post goes out.
    snap.ScheduledQueryInterval = snap.DetectorRuleInterval = seconds(300);
    snap.Size = snapshot_size;
    snap.CompressThreshold = 500000;
    config.LogPluginBatch.StatusLogBatchConfig = {seconds(600), status_size};
    std::tie(logger, core) = logging::NewRecordingLogger(logging::Level::kInfo);
    VrkLogger::Deps deps;
    deps.dp = dp.get();
    deps.logger = logger;
    deps.settings = {&config, &lock};
    deps.metrics = &metrics;
    deps.clock = &clock;  // only full batches post
    plugin = std::make_unique<VrkLogger>(deps);
  }
  // The log requests received, in order, once `n` have arrived.
  std::vector<tools::fakedataplane::Received> WaitLogs(size_t n) {
    // Polls up to 2000 times 5 ms, about 10 s. It then returns whatever has arrived, so the
    // caller's size assertion reports the shortfall.
    for (int i = 0; i < 2000; ++i) {
      auto r = Logs();
      if (r.size() >= n) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Logs();
  }
  std::vector<tools::fakedataplane::Received> Logs() {
    std::vector<tools::fakedataplane::Received> out;
    // Only requests whose target contains "/log" count; any other request to the fake is skipped.
    for (auto& r : fake.Requests()) {
      if (r.request.target.find("/log") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  tools::fakedataplane::FakeDataPlane fake;
  common::http::Client http;
  env::FakeEnvironmenter environment;
  config::VrkDpClientConfig cfg;
  std::unique_ptr<vrk_dp_api::VrkDpClient> dp;
  config::AgentConfig config;
  std::shared_mutex lock;
  logging::Logger logger;
  std::shared_ptr<logging::RecordingCore> core;
  metrics::RecordingAgentMetrics metrics;
  utils::FakeClock clock;
  std::unique_ptr<VrkLogger> plugin;
};

TEST(VrkLoggerEndToEnd, LargeBatchReachesTheDataPlaneCompressed) {
  Fixture f(/*snapshot_size=*/500000, /*status_size=*/5);
  auto log = f.plugin->LogFunc();
  std::vector<json> sent;
  // Five records of 100000 filler bytes each are expected to produce exactly one post holding all
  // five items, given the 500000 size and compress threshold set above.
  const std::string filler(100000, 'x');
  for (int i = 0; i < 5; ++i) {
    json rows = json::array({{{"i", std::to_string(i)}, {"filler", filler}}});
    json doc = {{"name", std::string("pack_scheduled_query_1_") + kQueryId},
                {"snapshot", rows},
                {"action", "snapshot"},
                {"hostIdentifier", "h"},
                {"calendarTime", "Tue Nov 14 22:13:20 2023 UTC"}};
    sent.push_back(rows);
    // Each record goes through the same entry osqueryd would use, as snapshot text.
    ASSERT_TRUE(log(utils::Context::Background(), sdk::LogType::kSnapshot, doc.dump()).ok());
  }
  auto logs = f.WaitLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  json body = json::parse(logs[0].request.body);
  EXPECT_EQ(body["logType"], "result");
  EXPECT_EQ(body["agentId"], "agent-1");
  // In the compressed form the plain fields are empty: resultData is null and data an empty array.
  // The items come only from the decoded compressedResultData.
  EXPECT_TRUE(body["resultData"].is_null());
  EXPECT_EQ(body["data"], json::array());
  ASSERT_TRUE(logs[0].decoded.count("compressedResultData"));
  json items = json::parse(logs[0].decoded.at("compressedResultData"));
  ASSERT_EQ(items.size(), 5u);
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]["scheduledQueryId"], kQueryId);
    // The calendar time in every record converts to this RFC 3339 text.
    EXPECT_EQ(items[i]["executionTime"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(items[i]["snapshot"], sent[i]);
  }
}

TEST(VrkLoggerEndToEnd, ResultsOfTheStandInArriveInALogRequest) {
  osquery::testing::TempDir dir;
  const std::string socket = dir.path() + "/osquery.em";
  osquery::testing::StandInProcess standin(
      socket, {"--require", "vireth", "--config-plugin", "vrk_config", "--logger-plugin",
               "vrkLogger", "--schedule-ticks", "2", "--status-interval", "1", "--fixed-time",
               "1700000000", "--serve", "--run-for", "30"});
  ASSERT_TRUE(standin.WaitFor("listening"));
  // Sizes of 1 make each record post as soon as it is batched.
  Fixture f(/*snapshot_size=*/1, /*status_size=*/1);

  config::ExtensionServerConfig cfg;
  cfg.Name = "vireth";
  cfg.Socket = socket;
  cfg.ServerOpts = {{config::ExtensionServerOption::Kind::kServerTimeout, seconds(3)},
                    {config::ExtensionServerOption::Kind::kPingInterval, seconds(5)}};
  cfg.Timeout = seconds(3);
  auto server = extensionmanager::NewServer(cfg, f.logger);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  // The name ends in "-broken" and its query reads a table that does not exist, so the scheduler
  // reports an execution error as a status log.
  const std::string failing = std::string("pack_scheduled_query_1_") + kQueryId + "-broken";
  auto config_plugin = std::make_shared<sdk::ConfigPluginAdapter>(
      "vrk_config",
      [&](const utils::Context&) -> utils::Result<std::map<std::string, std::string>> {
        // The UNION yields the two rows "a" and "b"; "snapshot": true asks for snapshot results.
        json schedule = {{kQueryId,
                          {{"query", "SELECT 'a' AS col UNION SELECT 'b' AS col"},
                           {"interval", 1},
                           {"snapshot", true}}},
                         {failing, {{"query", "SELECT nope FROM no_such_table"}, {"interval", 1}}}};
        return std::map<std::string, std::string>{{"config1", json{{"schedule", schedule}}.dump()}};
      });
  (*server)->RegisterPlugin({config_plugin, f.plugin->Plugin()});
  ASSERT_TRUE((*server)->Run(utils::Context::Background()).ok());

  // Wait for a result post and a status post (they may come in either order).
  std::optional<json> result, status;
  // Result and status posts may arrive in either order, so the loop keeps the first of each kind
  // and stops when both are seen or after about 10 s.
  for (int i = 0; i < 2000 && !(result && status); ++i) {
    for (const auto& r : f.Logs()) {
      json body = json::parse(r.request.body);
      if (body["logType"] == "result" && !result) result = body;
      if (body["logType"] == "status" && !status) status = body;
    }
    if (!(result && status)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ((*result)["resultData"].size(), 1u);
  const json& item = (*result)["resultData"][0];
  EXPECT_EQ(item["scheduledQueryId"], kQueryId);
  EXPECT_EQ(item["hostName"], "standin-host");
  // Follows from --fixed-time 1700000000, which is 2023-11-14T22:13:20Z.
  EXPECT_EQ(item["executionTime"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(item["snapshot"], json::parse(R"([{"col":"a"},{"col":"b"}])"));
  EXPECT_EQ((*result)["agentId"], "agent-1");

  ASSERT_TRUE(status.has_value());
  ASSERT_GE((*status)["resultData"].size(), 1u);
  const json& st = (*status)["resultData"][0];
  // kQueryId holds no underscore, so the text after the last "_" of the failing name is the id
  // followed by "-broken".
  EXPECT_EQ(st["scheduledQueryId"], std::string(kQueryId) + "-broken");
  EXPECT_NE(st["logMessage"].get<std::string>().find(
                std::string("Error executing scheduled query ") + kQueryId + "-broken"),
            std::string::npos);
  // The status error is also counted under this metric name.
  EXPECT_GE(f.metrics.Named("log.status.scheduled_query_execution_error").size(), 1u);

  ASSERT_TRUE((*server)->Shutdown(utils::Context::Background()).ok());
  standin.Stop();
}

}  // namespace
}  // namespace vireth::common::osquery::logger
