/*
 * Table-driven tests that pin down the text helpers and decoders of the logger. Rule-name parsing
 * works by member position, the query id is the text after the last underscore, and calendar time
 * becomes RFC 3339 with the clock as fallback. Word scanning follows a fixed prefix, and the
 * decoders accept unknown, null and missing keys but reject values of the wrong kind. Each
 * expectation streams its input into the failure message, so a failing row names itself.
 */
#include "common/osquery/logger/osquery_logs.h"

#include <gtest/gtest.h>

#include "common/utils/clock.h"
#include "common/utils/format.h"

namespace vireth::common::osquery::logger {
namespace {

// Every case expects empty routers whatever RuleRouters holds; a hash that is not an int64 gives
// 0, as with 99999999999999999999, which is larger than 9223372036854775807.
TEST(ParseRuleName, Cases) {
  struct Case {
    std::string name;
    std::string rule_name;
    int64_t hash;
  };
  const Case cases[] = {
      {R"({"RuleName":"R","RuleHash":42,"RuleRouters":""})", "R", 42},
      {R"({"RuleName":"rule one","RuleHash":-7,"RuleRouters":"log"})", "rule one", -7},
      // Whatever letters the name begins with, it is taken as it stands.
      {R"({"RuleName":"RuleName-x","RuleHash":1,"RuleRouters":""})", "RuleName-x", 1},
      // The last member may be missing, leaving the closing brace on the hash.
      {R"({"RuleName":"R","RuleHash":9})", "R", 9},
      {R"({"RuleName":"R","RuleHash":9}:)", "R", 9},
      {R"({"RuleName":"R","RuleHash":"x","RuleRouters":""})", "R", 0},
      {R"({"RuleName":"R","RuleHash":99999999999999999999})", "R", 0},
      // A name cut short at a blank has no hash part.
      {R"({"RuleName":"two)", "two", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    ParsedRuleName p = ParseRuleName(c.name);
    EXPECT_EQ(p.rule_name, c.rule_name) << c.name;
    EXPECT_EQ(p.rule_hash, c.hash) << c.name;
    EXPECT_EQ(p.routers, "") << c.name;
  }
}

// Text with no underscore comes back whole, and "a_" gives the empty text after its last
// underscore.
TEST(ExtractScheduledQueryId, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"pack_scheduled_query_3_ocid1.juntradatasource.abc", "ocid1.juntradatasource.abc"},
      {"ocid1.juntradatasource.abc", "ocid1.juntradatasource.abc"},
      {"a_", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExtractScheduledQueryId(in), want) << in;
}

// Every unreadable input must equal `now`, so Rfc3339Format falls back to this FakeClock's time.
// The cases show that GMT is accepted like UTC, a blank-padded day ("Sep  2") is read, and
// 2024-02-29 is a valid leap day. Feb 30, hour 24, the four-letter "Sept", text already in RFC
// 3339 and empty text all fall back.
TEST(Rfc3339Format, Cases) {
  utils::FakeClock clock;
  // Floored to whole seconds because the expected outputs carry no fractional part.
  const std::string now =
      utils::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock.Now()));
  const std::pair<std::string, std::string> cases[] = {
      {"Tue Sep 29 09:12:14 2020 UTC", "2020-09-29T09:12:14Z"},
      {"Wed Sep  2 23:59:59 2020 UTC", "2020-09-02T23:59:59Z"},
      {"Thu Feb 29 00:00:00 2024 GMT", "2024-02-29T00:00:00Z"},
      {"Fri Feb 30 00:00:00 2024 UTC", now},
      {"Tue Sep 29 24:12:14 2020 UTC", now},
      {"Tue Sept 29 09:12:14 2020 UTC", now},
      {"2020-09-29T09:12:14Z", now},
      {"", now},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Rfc3339Format(in, clock), want) << in;
}

