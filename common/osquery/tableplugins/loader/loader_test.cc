/*
 * Tests the loader against TestTable, a Plugin that records what is done to it, built by a factory
 * that registers a constructor for every key in kAllKeys, with a fake clock, a recording logger
 * and recording metrics. LoaderTest wires these into deps_. UpdateConfigsTest adds a prebuilt
 * loader, RefreshTest drives refresh tasks by advancing the fake clock, and MonitorTest adds a
 * fake monitor. Tests that depend on the loader's threads advance the fake clock and then wait,
 * with a real-time bound, for the effect, because those tasks run on their own threads. One test
 * runs the Linux monitor binding over a scripted native API, so that callbacks come from threads
 * the library starts.
 */
#include "common/osquery/tableplugins/loader/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "common/utils/format.h"

#include "common/env/fake_environmenter.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/osquery/tableplugins/plugins/pvxmonitor/fake_monitor.h"
#include "common/osquery/tableplugins/plugins/pvxmonitor/pvx_monitor.h"
#include "tools/scriptedmonitor/scripted_monitor.h"

namespace vireth::common::osquery::tableplugins::loader {
namespace {

using logging::Level;
using logging::RecordingCore;
using metrics::RecordingAgentMetrics;
using pvx::FakeMonitor;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// A table that records what the loader does to it.
class TestTable : public Plugin {
 public:
  // events marks an event table, which makes the loader read "event_frequency" for its wait and
  // pass it the event-logging flag.
  TestTable(TableConfig config, PluginState state, bool events)
      : config_(std::move(config)), state_(std::move(state)), events_(events) {}

  // One column; the first test checks that the adapter routes mirror it.
  std::vector<ColumnDefinition> Columns() const override { return {{"value", "TEXT", 0}}; }
  utils::Status ExecuteValidation(extensionmanager::ExtensionClient&) override {
    return utils::Ok();
  }
  GenerateFunc Generate() override {
    // The single row carries the table's own name, so a test can tell which table answered through
    // the adapter.
    return [this](const utils::Context&, const sdk::QueryContext&) -> utils::Result<Rows> {
      return Rows{{{"value", GetName()}}};
    };
  }
  TableConfig GetConfig() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return config_;
  }
  // Throws if "table_name" is missing; the fixture's constructor and UpdateConfig both refuse
  // settings without it, so a built table always has it.
  std::string GetName() const override { return GetConfig().at("table_name"); }
  PluginState GetState() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }
  std::string GetType() const override { return ""; }
  bool IsEventLoggingEnabled() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return event_logging_;
  }
  bool IsEventsPlugin() const override { return events_; }
  // Notes records the loader's calls in order; Restart and Stop are the only calls that change the
  // state.
  void OnStateChanged() override { Note("OnStateChanged"); }
  void Restart() override {
    Note("Restart");
    std::lock_guard<std::mutex> lock(mu_);
    state_ = kStateEnabled;
  }
  void SetEventLoggingEnabled(bool enabled) override {
    std::lock_guard<std::mutex> lock(mu_);
    event_logging_ = enabled;
  }
  void Stop() override {
    Note("Stop");
    std::lock_guard<std::mutex> lock(mu_);
    state_ = kStateDisabled;
  }
  // The call is counted and waiters are woken before any error is returned, so failed refreshes
  // still count as updates.
  utils::Status Update(const utils::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++updates_;
    updated_.notify_all();
    if (!update_error_.empty()) return utils::Error(update_error_);
    return utils::Ok();
  }
  // The call is noted before validation, so a refused configuration still shows as "UpdateConfig";
  // accepted keys are merged into the current settings rather than replacing them.
  void UpdateConfig(const TableConfig& config) override {
    Note("UpdateConfig");
    if (!ValidateConfig(config).ok()) return;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, v] : config) config_[k] = v;
  }
  // A "table_name" is required, and a "frequency", when given, must parse as a duration; "bad" is
  // refused.
  utils::Status ValidateConfig(const TableConfig& config) const override {
    if (config.count("table_name") == 0) return utils::Error("missing test plugin table name");
    auto f = config.find("frequency");
    if (f != config.end() && !utils::ParseDuration(f->second).ok()) {
      return utils::Error("invalid test plugin update frequency");
    }
    return utils::Ok();
  }
  // Driven by the public supported flag, which a test sets before UpdateRows.
  utils::Status ValidateSupportedPlatform() override {
    if (!supported) return utils::Error("linux platform is not supported by this plugin");
    return utils::Ok();
  }

  int Updates() const {
    std::lock_guard<std::mutex> lock(mu_);
    return updates_;
  }
  // Waits (in real time, bounded) until `n` refreshes have run.
  bool WaitForUpdates(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Bounded to ten real seconds; the predicate form also covers updates that happened before the
    // wait began, and a timeout returns false so the ASSERT fails instead of hanging.
    return updated_.wait_for(lock, std::chrono::seconds(10), [&] { return updates_ >= n; });
  }
  std::vector<std::string> Notes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return notes_;
  }
  void SetUpdateError(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    update_error_ = std::move(e);
  }
  void SetConfigValue(const std::string& k, const std::string& v) {
    std::lock_guard<std::mutex> lock(mu_);
    config_[k] = v;
  }

  // Read by the loader's check and set only by the test's own thread before UpdateRows; it is not
  // guarded by mu_.
  bool supported = true;

 private:
  void Note(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    notes_.push_back(std::move(what));
  }

  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable updated_;
  TableConfig config_;
  PluginState state_;
  bool events_;
  bool event_logging_ = false;
  int updates_ = 0;
  std::string update_error_;
  std::vector<std::string> notes_;
};

