#include "common/osquery/tableplugins/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "common/osquery/extensionmanager/extension_manager.h"
#include "common/osquery/testing/standin_process.h"

namespace vireth::common::osquery::tableplugins {
namespace {

using utils::Context;

// A record whose row is set directly; the filter needs neither columns nor error rows.
struct MapRecord : TableRecord {
  Row row;
  std::vector<ColumnDefinition> ToColumns() const override { return {}; }
  Row ToError(const utils::Error&) const override { return {}; }
  Row ToRow() const override { return row; }
};

ConstraintList List(std::string affinity, std::vector<Constraint> constraints) {
  return ConstraintList{std::move(affinity), std::move(constraints)};
}

// Each case stores its value under col, or leaves col out when value is nullopt, and expects
// FilterRecord's verdict to equal pass. An empty value is present yet reads as NULL in numeric
// columns, so no comparison holds on it.
TEST(FilterTest, Cases) {
  struct Case {
    const char* what;
    ConstraintList list;
    std::optional<std::string> value;  // nullopt: the column is absent
    bool pass;
  } cases[] = {
      {"empty list", List("TEXT", {}), "x", true},
      {"other affinity passes", List("BLOB", {{2, "y"}}), "x", true},
      {"text ignores >", List("TEXT", {{4, "zzz"}}), "a", true},
      {"integer ignores LIKE", List("INTEGER", {{65, "9%"}}), "1", true},
      {"unparsable number", List("INTEGER", {{4, "5"}}), "abc", false},
      {"absent column >", List("INTEGER", {{4, "5"}}), std::nullopt, false},
      {"absent column <=", List("BIGINT", {{8, "5"}}), std::nullopt, false},
      {"absent column <", List("DOUBLE", {{16, "5"}}), std::nullopt, false},
      {"absent column >=", List("INTEGER", {{32, "5"}}), std::nullopt, false},
      {"double >=", List("DOUBLE", {{32, "2.5"}}), "2.5", true},
      {"double >", List("DOUBLE", {{4, "2.5"}}), "2.5", false},
      // SQLite's LIKE folds ASCII case, so the row must be kept.
      {"LIKE folds ASCII case", List("TEXT", {{65, "abc"}}), "ABC", true},
      {"LIKE does not fold non-ASCII", List("TEXT", {{65, "é"}}), "É", false},
      {"LIKE _", List("TEXT", {{65, "a_c"}}), "a.c", true},
      {"LIKE dot is literal", List("TEXT", {{65, "a.c"}}), "abc", false},
      {"LIKE _ is one character", List("TEXT", {{65, "_"}}), "é", true},
      // SQLite's % spans line breaks.
      {"LIKE % spans a line break", List("TEXT", {{65, "a%c"}}), "a\nc", true},
      {"GLOB", List("TEXT", {{66, "/usr/*/l?"}}), "/usr/bin/ls", true},
      {"GLOB is case-sensitive", List("TEXT", {{66, "abc"}}), "ABC", false},
      {"GLOB [^a] negates: caret", List("TEXT", {{66, "[^a]"}}), "^", true},
      {"GLOB [^a] negates: a", List("TEXT", {{66, "[^a]"}}), "a", false},
      {"GLOB range", List("TEXT", {{66, "[a-c]x"}}), "bx", true},
      {"GLOB unterminated class", List("TEXT", {{66, "a["}}), "a[", false},
      {"GLOB ] first in class", List("TEXT", {{66, "[]x]"}}), "]", true},
      {"= then != on one column", List("TEXT", {{2, "x"}, {68, "x"}}), "x", false},
      {"text = is exact", List("TEXT", {{2, "abc"}}), "ABC", false},
      // Numbers compare by value, as SQLite compares them.
      {"1 = 1.0", List("INTEGER", {{2, "1.0"}}), "1", true},
      {"1.0 != 1", List("DOUBLE", {{68, "1"}}), "1.0", false},
      {"INTEGER keeps 32 bits", List("INTEGER", {{2, "1"}}), "4294967297", true},
      {"hex value", List("BIGINT", {{2, "16"}}), "0x10", true},
      {"BIGINT beyond double precision", List("BIGINT", {{68, "9007199254740992"}}),
       "9007199254740993", true},
      {"text expression is left to SQLite", List("INTEGER", {{2, "abc"}}), "1", true},
      {"MATCH and REGEXP pass", List("TEXT", {{64, "x"}, {67, "x"}}), "y", true},
      {"NULL meets no comparison", List("INTEGER", {{68, "1"}}), "", false},
  };
  for (const auto& c : cases) {
    MapRecord r;
    if (c.value) r.row["col"] = *c.value;
    EXPECT_EQ(FilterRecord(r, c.list, "col"), c.pass) << c.what;
  }
}

TEST(FilterTest, ConvertStringToFloat) {
  // 1e3 must come out as exactly 1000, exercising the exponent form.
  auto ok = ConvertStringToFloat("2.5", "1e3");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, 2.5);
  EXPECT_EQ(ok->second, 1000);
  auto bad = ConvertStringToFloat("1", "x");
  ASSERT_FALSE(bad.ok());
  // The message quotes the first text that fails; here the first converts and the second does not.
  EXPECT_EQ(bad.error().Text(), "invalid number \"x\"");
}

// The same constraints through the filter and through the stand-in's SQLite:
// the rows SQLite keeps must be among those the filter keeps, and for
// constraints whose meaning is certain the two must be the same.
class FilterAgreementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<testing::StandInProcess>(
        socket_, std::vector<std::string>{"--serve", "--interval", "0.2"});
    ASSERT_TRUE(standin_->WaitFor("listening"));
    config::ExtensionServerConfig cfg;
    cfg.Name = "filter_test";
    cfg.Socket = socket_;
    auto server = extensionmanager::NewServer(cfg, logging::Logger());
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(server).value();
    // The probe table has one column per affinity under test plus an id that names each row.
    server_->RegisterPlugin({std::make_shared<sdk::TablePluginAdapter>(
        "probe",
        std::vector<ColumnDefinition>{{"id", "TEXT", 0},
                                      {"t", "TEXT", 0},
                                      {"i", "INTEGER", 0},
                                      {"b", "BIGINT", 0},
                                      {"d", "DOUBLE", 0}},
        [this](const Context&, const QueryContext& qc) -> utils::Result<Rows> {
          // Runs FilterValue over every constrained column of every row, reading absent columns as
          // empty text as FilterRecord does, and notes the ids that pass them all.
          std::set<std::string> kept;
          for (const auto& row : rows_) {
            bool keep = true;
            for (const auto& [col, list] : qc.Constraints) {
              auto it = row.find(col);
              if (!FilterValue(it == row.end() ? "" : it->second, list)) keep = false;
            }
            if (keep) kept.insert(row.at("id"));
          }
          // The latest table call's results replace kept_ and last_ under mu_, which the test body
          // also takes before reading them.
          std::lock_guard<std::mutex> lock(mu_);
          kept_ = kept;
          last_ = qc;
          // Every row goes back unfiltered, so SQLite applies the WHERE clause to the full set and
          // its result can be compared with kept_.
          return rows_;
        })});
    ASSERT_TRUE(server_->Run(Context::Background()).ok());
    ASSERT_TRUE(standin_->WaitFor("healthy"));
    auto client = extensionmanager::NewClient(cfg, logging::Logger());
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = std::move(client).value();
  }

  testing::TempDir dir_;
  std::string socket_ = dir_.path() + "/osquery.em";
  std::unique_ptr<testing::StandInProcess> standin_;
  std::unique_ptr<extensionmanager::ExtensionServer> server_;
  std::unique_ptr<extensionmanager::ExtensionClient> client_;
  // Edge values the filter must judge as SQLite does: mixed case, line breaks and non-ASCII text,
  // hex, real and non-numeric texts in numeric columns, values past 32 bits and past double
  // precision, NaN and infinity spellings, and absent columns (t in row 8, b in row 4, d in row
  // 7).
  const Rows rows_ = {
      {{"id", "0"}, {"t", "ABC"}, {"i", "1"}, {"b", "5000000000"}, {"d", "2.5"}},
      {{"id", "1"}, {"t", "abc"}, {"i", "2"}, {"b", "-3"}, {"d", "1e3"}},
      {{"id", "2"}, {"t", "a.c"}, {"i", "abc"}, {"b", ""}, {"d", "nan"}},
      {{"id", "3"}, {"t", "a\nc"}, {"i", "0x10"}, {"b", "9007199254740993"}, {"d", "-0.5"}},
      {{"id", "4"}, {"t", "/usr/bin/ls"}, {"i", "4294967297"}, {"d", "2.50"}},
      {{"id", "5"}, {"t", "^"}, {"i", ""}, {"b", "10"}, {"d", "inf"}},
      {{"id", "6"}, {"t", "a"}, {"i", "010"}, {"b", "0"}, {"d", "abc"}},
      {{"id", "7"}, {"t", "é"}, {"i", "-7"}, {"b", "x"}},
      {{"id", "8"}, {"i", "3"}, {"b", "3"}, {"d", "3"}},
      {{"id", "9"}, {"t", ""}, {"i", "3.0"}, {"b", "1e3"}, {"d", "3.0"}},
      {{"id", "10"}, {"t", "b]"}, {"i", "5"}, {"b", "-9223372036854775808"}, {"d", "1e-3"}},
  };
  std::mutex mu_;  // guards kept_, last_
  std::set<std::string> kept_;
  QueryContext last_;
};

