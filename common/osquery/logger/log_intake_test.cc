/*
 * Tests LogIntake through its Log callback, using a recording logger, recording metrics and a fake
 * clock, and then reads back what reached the three batches with Take. Each case builds its own
 * Fixture, so batches, records and metrics start empty. The cases cover snapshot routing by name
 * and routers, the fields of batched items, the scheduled-query size limit, batch-full signalling,
 * forwarding of rule rows as events, invalid UTF-8 in snapshots and status lists, status records
 * by severity, and the log kinds that are only recorded.
 */
#include "common/osquery/logger/log_intake.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloudsdk/common/binding.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/osquery/logger/binary_size.h"
#include "common/osquery/query/query_key.h"

namespace vireth::common::osquery::logger {
namespace {

using nlohmann::json;
using sdk::LogType;

// The calendar time every text carries; items are expected to hold it as executionTime in RFC 3339
// form.
constexpr char kCalendar[] = "Tue Sep 29 09:12:14 2020 UTC";
// Contains kScheduledQueryMarker, so names built from it are routed as scheduled queries.
constexpr char kSqId[] = "ocid1.juntradatasource.oc1..q1";

// The snapshot batch size is large, so single results never fill it; the status batch size is 5,
// so FifthStatusItemRaisesTheSignal can reach it. The config and lock are shared with the intake
// by pointer, so a test can change settings after construction.
struct Fixture {
  Fixture() {
    config.LogPluginBatch.SnapshotLogBatchConfig.Size = 500000;
    config.LogPluginBatch.StatusLogBatchConfig.Size = 5;
    std::tie(logger, core) = logging::NewRecordingLogger();
    std::tie(pellix, events) = logging::NewRecordingLogger();
    // pellix records go to events, kept apart from core, so forwarded rows can be counted on their
    // own.
    intake = std::make_unique<LogIntake>(LogIntake::Deps{
        logger, pellix, SharedSettings{&config, &lock}, &metrics, batches, &clock, {}});
  }
  utils::Status Log(LogType type, const std::string& text) {
    return intake->Log(utils::Context::Background(), type, text);
  }