// The same keys as the loader's creation table and in the same order, so the constructed order can
// be compared directly against this list.
const char* const kAllKeys[] = {
    "kelvra_containers",
    "kelvra_container_port_bindings",
    "kelvra_container_mounts",
    "kelvra_chef",
    "kelvra_instance_metadata",
    "kelvra_agent_metadata",
    "kelvra_aide",
    "kelvra_clam",
    "kelvra_pellix",
    "kelvra_ostrev",
    "kelvra_badlogins",
    "kelvra_ntp",
    "kelvra_softwareinventory",
    "kelvra_users",
    "kelvra_permission_users",
    "kelvra_hostmetrics",
    "kelvra_file_events",
    "kelvra_socket_events",
    "kelvra_process_events",
    "kelvra_splunk",
    "kelvra_selinux",
    "kelvra_trelk",
    "kelvra_os_version",
    "kelvra_plenk_whitelist",
    "kelvra_plenk_lookup",
    "kelvra_openscap",
    "kelvra_chkconfig",
    "kelvra_file_collection",
    "kelvra_query_auth",
};

// True for the three event keys, whose names contain "_events".
bool IsEventKey(const std::string& key) { return key.find("_events") != std::string::npos; }

// Both frequency keys get the same value, so either kind of table uses it; the default of one hour
// keeps refresh timers out of the way of tests that do not advance the clock.
TableConfig Cfg(const std::string& name, const std::string& frequency = "1h") {
  return {{"table_name", name}, {"frequency", frequency}, {"event_frequency", frequency}};
}

class LoaderTest : public testing::Test {
 protected:
  // The suffix "STABLE" skips the plenk rows and keeps the event tables; with every monitoring
  // kind on, the all-on request of UpdateConfigs restarts nothing unless a test turns a kind off.
  LoaderTest() {
    auto [logger, core] = logging::NewRecordingLogger();
    deps_.logger = logger;
    log_ = core;
    deps_.metrics = metrics_;
    deps_.environment = std::make_shared<env::FakeEnvironmenter>();
    deps_.clock = &clock_;
    deps_.agent_suffix = "STABLE";
    // As the built-in settings have them: every monitoring kind on.
    pvx_config_.CpuUsage = 20;
    pvx_config_.EnableProcessMonitoring = true;
    pvx_config_.EnableSocketMonitoring = true;
    pvx_config_.EnableFileMonitoring = true;
    deps_.pvx_monitor_config = &pvx_config_;
    for (const char* key : kAllKeys) {
      // Each constructor records its key in call order and the dependencies it was handed, then
      // validates the settings, so empty settings make it fail the way a real constructor can.
      deps_.factory.Register(
          key,
          [this, key = std::string(key)](
              const TableConfig& config, const logging::Logger&, const PluginState& state,
              const TableDeps& table_deps) -> utils::Result<std::shared_ptr<Plugin>> {
            std::lock_guard<std::mutex> lock(mu_);
            constructed_.push_back(key);
            table_deps_ = table_deps;
            // The openscap table starts disabled whatever it is given.
            PluginState initial = key == "kelvra_openscap" ? PluginState(kStateDisabled) : state;
            auto table = std::make_shared<TestTable>(config, initial, IsEventKey(key));
            // A failed table is never stored, so Table(key) only finds tables that were built.
            if (auto e = table->ValidateConfig(config); !e.ok()) return e.error();
            tables_[key] = table;
            return std::shared_ptr<Plugin>(table);
          });
    }
  }

  // deps_ is copied into the loader, so a test can change deps_ and make another loader; a failed
  // monitor start fails the test.
  std::unique_ptr<PluginLoader> Make() {
    auto created = PluginLoader::NewLoader(deps_);
    EXPECT_TRUE(created.status.ok());
    return std::move(created.loader);
  }
  // Throws for a key whose table was not built.
  TestTable& Table(const std::string& key) { return *tables_.at(key); }
  std::vector<std::string> Constructed() {
    std::lock_guard<std::mutex> lock(mu_);
    return constructed_;
  }
  // Values come back in emission order.
  std::vector<double> Values(const std::string& name) {
    std::vector<double> out;
    for (const auto& i : metrics_->Named(name)) out.push_back(i.value);
    return out;
  }

  // Derived fixtures' members, such as loader_, are destroyed before these, so the loader's
  // threads are joined while the fake clock, metrics and logger still exist.
  utils::FakeClock clock_;
  std::shared_ptr<RecordingAgentMetrics> metrics_ = std::make_shared<RecordingAgentMetrics>();
  std::shared_ptr<RecordingCore> log_;
  PvxMonitorConfig pvx_config_;
  LoaderDeps deps_;
  std::mutex mu_;  // guards constructed_, table_deps_ and tables_
  std::vector<std::string> constructed_;
  TableDeps table_deps_;
  std::map<std::string, std::shared_ptr<TestTable>> tables_;
};

// Every key has valid settings; file collection gets "enabled" set to "true" and the query
// authorisation key is present, so both conditional rows build.
TableConfigs AllConfigs() {
  TableConfigs configs;
  for (const char* key : kAllKeys) configs[key] = Cfg(key);
  configs["kelvra_file_collection"]["enabled"] = "true";
  return configs;
}

