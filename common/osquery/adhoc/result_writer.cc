/*
 * Turns osqueryd's writeResults JSON into AdhocResultItems and posts them in batches.
 * DecodeWriteResults merges the queries, statuses and messages sections into one outcome per name.
 * WriteResults then decodes each name as an AdhocQueryKey, sizes each item with GetAdhocResultSize
 * against the key's limit, and flushes a batch through Post once it holds five items or its byte
 * total reaches the compression threshold. Post clears the batch whether or not the poster
 * succeeds, so the running total is reset right after it and nothing is resent.
 */
#include "common/osquery/adhoc/result_writer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/osquery/query/query_key.h"
#include "common/utils/panic_guard.h"

namespace vireth::common::osquery::adhoc {

namespace {

using logging::Err;
using logging::Int;
using logging::String;
using nlohmann::json;

// Strings pass unchanged and null becomes empty. Any other value keeps its compact JSON text, so 5
// gives "5", 1.5 gives "1.5" and true gives "true"; invalid UTF-8 is replaced instead of throwing.
std::string CellText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Counts the bytes of the measuring serialization without building it.
class Sizer {
 public:
  // Seven bits per byte: 127 takes 1 byte, 128 takes 2, 16384 takes 3.
  static int64_t UvarintLen(uint64_t v) {
    int64_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }
  // A text costs its length prefix plus its bytes, so "COMPLETED" costs 1 + 9 = 10.
  void Text(std::string_view s) { n_ += UvarintLen(s.size()) + static_cast<int64_t>(s.size()); }
  void Count(uint64_t c) { n_ += UvarintLen(c); }
  void Kind() { n_ += 1; }
  int64_t Size() const { return n_; }

 private:
  int64_t n_ = 0;
};

// The type description: the record with its fields and their kinds, then the
// list and map types its "Result" field is made of.
int64_t TypeDescriptionSize() {
  // Worked through, the record name costs 16 and the field count 1. The five fields cost 14 + 14 +
  // 18 + 8 + 7 = 61, the list type 20 + 1 and the map type 18 + 3. That is 120 in all, and the
  // one-byte length prefix makes 121.
  Sizer s;
  s.Text("AdhocResultItem");
  const char* fields[] = {"AdhocQueryId", "ErrorMessage", "MonitoringRegion", "Result", "State"};
  s.Count(std::size(fields));
  for (const char* f : fields) {
    s.Text(f);
    s.Kind();
  }
  s.Text("[]map[string]string");
  s.Kind();
  s.Text("map[string]string");
  s.Kind();
  s.Kind();
  s.Kind();
  // Framed as one message: its length, then the body.
  return s.Size() + Sizer::UvarintLen(static_cast<uint64_t>(s.Size()));
}

json OutcomeJson(const QueryOutcome& o) {
  return json{
      {"QueryName", o.query_name}, {"Status", o.status}, {"Rows", o.rows}, {"Message", o.message}};
}

}  // namespace

utils::Result<std::vector<QueryOutcome>> DecodeWriteResults(const std::string& document) {
  json doc = json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return utils::Error("invalid distributed results document");
  }
  // An ordered map merges the three sections by name and yields the outcomes sorted by name.
  std::map<std::string, QueryOutcome> by_name;
  auto section = [&](const char* name) -> const json* {
    auto it = doc.find(name);
    // A missing section, or one that is not an object, is skipped rather than treated as an error.
    return it != doc.end() && it->is_object() ? &*it : nullptr;
  };
  if (const json* queries = section("queries")) {
    for (const auto& [name, rows] : queries->items()) {
      QueryOutcome& o = by_name[name];
      o.query_name = name;
      // A name whose rows are not an array still gets an outcome with no rows; rows that are not
      // objects are skipped one by one.
      if (!rows.is_array()) continue;
      for (const json& row : rows) {
        if (!row.is_object()) continue;
        std::map<std::string, std::string> r;
        for (const auto& [col, cell] : row.items()) r[col] = CellText(cell);
        o.rows.push_back(std::move(r));
      }
    }
  }
  if (const json* statuses = section("statuses")) {
    for (const auto& [name, st] : statuses->items()) {
      QueryOutcome& o = by_name[name];
      o.query_name = name;
      // Integers are taken as they are and text goes through atoll, so "2" gives 2 and non-numeric
      // text gives 0. Any other non-null value (a float, bool, array or object) counts as the
      // failure status 1, and null leaves 0.
      if (st.is_number_integer()) {
        o.status = st.get<int64_t>();
      } else if (st.is_string()) {
        o.status = std::atoll(st.get<std::string>().c_str());
      } else if (!st.is_null()) {
        o.status = 1;
      }
    }
  }
  if (const json* messages = section("messages")) {
    for (const auto& [name, m] : messages->items()) {
      // Messages attach only to names already seen in queries or statuses; a message for any other
      // name is dropped.
      auto it = by_name.find(name);
      if (it != by_name.end()) it->second.message = CellText(m);
    }
  }
  std::vector<QueryOutcome> out;
  out.reserve(by_name.size());
  for (auto& [name, o] : by_name) out.push_back(std::move(o));
  return out;
}

