// vrk-agent as osqueryd runs it: a child process under the osqueryd
// stand-in, against the fake cloud services on loopback.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/cmd/testing/agent_harness.h"

namespace vireth::internal::cmd {
namespace {

using testing::AgentHarness;
using testing::HarnessOptions;
using testing::HostKind;

// Reads the whole file as bytes. A missing file gives an empty string, which the id check below
// then reports as a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The base arguments shared by the tests that need no plugins. The later tests spell out the same
// base and add plugin and tick flags to it.
std::vector<std::string> StandInArgs() {
  return {"--require",  "vrk-agent", "--timeout", "120",
          "--interval", "1",         "--serve",   "--die-with-parent"};
}

// Starts the stand-in and the agent and waits until the agent runs.
void StartBoth(AgentHarness& h) {
  h.StartStandIn(StandInArgs());
  // The agent is started only after the standin process has logged listening. The registration
  // wait comes last, after the agent reports it is running.
  ASSERT_TRUE(h.standin().WaitFor("listening").has_value());
  h.StartAgent();
  ASSERT_TRUE(h.WaitForOutput("VRK Agent is running", std::chrono::seconds(120)))
      << h.AgentOutput();
  ASSERT_TRUE(h.standin()
                  .WaitFor("registered", {{"name", "vrk-agent"}}, std::chrono::seconds(60))
                  .has_value());
}

// Parameterised over the host kind, so each test runs once on-premises and once on the overlay
// host.
class DaemonTest : public ::testing::TestWithParam<HostKind> {};

TEST_P(DaemonTest, RunsDumpsOnQuitAndLeavesOnTerm) {
  HarnessOptions o;
  o.kind = GetParam();
  AgentHarness h(o);
  StartBoth(h);
  const std::string out = h.AgentOutput();
  // These messages come from the start-up log and the health check, so finding them shows that
  // Start's early steps ran.
  EXPECT_NE(out.find("start compliant check"), std::string::npos);
  EXPECT_NE(out.find("vrk-dp-api health check request succeeded without authentication"),
            std::string::npos);
  EXPECT_NE(out.find("\"msg\":\"retrieved agentId\""), std::string::npos);

  // The agent id is kept exactly, privately.
  const std::string id_file = h.dir() + "/keys/vrk-agent-id";
  const std::string id = ReadFile(id_file);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.find('\n'), std::string::npos);
  // The id file must be mode 0600. Masking with perms::all drops any other bits before the
  // comparison.
  EXPECT_EQ(std::filesystem::status(id_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Only the overlay host's id is known in advance; on-premises, only its form is checked.
  if (GetParam() == HostKind::kOverlay) {
    EXPECT_EQ(id, "inst-1");
  }

  // Every data-plane call after start-up carries the identity headers.
  bool saw_config = false;
  // Only requests to a /config target are checked. Each must carry the same agent id as the file,
  // non-empty host and OS headers, and an authorization header.
  for (const auto& r : h.data_plane().Requests()) {
    if (r.request.target.find("/config") == std::string::npos) continue;
    saw_config = true;
    EXPECT_EQ(r.request.Header("agent-id"), id);
    EXPECT_FALSE(r.request.Header("host-id").empty());
    EXPECT_FALSE(r.request.Header("os-info").empty());
    EXPECT_TRUE(r.request.HasHeader("authorization"));
  }
  EXPECT_TRUE(saw_config);

  // Sends SIGQUIT twice and waits each time for the end-of-stacks marker, so a dump can be
  // repeated without ending the process.
  for (int i = 0; i < 2; ++i) {
    h.SignalAgent(SIGQUIT);
    ASSERT_TRUE(h.WaitForOutput("=== end of the stacks ===", std::chrono::seconds(30)));
  }
  // If the agent has not exited within a 500 ms window, that is taken to show that SIGQUIT left it
  // running.
  EXPECT_FALSE(h.WaitAgentExit(std::chrono::milliseconds(500)).has_value())
      << "a quit signal leaves the agent running";
  // The escaped quotes match the thread name as it appears inside a JSON-encoded log field.
  EXPECT_NE(h.AgentOutput().find("\\\"vrk-signals\\\""), std::string::npos)
      << "the dump names the threads";

  h.SignalAgent(SIGTERM);
  auto status = h.WaitAgentExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  // A signal-driven stop exits 0, unlike the failure paths below, which exit 1.
  EXPECT_EQ(*status, 0);
  const std::string end = h.AgentOutput();
  EXPECT_NE(end.find("received a SIGTERM signal, stopping the VRK agent"), std::string::npos);
  EXPECT_NE(end.find("wait before exiting the agent"), std::string::npos);
  // The stop flushed what was pending in one post.
  bool metrics_posted = false;
  // Every /metrics post must contain agentStart, and the flush on stop must have produced at least
  // one.
  for (const auto& r : h.data_plane().Requests()) {
    if (r.request.target.find("/metrics") != std::string::npos) {
      metrics_posted = true;
      EXPECT_NE(r.request.body.find("agentStart"), std::string::npos);
    }
  }
  EXPECT_TRUE(metrics_posted);
}

TEST_P(DaemonTest, LeavesWhenOsquerydGoesAway) {
  HarnessOptions o;
  o.kind = GetParam();
  AgentHarness h(o);
  StartBoth(h);
  // Killing the standin process stops the extension server. This runs on_server_failure and
  // cancels the agent context, and Start then returns the failure, so the exit status is 1.
  h.standin().Kill();
  auto status = h.WaitAgentExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << h.AgentOutput();
  EXPECT_EQ(*status, 1);
  const std::string out = h.AgentOutput();
  EXPECT_NE(out.find("the extension server stopped, stopping the VRK agent"), std::string::npos);
  EXPECT_NE(out.find("wait before exiting the agent"), std::string::npos);
}

// The name generator gives readable suffixes, OnPrem and Overlay, instead of parameter indexes.
INSTANTIATE_TEST_SUITE_P(Hosts, DaemonTest,
                         ::testing::Values(HostKind::kOnPrem, HostKind::kOverlay),
                         [](const auto& info) {
                           return info.param == HostKind::kOnPrem ? "OnPrem" : "Overlay";
                         });

// A scheduled query on the stand-in's "time" table, delivered as the remote
// configuration.
constexpr const char* kScheduledTimeQuery = R"({
  "notModified": false, "lastUpdatedAt": 1700000000000, "batchInterval": 1,
  "detectorRules": {"rules": []},
  "queries": {"queries": [{"scheduledQueryId": "juntradatasource-time-1",
    "query": "select unix_time, timezone from time", "interval": 1, "platform": "",
    "queryType": "SCHEDULED_QUERY", "sizeLimit": 1}]},
  "tableConfiguration": {}
})";

TEST_P(DaemonTest, ScheduledSnapshotBecomesALogRequest) {
  HarnessOptions o;
  o.kind = GetParam();
  o.remote_config_json = kScheduledTimeQuery;
  AgentHarness h(o);
  // Registers the agent's config, logger and distributed plugins by name and runs the schedule in
  // 100 ms ticks, 600 of them, with distributed reads every 2.
  h.StartStandIn({"--require",
                  "vrk-agent",
                  "--timeout",
                  "120",
                  "--interval",
                  "1",
                  "--config-plugin",
                  "vrkConfig",
                  "--logger-plugin",
                  "vrkLogger",
                  "--distributed-plugin",
                  "vrkAdhocQueries",
                  "--schedule-ticks",
                  "600",
                  "--tick-ms",
                  "100",
                  "--distributed-interval",
                  "2",
                  "--serve",
                  "--die-with-parent"});
  ASSERT_TRUE(h.standin().WaitFor("listening").has_value());
  h.StartAgent();
  auto registered =
      h.standin().WaitFor("registered", {{"name", "vrk-agent"}}, std::chrono::seconds(120));
  ASSERT_TRUE(registered.has_value()) << h.AgentOutput();
  // The registration event lists the registered plugins by kind. Each kind must hold exactly the
  // one plugin named in the flags.
  const auto& registry = (*registered)["registry"];
  EXPECT_EQ(registry["config"], nlohmann::json::array({"vrkConfig"}));
  EXPECT_EQ(registry["logger"], nlohmann::json::array({"vrkLogger"}));
  EXPECT_EQ(registry["distributed"], nlohmann::json::array({"vrkAdhocQueries"}));

  // Waits for a configuration load with status 0; it must contain the scheduled query from the
  // remote configuration.
  auto config = h.standin().WaitFor("config", {{"status", 0}}, std::chrono::seconds(60));
  ASSERT_TRUE(config.has_value()) << h.AgentOutput();
  EXPECT_NE((*config)["queries"].dump().find("juntradatasource-time-1"), std::string::npos);
  ASSERT_TRUE(h.standin()
                  .WaitFor("scheduled", {{"name", "juntradatasource-time-1"}, {"status", 0}},
                           std::chrono::seconds(60))
                  .has_value());

  // The snapshot reaches the data plane as a result LogRequest.
  std::optional<nlohmann::json> items;
  // Polls the data plane for up to 600 rounds of 100 ms, about a minute, looking for a POST to a
  // /log target whose logType is result.
  for (int i = 0; i < 600 && !items; ++i) {
    for (const auto& r : h.data_plane().Requests()) {
      if (r.request.method != "POST" || r.request.target.find("/log") == std::string::npos) {
        continue;
      }
      auto body = nlohmann::json::parse(r.request.body, nullptr, false);
      if (body.is_discarded() || body.value("logType", "") != "result") continue;
      EXPECT_FALSE(body.value("agentId", "").empty());
      EXPECT_FALSE(body.value("submitTime", "").empty());
      // When the post carries compressedResultData, its decoded form from the harness is parsed.
      // Otherwise resultData is read directly from the body.
      if (auto it = r.decoded.find("compressedResultData"); it != r.decoded.end()) {
        items = nlohmann::json::parse(it->second, nullptr, false);
      } else {
        items = body["resultData"];
      }
      // Only the first result log found is examined, so later posts cannot change the outcome.
      break;
    }
    if (!items) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(items.has_value()) << h.AgentOutput();
  ASSERT_TRUE(items->is_array() && !items->empty()) << items->dump();
  const auto& item = (*items)[0];
  EXPECT_EQ(item.value("scheduledQueryId", ""), "juntradatasource-time-1") << item.dump();
  ASSERT_TRUE(item.contains("snapshot") && !item["snapshot"].empty()) << item.dump();
  EXPECT_TRUE(item["snapshot"][0].contains("unix_time")) << item.dump();
  // The time table's row must carry unix_time, and its timezone is UTC.
  EXPECT_EQ(item["snapshot"][0].value("timezone", ""), "UTC");
}

// Runs one ad-hoc query pushed by the fake websocket; returns the posted
// result document.
std::optional<nlohmann::json> RunAdhocQuery(AgentHarness& h);

TEST_P(DaemonTest, AdhocQueryFromTheWebsocketReturnsItsResults) {
  HarnessOptions o;
  o.kind = GetParam();
  AgentHarness h(o);
  auto posted = RunAdhocQuery(h);
  ASSERT_TRUE(posted.has_value()) << h.AgentOutput();
  const std::string text = posted->dump();
  // The posted result must name the pushed query id, the status COMPLETED and the UTC row.
  EXPECT_NE(text.find("juntraadhocquery-7"), std::string::npos) << text;
  EXPECT_NE(text.find("COMPLETED"), std::string::npos) << text;
  EXPECT_NE(text.find("UTC"), std::string::npos) << text;
}

TEST(Daemon, AdhocQueryRefusedWithoutAuthorisationHelper) {
  // Query authorisation on, with no permission check in this build: the
  // query is refused and reported as failed, never run.
  HarnessOptions o;
  // With query authorisation on, the same pushed query must come back FAILED and without any row,
  // so UTC must be absent.
  o.config_overrides = "authConfig { isQueryAuthEnabled = true }";
  AgentHarness h(o);
  auto posted = RunAdhocQuery(h);
  ASSERT_TRUE(posted.has_value()) << h.AgentOutput();
  const std::string text = posted->dump();
  EXPECT_NE(text.find("juntraadhocquery-7"), std::string::npos) << text;
  EXPECT_NE(text.find("FAILED"), std::string::npos) << text;
  EXPECT_EQ(text.find("UTC"), std::string::npos) << text;
}

// Each start-up stage has its own timeout. If one runs out, the function records a failure and
// returns nullopt, and the caller's ASSERT then prints the agent output.
std::optional<nlohmann::json> RunAdhocQuery(AgentHarness& h) {
  h.StartStandIn({"--require", "vrk-agent", "--timeout", "120", "--interval", "1",
                  "--distributed-plugin", "vrkAdhocQueries", "--schedule-ticks", "1200",
                  "--tick-ms", "100", "--distributed-interval", "1", "--serve",
                  "--die-with-parent"});
  if (!h.standin().WaitFor("listening")) {
    ADD_FAILURE() << "the stand-in did not start";
    return std::nullopt;
  }
  h.StartAgent();
  if (!h.standin().WaitFor("registered", {{"name", "vrk-agent"}}, std::chrono::seconds(120))) {
    ADD_FAILURE() << "the agent did not register";
    return std::nullopt;
  }
  // The agent opens the websocket and asks for queries.
  if (!h.adhoc().WaitFor(
          [](const auto& sessions) {
            return !sessions.empty() && sessions.back().open && !sessions.back().messages.empty();
          },
          std::chrono::seconds(60))) {
    ADD_FAILURE() << "no websocket session asked for queries";
    return std::nullopt;
  }
  const auto sessions = h.adhoc().Sessions();
  // The first message must ask for at most 100 queries, and the handshake must carry an
  // authorization header.
  EXPECT_NE(sessions.back().messages[0].find("\"limit\":100"), std::string::npos)
      << sessions.back().messages[0];
  EXPECT_TRUE(sessions.back().handshake.HasHeader("authorization")) << "the handshake is signed";

  // Pushes one ad-hoc query on the time table with a size limit of 1.
  h.adhoc().Push(R"({"adhocQueryCollection": {"items": [{"adhocQueryId": "juntraadhocquery-7",
    "query": "select unix_time, timezone from time", "monitoringRegion": "us-phoenix-1",
    "resourcePrincipalToken": "rpt-7", "servicePrincipalSessionToken": "spst-7",
    "sizeLimit": 1}]}})");
  std::optional<nlohmann::json> posted;
  // Polls up to 600 times at 100 ms for /adhoc/results posts, preferring the decoded body when the
  // harness has one. Every parseable post overwrites posted, so the last one found wins.
  for (int i = 0; i < 600 && !posted; ++i) {
    for (const auto& r : h.adhoc().Requests()) {
      if (r.request.target.find("/adhoc/results") == std::string::npos) continue;
      auto body = nlohmann::json::parse(r.decoded ? *r.decoded : r.request.body, nullptr, false);
      if (!body.is_discarded()) posted = body;
    }
    if (!posted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return posted;
}

TEST(Daemon, LoadTestWithoutAFirstFetchRunsOnItsOwnConfiguration) {
  tools::testhttp::TempDir files;
  tools::testhttp::WriteFile(files.File("loadtest.json"), R"({
    "notModified": false, "lastUpdatedAt": 1700000000000, "dropResults": true,
    "detectorRules": {"rules": []},
    "queries": {"queries": [{"scheduledQueryId": "juntradatasource-load-1",
      "query": "select unix_time from time", "interval": 1, "platform": "",
      "queryType": "SCHEDULED_QUERY", "sizeLimit": 1}]},
    "tableConfiguration": {}
  })");
  HarnessOptions o;
  // loadTestConfigPath points the agent at the local file. Its dropResults true must keep the
  // logger plugin out of the registry.
  o.config_overrides = "loadTestConfigPath = \"" + files.File("loadtest.json") + "\"";
  AgentHarness h(o);
  tools::testhttp::Reply down;
  down.status = 500;
  down.content_type = "application/json";
  down.body = R"({"code":"InternalError","message":"down"})";
  // Queues four 500 replies on /config, so the initial configuration fetch fails and the agent has
  // to run on the load-test file.
  for (int i = 0; i < 4; ++i) h.data_plane().Script("/config", down);
  h.StartStandIn({"--require", "vrk-agent", "--timeout", "120", "--interval", "1",
                  "--config-plugin", "vrkConfig", "--serve", "--die-with-parent"});
  ASSERT_TRUE(h.standin().WaitFor("listening").has_value());
  h.StartAgent();
  auto registered =
      h.standin().WaitFor("registered", {{"name", "vrk-agent"}}, std::chrono::seconds(120));
  ASSERT_TRUE(registered.has_value()) << h.AgentOutput();
  // The logger list defaults to an empty array when the registry has no logger key, so an absent
  // key also passes.
  EXPECT_EQ(
      (*registered)["registry"].value("logger", nlohmann::json::array()).dump().find("vrkLogger"),
      std::string::npos)
      << "dropResults leaves the logger out: " << registered->dump();
  EXPECT_EQ((*registered)["registry"]["config"], nlohmann::json::array({"vrkConfig"}));
  auto config = h.standin().WaitFor("config", {{"status", 0}}, std::chrono::seconds(60));
  ASSERT_TRUE(config.has_value()) << h.AgentOutput();
  EXPECT_NE((*config)["queries"].dump().find("juntradatasource-load-1"), std::string::npos);
  const std::string out = h.AgentOutput();
  EXPECT_NE(out.find("failed to get the initial configurations from vrk dp api"),
            std::string::npos);
  EXPECT_NE(out.find("Load Testing is Enabled"), std::string::npos);
}