// Runs once as production and once under is_test, each time with a fresh loader and a fresh record
// of constructions.
TEST_F(LoaderTest, CreatesTablesInOrderWithTheirInitialStates) {
  struct Case {
    const char* key;
    PluginState state;
    PluginState test_state;
  };
  const Case cases[] = {
      {"kelvra_containers", kStateDisabled, kStateSync},
      {"kelvra_instance_metadata", kStateSync, kStateSync},
      {"kelvra_badlogins", kStateLongRunning, kStateSync},
      {"kelvra_process_events", kStateLongRunning, kStateSync},
      {"kelvra_os_version", kStateLongRunning, kStateSync},
      {"kelvra_openscap", kStateDisabled, kStateDisabled},
      {"kelvra_chkconfig", kStateSync, kStateSync},
      {"kelvra_file_collection", kStateLongRunning, kStateSync},
      {"kelvra_query_auth", kStateLongRunning, kStateSync},
  };
  for (bool is_test : {false, true}) {
    SCOPED_TRACE(is_test);
    tables_.clear();
    constructed_.clear();
    deps_.is_test = is_test;
    auto loader = Make();
    auto plugins = loader->CustomTablePlugins(AllConfigs());
    // Every row but the two plenk tables of unstable builds.
    std::vector<std::string> expected;
    for (const char* key : kAllKeys) {
      // The suffix "STABLE" leaves the two plenk rows out; with AllConfigs every other row builds.
      if (std::string(key).find("plenk") == std::string::npos) expected.push_back(key);
    }
    EXPECT_EQ(Constructed(), expected);
    EXPECT_EQ(plugins.size(), expected.size());
    // Each table is served as an osquery table plugin under its own name.
    for (const auto& p : plugins) {
      // The adapters register as table plugins, with routes taken from Columns.
      EXPECT_EQ(p->RegistryName(), "table");
      EXPECT_EQ(p->Routes(), sdk::ColumnRoutes({{"value", "TEXT", 0}}));
      // A generate call reaches TestTable::Generate, whose row carries the table's name.
      auto answer = p->Call(utils::Context::Background(), {{"action", "generate"}});
      EXPECT_EQ(answer.status.code, sdk::kExtSuccess);
      EXPECT_EQ(answer.response, (Rows{{{"value", p->Name()}}}));
    }
    EXPECT_EQ(loader->plugins().size(), expected.size());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.key);
      EXPECT_EQ(Table(c.key).GetState(), is_test ? c.test_state : c.state);
      // Cfg(key) makes each table's name its key, so the loader's map, keyed by name, can be
      // checked by key.
      EXPECT_EQ(loader->plugins().at(c.key).get(), &Table(c.key));
    }
  }
  // What the tables are handed besides their settings.
  pvx_config_.ProcessExclude = std::vector<std::string>{"/usr/bin/yum"};
  deps_.explicit_monitor_config.ProcessInclude = {"sshd"};
  auto loader = Make();
  loader->CustomTablePlugins(AllConfigs());
  // Every constructor shares the loader's single processes-of-interest object.
  EXPECT_EQ(table_deps_.processes_of_interest, loader->processes_of_interest());
  EXPECT_NE(table_deps_.processes_of_interest, nullptr);
  EXPECT_EQ(table_deps_.environment, deps_.environment);
  EXPECT_EQ(table_deps_.monitor_process_exclude, pvx_config_.ProcessExclude);
  EXPECT_EQ(table_deps_.explicit_process_include, std::vector<std::string>{"sshd"});
}

// With empty configurations every attempted row fails validation. The plenk rows are skipped by
// the suffix, and file collection and query authorisation by their conditions, so those never
// appear among the failures.
TEST_F(LoaderTest, EmptyConfigurationsFailEveryAttemptedTableAndCountIt) {
  auto loader = Make();
  auto plugins = loader->CustomTablePlugins({});
  EXPECT_TRUE(plugins.empty());
  EXPECT_EQ(Values("pluginLoader.load"), std::vector<double>{1});
  EXPECT_TRUE(log_->Has("configs received to construct custom table plugins"));

  // Rows 1 to 27 that this build attempts fail; file collection and query
  // authorisation are not attempted without their keys.
  auto failures = log_->WithMessage("failed to create table plugin");
  std::vector<std::string> failed;
  for (const auto& e : failures) {
    EXPECT_EQ(e.level, Level::kError);
    EXPECT_EQ(e.Text("error"), "missing test plugin table name");
    failed.push_back(*e.Text("table_plugin"));
  }
  std::vector<std::string> expected;
  for (const char* key : kAllKeys) {
    std::string k = key;
    if (k.find("plenk") == std::string::npos && k != "kelvra_file_collection" &&
        k != "kelvra_query_auth") {
      expected.push_back(k);
    }
  }
  EXPECT_EQ(failed, expected);

  // The fault metric for every row that carries one, with the key.
  std::vector<std::string> counted;
  for (const auto& i : metrics_->Named("pluginLoader.createPlugin.fault")) {
    EXPECT_EQ(i.value, 1);
    counted.push_back(i.dimensions->at("pluginName"));
  }
  std::vector<std::string> with_metric;
  for (const auto& k : expected) {
    // These three rows have no fault metric, so the counted keys are the failed ones without them,
    // still in creation order.
    if (k != "kelvra_os_version" && k != "kelvra_openscap" && k != "kelvra_chkconfig") {
      with_metric.push_back(k);
    }
  }
  EXPECT_EQ(counted, with_metric);
}

