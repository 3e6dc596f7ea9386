/*
 * Tests the extension manager wrappers: config validation and its exact error texts, the socket
 * path length limit, failure when nothing listens, local server calls on a fake SDK server, and
 * end-to-end runs against a StandInProcess that plays osqueryd on the socket. TestPlugins supplies
 * a table, config, logger and distributed plugin that record, under one mutex, what the process
 * sent them. The end-to-end tests register these plugins, call Run, then wait for the process's
 * JSON events with WaitFor. The ping test drives the ping loop with a FakeClock so that its timing
 * does not depend on real time.
 */
#include "common/osquery/extensionmanager/extension_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/build/build.h"
#include "common/logging/recording_logger.h"
#include "common/osquery/testing/standin_process.h"
#include "common/utils/clock.h"

namespace vireth::common::osquery::extensionmanager {
namespace {

using osquery::testing::StandInProcess;
using osquery::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using utils::Context;

// Builds a valid config whose options equal the defaults (3s timeout, 5s ping); ServerOpts[0] is
// the timeout entry, which NoOsquerydWithinTimeout lowers.
config::ExtensionServerConfig Config(const std::string& socket, std::string name = "vireth") {
  config::ExtensionServerConfig c;
  c.Name = std::move(name);
  c.Socket = socket;
  c.ServerOpts = {{config::ExtensionServerOption::Kind::kServerTimeout, std::chrono::seconds(3)},
                  {config::ExtensionServerOption::Kind::kPingInterval, std::chrono::seconds(5)}};
  c.Timeout = std::chrono::seconds(3);
  return c;
}

// Each case must fail identically on both sides, apart from the "server"/"client" word in the
// prefix.
TEST(ExtensionConfigTest, ValidationTexts) {
  struct Case {
    std::string name, socket, server_error, client_error;
  } cases[] = {
      {"", "",
       "invalid extension manager config for server: extension manager server name is not set",
       "invalid extension manager config for client: extension manager server name is not set"},
      {"", "/tmp/x.em",
       "invalid extension manager config for server: extension manager server name is not set",
       "invalid extension manager config for client: extension manager server name is not set"},
      {"vireth", "",
       "invalid extension manager config for server: extension socket path is not set",
       "invalid extension manager config for client: extension socket path is not set"},
  };
  // The first case has both fields empty and still reports only the name, since the name is
  // checked first.
  for (const auto& c : cases) {
    auto cfg = Config(c.socket, c.name);
    auto server = NewServer(cfg, logging::Logger());
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().Text(), c.server_error);
    auto client = NewClient(cfg, logging::Logger());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Text(), c.client_error);
  }
}

TEST(ExtensionConfigTest, SocketPathLimit) {
  TempDir dir;
  // The manager path may be 97 characters long; one more is refused.
  std::string longest = dir.path() + "/" + std::string(97 - dir.path().size() - 1, 's');
  ASSERT_EQ(longest.size(), 97u);
  auto too_long = NewServer(Config(longest + "s"), logging::Logger());
  ASSERT_FALSE(too_long.ok());
  EXPECT_THAT(too_long.error().Text(),
              HasSubstr("failed to initialize osquery extension manager server: socket path"));
  EXPECT_THAT(too_long.error().Text(), HasSubstr("too long"));

  // At the limit the path is accepted and a stand-in serves it.
  StandInProcess standin(longest, {"--serve", "--first-uuid", "65535"});
  ASSERT_TRUE(standin.WaitFor("listening"));
  auto cfg = Config(longest);
  auto server = NewServer(cfg, logging::Logger());
  ASSERT_TRUE(server.ok()) << server.error().Text();
  (*server)->RegisterPlugin({std::make_shared<sdk::TablePluginAdapter>(
      "long_path", std::vector<sdk::ColumnDefinition>{{"a", "TEXT", 0}},
      [](const Context&, const sdk::QueryContext&) -> utils::Result<Rows> {
        return Rows{{{"a", "x"}}};
      })});
  ASSERT_TRUE((*server)->Run(Context::Background()).ok());
  ASSERT_TRUE(standin.WaitFor("registered", {{"uuid", 65535}}));
  auto client = NewClient(cfg, logging::Logger());
  ASSERT_TRUE(client.ok());
  // A plugin served on the longest accepted path must still answer a query end to end.
  auto row = (*client)->QueryRow("SELECT a FROM long_path");
  ASSERT_TRUE(row.ok()) << row.error().Text();
  EXPECT_EQ(row->at("a"), "x");
}

