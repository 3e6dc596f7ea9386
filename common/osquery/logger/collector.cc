/*
 * Runs the logger plugin's collector loops and builds the JSON log requests they post. Each
 * Collect function waits on its batch's signal channel and on a ticker, and on either event calls
 * the matching Post function. The Post function takes the whole batch, encodes each list as JSON,
 * compresses large snapshot lists into base64 text, and hands one request to the data-plane
 * client. Settings live in a shared configuration that is read under its shared lock at each use,
 * so a change is seen at the next read. Every entry point runs inside Guarded, which recovers and
 * logs a panic according to deps.panic.
 */
#include "common/osquery/logger/collector.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "cloudsdk/common/binding.h"
#include "common/compress/compress.h"
#include "common/crypto/bytes.h"
#include "common/utils/jitter.h"
#include "common/utils/notifier.h"

namespace vireth::common::osquery::logger {

namespace {

using logging::Bool;
using logging::Dur;
using logging::Err;
using logging::Int;
using logging::String;
using logging::Strings;
using utils::Duration;

// The snapshot settings a post reads, taken together under the lock.
struct SnapshotSettings {
  Duration scheduled_query_interval{0};
  Duration detector_rule_interval{0};
  int64_t size = 0;
  int64_t compress_threshold = 0;
};

SnapshotSettings ReadSnapshotSettings(const SharedSettings& s) {
  // The lock is held only while the values are copied, so a post never holds it while it encodes
  // or sends.
  std::shared_lock<std::shared_mutex> lock(*s.lock);
  const auto& c = s.config->LogPluginBatch.SnapshotLogBatchConfig;
  return {c.ScheduledQueryInterval, c.DetectorRuleInterval, c.Size, c.CompressThreshold};
}

config::StatusLogBatchConfig ReadStatusSettings(const SharedSettings& s) {
  std::shared_lock<std::shared_mutex> lock(*s.lock);
  return s.config->LogPluginBatch.StatusLogBatchConfig;
}

// A ticker period is positive; a broken setting falls back to the default.
Duration Period(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

// The JSON list of the items. An item that cannot be encoded is dropped with
// an error message; the others still travel.
template <typename Item>
std::string EncodeList(const std::vector<Item>& items, const logging::Logger& logger) {
  // A comma is written only once something follows the opening bracket, so a dropped first item
  // leaves no stray comma: items A, bad, C give [A,C], and a list where every item is dropped
  // gives [].
  std::string out = "[";
  for (const auto& item : items) {
    auto text = cloudsdk::common::EncodeJson(item);
    if (!text.ok()) {
      logger.Error("failed to encode a log item, dropping it", {Err(text.error())});
      continue;
    }
    if (out.size() > 1) out += ',';
    out += *text;
  }
  out += ']';
  return out;
}

// One list of the request: its plain JSON text or its compressed base64 text.
struct EncodedList {
  std::string json;        // the list, or "null" when it travels compressed
  std::string compressed;  // base64, or empty
};

EncodedList CompressIfLarge(const CollectorDeps& deps, std::string list, bool large,
                            std::string_view error_message, std::string_view error_metric,
                            std::string_view size_metric) {
  // Small lists travel as plain JSON, and no compression metric is emitted for them.
  if (!large) return {std::move(list), ""};
  // An injected compress function takes precedence over compress::Compress.
  auto bytes =
      deps.compress ? deps.compress(list, deps.logger) : compress::Compress(list, deps.logger);
  if (!bytes.ok()) {
    // Sent as it is rather than lost.
    deps.logger.Error(error_message, {Err(bytes.error())});
    deps.metrics->EmitMetric(error_metric, 1);
    return {std::move(list), ""};
  }
  // The list is replaced by the JSON literal null so the data travels only once. The size metric
  // records the length of the base64 text, not the gzip length.
  EncodedList out{"null", crypto::Base64Encode(*bytes)};
  deps.metrics->EmitMetric(size_metric, static_cast<double>(out.compressed.size()));
  return out;
}

// The request is assembled by concatenation, so each json member must already be valid JSON. A
// compressed key appears only when its text is non-empty. With both lists plain the result is
// {"data":[...],"logType":"result","resultData":[...]}.
std::string LogRequestJson(std::string_view log_type, const EncodedList& data,
                           const EncodedList& result_data) {
  // Keys in ascending order, as the generated records write them.
  std::string out = "{";
  if (!data.compressed.empty()) out += "\"compressedData\":\"" + data.compressed + "\",";
  if (!result_data.compressed.empty()) {
    out += "\"compressedResultData\":\"" + result_data.compressed + "\",";
  }
  out += "\"data\":" + data.json;
  out += ",\"logType\":\"" + std::string(log_type) + "\"";
  out += ",\"resultData\":" + result_data.json;
  out += "}";
  return out;
}

template <typename F>
void Guarded(const CollectorDeps& deps, F&& body) {
  utils::RecoverAndLogPanic(deps.logger, std::forward<F>(body), deps.panic);
}

}  // namespace

BatchInterval GetBatchInterval(std::string_view query_type, const CollectorDeps& deps,
                               const LoggerJitterConfig& jitter) {
  BatchInterval out;
  // The jitter entry is copied out under the lock, so the random draw below happens after the lock
  // is released.
  std::optional<config::JitterConfig> entry;
  {
    std::shared_lock<std::shared_mutex> lock(*deps.settings.lock);
    const auto& c = *deps.settings.config;
    if (!jitter.skip_jitter) {
      if (auto it = c.JitterVrkCall.find(jitter.entry); it != c.JitterVrkCall.end()) {
        entry = it->second;
      }
    }
    const auto& snap = c.LogPluginBatch.SnapshotLogBatchConfig;
    // Every type other than kScheduledQuery, including an unknown one, takes the detector rule
    // interval; the message below only reports the unknown case.
    if (query_type == kScheduledQuery) {
      out.interval = snap.ScheduledQueryInterval;
    } else {
      out.interval = snap.DetectorRuleInterval;
    }
  }
  if (query_type != kScheduledQuery && query_type != kDetectorRule) {
    deps.logger.Info(
        "unknown query type, set the osquery logger batch interval with detector rule batch "
        "interval");
  }
  // The jitter stays zero when it is skipped or the map has no such entry. Otherwise it is drawn
  // afresh between Min and Max on every call, so each new period can get a different jitter.
  if (entry) out.jitter = utils::GetOneTimeSleepWithJitter(entry->Min, entry->Max, deps.Rng());
  deps.logger.Info("retrieve the osquery logger batch interval and jitter for posting logs",
                   {String("query_type", query_type), Dur("jitter", out.jitter),
                    Dur("batch_interval", out.interval)});
  return out;
}

void CollectSnapshotLog(const utils::Context& ctx, const CollectorDeps& deps,
                        OsqueryResultLog& batch, const LoggerJitterConfig& jitter) {
  Guarded(deps, [&] {
    const std::string& type = batch.query_type();
    // current holds the interval and jitter the ticker was last set with.
    BatchInterval current = GetBatchInterval(type, deps, jitter);
    deps.logger.Info("starting to collect snapshot logs",
                     {String("query_type", type), Dur("jitter", current.jitter),
                      Dur("batch_interval", current.interval)});
    // Interval plus jitter, for example 60 s + 10 s = 70 s; a sum that is not positive falls back
    // to the default snapshot interval.
    const auto period = [](const BatchInterval& b) {
      return Period(b.interval + b.jitter, config::DefaultSnapshotLogBatchInterval);
    };
    utils::Ticker ticker(deps.Clock(), period(current));
    while (true) {
      int woke = utils::WaitAny(ctx, {&batch.batch_chan(), &ticker});
      // A negative wait result or a finished context ends the loop with no further post, so items
      // still in the batch are not sent.
      if (woke < 0 || ctx.Done()) break;
      bool signal = batch.batch_chan().Ready();
      bool tick = ticker.Ready();
      // When both are ready, one random bit picks which is handled; the other is not consumed in
      // this pass.
      if (signal && tick) signal = deps.Rng().Int63n(2) == 0;  // either may go first
      if (!signal && !tick) continue;
      if (signal) {
        // The signal is popped, or the tick consumed, before posting, so the same event is not
        // handled twice.
        batch.batch_chan().TryPop();
        PostSnapshotLog(deps, ctx, batch, kTriggerBatchSize);
      } else {
        ticker.TryConsume();
        PostSnapshotLog(deps, ctx, batch, kTriggerBatchInterval);
      }
      // The settings are read again only after a post, so a changed interval takes effect once the
      // next post has happened.
      BatchInterval next = GetBatchInterval(type, deps, jitter);
      if (next.interval != current.interval) {
        deps.logger.Info(
            "reset ticker with new batch interval",
            {String("query_type", type), Dur("current_batch_interval", current.interval),
             Dur("new_batch_interval", next.interval), Dur("current_jitter", current.jitter),
             Dur("new_jitter", next.jitter)});
        // A change in jitter alone does not reset the ticker, and current then keeps its old
        // jitter.
        current = next;
        // After an interval change the ticker restarts with the new period, whatever the trigger
        // was. With the interval unchanged, only a size-triggered post restarts it, so tick-driven
        // posts keep the ticker's own cadence.
        ticker.Reset(period(current));
      } else if (signal) {
        // A post for a full batch starts the period afresh.
        ticker.Reset(period(current));
      }
    }
    deps.logger.Info("received context done signal, stop collecting logs",
                     {String("query_type", type), String("log_type", "snapshot")});
    ticker.Stop();
  });
}

void CollectStatusLog(const utils::Context& ctx, const CollectorDeps& deps,
                      OsqueryStatusLog& batch) {
  Guarded(deps, [&] {
    // Reads the status interval afresh each time it is called.
    const auto interval = [&] {
      return Period(ReadStatusSettings(deps.settings).Interval,
                    config::DefaultStatusLogBatchInterval);
    };
    utils::Ticker ticker(deps.Clock(), interval());
    while (true) {
      int woke = utils::WaitAny(ctx, {&batch.batch_chan(), &ticker});
      if (woke < 0 || ctx.Done()) break;
      bool signal = batch.batch_chan().Ready();
      bool tick = ticker.Ready();
      if (signal && tick) signal = deps.Rng().Int63n(2) == 0;
      if (!signal && !tick) continue;
      // Read once per event; Size is only logged here and is not compared with anything in this
      // loop.
      const config::StatusLogBatchConfig settings = ReadStatusSettings(deps.settings);
      if (signal) {
        batch.batch_chan().TryPop();
        deps.logger.Debug("reached log batch size",
                          {String("log_type", "status"), Int("log_batch_size", settings.Size)});
        deps.metrics->EmitMetric("log.status.batch.size_reached", 1);
        PostStatusLog(deps, ctx, batch, kTriggerBatchSize);
        // Only a size-triggered post restarts the ticker, so a changed status interval takes
        // effect after the next size-triggered post and not on a tick.
        ticker.Reset(interval());
      } else {
        ticker.TryConsume();
        deps.logger.Debug(
            "reached log batch ticker interval",
            {String("log_type", "status"), Dur("log_batch_duration", settings.Interval)});
        deps.metrics->EmitMetric("log.status.batch.interval_reached", 1);
        PostStatusLog(deps, ctx, batch, kTriggerBatchInterval);
      }
    }
    deps.logger.Info("received context done signal, stop collecting logs",
                     {String("log_type", "status")});
    ticker.Stop();
  });
}

void PostSnapshotLog(const CollectorDeps& deps, const utils::Context& ctx, OsqueryResultLog& batch,
                     std::string_view trigger) {
  Guarded(deps, [&] {
    // Take empties the batch first, so items added during the post go into the next batch, and a
    // later failure loses only what was taken here.
    TakenResults taken = batch.Take();
    const SnapshotSettings s = ReadSnapshotSettings(deps.settings);
    const auto dr_count = static_cast<int64_t>(taken.dr_snapshot_logs.size());
    const auto sq_count = static_cast<int64_t>(taken.sq_snapshot_logs.size());
    deps.logger.Info(
        fmt::format("{} reached", trigger),
        {String("log_type", "snapshot"),
         Dur("scheduled_query_batch_interval", s.scheduled_query_interval),
         Dur("detector_rule_batch_interval", s.detector_rule_interval),
         Int("snapshot_batch_size", s.size),
         Int("snapshot_min_compress_size", s.compress_threshold),
         Int("scheduled_query_queue_length", sq_count), Int("detector_rule_queue_length", dr_count),
         Int("scheduled_query_result_size", taken.sq_batch_size),
         Int("detector_rule_result_size", taken.dr_batch_size)});
    // "batch size" becomes "batch.size", which gives the metric name
    // log.snapshot.batch.size_reached.
    std::string trigger_metric(trigger);
    for (char& c : trigger_metric) {
      if (c == ' ') c = '.';
    }
    deps.metrics->EmitMetric(fmt::format("log.snapshot.{}_reached", trigger_metric), 1);
    deps.metrics->EmitMetric("log.detectorRules.snapshot.batch.length",
                             static_cast<double>(dr_count));
    deps.metrics->EmitMetric("log.scheduledQueries.snapshot.batch.length",
                             static_cast<double>(sq_count));
    deps.metrics->EmitMetric("log.detectorRules.snapshot.batch.size",
                             static_cast<double>(taken.dr_batch_size));
    deps.metrics->EmitMetric("log.scheduledQueries.snapshot.batch.size",
                             static_cast<double>(taken.sq_batch_size));
    // The trigger log and the metrics above are emitted even for an empty batch; only the post is
    // skipped.
    if (dr_count == 0 && sq_count == 0) {
      deps.logger.Info("no snapshot log is collected, skip posting logs to data plane");
      return;
    }
    // A list is compressed when it is non-empty and the size recorded for its batch reaches the
    // threshold. With a threshold of 500000, a size of 499999 stays plain and 500000 is
    // compressed. The recorded batch size is compared, not the length of the JSON text.
    EncodedList data = CompressIfLarge(deps, EncodeList(taken.dr_snapshot_logs, deps.logger),
                                       dr_count > 0 && taken.dr_batch_size >= s.compress_threshold,
                                       "failed to compress snapshot data",
                                       "log.detectorRules.snapshot.compression_error",
                                       "log.detectorRules.snapshot.compressed.batch.size");
    EncodedList result_data =
        CompressIfLarge(deps, EncodeList(taken.sq_snapshot_logs, deps.logger),
                        sq_count > 0 && taken.sq_batch_size >= s.compress_threshold,
                        "failed to compress scheduled queries snapshot data",
                        "log.scheduledQueries.compression_error",
                        "log.scheduledQueries.snapshot.compressed.batch.size");
    const bool dr_compressed = !data.compressed.empty();
    const bool sq_compressed = !result_data.compressed.empty();
    // A compressed list reports 0 items here, since its items travel inside the compressed text.
    deps.logger.Info(
        "creating snapshot log request",
        {Int("num_of_detector_rules", dr_compressed ? 0 : dr_count),
         Int("num_of_scheduled_queries", sq_compressed ? 0 : sq_count),
         Int("compressed_detectorRules_snapshot_log_size",
             static_cast<int64_t>(data.compressed.size())),
         Int("compressed_scheduledQueries_snapshot_log_size",
             static_cast<int64_t>(result_data.compressed.size())),
         Bool("is_compressed", dr_compressed || sq_compressed), String("triggered_by", trigger)});
    std::string request = LogRequestJson("result", data, result_data);
    // Rule names are collected only when set, while an absent query ID becomes "" so that list
    // keeps one entry per item.
    std::vector<std::string> rule_names, query_ids;
    for (const auto& i : taken.dr_snapshot_logs) {
      if (i.RuleName) rule_names.push_back(*i.RuleName);
    }
    for (const auto& i : taken.sq_snapshot_logs)
      query_ids.push_back(i.ScheduledQueryID.value_or(""));
    // There is no retry: a failed post is logged with the names and IDs, and its items are gone.
    utils::Status st = deps.dp->PostLog(std::move(request), ctx);
    if (!st.ok()) {
      deps.logger.Error(
          "failed to submit snapshot logs",
          {Err(st.error()), Strings("detector_rule_names", rule_names),
           Strings("scheduled_query_ids", query_ids), Int("num_of_detector_rules", dr_count),
           Int("num_of_scheduled_queries", sq_count)});
      deps.metrics->EmitMetric("log.snapshot.post.fail", 1);
      return;
    }
    deps.logger.Info(
        "successfully submitted snapshot log",
        {Strings("detector_rule_names", rule_names), Strings("scheduled_query_ids", query_ids),
         Int("num_of_detector_rules", dr_count), Int("num_of_scheduled_queries", sq_count)});
    // On success the metric is set back to 0, so it reflects the latest post.
    deps.metrics->EmitMetric("log.snapshot.post.fail", 0);
  });
}

void PostStatusLog(const CollectorDeps& deps, const utils::Context& ctx, OsqueryStatusLog& batch,
                   std::string_view trigger) {
  Guarded(deps, [&] {
    TakenStatuses taken = batch.Take();
    // Unlike a snapshot post, an empty status batch returns before any metric or info log.
    if (taken.status_logs.empty() && taken.sq_status_logs.empty()) {
      deps.logger.Debug("no status log will be posted");
      return;
    }
    const auto dr_count = static_cast<int64_t>(taken.status_logs.size());
    const auto sq_count = static_cast<int64_t>(taken.sq_status_logs.size());
    deps.logger.Info(
        "creating status log request",
        {Int("detector_rule_status_log_size", dr_count),
         Int("scheduled_queries_status_log_size", sq_count), String("triggered_by", trigger)});
    // Status lists are never compressed; the empty compressed texts keep the compressed keys out
    // of the request.
    std::string request = LogRequestJson("status", {EncodeList(taken.status_logs, deps.logger), ""},
                                         {EncodeList(taken.sq_status_logs, deps.logger), ""});
    std::vector<std::string> rule_names, query_ids;
    for (const auto& i : taken.status_logs) {
      if (i.RuleName) rule_names.push_back(*i.RuleName);
    }
    for (const auto& i : taken.sq_status_logs) query_ids.push_back(i.ScheduledQueryID.value_or(""));
    utils::Status st = deps.dp->PostLog(std::move(request), ctx);
    if (!st.ok()) {
      deps.logger.Error("failed to submit status logs",
                        {Err(st.error()), Strings("rule_names", rule_names),
                         Strings("scheduledQuery_ids", query_ids), Int("status_log_size", dr_count),
                         Int("scheduled_queries_status_log_size", sq_count)});
      deps.metrics->EmitMetric("log.status.post.fail", 1);
      return;
    }
    deps.logger.Info(
        "successfully submitted status log",
        {Strings("rule_names", rule_names), Strings("scheduled_query_ids", query_ids),
         String("triggered_by", trigger), Int("detector_rule_status_log_size", dr_count),
         Int("scheduled_queries_status_log_size", sq_count)});
    deps.metrics->EmitMetric("log.status.batch.size", static_cast<double>(dr_count));
    deps.metrics->EmitMetric("log.scheduledQueries.status.batch.size",
                             static_cast<double>(sq_count));
    deps.metrics->EmitMetric("log.status.post.fail", 0);
  });
}

}  // namespace vireth::common::osquery::logger