// Each case sets the suffix, the host kind and the two conditional keys, then checks which tables
// exist and whether the event-table skip was logged, exactly once or not at all.
TEST_F(LoaderTest, ConditionalTables) {
  struct Case {
    const char* name;
    std::string suffix;
    bool is_linux;
    std::string file_collection_enabled;  // "" = key absent
    bool query_auth_key;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    bool event_skip_line;
  };
  const std::vector<Case> cases = {
      {"unstable build gets the plenk tables",
       "unstable",
       true,
       "true",
       true,
       {"kelvra_plenk_whitelist", "kelvra_plenk_lookup", "kelvra_file_collection",
        "kelvra_query_auth"},
       {},
       false},
      {"file collection needs exactly true",
       "STABLE",
       true,
       "True",
       false,
       {"kelvra_process_events"},
       {"kelvra_file_collection", "kelvra_query_auth", "kelvra_plenk_whitelist"},
       false},
      {"production build off Linux has no event tables",
       "Prod",
       false,
       "true",
       true,
       {"kelvra_file_collection"},
       {"kelvra_file_events", "kelvra_socket_events", "kelvra_process_events"},
       true},
      {"other builds off Linux keep them",
       "STABLE",
       false,
       "",
       true,
       {"kelvra_file_events", "kelvra_socket_events", "kelvra_process_events"},
       {"kelvra_file_collection"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tables_.clear();
    log_->Clear();
    deps_.agent_suffix = c.suffix;
    deps_.host.is_linux = c.is_linux;
    TableConfigs configs = AllConfigs();
    // The file collection entry is rebuilt for each case with the case's "enabled" value, or left
    // out when that value is empty.
    configs.erase("kelvra_file_collection");
    if (!c.file_collection_enabled.empty()) {
      configs["kelvra_file_collection"] = Cfg("kelvra_file_collection");
      configs["kelvra_file_collection"]["enabled"] = c.file_collection_enabled;
    }
    if (!c.query_auth_key) configs.erase("kelvra_query_auth");
    auto loader = Make();
    loader->CustomTablePlugins(configs);
    for (const auto& k : c.present) EXPECT_EQ(loader->plugins().count(k), 1u) << k;
    for (const auto& k : c.absent) EXPECT_EQ(loader->plugins().count(k), 0u) << k;
    EXPECT_EQ(log_->WithMessage("skip create event table plugins for Prod Windows agent").size(),
              c.event_skip_line ? 1u : 0u);
    // Every entry is valid, so a table is missing only because its condition failed.
    EXPECT_FALSE(log_->Has("failed to create table plugin"));
  }
}

// The chef and ntp rows both report the name "shared"; ntp comes later in the creation table, so
// its table is the one kept. Both creations succeed, so each fault metric is 0, and os_version
// emits none.
TEST_F(LoaderTest, SuccessfulCreationCountsZeroAndLaterNameWins) {
  TableConfigs configs = {{"kelvra_chef", Cfg("shared")},
                          {"kelvra_ntp", Cfg("shared")},
                          {"kelvra_os_version", Cfg("kelvra_os_version")}};
  auto loader = Make();
  loader->CustomTablePlugins(configs);
  // Same name: the later table replaces the earlier one.
  EXPECT_EQ(loader->plugins().at("shared").get(), &Table("kelvra_ntp"));
  std::map<std::string, double> fault;
  for (const auto& i : metrics_->Named("pluginLoader.createPlugin.fault")) {
    fault[i.dimensions->at("pluginName")] = i.value;
  }
  EXPECT_EQ(fault.at("kelvra_chef"), 0);
  EXPECT_EQ(fault.at("kelvra_ntp"), 0);
  EXPECT_EQ(fault.count("kelvra_os_version"), 0u);  // no fault metric for this row
}

// metrics_ still records, but the loader was given no sink, so nothing reaches it.
TEST_F(LoaderTest, WithoutMetricsNothingIsEmitted) {
  deps_.metrics = nullptr;
  auto loader = Make();
  loader->CustomTablePlugins({});
  loader->UpdateConfigs({});
  EXPECT_TRUE(metrics_->Items().empty());
}

// Six tables are built with the states noted; every other row fails for lack of settings, which is
// why the logs and metrics are cleared before each test.
class UpdateConfigsTest : public LoaderTest {
 protected:
  void SetUp() override {
    loader_ = Make();
    TableConfigs configs = {
        {"kelvra_chef", Cfg("kelvra_chef")},                    // disabled
        {"kelvra_aide", Cfg("kelvra_aide")},                    // disabled
        {"kelvra_clam", Cfg("kelvra_clam")},                    // disabled
        {"kelvra_badlogins", Cfg("kelvra_badlogins")},          // long_running
        {"kelvra_chkconfig", Cfg("kelvra_chkconfig")},          // sync
        {"kelvra_socket_events", Cfg("kelvra_socket_events")},  // event table
    };
    loader_->CustomTablePlugins(configs);
    log_->Clear();  // the tables without settings failed to build
    metrics_->Clear();
  }
  std::unique_ptr<PluginLoader> loader_;
};

// With no monitor the restart skip, logged at info, is the one entry above debug level; the entry
// for an unknown table logs only at debug.
TEST_F(UpdateConfigsTest, NamedDisabledTablesRestartAndUnnamedEnabledOnesStop) {
  // First update: chef and aide are named, so they restart with merged settings.
  loader_->UpdateConfigs(
      {true,
       {{"kelvra_chef", {{"table_name", "kelvra_chef"}, {"frequency", "10m"}}},
        {"kelvra_aide", {{"table_name", "kelvra_aide"}, {"platform", "Linux,Windows"}}},
        {"kelvra_nosuch", {{"table_name", "kelvra_nosuch"}}}}});
  EXPECT_EQ(Table("kelvra_chef").GetState(), kStateEnabled);
  EXPECT_THAT(Table("kelvra_chef").Notes(),
              ElementsAre("Restart", "OnStateChanged", "UpdateConfig"));
  EXPECT_EQ(Table("kelvra_chef").GetConfig(),
            (TableConfig{
                {"table_name", "kelvra_chef"}, {"frequency", "10m"}, {"event_frequency", "1h"}}));
  EXPECT_EQ(Table("kelvra_aide").GetState(), kStateEnabled);
  EXPECT_EQ(Table("kelvra_aide").GetConfig().at("platform"), "Linux,Windows");
  EXPECT_EQ(Table("kelvra_clam").GetState(), kStateDisabled);
  EXPECT_TRUE(Table("kelvra_clam").Notes().empty());
  // The event-logging flag of the response reaches the event table only.
  EXPECT_TRUE(Table("kelvra_socket_events").IsEventLoggingEnabled());
  EXPECT_FALSE(Table("kelvra_chkconfig").IsEventLoggingEnabled());  // not an event table
  EXPECT_EQ(Values("pluginLoader.updateConfigs"), std::vector<double>{1});
  EXPECT_TRUE(log_->Has("start updating table configs"));
  // An unknown table is passed over below info level.
  for (const auto& e : log_->Entries()) {
    if (e.message == "skip restart pvxMonitor since it's nil or undefined") continue;
    EXPECT_EQ(e.level, Level::kDebug) << e.message;
  }

  // Second update: aide only for windows, chef no longer named; both are
  // enabled, so both stop. Long-running, sync and disabled tables stay.
  log_->Clear();
  // aide's entry is skipped for its platform and chef is not named, so neither is marked as
  // updated; both are enabled, so both stop, and the stop line is logged twice.
  loader_->UpdateConfigs(
      {false, {{"kelvra_aide", {{"table_name", "kelvra_aide"}, {"platform", "windows"}}}}});
  EXPECT_EQ(Table("kelvra_chef").GetState(), kStateDisabled);
  EXPECT_EQ(Table("kelvra_aide").GetState(), kStateDisabled);
  EXPECT_EQ(Table("kelvra_aide").GetConfig().at("platform"), "Linux,Windows");  // not applied
  EXPECT_THAT(Table("kelvra_chef").Notes(),
              ElementsAre("Restart", "OnStateChanged", "UpdateConfig", "Stop", "OnStateChanged"));
  EXPECT_EQ(Table("kelvra_badlogins").GetState(), kStateLongRunning);
  EXPECT_EQ(Table("kelvra_chkconfig").GetState(), kStateSync);
  EXPECT_TRUE(Table("kelvra_badlogins").Notes().empty());
  EXPECT_FALSE(Table("kelvra_socket_events").IsEventLoggingEnabled());
  EXPECT_TRUE(log_->Has("skipping this plugin due to os mismatch"));
  EXPECT_EQ(log_->WithMessage("stopping the plugin since the plugin config is not found in the "
                              "remote configs")
                .size(),
            2u);
}

// The second entry's frequency "bad" is refused by the table, but the entry names chef, so chef is
// not stopped.
TEST_F(UpdateConfigsTest, RefusedSettingsStillCountAsUpdated) {
  loader_->UpdateConfigs({false, {{"kelvra_chef", {{"table_name", "kelvra_chef"}}}}});
  ASSERT_EQ(Table("kelvra_chef").GetState(), kStateEnabled);
  // An entry the table refuses (no name) is handed over, refused, and the
  // table is not stopped: the entry named it. Its name is looked up by
  // "table_name", so such an entry finds no table at all.
  loader_->UpdateConfigs(
      {false, {{"kelvra_chef", {{"table_name", "kelvra_chef"}, {"frequency", "bad"}}}}});
  EXPECT_EQ(Table("kelvra_chef").GetState(), kStateEnabled);
}

// On Darwin the platform check is not made, so a windows-only entry still restarts the disabled
// table.
TEST_F(UpdateConfigsTest, DarwinHostsApplyEveryPlatform) {
  loader_.reset();
  deps_.host.os_name = "Darwin";
  loader_ = Make();
  loader_->CustomTablePlugins({{"kelvra_chef", Cfg("kelvra_chef")}});
  loader_->UpdateConfigs(
      {false, {{"kelvra_chef", {{"table_name", "kelvra_chef"}, {"platform", "windows"}}}}});
  EXPECT_EQ(Table("kelvra_chef").GetState(), kStateEnabled);
}

// Each test makes its own loader through Start or Make, so loader_ replaces and joins the previous
// one.
class RefreshTest : public LoaderTest {
 protected:
  // Creates one table under `key` with `config` and runs UpdateRows.
  TestTable& Start(const std::string& key, TableConfig config, bool restart = false) {
    loader_ = Make();
    loader_->CustomTablePlugins({{key, std::move(config)}});
    // Naming the table in an update restarts a disabled table before the rows are refreshed.
    if (restart) loader_->UpdateConfigs({false, {{key, {{"table_name", key}}}}});
    loader_->UpdateRows();
    return Table(key);
  }
  // Advances to just before `wait` and checks nothing ran, then to it.
  void ExpectRefreshAfter(TestTable& table, utils::Duration wait) {
    const int before = table.Updates();
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(wait - std::chrono::nanoseconds(1));
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    EXPECT_EQ(table.Updates(), before);
    clock_.Advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(table.WaitForUpdates(before + 1));
    // The pass has ended once the task waits again.
    ASSERT_TRUE(clock_.WaitForTimers(1));
  }
  std::unique_ptr<PluginLoader> loader_;
};

// Frequency 5m: one refresh inside UpdateRows, then one every five minutes; the change to 2m is
// made during a five-minute sleep, so the next refresh still comes at five minutes and the
// following one at two.
TEST_F(RefreshTest, RefreshesAtOnceThenEveryFrequency) {
  TestTable& t = Start("kelvra_badlogins", Cfg("kelvra_badlogins", "5m"));
  EXPECT_EQ(t.Updates(), 1);  // the first refresh runs inside UpdateRows
  EXPECT_EQ(Values("pluginLoader.updateRows"), std::vector<double>{1});
  ExpectRefreshAfter(t, std::chrono::minutes(5));
  // A new frequency takes effect after the wait in progress.
  t.SetConfigValue("frequency", "2m");
  ExpectRefreshAfter(t, std::chrono::minutes(5));
  ExpectRefreshAfter(t, std::chrono::minutes(2));

  auto updates = metrics_->Named("plugin.update");
  ASSERT_GE(updates.size(), 4u);
  EXPECT_EQ(updates[0].dimensions,
            (metrics::Dimensions{{"pluginName", "kelvra_badlogins"}, {"error", "false"}}));
  // The update time is 0 because the fake clock's steady time does not move during Update.
  EXPECT_EQ(updates[0].value, 0);  // no time passed on the fake clock
  EXPECT_TRUE(log_->Has("updated table rows successfully"));
}

// The event table waits its event_frequency of one minute, not the hour in "frequency".
TEST_F(RefreshTest, EventTablesWaitTheirEventFrequency) {
  TableConfig config = {
      {"table_name", "kelvra_file_events"}, {"event_frequency", "1m"}, {"frequency", "1h"}};
  TestTable& t = Start("kelvra_file_events", config);
  ExpectRefreshAfter(t, std::chrono::minutes(1));
}

// "0s", "0" and "-5m" all end at the one-second floor, whether or not the text parses; 250ms is
// kept as it is. Each wait is checked twice to show that it holds on every pass.
TEST_F(RefreshTest, WaitsOfZeroOrLessBecomeOneSecondAndShortOnesStay) {
  struct Case {
    std::string frequency;
    utils::Duration wait;
  };
  const std::vector<Case> cases = {
      {"0s", std::chrono::seconds(1)},
      {"0", std::chrono::seconds(1)},
      {"-5m", std::chrono::seconds(1)},
      {"250ms", std::chrono::milliseconds(250)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frequency);
    loader_.reset();
    TestTable& t = Start("kelvra_badlogins", Cfg("kelvra_badlogins", c.frequency));
    ExpectRefreshAfter(t, c.wait);
    ExpectRefreshAfter(t, c.wait);
  }
}

// The inline refresh and one timed refresh both fail, giving two update metrics with error "true"
// and two error logs, and the task keeps waiting.
TEST_F(RefreshTest, RefreshErrorsAreCountedAndTheTaskGoesOn) {
  loader_ = Make();
  loader_->CustomTablePlugins({{"kelvra_badlogins", Cfg("kelvra_badlogins", "1m")}});
  TestTable& t = Table("kelvra_badlogins");
  t.SetUpdateError("source down");
  loader_->UpdateRows();
  ExpectRefreshAfter(t, std::chrono::minutes(1));
  auto updates = metrics_->Named("plugin.update");
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& u : updates) EXPECT_EQ(u.dimensions->at("error"), "true");
  auto failed = log_->WithMessage("failed to update table rows");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].Text("error"), "source down");
}

