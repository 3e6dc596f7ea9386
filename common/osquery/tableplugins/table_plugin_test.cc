/*
 * Tests TablePlugin's query, refresh, configuration and platform behaviour, and the adapter that
 * exposes a plugin to osqueryd, through TestTable, a minimal table built the way real tables are.
 * New validates the configuration, then the private constructor hands it to the TablePlugin base
 * and installs the refresh and per-query row callbacks. Tests build tables with Make, seed cached
 * rows with SetRows, and read them back through Query, which runs the plugin's Generate callback.
 * TestTable counts refreshes in an atomic so a test can tell a cached answer from a freshly
 * computed one, and fail_update lets a test make the refresh fail.
 */
#include "common/osquery/tableplugins/table_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/logging/recording_logger.h"
#include "common/osquery/tableplugins/table_adapter.h"
#include "common/utils/format.h"

namespace vireth::common::osquery::tableplugins {
namespace {

using ::testing::ElementsAre;
using utils::Context;

// Declares three columns, yet ToRow fills only "value" and ToError only "error_message" and
// "last_updated"; the latter is fixed to "now" so error rows can be compared exactly.
struct TestRecord : TableRecord {
  std::string value;
  std::vector<ColumnDefinition> ToColumns() const override {
    return {{"value", "TEXT", 0}, {"error_message", "TEXT", 0}, {"last_updated", "TEXT", 0}};
  }
  Row ToError(const utils::Error& e) const override {
    return {{"error_message", e.Text()}, {"last_updated", "now"}};
  }
  Row ToRow() const override { return {{"value", value}}; }
};

// A table as every table is built: validate, then the base record.
class TestTable : public TablePlugin {
 public:
  // The only way to build a TestTable, since the constructor is private. CheckConfig runs first,
  // so a table never exists without a "table_name" and a parsable "frequency", and its error is
  // returned as the result.
  static utils::Result<std::unique_ptr<TestTable>> New(ConfigMap config, PluginState state,
                                                       PluginType type,
                                                       std::vector<std::string> platforms,
                                                       logging::Logger logger) {
    if (auto st = CheckConfig(config); !st.ok()) return st.error();
    return std::unique_ptr<TestTable>(new TestTable(std::move(config), std::move(state),
                                                    std::move(type), std::move(platforms),
                                                    std::move(logger)));
  }

  std::vector<ColumnDefinition> Columns() const override { return TestRecord().ToColumns(); }
  utils::Status ExecuteValidation(extensionmanager::ExtensionClient&) override {
    return utils::Ok();
  }
  // Counts every call, failing ones included. On success it replaces the rows with one row whose
  // value is "v" plus the count, so the first successful refresh yields "v1".
  utils::Status Update(const Context&) override {
    ++updates;
    if (fail_update) return utils::Error("refresh failed");
    SetRows({{{"value", "v" + std::to_string(updates.load())}}});
    return utils::Ok();
  }
  // Routed through ValidateAndUpdateConfig, which runs ValidateConfig (CheckConfig) on the map; as
  // UpdateConfigMerges shows, a refused map is logged and the old configuration is kept.
  void UpdateConfig(const ConfigMap& config) override { ValidateAndUpdateConfig(config); }
  utils::Status ValidateConfig(const ConfigMap& config) const override {
    return CheckConfig(config);
  }
  // Checks the listed platforms against the running one; on refusal the base replaces the rows
  // with TestRecord's error row.
  utils::Status ValidateSupportedPlatform() override {
    return ValidatePlatformOrErrorRow(TestRecord());
  }

  // Public so tests can read and set them, and atomic because ConcurrentAccess runs Update from
  // two threads at once.
  std::atomic<int> updates{0};
  std::atomic<bool> fail_update{false};

