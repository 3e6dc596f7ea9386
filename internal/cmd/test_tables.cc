/*
 * Registers one test table plugin under each key in kTestTableKeys. Each table's refresh reads the
 * "rows" setting from its config and serves that many rows of a single TEXT column, "value". Its
 * validation runs the configured "validation_query" through the extension client. The factory
 * lambda holds a copy of the key, and the key becomes the table's name when "table_name" is
 * missing or empty.
 */
#include "internal/cmd/test_tables.h"

#include <charconv>

#include "common/osquery/extensionmanager/extension_manager.h"
#include "common/osquery/tableplugins/table_plugin.h"

namespace vireth::internal::cmd {

namespace tp = common::osquery::tableplugins;
namespace utils = common::utils;

namespace {

// A missing key yields an empty string, and the callers treat that the same as an unset setting.
std::string Setting(const tp::ConfigMap& c, const std::string& key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

class TestTable : public tp::TablePlugin {
 public:
  TestTable(const std::string& key, const tp::ConfigMap& config, const tp::PluginState& state,
            const common::logging::Logger& logger)
      : TablePlugin(Setting(config, "table_name").empty() ? key : Setting(config, "table_name"),
                    config, state, "", {"linux", "darwin"}, logger) {
    // The update function and Update both go through Refresh, so every path that refreshes the
    // table rebuilds the same rows.
    SetUpdateFunc([this](const utils::Context& ctx) { return Refresh(ctx); });
  }
  std::vector<tp::ColumnDefinition> Columns() const override { return {{"value", "TEXT", 0}}; }
  // An empty query passes at once. A failed query returns its own error. A query that succeeds
  // with zero rows still fails.
  utils::Status ExecuteValidation(common::osquery::extensionmanager::ExtensionClient& c) override {
    const std::string sql = Setting(GetConfig(), "validation_query");
    if (sql.empty()) return utils::Ok();
    auto rows = c.QueryRows(sql);
    if (!rows.ok()) return rows.error();
    if (rows->empty()) return utils::Error("the validation query returned no rows");
    return utils::Ok();
  }
  utils::Status Update(const utils::Context& ctx) override { return Refresh(ctx); }
  utils::Status ValidateConfig(const tp::ConfigMap&) const override { return utils::Ok(); }
  utils::Status ValidateSupportedPlatform() override { return ValidatePlatform(); }

 private:
  // Builds rows named after the table, e.g. "rows" = "3" on table "t" gives "t-0", "t-1", "t-2".
  utils::Status Refresh(const utils::Context&) {
    const std::string count = Setting(GetConfig(), "rows");
    int n = 0;
    // from_chars leaves n at 0 when "rows" is missing or not a number, so the table serves no
    // rows. A negative count also produces no rows, because the loop never runs.
    std::from_chars(count.data(), count.data() + count.size(), n);
    tp::Rows rows;
    for (int i = 0; i < n; ++i) rows.push_back({{"value", GetName() + "-" + std::to_string(i)}});
    SetRows(std::move(rows));
    return utils::Ok();
  }
};

}  // namespace

void RegisterTestTables(common::osquery::tableplugins::loader::TableFactory& factory) {
  for (const char* key : kTestTableKeys) {
    factory.Register(
        key,
        [key = std::string(key)](const tp::ConfigMap& config, const common::logging::Logger& logger,
                                 const tp::PluginState& state,
                                 const common::osquery::tableplugins::loader::TableDeps&)
            -> utils::Result<std::shared_ptr<tp::Plugin>> {
          return std::shared_ptr<tp::Plugin>(
              std::make_shared<TestTable>(key, config, state, logger));
        });
  }
}

}  // namespace vireth::internal::cmd