TEST(Daemon, FailedFirstFetchStillRunsOnTheLocalTables) {
  AgentHarness h;
  tools::testhttp::Reply down;
  down.status = 500;
  down.content_type = "application/json";
  down.body = R"({"code":"InternalError","message":"down"})";
  // The same four 500 replies as above, but with no load-test file, so the agent has no remote
  // configuration at all.
  for (int i = 0; i < 4; ++i) h.data_plane().Script("/config", down);
  StartBoth(h);
  const std::string out = h.AgentOutput();
  EXPECT_NE(out.find("failed to get the initial configurations from vrk dp api"),
            std::string::npos);
  // Without remote configuration, the agent must log that merging and plugin updates were skipped.
  // Without loadTestConfigPath, it must not enter load-test mode.
  EXPECT_NE(out.find("skipped merging with the nil remote configurations"), std::string::npos);
  EXPECT_NE(out.find("skipped updating plugins with the nil remote configurations"),
            std::string::npos);
  EXPECT_EQ(out.find("Load Testing is Enabled"), std::string::npos);
}

TEST(Daemon, BrokenConfigurationExitsOne) {
  struct Case {
    std::string name;
    std::string overrides;
    std::string logged;
  };
  // A syntax error and a wrongly typed section value must both fail the configuration step. Each
  // must exit 1 after the exit wait and print an Error: line.
  for (const Case& c : std::vector<Case>{
           {"Syntax", "logging { debug = ", "failed to get VRK Agent configuration"},
           {"BadSection", "extensionServer { timeout = \"soon\" }",
            "failed to get VRK Agent configuration"},
       }) {
    SCOPED_TRACE(c.name);
    HarnessOptions o;
    o.config_overrides = c.overrides;
    AgentHarness h(o);
    h.StartAgent();
    auto status = h.WaitAgentExit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const std::string out = h.AgentOutput();
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    EXPECT_NE(out.find("wait before exiting the agent"), std::string::npos);
    EXPECT_NE(out.find("Error: "), std::string::npos);
  }
}

