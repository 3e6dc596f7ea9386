// The config plugin served to the osqueryd stand-in: the stand-in receives
// "config1" for the remote configuration of the fake data plane and runs the
// scheduled queries on their intervals, packs only while their discovery
// query over the query-authorisation table yields a row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "common/config/extension_server_config.h"
#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/logging/logger.h"
#include "common/osquery/configuration/config_plugin.h"
#include "common/osquery/extensionmanager/extension_manager.h"
#include "common/osquery/testing/standin_process.h"
#include "tools/fakedataplane/fake_data_plane.h"

namespace vireth::common::osquery::configuration {
namespace {

using osquery::testing::StandInProcess;
using osquery::testing::TempDir;

// Supplies no custom tables and ignores the settings the plugin hands it, so only the tables made
// by Tables are served.
class NoTables : public tableplugins::loader::Loader {
 public:
  std::vector<std::shared_ptr<sdk::OsqueryPlugin>> CustomTablePlugins(
      const tableplugins::loader::TableConfigs&) override {
    return {};
  }
  void UpdateConfigs(const tableplugins::loader::ConfigResponse&) override {}
  void UpdateRows() override {}
};

config::ExtensionServerConfig ServerConfig(const std::string& socket) {
  config::ExtensionServerConfig c;
  c.Name = "vireth";
  c.Socket = socket;
  c.ServerOpts = {{config::ExtensionServerOption::Kind::kServerTimeout, std::chrono::seconds(3)},
                  {config::ExtensionServerOption::Kind::kPingInterval, std::chrono::seconds(5)}};
  c.Timeout = std::chrono::seconds(3);
  return c;
}

// A probe table that counts how often osqueryd reads it, and a
// query-authorisation table that grants only the query id "allowed".
struct Tables {
  // The callbacks capture this, so a Tables object must outlive the server; each test keeps it on
  // its stack past RunStandIn.
  std::vector<std::shared_ptr<sdk::OsqueryPlugin>> Make() {
    std::vector<std::shared_ptr<sdk::OsqueryPlugin>> out;
    out.push_back(std::make_shared<sdk::TablePluginAdapter>(
        "kelvra_probe", std::vector<sdk::ColumnDefinition>{{"value", "TEXT"}},
        [this](const utils::Context&, const sdk::QueryContext&) -> utils::Result<sdk::Rows> {
          // Counted once per read, so probe_reads equals the number of runs that really queried
          // the table.
          ++probe_reads;
          return sdk::Rows{{{"value", "v"}}};
        }));
    out.push_back(std::make_shared<sdk::TablePluginAdapter>(
        "kelvra_query_auth",
        std::vector<sdk::ColumnDefinition>{{"id", "TEXT"}, {"is_authorized", "TEXT"}},
        [this](const utils::Context&, const sdk::QueryContext& q) -> utils::Result<sdk::Rows> {
          // The id comes from the equality constraint of the discovery query's where clause. With
          // no such constraint it stays empty and is refused.
          std::string id;
          if (auto it = q.Constraints.find("id"); it != q.Constraints.end()) {
            for (const auto& c : it->second.Constraints) {
              if (c.Operator == sdk::kOpEquals) id = c.Expression;
            }
          }
          {
            std::lock_guard lock(mu);
            // Every asked id is recorded, granted or not; the test reads the set under mu after
            // the run.
            asked.insert(id);
          }
          // Answering with an error leaves the discovery query with no row, just as an empty
          // result would, so the pack is skipped.
          if (id != "allowed") return utils::Error("not authorised: " + id);
          return sdk::Rows{{{"id", id}, {"is_authorized", "true"}}};
        }));
    // The metadata tables with their own columns, one row each.
    auto columns = [](std::vector<std::string> names) {
      std::vector<sdk::ColumnDefinition> out;
      for (auto& n : names) out.push_back({std::move(n), "TEXT"});
      return out;
    };
    out.push_back(std::make_shared<sdk::TablePluginAdapter>(
        "kelvra_instance_metadata",
        columns({"availability_domain", "fault_domain", "compartment_id", "display_name",
                 "hostname", "region", "state", "environment", "hostclass", "error_message",
                 "last_updated", "imds_version"}),
        [](const utils::Context&, const sdk::QueryContext&) -> utils::Result<sdk::Rows> {
          // environment is returned but not selected by the decorator, so the expected rows leave
          // it out.
          return sdk::Rows{{{"compartment_id", "ocid1.compartment.x"},
                            {"hostname", "h1"},
                            {"hostclass", "HC"},
                            {"environment", "overlay"}}};
        }));
    out.push_back(std::make_shared<sdk::TablePluginAdapter>(
        "kelvra_agent_metadata",
        columns({"name", "version", "id", "start_time", "memory_limit", "cpu_limit",
                 "error_message", "last_updated"}),
        [](const utils::Context&, const sdk::QueryContext&) -> utils::Result<sdk::Rows> {
          return sdk::Rows{{{"name", "vrk-agent"},
                            {"version", "1.2.3"},
                            {"last_updated", "2026-12-15T06:00:00Z"}}};
        }));
    return out;
  }
  std::atomic<int> probe_reads{0};
  std::mutex mu;  // guards asked
  std::set<std::string> asked;
};

class ConfigPluginStandInTest : public ::testing::Test {
 protected:
  // The extension socket lives in the per-test temporary directory.
  std::string Socket() const { return dir_.path() + "/osquery.em"; }

