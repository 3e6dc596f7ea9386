/*
 * Turns one row of a monitoring query into agent metrics. The row's "name" column sets both the
 * metric prefix and the single "name" dimension: rule keys and pack schedule names are cut down to
 * a rule name or an id, agent and osqueryd rows change the prefix, and each other column is parsed
 * as a float and emitted as prefix.column. A row whose name cannot be cut down is dropped whole
 * with a warning, while a column that fails to parse loses only itself.
 */
#include "common/osquery/logger/monitoring_metrics.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osquery/query/query_key.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::logger {

namespace {

using logging::Err;
using logging::String;

// Keeps empty fields and returns at least one element, so an empty string gives one empty field;
// the last piece is taken with pos still npos, which substr reads as the rest of the text.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// A decimal or exponent float text, as a float parser of the standard form
// reads it (no hexadecimal forms, no blanks around it).
utils::Result<double> ParseFloat(const std::string& text) {
  const auto invalid = [&] {
    return utils::Error(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text));
  };
  // Blanks are refused up front because strtod would skip leading whitespace on its own.
  if (text.empty() || text.find_first_of(" \t\n\r") != std::string::npos) return invalid();
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Any x, in either case, is treated as a hexadecimal form, which strtod would otherwise accept;
  // "0x10" fails here.
  if (lower.find('x') != std::string::npos) return invalid();
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // A partial parse such as "12abc" stops before the end and is rejected.
  if (end != text.c_str() + text.size()) return invalid();
  // Only overflow to infinity is an error; an underflow that sets ERANGE still returns its small
  // or zero result.
  if (errno == ERANGE && std::isinf(v)) {
    return utils::Error(
        fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", text));
  }
  return v;
}

}  // namespace

bool IsMonitoringQuery(const std::string& name) {
  return name == "osquery_process_performance" || name == "scheduled_query_performance" ||
         name == "event_log_file_exists" || name == "event_log_file_staleness";
}

void ConvertMonitoringQueryResultsToMetrics(metrics::AgentMetrics& metrics,
                                            const logging::Logger& logger,
                                            const std::map<std::string, std::string>& columns) {
  auto it = columns.find("name");
  const std::string measured = it == columns.end() ? "" : it->second;
  std::string name = measured;
  std::string prefix = "query.performance";
  // Order matters: a name holding both markers is read as a rule key.
  if (measured.find("RuleName") != std::string::npos) {
    auto key = query::DecodeRuleKey(measured);
    if (!key.ok()) {
      logger.Warn("failed to get the rule name, skip emit performance metrics for this query",
                  {String("scheduled_query_name", measured), Err(key.error())});
      return;
    }
    name = key->rule_name;
  } else if (measured.find("pack_scheduled_query") != std::string::npos) {
    // Exactly five parts are needed, so "pack_scheduled_query_2_abc" gives abc, while an id with
    // its own underscore makes more parts and the row is dropped.
    auto parts = Split(measured, '_');
    if (parts.size() != 5) {
      logger.Warn(
          "failed to get the scheduled query id, skip emit performance metrics for this query",
          {String("scheduled_query_name", measured)});
      return;
    }
    name = parts[4];
  } else if (measured.find("vrk-agent") != std::string::npos) {
    prefix = fmt::format("{}.performance", "vrk-agent");
  } else if (measured.find("osqueryd") != std::string::npos) {
    prefix = fmt::format("{}.performance", "osqueryd");
  } else if (measured == "event_log_file") {
    prefix = "event_log_file";
  }
  // Apart from rule keys and pack names, the dimension is the whole name, such as
  // "/usr/bin/vrk-agent", or empty when the row has no name column.
  const metrics::Dimensions dims{{"name", name}};
  // The replace handler turns invalid UTF-8 into replacement characters so the debug dump cannot
  // throw.
  const std::string row =
      nlohmann::json(columns).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  logger.Debug("logging_performance_metric",
               {String("query_name", name), logging::Json("column_values", row)});
  for (const auto& [column, value] : columns) {
    if (column == "name") continue;
    // An empty cell counts as zero.
    const std::string text = value.empty() ? "0.0" : value;
    auto v = ParseFloat(text);
    if (!v.ok()) {
      logger.Error("failed to emit metric for monitoring query",
                   {Err(v.error()), String("query_name", name), String("column_name", column),
                    String("column_value", text)});
      continue;
    }
    metrics.EmitMetricWithDimension(fmt::format("{}.{}", prefix, column), *v, dims);
  }
}

}  // namespace vireth::common::osquery::logger
