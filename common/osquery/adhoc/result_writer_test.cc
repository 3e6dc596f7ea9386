/*
 * Exercises the writeResults path. Documents shaped like osqueryd's are built from Outcome lists
 * and fed to AdhocResultWriter with a FakePoster, and the posts are reduced to ids and a
 * compression flag. Table-driven cases cover batching by count and bytes, size limits, names that
 * are not query keys, and post failures. Others cover the decoding of odd cells and statuses, and
 * the byte counts of GetAdhocResultSize.
 */
#include "common/osquery/adhoc/result_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/osquery/adhoc/fakes_for_test.h"
#include "common/osquery/query/query_key.h"

namespace vireth::common::osquery::adhoc {
namespace {

using Rows = std::vector<std::map<std::string, std::string>>;
using testing::FakePoster;

// The status and message default to a successful outcome with no message.
struct Outcome {
  Outcome(std::string n, Rows r, int s = 0, std::string m = "")
      : name(std::move(n)), rows(std::move(r)), status(s), message(std::move(m)) {}
  std::string name;
  Rows rows;
  int status;
  std::string message;
};

// The region defaults to r1, so most cases name only the id and limit; the limit here is in bytes,
// as the writer compares it directly.
std::string Name(const std::string& id, int64_t limit = 0, std::string region = "r1") {
  return query::EncodeAdhocQueryKey({id, std::move(region), limit});
}

// A writeResults document as osqueryd sends it.
std::string Document(const std::vector<Outcome>& outcomes) {
  // The stats section is included as osqueryd sends it; the decoder ignores it.
  nlohmann::json doc = {{"queries", nlohmann::json::object()},
                        {"statuses", nlohmann::json::object()},
                        {"messages", nlohmann::json::object()},
                        {"stats", nlohmann::json::object()}};
  for (const Outcome& o : outcomes) {
    doc["queries"][o.name] = o.rows;
    doc["statuses"][o.name] = o.status;
    doc["messages"][o.name] = o.message;
    doc["stats"][o.name] = {
        {"wall_time_ms", 1}, {"user_time", 0}, {"system_time", 0}, {"memory", 0}};
  }
  return doc.dump();
}

Rows SmallRows() { return {{{"a", "1"}}}; }
// One row whose single cell holds the given number of bytes, to push an item's size past a
// threshold.
Rows BigRows(size_t bytes) { return {{{"blob", std::string(bytes, 'x')}}}; }

struct Posted {
  std::vector<std::string> ids;
  bool compressed;
};

// Keeps only what each post carried and whether it was compressed, in posting order.
std::vector<Posted> Summary(const FakePoster& poster) {
  std::vector<Posted> out;
  for (const auto& p : poster.Posts()) {
    Posted s{{}, p.compressed};
    for (const auto& i : p.items) s.ids.push_back(i.adhoc_query_id);
    out.push_back(s);
  }
  return out;
}

TEST(ResultWriterTest, BatchesByCountAndBytesAndCompressesLargeBatches) {
  struct Case {
    std::string name;
    std::vector<Outcome> outcomes;
    std::vector<std::vector<std::string>> batches;
    std::vector<bool> compressed;
    std::vector<int64_t> batch_counts;  // as logged for each post
  };
  std::vector<Outcome> seven;
  for (int i = 0; i < 7; ++i) seven.push_back({Name("q" + std::to_string(i)), SmallRows()});
  // In the third case a and b are each a little over 100,000 bytes, so the total stays below
  // 250,000 until c adds about 60,000. d then starts a new, uncompressed batch that goes out as
  // the leftover with count 0. With no outcomes nothing is posted.
  const Case cases[] = {
      {"seven small outcomes",
       seven,
       {{"q0", "q1", "q2", "q3", "q4"}, {"q5", "q6"}},
       {false, false},
       {1, 0}},
      {"one outcome of 300,000 bytes",
       {{Name("big", 1000000), BigRows(300000)}},
       {{"big"}},
       {true},
       {1}},
      {"the item that reaches 250,000 bytes goes with those before it",
       {{Name("a"), BigRows(100000)},
        {Name("b"), BigRows(100000)},
        {Name("c"), BigRows(60000)},
        {Name("d"), SmallRows()}},
       {{"a", "b", "c"}, {"d"}},
       {true, false},
       {1, 0}},
      {"no outcomes", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // Each case gets its own poster and logger, so posts and log entries do not carry over.
    FakePoster poster;
    auto [logger, core] = logging::NewRecordingLogger();
    AdhocResultWriter writer(logger, poster);
    ASSERT_TRUE(writer.WriteResults(utils::Context::Background(), Document(c.outcomes)).ok());
    std::vector<Posted> got = Summary(poster);
    ASSERT_EQ(got.size(), c.batches.size()) << c.name;
    std::vector<int64_t> counts;
    // Only successful posts log this message, so counts gets one entry per post, in order.
    for (const auto& e : core->Entries()) {
      if (e.message == "posted adhoc results successfully") {
        counts.push_back(std::get<int64_t>(e.Find("batch_count")->value));
      }
    }
    EXPECT_EQ(counts, c.batch_counts) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ids, c.batches[i]) << c.name << " batch " << i;
      EXPECT_EQ(got[i].compressed, c.compressed[i]) << c.name << " batch " << i;
    }
  }
}

TEST(ResultWriterTest, ItemsCarryTheOutcomeAndTheSizeLimit) {
  const Rows rows = {{{"path", "/a"}, {"size", "1"}}, {{"path", "/b"}, {"size", "2"}}};
  // Sizes are computed for the exact ids used below because the id's length is part of the size:
  // "exact" and "over" differ by one byte.
  const int64_t size =
      GetAdhocResultSize(AdhocResultItem{"exact", "", "r1", rows, kStateCompleted});
  const int64_t over_size =
      GetAdhocResultSize(AdhocResultItem{"over", "", "r1", rows, kStateCompleted});
  struct Case {
    std::string name;
    Outcome outcome;
    AdhocResultItem want;
  };
  // The exact case sets the limit equal to the size and is kept, since only a larger size fails.
  // The over case sets it one byte less and gets an emptied, failed item whose message reports the
  // size measured before emptying.
  const Case cases[] = {
      {"success", {Name("ok"), rows}, {"ok", "", "r1", rows, "COMPLETED"}},
      {"failure keeps osquery's message",
       {Name("bad"), {}, 1, "no such table: nope"},
       {"bad", "no such table: nope", "r1", {}, "FAILED"}},
      {"exactly at the limit", {Name("exact", size), rows}, {"exact", "", "r1", rows, "COMPLETED"}},
      {"one byte over the limit",
       {Name("over", over_size - 1), rows},
       {"over",
        "Adhoc query result size limit exceeded. Actual size: " + std::to_string(over_size) +
            " bytes, Limit: " + std::to_string(over_size - 1) + " bytes",
        "r1",
        {},
        "FAILED"}},
      {"no limit given takes 10^12 bytes",
       {Name("big", 0), BigRows(2000000)},
       {"big", "", "r1", BigRows(2000000), "COMPLETED"}},
  };
  for (const Case& c : cases) {
    FakePoster poster;
    // A default Logger, since no log output is checked here.
    AdhocResultWriter writer(logging::Logger(), poster);
    ASSERT_TRUE(writer.WriteResults(utils::Context::Background(), Document({c.outcome})).ok());
    auto posts = poster.Posts();
    ASSERT_EQ(posts.size(), 1u) << c.name;
    ASSERT_EQ(posts[0].items.size(), 1u) << c.name;
    // The whole item is compared, state text included.
    EXPECT_EQ(posts[0].items[0], c.want) << c.name;
  }
}

TEST(ResultWriterTest, SkipsNamesThatAreNotKeysAndSurvivesPostFailures) {
  FakePoster poster;
  // Every post fails, yet WriteResults must still report success.
  poster.FailWith(utils::Error("503 Service Unavailable"));
  auto [logger, core] = logging::NewRecordingLogger();
  AdhocResultWriter writer(logger, poster);
  // pack_x_1 does not decode as a key. The empty id and the empty region decode but are skipped,
  // leaving only kept.
  std::string doc = Document({{"pack_x_1", SmallRows()},
                              {Name("", 0, "r1"), SmallRows()},
                              {Name("no-region", 0, ""), SmallRows()},
                              {Name("kept"), SmallRows()}});
  EXPECT_TRUE(writer.WriteResults(utils::Context::Background(), doc).ok());
  // Text that is not JSON is logged and dropped, still returns success, and adds no post.
  EXPECT_TRUE(writer.WriteResults(utils::Context::Background(), "not json").ok());
  auto posts = poster.Posts();
  // The fake records the attempted post even though it fails.
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].items.size(), 1u);
  EXPECT_EQ(posts[0].items[0].adhoc_query_id, "kept");
  EXPECT_EQ(core->WithMessage("convert query name from distribute result to query key object error")
                .size(),
            1u);
  EXPECT_EQ(core->WithMessage(
                    "missing adhoc query id or adhoc query work request id from distribute result")
                .size(),
            2u);
  EXPECT_TRUE(core->Has("failed in posting results to vrk dp adhoc service"));
}