TEST(ExtensionConfigTest, NoOsquerydWithinTimeout) {
  TempDir dir;
  auto cfg = Config(dir.path() + "/missing.em");
  // Both the server timeout and the client timeout drop to 300ms so the failure on the
  // never-created socket comes quickly.
  cfg.ServerOpts[0].value = std::chrono::milliseconds(300);
  cfg.Timeout = std::chrono::milliseconds(300);
  auto server = NewServer(cfg, logging::Logger());
  ASSERT_FALSE(server.ok());
  EXPECT_THAT(server.error().Text(),
              HasSubstr("failed to initialize osquery extension manager server: "));
  auto client = NewClient(cfg, logging::Logger());
  ASSERT_FALSE(client.ok());
  EXPECT_THAT(client.error().Text(), HasSubstr("failed to initiate extension manager client: "));
}

// Answers everything locally: counts registered plugins, and Run returns at once.
class FakeSdkServer : public sdk::OsqueryExtensionServer {
 public:
  sdk::ExtensionStatus Ping() override { return {0, "OK", 0}; }
  void RegisterPlugin(std::vector<std::shared_ptr<sdk::OsqueryPlugin>> plugins) override {
    registered += plugins.size();
  }
  utils::Status Run() override { return utils::Ok(); }
  utils::Status Shutdown() override { return utils::Ok(); }
  size_t registered = 0;
};

TEST(ExtensionServerTest, LocalOperationsWithoutOsqueryd) {
  auto [logger, core] = logging::NewRecordingLogger();
  auto fake = std::make_unique<FakeSdkServer>();
  FakeSdkServer* sdk = fake.get();
  // No failure handler is given; these calls never start the run loop.
  ExtensionServer server(std::move(fake), logger, nullptr);

  auto ping = server.Ping(Context::Background());
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->code, 0);
  EXPECT_EQ(ping->message, "OK");
  EXPECT_EQ(ping->uuid, 0);
  EXPECT_TRUE(server.Restart(Context::Background()).ok());

  // An empty list never reaches the SDK server, so registered stays 0 and exactly one warning is
  // logged.
  server.RegisterPlugin({});
  EXPECT_EQ(sdk->registered, 0u);
  auto warn = core->WithMessage("no plugins provided to register");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::Level::kWarn);
}

// A set of test plugins for one extension, recording what osqueryd sent.
struct TestPlugins {
  // Every callback below takes mu, and the test reads the vectors only while holding it.
  std::mutex mu;  // guards everything below
  std::vector<sdk::QueryContext> contexts;
  std::vector<std::pair<sdk::LogType, std::string>> logs;
  std::vector<std::string> written;
  // Atomic, though generate reads it only while holding mu.
  std::atomic<bool> fail_generate{false};
  // While set, generate waits until it is cleared.
  bool hold = false;
  std::condition_variable held;