// Fields are sized in a fixed order, then the value bytes get their own length prefix and the
// 121-byte type description is added. For {"id", "", "r", [{k: v}], "COMPLETED"}: 3 + 1 + 2 + 1
// (row count) + 1 (map count) + 2 + 2 + 10 = 22, plus 1 for the prefix and 121, gives 144.
int64_t GetAdhocResultSize(const AdhocResultItem& item) {
  Sizer s;
  s.Text(item.adhoc_query_id);
  s.Text(item.error_message);
  s.Text(item.monitoring_region);
  s.Count(item.result.size());
  for (const auto& row : item.result) {
    s.Count(row.size());
    for (const auto& [k, v] : row) {
      s.Text(k);
      s.Text(v);
    }
  }
  s.Text(item.state);
  int64_t values = s.Size() + Sizer::UvarintLen(static_cast<uint64_t>(s.Size()));
  return TypeDescriptionSize() + values;
}

bool IsCompressionRequired(int64_t total_size) { return total_size >= kCompressThresholdBytes; }

utils::Status AdhocResultWriter::WriteResults(const utils::Context& ctx,
                                              const std::string& document) {
  // A panic in decoding or posting is caught and logged, so the callback still returns a status.
  return utils::RecoverAndLogPanic(logger_, [&]() -> utils::Status {
    utils::Result<std::vector<QueryOutcome>> outcomes = DecodeWriteResults(document);
    if (!outcomes.ok()) {
      // Resending would not mend it; it is dropped.
      logger_.Error("failed to decode the adhoc query results from osquery daemon process",
                    {Err(outcomes.error())});
      return utils::Ok();
    }
    logger_.Info("retrieved adhoc query results from osquery daemon process",
                 {Int("result_size", static_cast<int64_t>(outcomes->size()))});
    std::vector<AdhocResultItem> batch;
    int64_t total = 0;
    int64_t batch_count = 0;
    for (QueryOutcome& o : *outcomes) {
      // The check avoids building and dumping the JSON when debug logging is off.
      if (logger_.Enabled(logging::Level::kDebug)) {
        logger_.Debug(
            "raw adhoc results",
            {logging::Json("raw_adhoc_result",
                           OutcomeJson(o).dump(-1, ' ', false, json::error_handler_t::replace))});
      }
      utils::Result<query::AdhocQueryKey> key = query::DecodeQueryKey(o.query_name);
      if (!key.ok()) {
        logger_.Error("convert query name from distribute result to query key object error",
                      {Err(key.error()), String("query_name", o.query_name)});
        continue;
      }
      // A name that decodes but lacks an id or a region is skipped.
      if (key->query_id.empty() || key->monitoring_region.empty()) {
        logger_.Error(
            "missing adhoc query id or adhoc query work request id from distribute result",
            {String("adhoc_query_id", key->query_id),
             String("monitoring_region", key->monitoring_region)});
        continue;
      }
      AdhocResultItem item{key->query_id, o.message, key->monitoring_region, std::move(o.rows),
                           o.status == 0 ? kStateCompleted : kStateFailed};
      int64_t size = GetAdhocResultSize(item);
      // A zero limit in the key means none was given, so 10^12 bytes applies. The comparison is
      // strict, so a result exactly at the limit is kept.
      const int64_t limit = key->size_limit != 0 ? key->size_limit : kDefaultSizeLimitBytes;
      if (size > limit) {
        item.result.clear();
        item.state = kStateFailed;
        item.error_message = fmt::format(
            "Adhoc query result size limit exceeded. Actual size: {} bytes, Limit: {} bytes", size,
            limit);
        logger_.Debug(
            "sending empty adhoc query result as it's exceeding configured size limit",
            {String("adhoc_query_id", item.adhoc_query_id),
             String("monitoring_region", item.monitoring_region), String("status", item.state),
             Int("query_size", 0), String("error_message", item.error_message),
             Int("query_result_size_limit_value", limit), Int("query_result_size", size)});
        // Resized so the batch total counts the emptied item, not the oversized one.
        size = GetAdhocResultSize(item);
      }
      logger_.Debug(
          "appending adhoc query result",
          {String("adhoc_query_id", item.adhoc_query_id),
           String("monitoring_region", item.monitoring_region), String("status", item.state),
           Int("query_size", static_cast<int64_t>(item.result.size())),
           String("error_message", item.error_message)});
      batch.push_back(std::move(item));
      total += size;
      // The item that reaches a limit is posted with those before it. Rows of 100,000, 100,000 and
      // 60,000 bytes reach 250,000 on the third item, which joins the first two in one compressed
      // post. Seven small items go out as 5, then 2.
      if (batch.size() >= kMaxBatchItems || total >= kCompressThresholdBytes) {
        // Threshold posts are numbered from 1; the leftover post below logs 0.
        ++batch_count;
        logger_.Info("adhoc query batching starts",
                     {Int("batch_count", batch_count),
                      Int("adhoc_results_num", static_cast<int64_t>(batch.size())),
                      Int("adhoc_results_batch_size", total),
                      Int("adhoc_compress_threshold_size", kCompressThresholdBytes)});
        Post(ctx, batch, total, batch_count);
        // Post has already emptied the batch, so only the total needs resetting.
        total = 0;
      }
    }
    // Whatever stayed under both limits is posted once at the end.
    if (!batch.empty()) {
      logger_.Info(
          "posting adhoc results to vrk dp adhoc service without batching",
          {Int("batch_count", 0), Int("adhoc_results_num", static_cast<int64_t>(batch.size())),
           Int("adhoc_results_batch_size", total),
           Int("adhoc_compress_threshold_size", kCompressThresholdBytes)});
      Post(ctx, batch, total, 0);
    }
    return utils::Ok();
  });
}

void AdhocResultWriter::Post(const utils::Context& ctx, std::vector<AdhocResultItem>& batch,
                             int64_t total, int64_t batch_count) {
  const auto n = static_cast<int64_t>(batch.size());
  // Compression is decided per batch from its own total, so one batch can be compressed while the
  // next is not.
  utils::Result<std::string> posted =
      poster_.PostAdhocQueryResults(batch, ctx, IsCompressionRequired(total));
  logger_.Debug("discarding result set after post adhoc results api call");
  // Cleared whatever the outcome, so a failed batch is dropped, not retried.
  batch.clear();
  if (!posted.ok()) {
    logger_.Error(
        "failed in posting results to vrk dp adhoc service",
        {Err(posted.error()), Int("batch_count", batch_count), Int("adhoc_results_num", n)});
    return;
  }
  logger_.Info(
      "posted adhoc results successfully",
      {Int("batch_count", batch_count), Int("adhoc_results_num", n), String("response", *posted)});
}

}  // namespace vireth::common::osquery::adhoc