// chkconfig starts sync and chef disabled; the task still wakes every minute, but Update never
// runs, so there are at least two skip logs, the inline one and one per pass, and no update
// metric.
TEST_F(RefreshTest, SyncAndDisabledTablesOnlyLogTheirState) {
  for (const char* key : {"kelvra_chkconfig", "kelvra_chef"}) {
    SCOPED_TRACE(key);
    loader_.reset();
    log_->Clear();
    metrics_->Clear();
    TestTable& t = Start(key, Cfg(key, "1m"));
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(std::chrono::minutes(1));
    ASSERT_TRUE(clock_.WaitForTimers(1));  // the task is waiting again
    EXPECT_EQ(t.Updates(), 0);
    auto skipped = log_->WithMessage("skip updating table rows");
    ASSERT_GE(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].Text("status"), t.GetState());
    EXPECT_TRUE(metrics_->Named("plugin.update").empty());
  }
}

// chef starts disabled; the update that names it enables it, so the refresh inside UpdateRows runs
// and counts 1.
TEST_F(RefreshTest, RestartedTableIsRefreshed) {
  TestTable& t = Start("kelvra_chef", Cfg("kelvra_chef", "1m"), /*restart=*/true);
  EXPECT_EQ(t.GetState(), kStateEnabled);
  EXPECT_EQ(t.Updates(), 1);
  ExpectRefreshAfter(t, std::chrono::minutes(1));
}

