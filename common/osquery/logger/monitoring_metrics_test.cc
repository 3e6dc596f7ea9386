/*
 * Checks the row-to-metrics conversion through a table of rows. For each row it checks the emitted
 * names and values, the single "name" dimension on each metric, and the warning logged when a row
 * is dropped. Two more tests check that a bad column loses only itself, and that only the four
 * exact schedule names count as monitoring queries.
 */
#include "common/osquery/logger/monitoring_metrics.h"

#include <gtest/gtest.h>

#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/osquery/query/query_key.h"

namespace vireth::common::osquery::logger {
namespace {

TEST(MonitoringMetrics, NamesPrefixesAndDimensions) {
  // The expected dimension for this key is "rule-a", so the key has to decode back to its rule
  // name.
  const std::string rule = query::EncodeRuleKey({"rule-a", 7, ""});
  struct Case {
    std::map<std::string, std::string> row;
    std::map<std::string, double> metrics;  // name to value; empty: the row is skipped
    std::string dimension;
    std::string warning;
  };
  // The rss cell is empty and is expected as 0; the last row has no name column, so it keeps the
  // default prefix and gets an empty dimension.
  const Case cases[] = {
      {{{"name", rule}, {"wall_time", "12"}}, {{"query.performance.wall_time", 12}}, "rule-a", ""},
      {{{"name", "pack_scheduled_query_2_ocid1.juntradatasource.q"}, {"executions", "3"}},
       {{"query.performance.executions", 3}},
       "ocid1.juntradatasource.q",
       ""},
      {{{"name", "pack_scheduled_query_2_id_with_underscore"}, {"executions", "3"}},
       {},
       "",
       "failed to get the scheduled query id, skip emit performance metrics for this query"},
      {{{"name", R"({"RuleName":)"}, {"x", "1"}},
       {},
       "",
       "failed to get the rule name, skip emit performance metrics for this query"},
      {{{"name", "ocid1.juntradatasource.bare"}, {"x", "1.5"}},
       {{"query.performance.x", 1.5}},
       "ocid1.juntradatasource.bare",
       ""},
      {{{"name", "/usr/bin/vrk-agent"}, {"cpu", "0.25"}, {"rss", ""}},
       {{"vrk-agent.performance.cpu", 0.25}, {"vrk-agent.performance.rss", 0}},
       "/usr/bin/vrk-agent",
       ""},
      {{{"name", "osqueryd"}, {"c", "1e3"}}, {{"osqueryd.performance.c", 1000}}, "osqueryd", ""},
      {{{"name", "event_log_file"}, {"stale", "0"}},
       {{"event_log_file.stale", 0}},
       "event_log_file",
       ""},
      {{{"a", "2"}}, {{"query.performance.a", 2}}, "", ""},
  };
  for (const auto& c : cases) {
    metrics::RecordingAgentMetrics m;
    auto [logger, core] = logging::NewRecordingLogger();
    ConvertMonitoringQueryResultsToMetrics(m, logger, c.row);
    auto items = m.Items();
    // The streamed text is the value of the row's first key in sorted order, which tells a failing
    // case apart.
    ASSERT_EQ(items.size(), c.metrics.size()) << c.row.begin()->second;
    for (const auto& item : items) {
      ASSERT_TRUE(c.metrics.count(item.name)) << item.name;
      EXPECT_EQ(item.value, c.metrics.at(item.name)) << item.name;
      ASSERT_TRUE(item.dimensions.has_value());
      EXPECT_EQ(*item.dimensions, (metrics::Dimensions{{"name", c.dimension}}));
    }
    // Only the dropped rows name a warning; the other cases leave the log unchecked.
    if (!c.warning.empty()) {
      EXPECT_TRUE(core->Has(c.warning));
    }
  }
}

TEST(MonitoringMetrics, BadColumnCostsOnlyItself) {
  metrics::RecordingAgentMetrics m;
  auto [logger, core] = logging::NewRecordingLogger();
  ConvertMonitoringQueryResultsToMetrics(
      m, logger, {{"name", "osqueryd"}, {"bad", "12abc"}, {"hex", "0x10"}, {"good", "4"}});
  auto items = m.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "osqueryd.performance.good");
  auto errors = core->WithMessage("failed to emit metric for monitoring query");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text("column_name"), "bad");
  EXPECT_EQ(errors[0].Text("column_value"), "12abc");
  EXPECT_EQ(errors[0].Text("query_name"), "osqueryd");
}

TEST(MonitoringMetrics, MonitoringQueryNames) {
  for (const char* n : {"osquery_process_performance", "scheduled_query_performance",
                        "event_log_file_exists", "event_log_file_staleness"}) {
    EXPECT_TRUE(IsMonitoringQuery(n)) << n;
  }
  // "event_log_file" is a row name the converter knows, not a schedule name, so it is refused
  // here.
  for (const char* n : {"", "osquery_process_performance2", "event_log_file"}) {
    EXPECT_FALSE(IsMonitoringQuery(n)) << n;
  }
}

}  // namespace
}  // namespace vireth::common::osquery::logger