TEST(Daemon, UnreachableDataPlaneEndsTheStart) {
  HarnessOptions o;
  // Nothing listens on port 1 of loopback, so the health check fails and start-up ends with status
  // 1.
  o.config_overrides = "vrkClient { endpoint = \"127.0.0.1:1\" }";
  AgentHarness h(o);
  h.StartAgent();
  auto status = h.WaitAgentExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(h.AgentOutput().find("vrk-dp-api healthcheck failed"), std::string::npos);
}

TEST(Daemon, AgentNotFoundRenewsTheIdentity) {
  HarnessOptions o;
  o.kind = HostKind::kOverlay;
  AgentHarness h(o);
  tools::testhttp::Reply not_found;
  not_found.status = 404;
  not_found.content_type = "application/json";
  not_found.body = R"({"code":"NotFound","message":"Agent not found"})";
  // A single 404 Agent not found reply on /config triggers the identity renewal on the overlay
  // host.
  h.data_plane().Script("/config", not_found);
  // Counts the session tokens issued before start, so the extra tokens from the renewal can be
  // measured against it.
  const int tokens_before = h.cloud().Issued("/v1/resourcePrincipalSessionToken");
  StartBoth(h);
  ASSERT_TRUE(h.WaitForOutput("set vrk clients with the new agentId", std::chrono::seconds(60)))
      << h.AgentOutput();
  const std::string out = h.AgentOutput();
  EXPECT_NE(out.find("received set agentId signal, reset agentId for dp-api, dp-adhoc clients..."),
            std::string::npos);
  EXPECT_NE(out.find("set vrk clients with the new resource principal signer"), std::string::npos);
  // The renewal fetched fresh tokens: one for the new signer, one for the id.
  EXPECT_GE(h.cloud().Issued("/v1/resourcePrincipalSessionToken"), tokens_before + 3);
  h.SignalAgent(SIGTERM);
  ASSERT_TRUE(h.WaitAgentExit(std::chrono::seconds(60)).has_value());
  // The flush after the renewal carries the renewed header set.
  bool renewed = false;
  for (const auto& r : h.data_plane().Requests()) {
    if (r.request.target.find("/metrics") != std::string::npos) {
      // Each /metrics request overwrites renewed, so only the last one decides, and it must carry
      // the overlay id.
      renewed = r.request.Header("agent-id") == "inst-1";
    }
  }
  EXPECT_TRUE(renewed);
}

TEST(Daemon, AgentNotFoundOnPremChangesNothing) {
  AgentHarness h;
  tools::testhttp::Reply not_found;
  not_found.status = 404;
  not_found.content_type = "application/json";
  not_found.body = R"({"code":"NotFound","message":"Agent not found"})";
  h.data_plane().Script("/config", not_found);
  StartBoth(h);
  // On-premises, the same 404 only logs that manual re-registration is needed, and no new agent id
  // is set.
  ASSERT_TRUE(h.WaitForOutput("agents needs to be manually re-registered with user principal token",
                              std::chrono::seconds(60)))
      << h.AgentOutput();
  EXPECT_EQ(h.AgentOutput().find("set vrk clients with the new agentId"), std::string::npos);
}

}  // namespace
}  // namespace vireth::internal::cmd