// The unsupported table gets no refresh and no task, so no timer is pending.
TEST_F(RefreshTest, UnsupportedTablesGetNoRefreshAndNoTask) {
  loader_ = Make();
  loader_->CustomTablePlugins({{"kelvra_badlogins", Cfg("kelvra_badlogins", "1m")}});
  Table("kelvra_badlogins").supported = false;
  loader_->UpdateRows();
  EXPECT_EQ(Table("kelvra_badlogins").Updates(), 0);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  auto warned = log_->WithMessage(
      "skip updating table rows since this table plugin is not supported on this platform");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, Level::kWarn);
  EXPECT_EQ(warned[0].Text("os_platform"), "linux");
  EXPECT_EQ(warned[0].Text("error"), "linux platform is not supported by this plugin");
}

// The monitor is set in the constructor, so every loader this fixture makes starts it.
class MonitorTest : public LoaderTest {
 protected:
  MonitorTest() { deps_.monitor = monitor_; }
  std::shared_ptr<FakeMonitor> monitor_ = std::make_shared<FakeMonitor>();
};

// The monitor is started once through RunWithLog with the serialized held settings, and the same
// text is logged; a successful start emits the init failure metric as 0.
TEST_F(MonitorTest, StartsTheMonitorWithItsSettingsAndHandler) {
  auto loader = Make();
  auto calls = monitor_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "RunWithLog");
  EXPECT_EQ(calls[0].settings, pvx_config_.GetPvxMonitorConfigAsString());
  auto logged = log_->WithMessage("pvxMonitorConfig");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Text("pvx_monitor_config"), calls[0].settings);
  EXPECT_TRUE(log_->Has("AgentMemoryLimit()"));
  EXPECT_TRUE(log_->Has("started emitting pvx module related metrics"));
  EXPECT_EQ(Values("pvxmonitor.init.fail"), std::vector<double>{0});
}

