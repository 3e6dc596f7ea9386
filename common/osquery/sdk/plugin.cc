/*
 * Turns osqueryd's string-keyed plugin requests into calls on user-supplied callbacks and wraps
 * their results in extension responses. Each adapter's Call picks a branch from the "action" key
 * (the logger also looks at which payload key is present), runs the matching callback and maps a
 * callback error to a failed status carrying the error text, sometimes with a prefix. The helpers
 * Failure and Success build every response the adapters return. A missing key reads as an empty
 * string, so the table, config and distributed adapters answer an absent action with their
 * unknown-action failure.
 */
#include "common/osquery/sdk/plugin.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace vireth::common::osquery::sdk {

namespace {

// Builds a failed response with no rows; the message is the only place the callback's error
// reaches osqueryd.
ExtensionResponse Failure(std::string message) {
  ExtensionResponse r;
  r.status.code = kExtFailed;
  r.status.message = std::move(message);
  return r;
}

// Rows default to empty so write-style actions can answer success with no payload.
ExtensionResponse Success(Rows rows = {}) {
  ExtensionResponse r;
  r.status.code = kExtSuccess;
  r.status.message = "OK";
  r.response = std::move(rows);
  return r;
}

// Returning a pointer lets callers tell an absent key (nullptr) from an empty value; the pointer
// is valid only as long as the request is.
const std::string* Get(const PluginRequest& request, const std::string& key) {
  auto it = request.find(key);
  return it == request.end() ? nullptr : &it->second;
}

}  // namespace

// One row per column in the given order; options travel as decimal text, e.g. options 1 gives op
// "1".
Rows ColumnRoutes(const std::vector<ColumnDefinition>& columns) {
  Rows rows;
  rows.reserve(columns.size());
  for (const auto& c : columns) {
    rows.push_back(Row{
        {"id", "column"}, {"name", c.name}, {"type", c.type}, {"op", std::to_string(c.options)}});
  }
  return rows;
}

TablePluginAdapter::TablePluginAdapter(std::string name, std::vector<ColumnDefinition> columns,
                                       GenerateFunc generate)
    : name_(std::move(name)), columns_(std::move(columns)), generate_(std::move(generate)) {}

ExtensionResponse TablePluginAdapter::Call(const utils::Context& ctx,
                                           const PluginRequest& request) {
  const std::string* action = Get(request, "action");
  const std::string act = action ? *action : "";
  if (act == "generate") {
    const std::string* context = Get(request, "context");
    // An absent context is parsed as the empty string, which ParseQueryContext turns into an empty
    // context rather than an error.
    auto qc = ParseQueryContext(context ? *context : "");
    // Parse errors and callback errors share one prefix, so osqueryd sees "error generating table:
    // ..." either way.
    if (!qc.ok()) return Failure("error generating table: " + qc.error().Text());
    auto rows = generate_(ctx, *qc);
    if (!rows.ok()) return Failure("error generating table: " + rows.error().Text());
    return Success(std::move(rows).value());
  }
  // Answers with the same rows that were announced at registration.
  if (act == "columns") return Success(Routes());
  // Write actions never reach generate_; they are acknowledged with success and one "readonly"
  // status row.
  if (act == "insert" || act == "update" || act == "delete") {
    return Success(Rows{Row{{"status", "readonly"}}});
  }
  return Failure("Unknown table plugin action: " + act);
}

ConfigPluginAdapter::ConfigPluginAdapter(std::string name, GenerateConfigsFunc configs,
                                         GeneratePackFunc pack)
    : name_(std::move(name)), configs_(std::move(configs)), pack_(std::move(pack)) {}