  config::AgentConfig config;
  std::shared_mutex lock;
  logging::Logger logger, pellix;
  std::shared_ptr<logging::RecordingCore> core, events;
  metrics::RecordingAgentMetrics metrics;
  std::shared_ptr<Batches> batches = std::make_shared<Batches>();
  utils::FakeClock clock;
  std::unique_ptr<LogIntake> intake;
};

// A snapshot text as osqueryd writes it.
std::string SnapshotText(const std::string& name, const json& rows) {
  // A complete snapshot line; the hostIdentifier, decorations and calendar time reappear in the
  // expected items.
  json doc = {{"snapshot", rows},
              {"action", "snapshot"},
              {"name", name},
              {"hostIdentifier", "host-1"},
              {"calendarTime", kCalendar},
              {"unixTime", 1601370734},
              {"epoch", 0},
              {"counter", 0},
              {"numerics", false},
              {"decorations", {{"vrk_agent_version", "1.1"}}}};
  return doc.dump();
}

std::string RuleName(const std::string& routers) {
  // A rule key with name "rule-a", hash 42 and the given routers, which are the values the
  // detector-rule items are checked for.
  return query::EncodeRuleKey({"rule-a", 42, routers});
}

TEST(LogIntake, SnapshotClassification) {
  const json rows = json::array({{{"c", "1"}}, {{"c", "2"}}});
  // kSq and kDr expect one item in that batch, kPellix expects forwarded events, kNone expects a
  // skip warning, and kFail expects a failed status.
  enum Dest { kSq, kDr, kPellix, kNone, kFail };
  struct Case {
    std::string name;
    json rows;
    Dest dest;
  };
  // Covers a pack-prefixed id and a bare id, empty and non-log routers, "Log" and "team,LOG_SINK"
  // (both match case-insensitively), empty and null rows, and a name that is neither kind.
  const Case cases[] = {
      {std::string("pack_scheduled_query_3_") + kSqId, rows, kSq},
      {kSqId, rows, kSq},
      {RuleName(""), rows, kDr},
      {RuleName("kafka"), rows, kDr},
      {RuleName("Log"), rows, kPellix},
      {RuleName("team,LOG_SINK"), rows, kPellix},
      {RuleName(""), json::array(), kNone},
      {kSqId, json::array(), kNone},
      {kSqId, nullptr, kNone},
      {"not a rule key", rows, kFail},
  };
  for (const auto& c : cases) {
    Fixture f;
    utils::Status st = f.Log(LogType::kSnapshot, SnapshotText(c.name, c.rows));
    EXPECT_EQ(st.ok(), c.dest != kFail) << c.name;
    TakenResults sq = f.batches->scheduled_query.Take();
    TakenResults dr = f.batches->detector_rule.Take();
    EXPECT_EQ(sq.sq_snapshot_logs.size(), c.dest == kSq ? 1u : 0u) << c.name;
    EXPECT_EQ(dr.dr_snapshot_logs.size(), c.dest == kDr ? 1u : 0u) << c.name;
    // Each batch only ever fills its own list.
    EXPECT_TRUE(sq.dr_snapshot_logs.empty() && dr.sq_snapshot_logs.empty()) << c.name;
    // Two events, because each of the two rows is an object with one string column.
    EXPECT_EQ(f.events->Entries().size(), c.dest == kPellix ? 2u : 0u) << c.name;
    if (c.dest == kSq) {
      EXPECT_EQ(sq.sq_snapshot_logs[0].ScheduledQueryID, kSqId);
    }
    if (c.dest == kFail) {
      EXPECT_TRUE(f.core->Has("could not convert struct snapshotLog to struct LogDataItem"));
    }
    if (c.dest == kNone) {
      EXPECT_TRUE(f.core->Has("skip adding snapshot result since it's nil or empty") ||
                  f.core->Has("skip adding scheduled queries snapshot result since it's nil or "
                              "empty"))
          << c.name;
    }
  }
}

TEST(LogIntake, ItemsCarryTheResult) {
  Fixture f;
  const std::string sq_text = SnapshotText(kSqId, json::array({{{"c", "<1>"}}}));
  ASSERT_TRUE(f.Log(LogType::kSnapshot, sq_text).ok());
  const std::string dr_text = SnapshotText(RuleName(""), json::array({{{"c", "2"}}}));
  ASSERT_TRUE(f.Log(LogType::kSnapshot, dr_text).ok());

  TakenResults sq = f.batches->scheduled_query.Take();
  ASSERT_EQ(sq.sq_snapshot_logs.size(), 1u);
  // The batch is charged the raw text length.
  EXPECT_EQ(sq.sq_batch_size, static_cast<int64_t>(sq_text.size()));
  auto sq_json = cloudsdk::common::EncodeJson(sq.sq_snapshot_logs[0]);
  ASSERT_TRUE(sq_json.ok());
  // The expected JSON holds only the fields that were set; the item has no rule fields and no log
  // message.
  EXPECT_EQ(json::parse(*sq_json), json::parse(R"({"action":"snapshot",
    "decorations":{"vrk_agent_version":"1.1"},"executionTime":"2020-09-29T09:12:14Z",
    "hostName":"host-1","scheduledQueryId":"ocid1.juntradatasource.oc1..q1",
    "snapshot":[{"c":"<1>"}]})"));

  TakenResults dr = f.batches->detector_rule.Take();
  ASSERT_EQ(dr.dr_snapshot_logs.size(), 1u);
  EXPECT_EQ(dr.dr_batch_size, static_cast<int64_t>(dr_text.size()));
  auto dr_json = cloudsdk::common::EncodeJson(dr.dr_snapshot_logs[0]);
  ASSERT_TRUE(dr_json.ok());
  // ruleName and ruleHash come from the decoded key; there is no routers field because empty
  // routers become nullopt.
  EXPECT_EQ(json::parse(*dr_json), json::parse(R"({"action":"snapshot",
    "decorations":{"vrk_agent_version":"1.1"},"executionTime":"2020-09-29T09:12:14Z",
    "hostName":"host-1","ruleHash":42,"ruleName":"rule-a","snapshot":[{"c":"2"}]})"));
  // Taking empties the batches.
  EXPECT_EQ(f.batches->scheduled_query.Take().sq_batch_size, 0);
}

TEST(LogIntake, ScheduledQuerySizeLimit) {
  const std::string text = SnapshotText(kSqId, json::array({{{"c", "value"}}}));
  const auto len = static_cast<int64_t>(text.size());
  struct Case {
    std::optional<int64_t> limit;  // no entry when empty
    bool emptied;
  };
  const Case cases[] = {
      {len, false}, {len - 1, true}, {1, true}, {0, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    Fixture f;
    if (c.limit) f.config.ScheduledQueryConfig[kSqId].SizeLimit = *c.limit;
    ASSERT_TRUE(f.Log(LogType::kSnapshot, text).ok());
    TakenResults sq = f.batches->scheduled_query.Take();
    ASSERT_EQ(sq.sq_snapshot_logs.size(), 1u);
    const ResultLogDataItem& item = sq.sq_snapshot_logs[0];
    const std::string limit = c.limit ? std::to_string(*c.limit) : "none";
    if (c.emptied) {
      ASSERT_TRUE(item.Snapshot.has_value());
      EXPECT_TRUE(item.Snapshot->empty()) << limit;
      EXPECT_EQ(item.LogMessage, SizeLimitExceededMessage(len, *c.limit));
      // An emptied item is charged its binary size, not the text length.
      EXPECT_EQ(sq.sq_batch_size, BinarySize(item)) << limit;
      EXPECT_TRUE(f.core->Has(
          "sending empty scheduled query snapshot result as it's exceeding configured size limit"));
    } else {
      EXPECT_EQ(item.Snapshot->size(), 1u) << limit;
      EXPECT_FALSE(item.LogMessage.has_value()) << limit;
      EXPECT_EQ(sq.sq_batch_size, len) << limit;
    }
  }
  EXPECT_EQ(SizeLimitExceededMessage(12, 10),
            "Scheduled query result size limit exceeded. Actual size: 12 bytes, Limit: 10 bytes");
}

TEST(LogIntake, FullSnapshotBatchSignalsOnceWithoutWaiting) {
  Fixture f;
  const std::string text = SnapshotText(kSqId, json::array({{{"c", "1"}}}));
  // Two results fill the batch exactly.
  f.config.LogPluginBatch.SnapshotLogBatchConfig.Size = static_cast<int64_t>(text.size()) * 2;
  ASSERT_TRUE(f.Log(LogType::kSnapshot, text).ok());
  // After one result the batch is half full, and no signal is queued.
  EXPECT_FALSE(f.batches->scheduled_query.batch_chan().Ready());
  ASSERT_TRUE(f.Log(LogType::kSnapshot, text).ok());
  EXPECT_TRUE(f.batches->scheduled_query.batch_chan().Ready());
  // Still full with the signal waiting: no second signal, no wait.
  ASSERT_TRUE(f.Log(LogType::kSnapshot, text).ok());
  // Exactly one signal waits after the third add, yet all three results are kept in the batch.
  EXPECT_TRUE(f.batches->scheduled_query.batch_chan().TryPop().has_value());
  EXPECT_FALSE(f.batches->scheduled_query.batch_chan().Ready());
  EXPECT_FALSE(f.batches->detector_rule.batch_chan().Ready());
  EXPECT_EQ(f.batches->scheduled_query.Take().sq_snapshot_logs.size(), 3u);
}

TEST(LogIntake, ForwardingRuleRowsBecomeEvents) {
  Fixture f;
  // Row two has a non-string uid and row three is not an object, so three events result, with 2, 1
  // and 1 fields.
  const json rows = json::array({{{"user", "root"}, {"tty", "pts/0"}},
                                 {{"user", "bob"}, {"uid", 1000}},
                                 "a plain text",
                                 {{"user", "eve"}}});
  ASSERT_TRUE(f.Log(LogType::kSnapshot, SnapshotText(RuleName("log"), rows)).ok());
  auto events = f.events->Entries();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, logging::Level::kInfo);
    EXPECT_EQ(e.message, "");
  }
  EXPECT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].Text("user"), "root");
  EXPECT_EQ(events[0].Text("tty"), "pts/0");
  EXPECT_EQ(events[1].fields.size(), 1u);
  EXPECT_EQ(events[1].Text("user"), "bob");
  EXPECT_EQ(events[2].Text("user"), "eve");
  auto bad_value = f.core->WithMessage("not a supported value type");
  ASSERT_EQ(bad_value.size(), 1u);
  // The skipped value is recorded as its JSON text.
  EXPECT_EQ(bad_value[0].Text("valString"), "1000");
  EXPECT_TRUE(f.core->Has("not a supported snapshot type"));
  // Forwarded rows never enter the detector-rule batch.
  EXPECT_TRUE(f.batches->detector_rule.Take().dr_snapshot_logs.empty());
}