 private:
  // The name passed to the base is config["table_name"], which is present because New checks it
  // before calling this.
  TestTable(ConfigMap config, PluginState state, PluginType type,
            std::vector<std::string> platforms, logging::Logger logger)
      : TablePlugin(config["table_name"], config, std::move(state), std::move(type),
                    std::move(platforms), std::move(logger)) {
    // The update callback is what a sync-state query runs before answering. The get-rows callback
    // answers queries on synchronous-type tables and returns one "per-query" row without touching
    // updates.
    SetUpdateFunc([this](const Context& ctx) { return Update(ctx); });
    SetGetRowsFunc([](const Context&, const QueryContext&) -> utils::Result<Rows> {
      return Rows{{{"value", "per-query"}}};
    });
  }
  // Checks run in a fixed order: table name, then presence of frequency, then whether it parses as
  // a duration. The first problem found is the one reported, as ConstructorRefusesBadConfig
  // expects.
  static utils::Status CheckConfig(const ConfigMap& config) {
    if (!config.count("table_name")) return utils::Error("missing test plugin table name");
    auto f = config.find("frequency");
    if (f == config.end()) return utils::Error("missing test plugin frequency");
    if (!utils::ParseDuration(f->second).ok()) {
      return utils::Error("invalid test plugin update frequency");
    }
    return utils::Ok();
  }
};

ConfigMap BaseConfig() { return {{"table_name", "test_table"}, {"frequency", "1h"}}; }

// Aborts instead of failing the test, since BaseConfig always passes CheckConfig; the default
// platform list holds only "linux".
std::unique_ptr<TestTable> Make(PluginState state, PluginType type = "",
                                std::vector<std::string> platforms = {"linux"},
                                logging::Logger logger = logging::Logger()) {
  auto t = TestTable::New(BaseConfig(), std::move(state), std::move(type), std::move(platforms),
                          std::move(logger));
  if (!t.ok()) std::abort();
  return std::move(t).value();
}

// Runs the plugin's Generate callback with a background context and a default query context.
utils::Result<Rows> Query(Plugin& p) { return p.Generate()(Context::Background(), {}); }

// Sync state refreshes once before answering (rows "v1", one update). Other states return the
// seeded rows untouched, and the synchronous type bypasses both through the get-rows callback.
TEST(TablePluginTest, GenerateByStateAndType) {
  struct Case {
    PluginState state;
    PluginType type;
    Rows expected;
    int updates;
  } cases[] = {
      {kStateEnabled, "", {{{"value", "cached"}}}, 0},
      {kStateLongRunning, "", {{{"value", "cached"}}}, 0},
      {kStateSync, "", {{{"value", "v1"}}}, 1},
      {kStateDisabled, "", {{{"value", "cached"}}}, 0},
      // A synchronous table computes per query whatever its state.
      {kStateDisabled, kTypeSynchronous, {{{"value", "per-query"}}}, 0},
      {kStateSync, kTypeSynchronous, {{{"value", "per-query"}}}, 0},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the case's state and type joined by a slash.
    SCOPED_TRACE(c.state + "/" + c.type);
    auto t = Make(c.state, c.type);
    t->SetRows({{{"value", "cached"}}});
    auto rows = Query(*t);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*rows, c.expected);
    EXPECT_EQ(t->updates.load(), c.updates);
  }
}

// When the refresh fails the seeded rows are not returned; the query yields the refresh error's
// text unchanged.
TEST(TablePluginTest, SyncRefreshFailureFailsTheQuery) {
  auto t = Make(kStateSync);
  t->SetRows({{{"value", "cached"}}});
  t->fail_update = true;
  auto rows = Query(*t);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Text(), "refresh failed");

  // osqueryd sees the failure status and no rows.
  auto adapter = NewTableAdapter(std::shared_ptr<Plugin>(std::move(t)));
  auto resp = adapter->Call(Context::Background(), {{"action", "generate"}, {"context", "{}"}});
  EXPECT_EQ(resp.status.code, 1);
  EXPECT_EQ(resp.status.message, "error generating table: refresh failed");
  EXPECT_TRUE(resp.response.empty());
}

// Stop both disables the table and drops its cached rows. Restart re-enables it but does not
// refresh, so rows reappear only after an explicit Update.
TEST(TablePluginTest, StopAndRestart) {
  auto t = Make(kStateEnabled);
  t->SetRows({{{"value", "cached"}}});
  t->Stop();
  EXPECT_EQ(t->GetState(), kStateDisabled);
  EXPECT_TRUE(Query(*t)->empty());
  t->Restart();
  EXPECT_EQ(t->GetState(), kStateEnabled);
  EXPECT_TRUE(Query(*t)->empty());  // until the next refresh
  ASSERT_TRUE(t->Update(Context::Background()).ok());
  EXPECT_EQ(Query(*t)->size(), 1u);
}

TEST(TablePluginTest, UpdateConfigMerges) {
  auto [logger, core] = logging::NewRecordingLogger();
  auto t = Make(kStateEnabled, "", {"linux"}, logger);

  // Calls the base class's UpdateConfig directly, bypassing TestTable's validating override. An
  // empty map merges nothing but still logs the start and done messages once each.
  t->TablePlugin::UpdateConfig({});
  EXPECT_EQ(t->GetConfig(), BaseConfig());
  EXPECT_EQ(core->WithMessage("updating the plugin with new received config").size(), 1u);
  EXPECT_EQ(core->WithMessage("updated the plugin config").size(), 1u);

  // Merging replaces only the given key and keeps table_name. The done record carries a
  // "new_config" field.
  t->TablePlugin::UpdateConfig({{"frequency", "10m"}});
  EXPECT_EQ(t->GetConfig(), (ConfigMap{{"table_name", "test_table"}, {"frequency", "10m"}}));
  auto updated = core->WithMessage("updated the plugin config");
  ASSERT_EQ(updated.size(), 2u);
  ASSERT_NE(updated[1].Find("new_config"), nullptr);

  // A map the table refuses is logged and leaves the configuration alone.
  t->UpdateConfig({{"table_name", "test_table"}, {"frequency", "soon"}});
  EXPECT_EQ(t->GetConfig().at("frequency"), "10m");
  // The refusal is exactly one error-level record, naming the table in "plugin" and carrying
  // CheckConfig's message in "error".
  auto refused = core->WithMessage("failed to validate plugin config");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::Level::kError);
  EXPECT_EQ(refused[0].Text("plugin"), "test_table");
  EXPECT_EQ(refused[0].Text("error"), "invalid test plugin update frequency");
}