  std::vector<std::shared_ptr<sdk::OsqueryPlugin>> Make() {
    std::vector<std::shared_ptr<sdk::OsqueryPlugin>> out;
    out.push_back(std::make_shared<sdk::TablePluginAdapter>(
        "vrk_test",
        std::vector<sdk::ColumnDefinition>{
            {"name", "TEXT", 0}, {"n", "INTEGER", 0}, {"big", "BIGINT", 0}},
        [this](const Context&, const sdk::QueryContext& qc) -> utils::Result<Rows> {
          // The context is recorded before the hold wait, so the test can see that a call has
          // reached generate while it is still blocked; wait releases mu meanwhile.
          std::unique_lock<std::mutex> lock(mu);
          contexts.push_back(qc);
          held.wait(lock, [this] { return !hold; });
          if (fail_generate) return utils::Error("boom");
          return Rows{{{"name", "a"}, {"n", "1"}, {"big", "5000000000"}},
                      {{"name", "b"}, {"n", "2"}, {"big", "6000000000"}}};
        }));
    out.push_back(std::make_shared<sdk::ConfigPluginAdapter>(
        "vrk_config", [](const Context&) -> utils::Result<std::map<std::string, std::string>> {
          // The pack's discovery query matches no row (only "a" and "b" exist), so its query
          // "never" is expected to be skipped.
          nlohmann::json cfg = {
              {"schedule", {{"names", {{"query", "SELECT name FROM vrk_test"}, {"interval", 1}}}}},
              {"packs",
               {{"gated",
                 {{"discovery", {"SELECT 1 FROM vrk_test WHERE name = 'zzz'"}},
                  {"queries", {{"never", {{"query", "SELECT 1"}, {"interval", 1}}}}}}}}}};
          return std::map<std::string, std::string>{{"config1", cfg.dump()}};
        }));
    out.push_back(std::make_shared<sdk::LoggerPluginAdapter>(
        "vrk_logger", [this](const Context&, sdk::LogType t, const std::string& text) {
          std::lock_guard<std::mutex> lock(mu);
          logs.emplace_back(t, text);
          return utils::Ok();
        }));
    out.push_back(std::make_shared<sdk::DistributedPluginAdapter>(
        "vrk_adhoc",
        [](const Context&) -> utils::Result<std::string> {
          // Only the row with n = 2 satisfies n > 1.
          return std::string(R"({"queries":{"q1":"SELECT n FROM vrk_test WHERE n > 1"}})");
        },
        [this](const Context&, const std::string& results) {
          std::lock_guard<std::mutex> lock(mu);
          written.push_back(results);
          return utils::Ok();
        }));
    return out;
  }
};

class EndToEndTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, and so its own socket.
  std::string Socket() const { return dir_.path() + "/osquery.em"; }
  TempDir dir_;
};