TEST(LogIntake, InvalidUtf8RowKeepsItsBatch) {
  Fixture f;
  // Raw text with a 0xFF byte inside the first row's string.
  const std::string text = std::string("{\"name\":\"") + kSqId +
                           "\",\"snapshot\":[{\"c\":\"bad\xff\"},{\"c\":\"good\"}]}";
  ASSERT_TRUE(f.Log(LogType::kSnapshot, text).ok());
  TakenResults sq = f.batches->scheduled_query.Take();
  ASSERT_EQ(sq.sq_snapshot_logs.size(), 1u);
  const auto& rows = *sq.sq_snapshot_logs[0].Snapshot;
  ASSERT_EQ(rows.size(), 2u);
  // The bad byte is replaced by the character that Dump's replace handler writes, and the other
  // row is unchanged; the batch is still charged the raw length.
  EXPECT_EQ(json::parse(rows[0].text)["c"], "bad\xEF\xBF\xBD");
  EXPECT_EQ(json::parse(rows[1].text)["c"], "good");
  EXPECT_EQ(sq.sq_batch_size, static_cast<int64_t>(text.size()));
}

// A status record in the short-key form the decoder reads; severity and message vary per case,
// while host and calendar time are checked in the items.
json Status(int severity, const std::string& message) {
  return {{"s", severity}, {"f", "scheduler.cpp"}, {"i", 84},        {"m", message},
          {"h", "host-1"}, {"c", kCalendar},       {"u", 1601370734}};
}