TEST(TablePluginTest, PlatformCheck) {
  struct Case {
    std::vector<std::string> platforms;
    std::string os;
    bool ok;
  } cases[] = {
      {{"linux"}, "linux", true},    {{"windows", "linux"}, "linux", true},
      {{"Linux"}, "linux", false},                                   // compared exactly
      {{"windows"}, "linux", false}, {{"windows"}, "darwin", true},  // macOS builds always pass
  };
  for (const auto& c : cases) {
    auto st = ValidatePlatformFor(c.platforms, c.os);
    EXPECT_EQ(st.ok(), c.ok) << c.os;
    if (!st.ok()) {
      EXPECT_EQ(st.error().Text(), c.os + " platform is not supported by this plugin");
      EXPECT_NE(st.error().Find<UnsupportedPlatformErr>(), nullptr);
    }
  }

  // The expected text assumes the running platform reports as "linux". With only "windows" listed
  // the check fails, and the seeded row is replaced by TestRecord's ToError row rather than added
  // to.
  auto t = Make(kStateEnabled, "", {"windows"});
  t->SetRows({{{"value", "cached"}}});
  auto st = t->ValidateSupportedPlatform();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "linux platform is not supported by this plugin");
  EXPECT_THAT(t->GetRows(),
              ElementsAre(Row{{"error_message", "linux platform is not supported by this plugin"},
                              {"last_updated", "now"}}));
}

TEST(TablePluginTest, ConstructorRefusesBadConfig) {
  struct Case {
    ConfigMap config;
    std::string error;
  } cases[] = {
      {{{"frequency", "1h"}}, "missing test plugin table name"},
      {{{"table_name", "t"}}, "missing test plugin frequency"},
      {{{"table_name", "t"}, {"frequency", "hourly"}}, "invalid test plugin update frequency"},
  };
  for (const auto& c : cases) {
    auto t = TestTable::New(c.config, kStateEnabled, "", {"linux"}, logging::Logger());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), c.error);
  }
}

TEST(TableAdapterTest, RoutesAndGenerate) {
  std::shared_ptr<Plugin> t = Make(kStateEnabled);
  static_cast<TestTable&>(*t).SetRows({{{"value", "x"}}});
  auto adapter = NewTableAdapter(t);
  EXPECT_EQ(adapter->RegistryName(), "table");
  EXPECT_EQ(adapter->Name(), "test_table");
  auto routes = adapter->Routes();
  // One route per TestRecord column in ToColumns order, each with id "column" and op as text; the
  // columns action answers with the same list.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0], (Row{{"id", "column"}, {"name", "value"}, {"type", "TEXT"}, {"op", "0"}}));
  auto resp = adapter->Call(Context::Background(), {{"action", "generate"}, {"context", "{}"}});
  EXPECT_EQ(resp.status.code, 0);
  EXPECT_THAT(resp.response, ElementsAre(Row{{"value", "x"}}));
  auto cols = adapter->Call(Context::Background(), {{"action", "columns"}});
  EXPECT_EQ(cols.response, routes);
  auto bad = adapter->Call(Context::Background(), {{"action", "explode"}});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_EQ(bad.status.message, "Unknown table plugin action: explode");
}

// Queries, refreshes and configuration updates run on different tasks.
TEST(TablePluginTest, ConcurrentAccess) {
  // Sync state makes every query refresh too, so Update runs on the main thread and the refresher
  // at once while the configurer merges 200 frequencies. Each query must still see exactly one
  // row.
  auto t = Make(kStateSync);
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    while (!stop) (void)t->Update(Context::Background());
  });
  std::thread configurer([&] {
    for (int i = 0; i < 200; ++i)
      t->UpdateConfig({{"table_name", "test_table"}, {"frequency", std::to_string(i) + "s"}});
  });
  for (int i = 0; i < 200; ++i) {
    auto rows = Query(*t);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    (void)t->GetConfig();
  }
  configurer.join();
  stop = true;
  refresher.join();
  // Once the configurer is joined, its last merge (i = 199) is the final frequency.
  EXPECT_EQ(t->GetConfig().at("frequency"), "199s");
}

}  // namespace
}  // namespace vireth::common::osquery::tableplugins