  // Serves the plugin and the tables to a stand-in that simulates
  // `ticks` seconds of schedule, and waits for it to end.
  std::unique_ptr<StandInProcess> RunStandIn(const std::string& remote_config, bool auth,
                                             Tables& tables, int ticks,
                                             std::vector<std::string> extra_args = {}) {
    tools::fakedataplane::Options dp_options;
    // The fake data plane answers GetConfig with this remote configuration text.
    dp_options.config_json = remote_config;
    tools::fakedataplane::FakeDataPlane data_plane(dp_options);
    http::Client client(http::ClientOptions{});
    env::FakeEnvironmenter environment;
    config::VrkDpClientConfig dp_cfg;
    dp_cfg.Endpoint = data_plane.Endpoint();
    dp_cfg.Schemes = {"http"};
    dp_cfg.Basepath = "/20230505";
    auto dp =
        vrk_dp_api::VrkDpClient::New(dp_cfg, logging::Logger(), &client, environment, nullptr);
    EXPECT_TRUE(dp);

    auto agent = std::make_shared<config::AgentConfig>();
    agent->AuthConfig.IsQueryAuthEnabled = auth;
    std::shared_mutex settings_mu;
    NoTables loader;
    ConfigPluginDeps deps;
    // No jitter sleep, so the fetch happens at once.
    deps.skip_jitter = true;
    deps.dp = dp.get();
    deps.loader = &loader;
    // A no-op credential source; gating here comes only from kelvra_query_auth.
    deps.update_query_ids = [](const std::vector<std::string>&) {};
    deps.agent_config = agent;
    deps.settings_mu = &settings_mu;

    // Requires the vireth extension, selects vrkConfig as the config plugin and simulates `ticks`
    // seconds of schedule.
    std::vector<std::string> args = {"--require",        "vireth",
                                     "--config-plugin",  "vrkConfig",
                                     "--schedule-ticks", std::to_string(ticks),
                                     "--first-uuid",     "7"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto standin = std::make_unique<StandInProcess>(Socket(), std::move(args));
    // The process must be listening before the server connects to its socket.
    EXPECT_TRUE(standin->WaitFor("listening"));
    auto server =
        extensionmanager::NewServer(ServerConfig(Socket()), logging::Logger(), {"", nullptr, {}});
    EXPECT_TRUE(server.ok());
    if (!server.ok()) return standin;
    auto plugins = tables.Make();
    // The config plugin is registered together with the test tables in one call.
    plugins.push_back(NewConfigPlugin(std::move(deps)));
    (*server)->RegisterPlugin(std::move(plugins));
    EXPECT_TRUE((*server)->Run(utils::Context::Background()).ok());
    // The process must end with exit status 0.
    EXPECT_EQ(standin->Wait(), 0);
    return standin;
  }

  // A run counts only when it was not skipped, ended with status 0 and returned exactly one row,
  // the single row of kelvra_probe.
  static int Runs(const StandInProcess& standin, const std::string& name) {
    int n = 0;
    for (const auto& e : standin.Events()) {
      if (e.value("event", "") == "scheduled" && e.value("name", "") == name &&
          !e.contains("skipped") && e.value("status", -1) == 0 && e.value("rows", 0) == 1) {
        ++n;
      }
    }
    return n;
  }
  // Counts only the skips that the process reports as caused by discovery.
  static int Skips(const StandInProcess& standin, const std::string& name) {
    int n = 0;
    for (const auto& e : standin.Events()) {
      if (e.value("event", "") == "scheduled" && e.value("name", "") == name &&
          e.value("skipped", "") == "discovery") {
        ++n;
      }
    }
    return n;
  }

  TempDir dir_;
};

TEST_F(ConfigPluginStandInTest, ScheduledQueryRunsOnItsInterval) {
  Tables tables;
  auto standin = RunStandIn(R"({"notModified":false,"queries":{"queries":[
      {"scheduledQueryId":"sq-1","query":"select value from kelvra_probe;",
       "queryType":"SCHEDULED_QUERY","interval":3}]}})",
                            false, tables, 7);
  auto config = standin->WaitFor("config");
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["status"], 0);
  EXPECT_EQ((*config)["sources"], nlohmann::json::array({"config1"}));
  EXPECT_EQ((*config)["queries"], nlohmann::json::array({"sq-1"}));
  // Seconds 3 and 6 of the seven.
  EXPECT_EQ(Runs(*standin, "sq-1"), 2);
  EXPECT_EQ(tables.probe_reads.load(), 2);
}