ExtensionResponse ConfigPluginAdapter::Call(const utils::Context& ctx,
                                            const PluginRequest& request) {
  const std::string* action = Get(request, "action");
  const std::string act = action ? *action : "";
  if (act == "genConfig") {
    auto configs = configs_(ctx);
    if (!configs.ok()) return Failure("error getting config: " + configs.error().Text());
    // The source-name to JSON map becomes a single row with one key per source, e.g. {config1:
    // "{}"} gives one row whose config1 value is "{}".
    Row row(configs->begin(), configs->end());
    return Success(Rows{std::move(row)});
  }
  // genPack is handled only when a pack callback was given; otherwise it falls through to the
  // unknown-action failure.
  if (act == "genPack" && pack_) {
    const std::string* name = Get(request, "name");
    const std::string* value = Get(request, "value");
    const std::string n = name ? *name : "";
    auto pack = pack_(ctx, n, value ? *value : "");
    // Pack errors are passed on without a prefix.
    if (!pack.ok()) return Failure(pack.error().Text());
    // The reply row is keyed by the requested pack name, which is empty if the request had no
    // name.
    return Success(Rows{Row{{n, *pack}}});
  }
  return Failure("unknown action: " + act);
}

LoggerPluginAdapter::LoggerPluginAdapter(std::string name, LogFunc log, int32_t features)
    : name_(std::move(name)), log_(std::move(log)), features_(features) {}

ExtensionResponse LoggerPluginAdapter::Call(const utils::Context& ctx,
                                            const PluginRequest& request) {
  // osqueryd reads the features bitmask from the status code.
  if (const std::string* action = Get(request, "action"); action && *action == "features") {
    ExtensionResponse r = Success();
    // For example, features 3 gives a response whose code is 3 and whose message is "OK".
    r.status.code = features_;
    return r;
  }
  LogType type;
  const std::string* text = nullptr;
  // Keys are tried in a fixed order (string, snapshot, status, event, health, init), so a request
  // carrying several is classified by the first present.
  if ((text = Get(request, "string")) != nullptr) {
    type = LogType::kString;
  } else if ((text = Get(request, "snapshot")) != nullptr) {
    type = LogType::kSnapshot;
  } else if (Get(request, "status") != nullptr) {
    // osqueryd relays status lines as one JSON array; the callback sees them
    // one record at a time. A log that is not an array is passed on whole.
    text = Get(request, "log");
    // A status request without a log key is acknowledged without calling log_.
    if (text == nullptr) return Success();  // nothing to log
    // With exceptions off, invalid text parses to a discarded value, which is not an array, so
    // "not json" takes the whole-text path below.
    auto records = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!records.is_array()) {
      auto st = log_(ctx, LogType::kStatus, *text);
      return st.ok() ? Success() : Failure(st.error().Text());
    }
    // Every record is delivered even after one fails; only the first failure's text is reported.
    utils::Status first = utils::Ok();
    for (const auto& record : records) {
      auto st = log_(ctx, LogType::kStatus,
                     record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      if (!st.ok() && first.ok()) first = st;
    }
    return first.ok() ? Success() : Failure(first.error().Text());
  } else if ((text = Get(request, "event")) != nullptr) {
    type = LogType::kEvent;
  } else if ((text = Get(request, "health")) != nullptr) {
    type = LogType::kHealth;
  } else if ((text = Get(request, "init")) != nullptr) {
    type = LogType::kInit;
  } else {
    // Requests with none of the known keys fail, e.g. one holding only "what".
    return Failure("Unknown logger plugin request");
  }
  auto st = log_(ctx, type, *text);
  if (!st.ok()) return Failure(st.error().Text());
  return Success();
}

DistributedPluginAdapter::DistributedPluginAdapter(std::string name, GetQueriesFunc get,
                                                   WriteResultsFunc write)
    : name_(std::move(name)), get_(std::move(get)), write_(std::move(write)) {}

ExtensionResponse DistributedPluginAdapter::Call(const utils::Context& ctx,
                                                 const PluginRequest& request) {
  const std::string* action = Get(request, "action");
  const std::string act = action ? *action : "";
  if (act == "getQueries") {
    auto queries = get_(ctx);
    if (!queries.ok()) return Failure("error getting queries: " + queries.error().Text());
    // The queries document is passed through unchanged as the single "results" value.
    return Success(Rows{Row{{"results", *queries}}});
  }
  if (act == "writeResults") {
    const std::string* results = Get(request, "results");
    // An absent results key hands write_ an empty document.
    auto st = write_(ctx, results ? *results : "");
    if (!st.ok()) return Failure(st.error().Text());
    return Success();
  }
  return Failure("Unknown distributed plugin action: " + act);
}

}  // namespace vireth::common::osquery::sdk