TEST(ResultWriterTest, DecodesEveryQueryOfTheDocument) {
  struct Case {
    std::string name;
    std::string doc;
    bool ok;
    std::vector<QueryOutcome> want;
  };
  const Case cases[] = {
      {"a failed query without rows still has an outcome",
       R"({"queries":{"a":[{"x":"1"}]},"statuses":{"a":0,"b":1},"messages":{"a":"","b":"distributed query is denylisted"}})",
       true,
       {{"a", 0, {{{"x", "1"}}}, ""}, {"b", 1, {}, "distributed query is denylisted"}}},
      {"cells that are not texts keep their JSON text",
       R"({"queries":{"a":[{"n":5,"f":1.5,"t":true,"z":null}]}})",
       true,
       {{"a", 0, {{{"n", "5"}, {"f", "1.5"}, {"t", "true"}, {"z", ""}}}, ""}}},
      {"a status given as text",
       R"({"queries":{"a":[]},"statuses":{"a":"2"}})",
       true,
       {{"a", 2, {}, ""}}},
      {"empty document", "{}", true, {}},
      {"not an object", "[]", false, {}},
      {"not JSON", "{", false, {}},
  };
  for (const Case& c : cases) {
    utils::Result<std::vector<QueryOutcome>> got = DecodeWriteResults(c.doc);
    // Only success or failure is compared for the documents that fail to parse or are not objects.
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok) continue;
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].query_name, c.want[i].query_name) << c.name;
      EXPECT_EQ((*got)[i].status, c.want[i].status) << c.name;
      EXPECT_EQ((*got)[i].rows, c.want[i].rows) << c.name;
      EXPECT_EQ((*got)[i].message, c.want[i].message) << c.name;
    }
  }
}

TEST(ResultWriterTest, SizeGrowsWithEveryByteOfText) {
  // Worked through, s0 is 22 value bytes, plus 1 for their length prefix and 121 for the type
  // description: 144.
  AdhocResultItem base{"id", "", "r", {{{"k", "v"}}}, "COMPLETED"};
  const int64_t s0 = GetAdhocResultSize(base);
  AdhocResultItem more[] = {base, base, base, base, base};
  more[0].adhoc_query_id += "x";
  more[1].error_message += "x";
  more[2].monitoring_region += "x";
  more[3].result[0]["k"] += "x";
  more[4].state += "x";
  // Lengthening any one of the five texts raises the size.
  for (const auto& m : more) EXPECT_GT(GetAdhocResultSize(m), s0);
  // The threshold is inclusive: 250,000 bytes is compressed, one byte less is not.
  EXPECT_FALSE(IsCompressionRequired(249999));
  EXPECT_TRUE(IsCompressionRequired(250000));
}

}  // namespace
}  // namespace vireth::common::osquery::adhoc