TEST_F(EndToEndTest, TablesQueriesAndShutdown) {
  // The first extension gets uuid 4242, which the healthy event and the per-extension socket name
  // below rely on.
  StandInProcess standin(Socket(), {"--serve", "--first-uuid", "4242", "--interval", "0.2"});
  ASSERT_TRUE(standin.WaitFor("listening"));
  auto [logger, core] = logging::NewRecordingLogger();
  auto cfg = Config(Socket());
  auto server = NewServer(cfg, logger);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  TestPlugins plugins;
  (*server)->RegisterPlugin(plugins.Make());
  ASSERT_TRUE((*server)->Run(Context::Background()).ok());

  auto reg = standin.WaitFor("registered");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["name"], "vireth");
  // No ServerDeps version was given, so the build's display version is registered.
  EXPECT_EQ((*reg)["version"], build::DisplayVersion());
  EXPECT_EQ((*reg)["registry"]["table"], nlohmann::json::array({"vrk_test"}));
  EXPECT_EQ((*reg)["registry"]["config"], nlohmann::json::array({"vrk_config"}));
  auto regs = core->WithMessage("registering plugins");
  ASSERT_EQ(regs.size(), 1u);

  // The listening socket is the owner's alone.
  ASSERT_TRUE(standin.WaitFor("healthy", {{"uuid", 4242}}));
  struct stat st {};
  // The extension's own socket is the manager path plus "." and the uuid, here "osquery.em.4242".
  ASSERT_EQ(::stat((Socket() + ".4242").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = NewClient(cfg, logger);
  ASSERT_TRUE(client.ok()) << client.error().Text();

  // Registration carried the columns and their types.
  auto cols = (*client)->GetQueryColumns("SELECT * FROM vrk_test");
  ASSERT_TRUE(cols.ok()) << cols.error().Text();
  EXPECT_EQ(cols->status.code, 0);
  EXPECT_THAT(cols->response,
              ElementsAre(Row{{"name", "TEXT"}}, Row{{"n", "INTEGER"}}, Row{{"big", "BIGINT"}}));

  // The SELECT reaches generate with the constraint; SQLite applies it too.
  auto rows = (*client)->QueryRows("SELECT name, big FROM vrk_test WHERE name = 'b'");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_THAT(*rows, ElementsAre(Row{{"name", "b"}, {"big", "6000000000"}}));
  {
    std::lock_guard<std::mutex> lock(plugins.mu);
    ASSERT_FALSE(plugins.contexts.empty());
    const auto& qc = plugins.contexts.back();
    // Three entries for three columns; "n" has no constraint but still carries its affinity.
    EXPECT_EQ(qc.Constraints.size(), 3u);  // every column, constrained or not
    EXPECT_EQ(qc.Constraints.at("name").Affinity, "TEXT");
    EXPECT_THAT(qc.Constraints.at("name").Constraints,
                ElementsAre(sdk::Constraint{sdk::kOpEquals, "b"}));
    EXPECT_TRUE(qc.Constraints.at("n").Constraints.empty());
    EXPECT_EQ(qc.Constraints.at("n").Affinity, "INTEGER");
    EXPECT_THAT(qc.ColsUsed, ::testing::UnorderedElementsAre("name", "big"));
  }

  // n >= 2 keeps only the second row, so QueryRow succeeds; without a filter both rows return and
  // it fails.
  auto one = (*client)->QueryRow("SELECT n FROM vrk_test WHERE n >= 2");
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ(one->at("n"), "2");
  auto two = (*client)->QueryRow("SELECT n FROM vrk_test");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Text(), "expected 1 row, got 2");

  auto bad = (*client)->QueryRows("SELECT nope FROM vrk_test");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "query returned error: no such column: nope");

  // One call at a time per client: a second caller gives up after 200ms.
  size_t before;
  {
    std::lock_guard<std::mutex> lock(plugins.mu);
    // With hold set, the next generate call blocks after recording its context; before marks where
    // to look for it.
    plugins.hold = true;
    before = plugins.contexts.size();
  }
  std::thread first([&] { EXPECT_TRUE((*client)->QueryRows("SELECT * FROM vrk_test").ok()); });
  // Spins until the first thread's call is inside generate, so the second call below surely
  // overlaps it.
  while (true) {  // until the first call has reached generate
    {
      std::lock_guard<std::mutex> lock(plugins.mu);
      if (plugins.contexts.size() > before) break;
    }
    std::this_thread::yield();
  }
  auto second = (*client)->QueryRows("SELECT * FROM vrk_test");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "timeout after 200ms");
  {
    std::lock_guard<std::mutex> lock(plugins.mu);
    // hold is cleared under mu before notifying, so the waiting predicate sees false and the first
    // call can finish before the join.
    plugins.hold = false;
  }
  plugins.held.notify_all();
  first.join();

  plugins.fail_generate = true;
  auto failed = (*client)->QueryRows("SELECT * FROM vrk_test");
  ASSERT_FALSE(failed.ok());
  // The plugin's error text is carried through under the table error prefix.
  EXPECT_EQ(failed.error().Text(), "query returned error: error generating table: boom");

  // Shutdown deregisters: the stand-in drops the extension and its table.
  ASSERT_TRUE((*server)->Shutdown(Context::Background()).ok());
  EXPECT_TRUE(standin.WaitFor("removed", {{"uuid", 4242}, {"why", "deregistered"}}));
  auto gone = (*client)->QueryRows("SELECT * FROM vrk_test");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "query returned error: no such table: vrk_test");
  EXPECT_TRUE(core->Has("shutting down extension manager server"));
  // Destroying the server shuts the SDK server down again and joins the run thread; no warning
  // means the loop returned without error.
  server->reset();
  EXPECT_FALSE(core->Has("error running extension manager server"));
}