// Exact cases must give the same row set; the others allow extra rows. For example, t LIKE '%'
// keeps row 8 only in the filter, since its absent t reads as empty text there but as NULL in
// SQLite, and i > 'abc' has a text expression the filter passes for every row.
TEST_F(FilterAgreementTest, FilterKeepsEveryRowSqliteKeeps) {
  struct Case {
    std::string where;
    std::string column;
    bool exact;  // false: the filter may keep more (it cannot tell)
  } cases[] = {
      {"t = 'abc'", "t", true},
      {"t = 5", "t", true},
      {"t != 'abc'", "t", false},  // an absent text reads as "", SQLite sees NULL
      {"t LIKE 'abc'", "t", true},
      {"t LIKE 'a_c'", "t", true},
      {"t LIKE 'a%c'", "t", true},
      {"t LIKE 'a.c'", "t", true},
      {"t LIKE '_'", "t", true},
      {"t LIKE '%'", "t", false},
      {"t GLOB '/usr/*/l?'", "t", true},
      {"t GLOB '[^a]'", "t", true},
      {"t GLOB '[a-c].c'", "t", true},
      {"t GLOB 'a['", "t", true},
      {"t GLOB '[]]'", "t", true},
      {"t GLOB '*]'", "t", true},
      {"i = 1", "i", true},
      {"i = 1.0", "i", true},
      {"i = '1'", "i", true},
      {"i > 2", "i", true},
      {"i <= 2", "i", true},
      {"i < 2", "i", true},
      {"i >= 3", "i", true},
      {"i != 2", "i", true},
      {"i > 2.5", "i", true},
      {"i > 'abc'", "i", false},
      {"i LIKE '1%'", "i", false},
      {"b = 5000000000", "b", true},
      {"b > 9007199254740992", "b", true},
      {"b != 9007199254740992", "b", true},
      {"b < 0", "b", true},
      {"b >= -9223372036854775808", "b", true},
      {"d >= 2.5", "d", true},
      {"d > 2.5", "d", true},
      {"d = 2.5", "d", true},
      {"d = 1000", "d", true},
      {"d != 3", "d", true},
      {"d < 0", "d", true},
      {"d <= 0.001", "d", true},
  };
  // Each check reads kept_ and last_ as left by this query's table call, which relies on the loop
  // running one query at a time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto rows = client_->QueryRows("SELECT id FROM probe WHERE " + c.where);
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    std::set<std::string> sqlite;
    for (const auto& r : *rows) sqlite.insert(r.at("id"));
    std::lock_guard<std::mutex> lock(mu_);
    // The constraint reached the table, so the filter was really exercised.
    ASSERT_FALSE(last_.Constraints.at(c.column).Constraints.empty());
    // The hard requirement: a row SQLite keeps but the filter drops would be lost from the answer,
    // while extra rows only cost work.
    for (const auto& id : sqlite) EXPECT_TRUE(kept_.count(id)) << "filter dropped row " << id;
    if (c.exact) {
      EXPECT_EQ(kept_, sqlite);
    }
  }
}

}  // namespace
}  // namespace vireth::common::osquery::tableplugins