// The loader comes back alongside the start error, and no lost-events task is started, so no timer
// is pending.
TEST_F(MonitorTest, FailedStartIsReturnedLoggedAndCounted) {
  monitor_->SetRunWithLogError("the call to RunWithLog() failed with error code: 4");
  auto created = PluginLoader::NewLoader(deps_);
  ASSERT_NE(created.loader, nullptr);
  ASSERT_FALSE(created.status.ok());
  EXPECT_EQ(created.status.error().Text(), "the call to RunWithLog() failed with error code: 4");
  EXPECT_TRUE(log_->Has("error start running the pvx monitor"));
  EXPECT_EQ(Values("pvxmonitor.init.fail"), std::vector<double>{1});
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // no lost-events task
}

// With no monitor, a restart request is only logged and no task starts.
TEST_F(MonitorTest, NoMonitorNoStartAndNoRestart) {
  deps_.monitor = nullptr;
  auto loader = Make();
  loader->RestartPvxMonitorIfNeeded({{"kelvra_process_events", false}});
  EXPECT_TRUE(monitor_->Calls().empty());
  EXPECT_TRUE(log_->Has("skip restart pvxMonitor since it's nil or undefined"));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// Levels 1 and 2 map to error and warning, 3 and 4 to debug, and 0 and 5 are not logged.
TEST_F(MonitorTest, NativeLinesAreLoggedByLevel) {
  auto loader = Make();
  log_->Clear();
  const std::pair<int64_t, std::optional<Level>> cases[] = {
      {1, Level::kError}, {2, Level::kWarn}, {3, Level::kDebug},
      {4, Level::kDebug}, {0, std::nullopt}, {5, std::nullopt},
  };
  for (const auto& [level, want] : cases) {
    const std::string text = "native line " + std::to_string(level);
    monitor_->Log(level, text);
    auto got = log_->WithMessage(text);
    if (!want) {
      EXPECT_TRUE(got.empty()) << level;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << level;
    EXPECT_EQ(got[0].level, *want);
    EXPECT_EQ(got[0].Text("struct"), "pvx_monitoring");
  }
}

// The level-0 line is not logged but its 3 is counted; the 2.5 is found in the middle of a line;
// "many" is warned about and adds nothing. The three lines produce three detection logs, and the
// first tick emits 3 + 2.5 = 5.5.
TEST_F(MonitorTest, LostEventsAreCountedAndEmittedEveryFiveMinutes) {
  auto loader = Make();
  monitor_->Log(0, "New lost events: 3");  // not logged, but counted
  monitor_->Log(3, "ring full. New lost events: 2.5 since last");
  monitor_->Log(2, "New lost events: many");
  EXPECT_FALSE(log_->Has("New lost events: 3"));
  auto bad = log_->WithMessage("error getting the number of lost events");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].level, Level::kWarn);
  EXPECT_EQ(bad[0].Text("error"), "failed to parse many");
  EXPECT_EQ(log_->WithMessage("detected lost events log").size(), 3u);

  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::minutes(5) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(metrics_->Named("pvxmonitor.lostEvents").empty());
  clock_.Advance(std::chrono::nanoseconds(1));
  // Polls in real time, about ten seconds at most, because the metric is emitted on the
  // lost-events thread.
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 10000 && metrics_->Named("pvxmonitor.lostEvents").size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  wait_for(1);
  EXPECT_EQ(Values("pvxmonitor.lostEvents"), std::vector<double>{5.5});
  // Reset after each metric; an empty window still reports 0.
  clock_.Advance(std::chrono::minutes(5));
  wait_for(2);
  EXPECT_EQ(Values("pvxmonitor.lostEvents"), (std::vector<double>{5.5, 0}));
}