// The word runs to the next blank, so "abc:" keeps its colon. Blanks after the prefix are skipped.
// A blank in the prefix matches a run of blanks but not none ("executingscheduled" fails).
// Matching is case-sensitive.
TEST(ScanWord, Cases) {
  constexpr std::string_view kPrefix = "Error executing scheduled query ";
  struct Case {
    std::string text;
    std::optional<std::string> word;  // nullopt: an error
  };
  const Case cases[] = {
      {"Error executing scheduled query abc: no such table", "abc:"},
      {"Error executing scheduled query   abc def", "abc"},
      {"Error executing scheduled query ", std::nullopt},
      {"Error executing scheduled query", std::nullopt},
      {"Error executing  scheduled query x", "x"},
      {"Error executingscheduled query x", std::nullopt},
      {"error executing scheduled query x", std::nullopt},
      {"Other message", std::nullopt},
  };
  for (const auto& c : cases) {
    auto w = ScanWord(c.text, kPrefix);
    // Asserted rather than expected so that `*w` below is only read from a successful result.
    ASSERT_EQ(w.ok(), c.word.has_value()) << c.text;
    if (c.word) {
      EXPECT_EQ(*w, *c.word) << c.text;
    }
  }
}

// The unknown "extra" key is ignored, decorations stay a JSON object as sent, and the two snapshot
// rows are kept as an array.
TEST(Decode, SnapshotRecord) {
  auto log = DecodeSnapshotLog(
      R"({"action":"snapshot","calendarTime":"Tue Sep 29 09:12:14 2020 UTC","counter":3,)"
      R"("decorations":{"a":"b"},"epoch":0,"hostIdentifier":"h","numerics":false,"name":"q",)"
      R"("snapshot":[{"c":"1"},{"c":"2"}],"unixTime":1601370734,"extra":[1]})");
  ASSERT_TRUE(log.ok()) << log.error().Text();
  EXPECT_EQ(log->Action, "snapshot");
  EXPECT_EQ(log->Counter, 3);
  EXPECT_EQ(log->Decorations, (nlohmann::json{{"a", "b"}}));
  EXPECT_EQ(log->HostIdentifier, "h");
  EXPECT_EQ(log->Name, "q");
  EXPECT_EQ(log->Snapshot.size(), 2u);
  EXPECT_EQ(log->UnixTime, 1601370734);
}

// Key lookup is case-sensitive: "NAME" is just an unknown key, so that text decodes. A number for
// name, a string for counter, an object for snapshot, a top-level array or non-JSON text all fail.
TEST(Decode, KindsAndFailures) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case snapshot_cases[] = {
      {R"({})", true},
      {R"({"name":null,"snapshot":null})", true},
      {R"({"NAME":"q"})", true},
      {R"({"name":1})", false},
      {R"({"counter":"3"})", false},
      {R"({"snapshot":{"c":"1"}})", false},
      {R"([])", false},
      {R"(not json)", false},
  };
  for (const auto& c : snapshot_cases) {
    EXPECT_EQ(DecodeSnapshotLog(c.text).ok(), c.ok) << c.text;
  }
  // Columns must be an object whose values are all strings; an empty string value is fine.
  const Case differential_cases[] = {
      {R"({"name":"q","columns":{"a":"1","b":""}})", true},
      {R"({"name":"q","columns":{"a":1}})", false},
      {R"({"name":"q","columns":[]})", false},
  };
  for (const auto& c : differential_cases) {
    EXPECT_EQ(DecodeDifferentialLog(c.text).ok(), c.ok) << c.text;
  }
  // The status severity must be an integer: both the string "2" and the fraction 1.5 are refused.
  const Case status_cases[] = {
      {R"({"s":2,"f":"scheduler.cpp","i":3,"m":"x","h":"h","c":"c","u":5})", true},
      {R"({"s":"2"})", false},
      {R"({"s":1.5})", false},
  };
  for (const auto& c : status_cases) EXPECT_EQ(DecodeStatusLog(c.text).ok(), c.ok) << c.text;
}

// "\xff" and the lone lead byte "\xc3" before the closing quote each become one U+FFFD. Decoding
// still succeeds and the second row is untouched.
TEST(Decode, InvalidUtf8CostsOnlyItsCharacter) {
  const std::string text = "{\"name\":\"q\",\"snapshot\":[{\"c\":\"a\xff\xc3\"},{\"c\":\"ok\"}]}";
  auto log = DecodeSnapshotLog(text);
  ASSERT_TRUE(log.ok()) << log.error().Text();
  EXPECT_EQ(log->Snapshot[0]["c"], "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(log->Snapshot[1]["c"], "ok");
  // The euro sign passes through, while each of the three bytes after the blank is replaced by its
  // own U+FFFD.
  EXPECT_EQ(ToValidUtf8("\xe2\x82\xac \xed\xa0\x80"),
            "\xe2\x82\xac \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vireth::common::osquery::logger
