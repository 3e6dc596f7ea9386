/*
 * Turns each log line osqueryd hands the logger plugin into batch items, metrics or forwarded
 * events. Log wraps Dispatch, which routes by log type. Differential strings feed monitoring
 * metrics. Snapshots are split by name into scheduled-query results and detector-rule results, and
 * detector-rule results are either batched or forwarded row by row as events. Status texts are
 * split into records and handled by severity. Batch sizes and per-query size limits are read from
 * the shared settings under their shared lock on each call, so a rewritten config applies to the
 * next line.
 */
#include "common/osquery/logger/log_intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "cloudsdk/common/binding.h"
#include "common/osquery/logger/binary_size.h"
#include "common/osquery/logger/monitoring_metrics.h"
#include "common/osquery/query/query_key.h"

namespace vireth::common::osquery::logger {

namespace {

using cloudsdk::common::JsonValue;
using logging::Err;
using logging::Int;
using logging::Level;
using logging::String;
using nlohmann::json;
using utils::Error;
using utils::Status;

// The discovery-failure prefix that WarningRecord scans for; the word ScanWord returns after it is
// expected to end in kDiscoverySuffix, which is then cut off.
constexpr std::string_view kDiscoveryFailed =
    "Discovery query failed (select 1 from kelvra_query_auth where id = '";
// The prefix ErrorRecord scans for; the word after it names a scheduled query or a rule key,
// possibly followed by colons.
constexpr std::string_view kExecutionError = "Error executing scheduled query ";
constexpr std::string_view kDiscoverySuffix = "';):";

// Compact output with no indent; invalid UTF-8 inside strings is replaced instead of throwing, so
// one bad byte does not lose a whole row or record.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Empty strings become nullopt, so empty fields stay unset in the item instead of being carried as
// "".
std::optional<std::string> Opt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Null decorations give an empty JsonValue; anything else is kept as its compact JSON text.
JsonValue Decorations(const json& j) {
  if (j.is_null()) return JsonValue{};
  return JsonValue{Dump(j)};
}

// A non-array snapshot (null, object, string) gives nullopt, and an empty array gives an empty
// vector; HasRows treats both as having no rows. Each row is re-dumped on its own.
std::optional<std::vector<JsonValue>> Rows(const json& rows) {
  if (!rows.is_array()) return std::nullopt;
  std::vector<JsonValue> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(JsonValue{Dump(r)});
  return out;
}

bool HasRows(const std::optional<std::vector<JsonValue>>& rows) {
  return rows.has_value() && !rows->empty();
}

// ASCII only; bytes outside A to Z, including multi-byte UTF-8, pass through unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Used only for debug records; an encoding failure prints "null" rather than failing the callback.
template <typename R>
std::string ItemJson(const R& item) {
  auto text = cloudsdk::common::EncodeJson(item);
  return text.ok() ? *text : std::string("null");
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

// Example: actual 12 and limit 10 give "... Actual size: 12 bytes, Limit: 10 bytes".
std::string SizeLimitExceededMessage(int64_t actual, int64_t limit) {
  return fmt::format(
      "Scheduled query result size limit exceeded. Actual size: {} bytes, Limit: {} bytes", actual,
      limit);
}

// Fails only when the name does not decode as a rule key. The key supplies the rule name, hash and
// routers, and empty routers stay unset.
utils::Result<LogDataItem> ConvertToLogDataItem(const SnapshotLog& log, const utils::Clock& clock) {
  auto key = query::DecodeRuleKey(log.Name);
  if (!key.ok()) return key.error();
  LogDataItem item;
  item.Action = Opt(log.Action);
  item.ExecutionTime = Rfc3339Format(log.CalendarTime, clock);
  item.Decorations = Decorations(log.Decorations);
  item.HostName = Opt(log.HostIdentifier);
  item.RuleName = key->rule_name;
  item.RuleHash = key->rule_hash;
  item.Routers = Opt(key->rule_routers);
  item.Snapshot = Rows(log.Snapshot);
  return item;
}

// Cannot fail: the caller has already replaced log.Name by the extracted scheduled-query id, which
// becomes ScheduledQueryID.
ResultLogDataItem ConvertToQueryLogDataItem(const SnapshotLog& log, const utils::Clock& clock) {
  ResultLogDataItem item;
  item.Action = Opt(log.Action);
  item.ExecutionTime = Rfc3339Format(log.CalendarTime, clock);
  item.Decorations = Decorations(log.Decorations);
  item.HostName = Opt(log.HostIdentifier);
  item.ScheduledQueryID = Opt(log.Name);
  item.Snapshot = Rows(log.Snapshot);
  return item;
}

// Used only after a result is emptied, so the batch is charged for the emptied item rather than
// the raw text length.
int64_t GetSnapshotResultSize(const ResultLogDataItem& item) { return BinarySize(item); }

// clock_ binds to d_.clock after d_ is built, which works only because d_ is declared before
// clock_; with no clock given, the system clock is used.
LogIntake::LogIntake(Deps deps)
    : d_(std::move(deps)), clock_(d_.clock ? *d_.clock : utils::Clock::System()) {}

// The context is unused; Dispatch runs inside utils::RecoverAndLogPanic with the panic options
// from Deps.
Status LogIntake::Log(const utils::Context&, sdk::LogType type, const std::string& text) {
  return utils::RecoverAndLogPanic(
      d_.logger, [&] { return Dispatch(type, text); }, d_.panic);
}

// Health, init and every other type, such as event, are only logged at debug level and succeed.
Status LogIntake::Dispatch(sdk::LogType type, const std::string& text) {
  switch (type) {
    case sdk::LogType::kString:
      return Differential(text);
    case sdk::LogType::kSnapshot:
      return Snapshot(text);
    case sdk::LogType::kHealth:
      d_.logger.Debug("health log type", {String("type", "health"), String("log", text)});
      return utils::Ok();
    case sdk::LogType::kInit:
      d_.logger.Debug("init log type", {String("type", "init"), String("log", text)});
      return utils::Ok();
    case sdk::LogType::kStatus:
      return Statuses(text);
    default:
      d_.logger.Debug("unhandled log type", {String("type", "unknown"), String("log", text)});
      return utils::Ok();
  }
}

Status LogIntake::Differential(const std::string& text) {
  // Large texts are copied into a record only when debug records are kept.
  if (d_.logger.Enabled(Level::kDebug)) {
    d_.logger.Debug("string log type", {String("type", "string"), String("log", text)});
  }
  // A decode failure is returned to the caller; a decoded line that is not a monitoring query is
  // dropped with a debug record and still succeeds.
  auto log = DecodeDifferentialLog(text);
  if (!log.ok()) {
    d_.logger.Error("could not unmarshal log message",
                    {Err(log.error()), String("log", text), String("type", "string")});
    return log.error();
  }
  // Monitoring-query columns become metrics and are never batched.
  if (IsMonitoringQuery(log->Name)) {
    ConvertMonitoringQueryResultsToMetrics(*d_.metrics, d_.logger, log->Columns);
    return utils::Ok();
  }
  if (d_.logger.Enabled(Level::kDebug)) {
    d_.logger.Debug("unhandled string log", {String("type", "string"), String("log", text)});
  }
  return utils::Ok();
}

Status LogIntake::Snapshot(const std::string& text) {
  auto log = DecodeSnapshotLog(text);
  if (!log.ok()) {
    d_.logger.Error("could not unmarshal log message to struct snapshotLog",
                    {Err(log.error()), String("log", text), String("type", "snapshot")});
    return log.error();
  }
  // A name without the marker must decode as a rule key; a name that is neither fails later in
  // ConvertToLogDataItem.
  if (!Contains(log->Name, kScheduledQueryMarker)) return DetectorRuleResult(*log, text);
  return ScheduledQueryResult(*log, text);
}

Status LogIntake::DetectorRuleResult(const SnapshotLog& log, const std::string& text) {
  auto item = ConvertToLogDataItem(log, clock_);
  if (!item.ok()) {
    d_.logger.Error(
        "could not convert struct snapshotLog to struct LogDataItem",
        {Err(item.error()), String("query_type", kDetectorRule), String("query_name", log.Name)});
    return item.error();
  }
  // Null, non-array and empty snapshots are skipped with a warning but still count as success.
  if (!HasRows(item->Snapshot)) {
    d_.logger.Warn("skip adding snapshot result since it's nil or empty",
                   {String("query_type", kDetectorRule), String("query_name", log.Name)});
    return utils::Ok();
  }
  // Routers are matched as a case-insensitive substring: "Log", "team,LOG_SINK" and "blog" all
  // forward. Forwarded rows are not added to any batch.
  if (Contains(Lower(item->Routers.value_or("")), "log")) {
    Forward(log);
    return utils::Ok();
  }
  // Read under the shared lock because the config plugin rewrites these settings after each fetch.
  int64_t full_size;
  {
    std::shared_lock<std::shared_mutex> lock(*d_.settings.lock);
    full_size = d_.settings.config->LogPluginBatch.SnapshotLogBatchConfig.Size;
  }
  // Copied before the item is moved into the batch, so the record below can still name them.
  const std::string rule_name = item->RuleName.value_or("");
  const std::string action = item->Action.value_or("");
  // The batch is charged the raw text length, not the size of the encoded item.
  const int64_t size = static_cast<int64_t>(text.size());
  // The returned running batch size is logged as snapshot_result_size, next to the configured size
  // that was passed in with the item.
  int64_t batch_size = d_.batches->detector_rule.AddDetectorRule(std::move(*item), size, full_size);
  d_.logger.Info("adding snapshot result to the list of snapshots",
                 {String("query_type", kDetectorRule), Int("snapshot_batch_size", full_size),
                  Int("snapshot_result_size", batch_size), String("query_name", rule_name),
                  String("type", "snapshot"), String("action", action)});
  return utils::Ok();
}

// Each object row becomes one Info event on the pellix logger, with an empty message and one field
// per string column. Non-object rows and non-string values are skipped with a warning. Example:
// {"user":"bob","uid":1000} gives one field, user=bob.
void LogIntake::Forward(const SnapshotLog& log) {
  for (const auto& row : log.Snapshot) {
    if (!row.is_object()) {
      d_.logger.Warn("not a supported snapshot type", {logging::Json("snapshot", Dump(row))});
      continue;
    }
    std::vector<logging::Field> fields;
    fields.reserve(row.size());
    for (const auto& [column, value] : row.items()) {
      if (!value.is_string()) {
        d_.logger.Warn("not a supported value type", {String("valString", Dump(value))});
        continue;
      }
      fields.push_back(String(column, value.get<std::string>()));
    }
    d_.pellix.Info("", std::move(fields));
  }
}

// log is a non-const reference because its Name is overwritten with the extracted id before
// conversion.
Status LogIntake::ScheduledQueryResult(SnapshotLog& log, const std::string& text) {
  const std::string id = ExtractScheduledQueryId(log.Name);
  log.Name = id;
  ResultLogDataItem item = ConvertToQueryLogDataItem(log, clock_);
  if (!HasRows(item.Snapshot)) {
    d_.logger.Warn("skip adding scheduled queries snapshot result since it's nil or empty",
                   {String("query_type", kScheduledQuery), String("query_name", id)});
    return utils::Ok();
  }
  int64_t full_size;
  std::optional<int64_t> limit;
  {
    std::shared_lock<std::shared_mutex> lock(*d_.settings.lock);
    full_size = d_.settings.config->LogPluginBatch.SnapshotLogBatchConfig.Size;
    const auto& queries = d_.settings.config->ScheduledQueryConfig;
    // A query with no config entry leaves limit unset, so its results are never emptied.
    if (auto it = queries.find(id); it != queries.end()) limit = it->second.SizeLimit;
  }
  const int64_t length = static_cast<int64_t>(text.size());
  int64_t size = length;
  // A limit of 0 is a query whose configuration gives no limit.
  if (limit && *limit > 0 && length > *limit) {
    // Example: a text of 120 bytes with limit 100 is emptied, but with limit 120 it is kept
    // because the test is strictly greater. The emptied item keeps an empty array rather than
    // nullopt and carries the limit message.
    item.Snapshot = std::vector<JsonValue>{};
    item.LogMessage = SizeLimitExceededMessage(length, *limit);
    d_.logger.Info(
        "sending empty scheduled query snapshot result as it's exceeding configured size "
        "limit",
        {String("query_type", kScheduledQuery), String("query_name", id),
         Int("query_result_size_limit_value", *limit), Int("query_result_size", length),
         String("scheduled_query_id", id)});
    // The emptied item's binary size replaces the text length as the batch charge.
    size = GetSnapshotResultSize(item);
  }
  // Copied before the item is moved into the batch.
  const std::string action = item.Action.value_or("");
  int64_t batch_size =
      d_.batches->scheduled_query.AddScheduledQuery(std::move(item), size, full_size);
  d_.logger.Info("adding scheduled queries snapshot result to the list of snapshots",
                 {String("query_type", kScheduledQuery), Int("query_result_size", size),
                  Int("snapshot_batch_size", full_size), Int("snapshot_result_size", batch_size),
                  String("query_name", id), String("type", "snapshot"), String("action", action)});
  return utils::Ok();
}

Status LogIntake::Statuses(const std::string& text) {
  // The adapter hands status records over one at a time; a list it could
  // not read (invalid UTF-8 in one message) arrives whole and is split here,
  // each record on its own, so one bad record costs only itself.
  json doc = json::parse(ToValidUtf8(text), nullptr, /*allow_exceptions=*/false);
  // Text that is not a JSON array, including text that fails to parse (a discarded value), is
  // decoded as one record, so StatusRecord reports its decode error.
  if (!doc.is_array()) return StatusRecord(text);
  // Every record is processed even after a failure, and only the first error is returned.
  std::optional<Error> first;
  for (const auto& record : doc) {
    // Each record is dumped back to text and decoded on its own.
    Status st = StatusRecord(Dump(record));
    if (!st.ok() && !first) first = st.error();
  }
  if (first) return *first;
  return utils::Ok();
}

// Read under the shared lock on each use, so a rewritten size applies to the next record.
int64_t LogIntake::StatusBatchSize() const {
  std::shared_lock<std::shared_mutex> lock(*d_.settings.lock);
  return d_.settings.config->LogPluginBatch.StatusLogBatchConfig.Size;
}

Status LogIntake::StatusRecord(const std::string& text) {
  auto log = DecodeStatusLog(text);
  if (!log.ok()) {
    d_.logger.Error("could not unmarshal log message",
                    {Err(log.error()), String("log", text), String("type", "status")});
    return log.error();
  }
  // Severity 1 is handled as a warning and 2 as an error; every other value, such as 0 or 3, is
  // only logged at debug level and succeeds.
  switch (log->Severity) {
    case 1:
      return WarningRecord(*log);
    case 2:
      return ErrorRecord(*log);
    default:
      d_.logger.Debug(log->Message,
                      {String("file", log->File), Int("line_number", log->LineNumber)});
      return utils::Ok();
  }
}

Status LogIntake::WarningRecord(const StatusLog& log) {
  d_.logger.Info(log.Message, {String("file", log.File), Int("line_number", log.LineNumber)});
  // A warning without the discovery prefix fails the record after the skip warning, and nothing is
  // batched.
  auto word = ScanWord(log.Message, kDiscoveryFailed);
  if (!word.ok()) {
    d_.logger.Warn("skip sending osqueryd error",
                   {Err(word.error()), String("status_message", log.Message)});
    return word.error();
  }
  std::string id = *word;
  // Example: the word "q1';):" becomes the id "q1".
  if (id.size() > 3 && id.ends_with(kDiscoverySuffix))
    id.resize(id.size() - kDiscoverySuffix.size());
  ResultLogDataItem item;
  item.LogMessage = Opt(log.Message);
  item.ExecutionTime = Rfc3339Format(log.CalendarTime, clock_);
  item.HostName = Opt(log.Hostname);
  // An empty id leaves ScheduledQueryID unset.
  item.ScheduledQueryID = Opt(id);
  if (d_.logger.Enabled(Level::kDebug)) {
    d_.logger.Debug("adding status result to the list of statuses",
                    {String("query_type", kScheduledQuery), logging::Json("log", ItemJson(item)),
                     String("type", "status"), String("action", "")});
  }
  // Adds the item and checks the batch size in one call; LogSignal reports the outcome.
  StatusSignal signal =
      d_.batches->status.AddScheduledQueryAndCheck(std::move(item), StatusBatchSize());
  // Each discovery failure that reaches this point counts once.
  d_.metrics->EmitMetric("log.status.scheduled_query_unauthorized", 1);
  LogSignal(signal, "warn");
  return utils::Ok();
}

Status LogIntake::ErrorRecord(const StatusLog& log) {
  d_.logger.Info(log.Message, {String("file", log.File), Int("line_number", log.LineNumber)});
  auto word = ScanWord(log.Message, kExecutionError);
  if (!word.ok()) {
    d_.logger.Warn("skip sending osqueryd error",
                   {String("status_message", log.Message), Err(word.error())});
    return word.error();
  }
  // Trailing colons are stripped, so a word "name:" from "... name: no such table" becomes "name".
  std::string name = *word;
  while (!name.empty() && name.back() == ':') name.pop_back();
  // The id replaces the first occurrence of the name in the message. Example: "Error executing
  // scheduled query pack_scheduled_query_2_<id>: x" is stored as "Error executing scheduled query
  // <id>: x".
  if (Contains(name, kScheduledQueryMarker)) {
    const std::string id = ExtractScheduledQueryId(name);
    std::string message = log.Message;
    if (!name.empty()) {
      if (size_t pos = message.find(name); pos != std::string::npos) {
        message.replace(pos, name.size(), id);
      }
    }
    ResultLogDataItem item;
    item.LogMessage = Opt(message);
    item.ExecutionTime = Rfc3339Format(log.CalendarTime, clock_);
    item.HostName = Opt(log.Hostname);
    item.ScheduledQueryID = Opt(id);
    if (d_.logger.Enabled(Level::kDebug)) {
      d_.logger.Debug("adding status result to the list of statuses",
                      {String("query_type", kScheduledQuery), logging::Json("log", ItemJson(item)),
                       String("type", "status"), String("action", "")});
    }
    d_.batches->status.AddScheduledQuery(std::move(item));
    d_.metrics->EmitMetric("log.status.scheduled_query_execution_error", 1);
  } else if (Contains(name, "RuleName")) {
    ParsedRuleName parsed = ParseRuleName(name);
    LogDataItem item;
    item.LogMessage = Opt(log.Message);
    item.ExecutionTime = Rfc3339Format(log.CalendarTime, clock_);
    item.HostName = Opt(log.Hostname);
    item.RuleName = parsed.rule_name;
    item.RuleHash = parsed.rule_hash;
    if (d_.logger.Enabled(Level::kDebug)) {
      d_.logger.Debug("adding status result to the list of statuses",
                      {String("query_type", kDetectorRule), logging::Json("log", ItemJson(item)),
                       String("type", "status"), String("action", "")});
    }
    d_.batches->status.AddDetectorRule(std::move(item));
    d_.metrics->EmitMetric("log.status.detector_rule_execution_error", 1);
  }
  // The size check runs even when nothing was added, so a full status batch is signalled by the
  // next error record of any kind.
  LogSignal(d_.batches->status.CheckFull(StatusBatchSize()), "error");
  return utils::Ok();
}

// Signals other than kSent and kSkipped produce no record.
void LogIntake::LogSignal(StatusSignal signal, std::string_view level) const {
  if (signal == StatusSignal::kSent) {
    d_.logger.Debug("status log batch size reached, signal sent to post the status logs",
                    {String("osquery_log_level", level)});
  } else if (signal == StatusSignal::kSkipped) {
    d_.logger.Warn("status log batch size reached but the batch queue is full, signal skipped",
                   {String("osquery_log_level", level)});
  }
}

}  // namespace vireth::common::osquery::logger