// The process runs two schedule ticks and a distributed round with a fixed time, then asks the
// extension to shut down and exits.
TEST_F(EndToEndTest, ConfigLoggerAndDistributedReachThePlugins) {
  StandInProcess standin(
      Socket(),
      {"--require", "vireth", "--config-plugin", "vrk_config", "--logger-plugin", "vrk_logger",
       "--distributed-plugin", "vrk_adhoc", "--schedule-ticks", "2", "--distributed-interval", "2",
       "--status-interval", "1", "--fixed-time", "1700000000", "--first-uuid", "7"});
  ASSERT_TRUE(standin.WaitFor("listening"));
  auto [logger, core] = logging::NewRecordingLogger();
  std::atomic<int> failures{0};
  auto server = NewServer(Config(Socket()), logger,
                          ServerDeps{"", nullptr, [&](const utils::Error&) { ++failures; }});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  TestPlugins plugins;
  (*server)->RegisterPlugin(plugins.Make());
  ASSERT_TRUE((*server)->Run(Context::Background()).ok());

  // The stand-in finishes its ticks, sends shutdown() and exits.
  EXPECT_EQ(standin.Wait(), 0);
  auto config = standin.WaitFor("config");
  ASSERT_TRUE(config);
  // The pack query is named "pack_" + pack name + "_" + query name.
  EXPECT_EQ((*config)["queries"], nlohmann::json::array({"names", "pack_gated_never"}));
  EXPECT_TRUE(
      standin.WaitFor("scheduled", {{"name", "pack_gated_never"}, {"skipped", "discovery"}}));
  EXPECT_TRUE(standin.WaitFor("logger", {{"features", 1}}));
  EXPECT_TRUE(standin.WaitFor("distributed", {{"status", 0}}));

  std::lock_guard<std::mutex> lock(plugins.mu);
  std::vector<nlohmann::json> results;
  bool saw_status = false, saw_init = false;
  // String logs are result rows as JSON, the status log is a JSON object, and the init log's text
  // is "osqueryd".
  for (const auto& [type, text] : plugins.logs) {
    if (type == sdk::LogType::kString) results.push_back(nlohmann::json::parse(text));
    if (type == sdk::LogType::kStatus) saw_status = nlohmann::json::parse(text).is_object();
    if (type == sdk::LogType::kInit) saw_init = text == "osqueryd";
  }
  EXPECT_TRUE(saw_status);
  EXPECT_TRUE(saw_init);
  // Tick 1 adds both rows; tick 2 sees no change.
  ASSERT_EQ(results.size(), 2u);
  // Rows are taken in generate's order, so the first added row has name "a".
  EXPECT_EQ(results[0]["name"], "names");
  EXPECT_EQ(results[0]["action"], "added");
  // Matches the fixed time passed on the command line.
  EXPECT_EQ(results[0]["unixTime"], 1700000000);
  EXPECT_EQ(results[0]["columns"], (nlohmann::json{{"name", "a"}}));

  ASSERT_EQ(plugins.written.size(), 1u);
  auto written = nlohmann::json::parse(plugins.written[0]);
  // The written result carries the rows of q1 and a status of 0.
  EXPECT_EQ(written["queries"]["q1"], nlohmann::json::array({{{"n", "2"}}}));
  EXPECT_EQ(written["statuses"]["q1"], 0);

  // The shutdown() call deregistered the extension and ended the run loop
  // without a failure.
  server->reset();
  // Ending through the process's shutdown call must not reach the failure handler.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(core->Has("error running extension manager server"));
}

TEST_F(EndToEndTest, PingFailureEndsTheRunLoop) {
  // The ping is timed by the FakeClock below, not by real time.
  StandInProcess standin(Socket(), {"--serve", "--interval", "60"});
  ASSERT_TRUE(standin.WaitFor("listening"));
  utils::FakeClock clock;
  auto [logger, core] = logging::NewRecordingLogger();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> failures;
  auto server =
      NewServer(Config(Socket()), logger, ServerDeps{"", &clock, [&](const utils::Error& e) {
                                                       std::lock_guard<std::mutex> lock(mu);
                                                       failures.push_back(e.Text());
                                                       cv.notify_all();
                                                     }});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  TestPlugins plugins;
  (*server)->RegisterPlugin(plugins.Make());
  ASSERT_TRUE((*server)->Run(Context::Background()).ok());
  ASSERT_TRUE(standin.WaitFor("registered"));

  // One interval with osqueryd alive: the ping passes.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(core->Has("error running extension manager server"));

  // With the process gone, the next 5s advance makes the ping fail and the run loop end with an
  // error.
  standin.Kill();
  clock.Advance(std::chrono::seconds(5));
  {
    std::unique_lock<std::mutex> lock(mu);
    // Real-time limit of 20s while the run thread reports the failure.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !failures.empty(); }));
    EXPECT_THAT(failures[0], HasSubstr("extension manager ping failed"));
  }
  auto warns = core->WithMessage("error running extension manager server");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, logging::Level::kWarn);
  // The warning carries the error as its "error" field.
  ASSERT_NE(warns[0].Find("error"), nullptr);
  // The server is done; nothing restarts it.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace vireth::common::osquery::extensionmanager