TEST(LogIntake, StatusRecords) {
  const std::string pack = std::string("pack_scheduled_query_2_") + kSqId;
  const std::string rule = RuleName("");
  struct Case {
    json record;
    bool ok;
    std::string sq_message;  // the scheduled-query item's message; empty: none
    std::string sq_id;
    std::string dr_rule;  // the detector-rule item's rule; empty: none
    std::string metric;
  };
  // Covers a matching discovery warning, a warning without the prefix, an execution error for a
  // pack-prefixed id whose stored message must carry the bare id, one for a rule key, one for a
  // name that is neither kind, an error without the prefix, severities 0 and 3, and a record that
  // fails to decode.
  const Case cases[] = {
      {Status(1,
              std::string("Discovery query failed (select 1 from kelvra_query_auth where id = '") +
                  kSqId + "';): no such table"),
       true,
       std::string("Discovery query failed (select 1 from kelvra_query_auth where id = '") + kSqId +
           "';): no such table",
       kSqId, "", "log.status.scheduled_query_unauthorized"},
      {Status(1, "Something else went wrong"), false, "", "", "", ""},
      {Status(2, "Error executing scheduled query " + pack + ": no such table: x"), true,
       std::string("Error executing scheduled query ") + kSqId + ": no such table: x", kSqId, "",
       "log.status.scheduled_query_execution_error"},
      {Status(2, "Error executing scheduled query " + rule + ": bad"), true, "", "", "rule-a",
       "log.status.detector_rule_execution_error"},
      {Status(2, "Error executing scheduled query osquery_process_performance: x"), true, "", "",
       "", ""},
      {Status(2, "Something failed"), false, "", "", "", ""},
      {Status(0, "Extension registered"), true, "", "", "", ""},
      {Status(3, "fatal"), true, "", "", "", ""},
      {json{{"s", "two"}}, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    // Records arrive on their own and as the list osqueryd relays.
    for (const std::string& text : {c.record.dump(), json::array({c.record}).dump()}) {
      Fixture f;
      utils::Status st = f.Log(LogType::kStatus, text);
      EXPECT_EQ(st.ok(), c.ok) << text;
      TakenStatuses taken = f.batches->status.Take();
      if (c.sq_message.empty()) {
        EXPECT_TRUE(taken.sq_status_logs.empty()) << text;
      } else {
        ASSERT_EQ(taken.sq_status_logs.size(), 1u) << text;
        const auto& item = taken.sq_status_logs[0];
        EXPECT_EQ(item.LogMessage, c.sq_message);
        EXPECT_EQ(item.ScheduledQueryID, c.sq_id);
        EXPECT_EQ(item.ExecutionTime, "2020-09-29T09:12:14Z");
        EXPECT_EQ(item.HostName, "host-1");
      }
      if (c.dr_rule.empty()) {
        EXPECT_TRUE(taken.status_logs.empty()) << text;
      } else {
        ASSERT_EQ(taken.status_logs.size(), 1u) << text;
        EXPECT_EQ(taken.status_logs[0].RuleName, c.dr_rule);
        EXPECT_EQ(taken.status_logs[0].RuleHash, 42);
        // Routers stay unset because a status record supplies no routers.
        EXPECT_FALSE(taken.status_logs[0].Routers.has_value());
      }
      auto items = f.metrics.Items();
      if (c.metric.empty()) {
        EXPECT_TRUE(items.empty()) << text;
      } else {
        ASSERT_EQ(items.size(), 1u) << text;
        EXPECT_EQ(items[0].name, c.metric);
        EXPECT_EQ(items[0].value, 1);
      }
      // A record with no message fails in decoding, before any scan, so only records with a
      // message expect the skip warning.
      if (!c.ok && c.record.contains("m")) {
        EXPECT_TRUE(f.core->Has("skip sending osqueryd error")) << text;
      }
    }
  }
}

TEST(LogIntake, StatusListWithInvalidUtf8KeepsEveryRecord) {
  Fixture f;
  const std::string pack = std::string("pack_scheduled_query_2_") + kSqId;
  std::string list = json::array({Status(2, "Error executing scheduled query " + pack + ": BAD"),
                                  Status(2, "Error executing scheduled query " + pack + ": ok")})
                         .dump();
  // One 0xFF byte inside the first message makes the whole list invalid UTF-8; both records must
  // still be kept.
  list.replace(list.find("BAD"), 3, "b\xff");
  ASSERT_TRUE(f.Log(LogType::kStatus, list).ok());
  TakenStatuses taken = f.batches->status.Take();
  ASSERT_EQ(taken.sq_status_logs.size(), 2u);
  EXPECT_EQ(taken.sq_status_logs[0].LogMessage,
            std::string("Error executing scheduled query ") + kSqId + ": b\xEF\xBF\xBD");
  EXPECT_EQ(taken.sq_status_logs[1].LogMessage,
            std::string("Error executing scheduled query ") + kSqId + ": ok");
}

TEST(LogIntake, FifthStatusItemRaisesTheSignal) {
  Fixture f;
  const std::string pack = std::string("pack_scheduled_query_2_") + kSqId;
  // Each record adds one status item: a scheduled-query error, a rule error, a discovery warning
  // and another scheduled-query error.
  const json records[] = {
      Status(2, "Error executing scheduled query " + pack + ": x"),
      Status(2, "Error executing scheduled query " + RuleName("") + ": x"),
      Status(1,
             std::string("Discovery query failed (select 1 from kelvra_query_auth where id = '") +
                 kSqId + "';): x"),
      Status(2, "Error executing scheduled query " + pack + ": y"),
  };
  for (const auto& r : records) ASSERT_TRUE(f.Log(LogType::kStatus, r.dump()).ok());
  // Four items against a batch size of five: no signal yet.
  EXPECT_FALSE(f.batches->status.batch_chan().Ready());
  // A record that adds nothing still checks the size.
  ASSERT_TRUE(f.Log(LogType::kStatus,
                    Status(2, "Error executing scheduled query event_log_file_exists: z").dump())
                  .ok());
  EXPECT_FALSE(f.batches->status.batch_chan().Ready());
  // The fifth item fills the batch and queues the signal.
  ASSERT_TRUE(f.Log(LogType::kStatus, records[1].dump()).ok());
  EXPECT_TRUE(f.batches->status.batch_chan().Ready());
  // Full again while the signal waits: skipped with a warning.
  ASSERT_TRUE(f.Log(LogType::kStatus, records[0].dump()).ok());
  auto skipped = f.core->WithMessage(
      "status log batch size reached but the batch queue is full, signal skipped");
  ASSERT_EQ(skipped.size(), 1u);
  // The skipped signal carries the level of the record that triggered it.
  EXPECT_EQ(skipped[0].Text("osquery_log_level"), "error");
  TakenStatuses taken = f.batches->status.Take();
  // Six items in total, because the event_log_file_exists record added none.
  EXPECT_EQ(taken.status_logs.size() + taken.sq_status_logs.size(), 6u);
}

TEST(LogIntake, DifferentialAndOtherKinds) {
  Fixture f;
  // A monitoring-query row; its resident_size column must become a metric of value 2048.
  json row = {{"name", "osquery_process_performance"},
              {"columns", {{"name", "osqueryd"}, {"resident_size", "2048"}}},
              {"action", "added"}};
  ASSERT_TRUE(f.Log(LogType::kString, row.dump()).ok());
  auto m = f.metrics.Named("osqueryd.performance.resident_size");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].value, 2048);

  f.metrics.Clear();
  // A name that is not a monitoring query gives no metric, only a debug record.
  row["name"] = "some_other_query";
  ASSERT_TRUE(f.Log(LogType::kString, row.dump()).ok());
  EXPECT_TRUE(f.metrics.Items().empty());
  EXPECT_TRUE(f.core->Has("unhandled string log"));

  EXPECT_FALSE(f.Log(LogType::kString, "{not json").ok());
  EXPECT_TRUE(f.core->Has("could not unmarshal log message"));
  // A JSON array is not a snapshot object, so decoding fails.
  EXPECT_FALSE(f.Log(LogType::kSnapshot, "[1]").ok());
  EXPECT_TRUE(f.core->Has("could not unmarshal log message to struct snapshotLog"));

  // Each of these kinds is only logged at debug level, with the text in the log field.
  const std::pair<LogType, std::string> quiet[] = {{LogType::kHealth, "health log type"},
                                                   {LogType::kInit, "init log type"},
                                                   {LogType::kEvent, "unhandled log type"}};
  for (const auto& [type, message] : quiet) {
    ASSERT_TRUE(f.Log(type, "osqueryd").ok());
    auto e = f.core->WithMessage(message);
    ASSERT_EQ(e.size(), 1u) << message;
    EXPECT_EQ(e[0].level, logging::Level::kDebug);
    EXPECT_EQ(e[0].Text("log"), "osqueryd");
  }
  TakenResults sq = f.batches->scheduled_query.Take();
  EXPECT_TRUE(sq.sq_snapshot_logs.empty());
}

}  // namespace
}  // namespace vireth::common::osquery::logger