TEST_F(ConfigPluginStandInTest, PacksRunOnlyWhileAuthorised) {
  Tables tables;
  auto standin = RunStandIn(R"({"notModified":false,"queries":{"queries":[
      {"scheduledQueryId":"allowed","query":"select value from kelvra_probe;",
       "queryType":"SCHEDULED_QUERY","interval":2},
      {"scheduledQueryId":"denied","query":"select value from kelvra_probe;",
       "queryType":"SCHEDULED_QUERY","interval":2}]}})",
                            true, tables, 4);
  auto config = standin->WaitFor("config");
  ASSERT_TRUE(config);
  // Pack queries are reported as pack_, then the pack name carrying the list position, then _ and
  // the query id.
  EXPECT_EQ((*config)["queries"], nlohmann::json::array({"pack_scheduled_query_0_allowed",
                                                         "pack_scheduled_query_1_denied"}));
  EXPECT_EQ(Runs(*standin, "pack_scheduled_query_0_allowed"), 2);
  // With interval 2 over 4 ticks each pack is due twice, at seconds 2 and 4. The denied pack is
  // skipped both times.
  EXPECT_EQ(Skips(*standin, "pack_scheduled_query_1_denied"), 2);
  // Both reads come from the allowed pack.
  EXPECT_EQ(tables.probe_reads.load(), 2);
  std::lock_guard lock(tables.mu);
  // Both ids were looked up, so each pack's discovery query reached the table with its own id.
  EXPECT_EQ(tables.asked, (std::set<std::string>{"allowed", "denied"}));
}

// The decorator queries of "config1" read the metadata tables by their own
// column names and keep the decoration keys through their aliases.
TEST_F(ConfigPluginStandInTest, DecoratorsReadTheMetadataTables) {
  const std::string instance =
      "select hostname, hostclass, compartment_id AS compartmentId from kelvra_instance_metadata;";
  const std::string agent =
      "select version AS vrk_agent_version, last_updated from kelvra_agent_metadata;";
  Tables tables;
  // The remote configuration has no rules or queries, so config1 holds only decorators. Zero ticks
  // means no schedule runs, only the two extra queries.
  auto standin = RunStandIn(R"({"notModified":false})", false, tables, 0,
                            {"--query", instance, "--query", agent});
  auto config = standin->WaitFor("config");
  ASSERT_TRUE(config);
  // Each result is found by its SQL text.
  auto inst = standin->WaitFor("query", {{"sql", instance}});
  ASSERT_TRUE(inst);
  EXPECT_EQ((*inst)["status"], 0) << (*inst)["message"];
  // The rows carry the aliases compartmentId and vrk_agent_version, the decoration keys, in place
  // of the table's column names.
  EXPECT_EQ((*inst)["rows"],
            nlohmann::json::parse(
                R"([{"compartmentId":"ocid1.compartment.x","hostclass":"HC","hostname":"h1"}])"));
  auto ag = standin->WaitFor("query", {{"sql", agent}});
  ASSERT_TRUE(ag);
  EXPECT_EQ((*ag)["status"], 0) << (*ag)["message"];
  EXPECT_EQ((*ag)["rows"],
            nlohmann::json::parse(
                R"([{"last_updated":"2026-12-15T06:00:00Z","vrk_agent_version":"1.2.3"}])"));
}

}  // namespace
}  // namespace vireth::common::osquery::configuration