// pvx_config_ is the held record the loader points at, so turning socket off there makes the
// all-on request differ. The restart runs with socket on and writes it back into the held record.
TEST_F(MonitorTest, RestartOnlyWhenTheRequestedKindsDiffer) {
  auto loader = Make();
  monitor_->ClearCalls();
  log_->Clear();
  // The built-in settings have every kind on, as every update requests.
  loader->UpdateConfigs({});
  EXPECT_TRUE(monitor_->Calls().empty());
  EXPECT_FALSE(log_->Has("Config change detected, reloading pvxMonitor"));
  EXPECT_TRUE(metrics_->Named("pvxmonitor.restart").empty());

  pvx_config_.EnableSocketMonitoring = false;
  loader->UpdateConfigs({});
  auto calls = monitor_->Calls();
  ASSERT_EQ(monitor_->Ops(), (std::vector<std::string>{"Stop", "Run"}));
  PvxMonitorConfig expected = pvx_config_;
  expected.EnableSocketMonitoring = true;
  EXPECT_EQ(calls[1].settings, expected.GetPvxMonitorConfigAsString());
  EXPECT_TRUE(pvx_config_.EnableSocketMonitoring);
  EXPECT_TRUE(log_->Has("Config change detected, reloading pvxMonitor"));
  EXPECT_EQ(Values("pvxmonitor.restart"), std::vector<double>{1});
  EXPECT_EQ(Values("pvxmonitor.restart.fail"), std::vector<double>{0});
}

// File monitoring is off in the held record. A failed stop stops the attempt at Stop; a failed run
// counts the restart and its failure; neither writes the flag. The third, successful update writes
// it, and a fourth finds nothing to change, so the call count stays at five.
TEST_F(MonitorTest, FailedRestartsAreRetriedByTheNextIdenticalUpdate) {
  auto loader = Make();
  monitor_->ClearCalls();
  pvx_config_.EnableFileMonitoring = false;

  // Stop fails: no start, no restart metric, settings unchanged.
  monitor_->SetStopError("stop failed");
  loader->UpdateConfigs({});
  EXPECT_EQ(monitor_->Ops(), std::vector<std::string>{"Stop"});
  EXPECT_TRUE(log_->Has("Failed to stop pvxMonitor"));
  EXPECT_TRUE(metrics_->Named("pvxmonitor.restart").empty());
  EXPECT_FALSE(pvx_config_.EnableFileMonitoring);

  // Start fails: counted, settings still unchanged.
  monitor_->SetStopError("");
  monitor_->SetRunError("run failed");
  loader->UpdateConfigs({});
  EXPECT_EQ(monitor_->Ops(), (std::vector<std::string>{"Stop", "Stop", "Run"}));
  EXPECT_TRUE(log_->Has("Failed to start pvxMonitor"));
  EXPECT_EQ(Values("pvxmonitor.restart"), std::vector<double>{1});
  EXPECT_EQ(Values("pvxmonitor.restart.fail"), std::vector<double>{1});
  EXPECT_FALSE(pvx_config_.EnableFileMonitoring);

  // The same update again succeeds and only then writes the settings.
  monitor_->SetRunError("");
  loader->UpdateConfigs({});
  EXPECT_EQ(monitor_->Ops(), (std::vector<std::string>{"Stop", "Stop", "Run", "Stop", "Run"}));
  EXPECT_TRUE(pvx_config_.EnableFileMonitoring);
  EXPECT_EQ(Values("pvxmonitor.restart.fail"), (std::vector<double>{1, 0}));
  loader->UpdateConfigs({});
  EXPECT_EQ(monitor_->Ops().size(), 5u);
}

// The monitor library's own threads report lost events through the binding.
TEST_F(LoaderTest, ForeignThreadCallbacksAddLostEvents) {
  // The real Linux binding runs over scripted native functions, so the callback is invoked from
  // threads the scripted library starts.
  const pvx::PvxNativeApi scripted{&ScriptedRun, &ScriptedRunWithLog, &ScriptedStop,
                                   &ScriptedGetData};
  deps_.monitor =
      std::make_shared<pvx::PvxMonitorLinux>(std::make_shared<const pvx::PvxMonitor>(scripted));
  auto loader = Make();
  ScriptedEmit(4, 50, 4, "New lost events: 2");
  ScriptedEmit(2, 10, 1, "monitor error");
  ScriptedJoin();
  EXPECT_EQ(log_->WithMessage("monitor error").size(), 20u);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::minutes(5));
  for (int i = 0; i < 10000 && metrics_->Named("pvxmonitor.lostEvents").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Every line from the concurrent threads is logged and every count summed under the mutex.
  EXPECT_EQ(Values("pvxmonitor.lostEvents"), std::vector<double>{400});
  // Lines after the loader is gone reach its handler's state, which the
  // callback keeps alive.
  loader.reset();
  ScriptedEmit(1, 5, 2, "late line");
  ScriptedJoin();
  ASSERT_TRUE(deps_.monitor->RunWithLog("{}", nullptr).ok());
}

// "1e3" parses to 1000 through strtod's exponent form, a tab also ends the token, and trailing
// text such as "12x" fails. "New lost events:3" lacks the marker's trailing space, so the marker
// is not found, and the error text shows the marker with its space.
TEST(GetPvxLostEventsTest, Cases) {
  struct Case {
    std::string text;
    std::optional<double> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"New lost events: 3", 3, ""},
      {"ring: New lost events: 2.5 since last poll", 2.5, ""},
      {"New lost events:   7\tmore", 7, ""},
      {"New lost events: 1e3", 1000, ""},
      {"New lost events: ", std::nullopt, "failed to find lost events in New lost events: "},
      {"New lost events: x12", std::nullopt, "failed to parse x12"},
      {"New lost events: 12x", std::nullopt, "failed to parse 12x"},
      {"New lost events:3", std::nullopt, "failed to find New lost events:  in New lost events:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = GetPvxLostEvents(c.text);
    if (c.value) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vireth::common::osquery::tableplugins::loader
