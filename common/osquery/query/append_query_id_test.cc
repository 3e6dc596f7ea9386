/*
 * Tests AppendQueryId, which rewrites a query on kelvra_file_collection so that its whole where
 * expression also requires the given id, leaves every other query as it was, and refuses queries
 * whose shape could reach rows of another id. The first test checks the exact rewritten text. It
 * also runs the rewrite over a Db holding every id's rows and requires the same sorted rows that
 * the unchanged query gives over a Db holding only that id's rows. Finally it checks the logged
 * entry. The other two tests check that queries pass through unchanged and that refused queries
 * come back as errors.
 */
#include "common/osquery/query/append_query_id.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "common/logging/recording_logger.h"

namespace vireth::common::osquery::query {
namespace {

// An in-memory SQLite database with a kelvra_file_collection table of rows
// that belong to several query ids.
class Db {
 public:
  // Holds the rows of every id, or of `only_id` alone.
  explicit Db(const std::string* only_id = nullptr) {
    // Each Db opens its own ":memory:" database, so the `all` and `own` databases built for a case
    // never share rows.
    sqlite3_open(":memory:", &db_);
    Exec("create table kelvra_file_collection (id text, path text, size integer)");
    // Every id has a row with path '/a'. An unrestricted `path = '/a'` over all rows would
    // therefore return three rows, while the same query over one id's rows returns one. The id
    // "q'x" exercises quoting of the id.
    const char* rows[][3] = {{"q", "/a", "1"},     {"q", "/b", "2"},   {"other", "/a", "1"},
                             {"other", "/c", "3"}, {"q'x", "/a", "1"}, {"q'x", "/d", "4"}};
    for (const auto& r : rows) {
      // With `only_id` pointing to "q", only the two rows whose first cell is "q" are inserted.
      if (only_id != nullptr && *only_id != r[0]) continue;
      sqlite3_stmt* st = nullptr;
      // Bound parameters store "q'x" exactly as written, with no SQL quoting needed in the insert
      // itself.
      sqlite3_prepare_v2(db_, "insert into kelvra_file_collection values (?, ?, ?)", -1, &st,
                         nullptr);
      sqlite3_bind_text(st, 1, r[0], -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, r[1], -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 3, std::atoi(r[2]));
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
  }
  ~Db() { sqlite3_close(db_); }

  void Exec(const std::string& sql) { sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  // The rows of `sql`, each as its cells joined by "|", sorted; an SQL error
  // as the single entry "error: …".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // A query that does not compile becomes the single "error: …" entry, which the first test
    // rejects for the original query.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return {std::string("error: ") + sqlite3_errmsg(db_)};
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* v = sqlite3_column_text(st, c);
        // Cells are joined with "|" and NULL cells become "NULL", so a row of path '/a' and size 1
        // reads "/a|1".
        row += (c ? "|" : "") + std::string(v ? reinterpret_cast<const char*>(v) : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    // Sorting makes the comparison independent of the order in which SQLite returns rows for
    // queries without ORDER BY.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A case's name, the id to bind, the query as sent, and the exact text the rewrite must produce.
struct RewriteCase {
  std::string name;
  std::string id;
  std::string query;
  std::string want;
};

TEST(AppendQueryIdTest, BindsTheWholeWhereExpressionToTheQueryId) {
  const RewriteCase cases[] = {
      {"lower case", "q", "select * from kelvra_file_collection where path = '/a'",
       "select * from kelvra_file_collection where id = 'q' and (path = '/a')"},
      {"upper case WHERE", "q", "SELECT * FROM kelvra_file_collection WHERE path = '/a'",
       "SELECT * FROM kelvra_file_collection WHERE id = 'q' and (path = '/a')"},
      {"upper case table name", "q", "select path from KELVRA_FILE_COLLECTION Where size < 3",
       "select path from KELVRA_FILE_COLLECTION Where id = 'q' and (size < 3)"},
      {"OR keeps inside the id condition", "q",
       "select * from kelvra_file_collection where path = '/a' or path = '/c'",
       "select * from kelvra_file_collection where id = 'q' and (path = '/a' or path = '/c')"},
      {"where in a literal before the clause", "q",
       "select 'where' as w, path from kelvra_file_collection where size > 1 or path = '/c'",
       "select 'where' as w, path from kelvra_file_collection where id = 'q' and (size > 1 or "
       "path = '/c')"},
      {"where in comments and a quoted alias", "q",
       "select path as \"where\" /* where */ from kelvra_file_collection -- where\n where size = "
       "1 or size = 3",
       "select path as \"where\" /* where */ from kelvra_file_collection -- where\n where id = 'q' "
       "and (size = 1 or size = 3)"},
      {"where inside a longer word", "q",
       "select path as somewhere from kelvra_file_collection where size = 1 or size = 3",
       "select path as somewhere from kelvra_file_collection where id = 'q' and (size = 1 or "
       "size = 3)"},
      {"trailing ORDER BY and LIMIT", "q",
       "select path from kelvra_file_collection where size >= 2 or path = '/a' ORDER BY path "
       "desc LIMIT 1",
       "select path from kelvra_file_collection where id = 'q' and (size >= 2 or path = '/a') "
       "ORDER BY path desc LIMIT 1"},
      {"GROUP BY and HAVING", "q",
       "select path, count(*) from kelvra_file_collection where size > 0 or path = '/c' group by "
       "path having count(*) > 0",
       "select path, count(*) from kelvra_file_collection where id = 'q' and (size > 0 or path = "
       "'/c') group by path having count(*) > 0"},
      {"parenthesised expression and semicolon", "q",
       "select * from kelvra_file_collection where (path = '/a') or (size in (3, 4));",
       "select * from kelvra_file_collection where id = 'q' and ((path = '/a') or (size in (3, "
       "4)));"},
      {"trailing line comment", "q",
       "select * from kelvra_file_collection where path = '/a' or size = 3 -- or 1\n",
       "select * from kelvra_file_collection where id = 'q' and (path = '/a' or size = 3) -- or "
       "1\n"},
      {"comment before ORDER BY", "q",
       "select path from kelvra_file_collection where size > 0 -- c\norder by path",
       "select path from kelvra_file_collection where id = 'q' and (size > 0) -- c\norder by "
       "path"},
      {"id with a single quote", "q'x", "select path from kelvra_file_collection where size > 0",
       "select path from kelvra_file_collection where id = 'q''x' and (size > 0)"},
      {"expression on the next line", "q",
       "select path from kelvra_file_collection where\n  size = 2",
       "select path from kelvra_file_collection where id = 'q' and (size = 2)"},
  };
  // The core records each logged entry so that the message can be looked up after all cases have
  // run.
  auto [logger, core] = logging::NewRecordingLogger();
  for (const RewriteCase& c : cases) {
    utils::Result<std::string> got = AppendQueryId(c.id, c.query, logger);
    // ASSERT stops the whole test at the first case whose rewrite fails, printing that case's name
    // and error.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
    // The rewrite over every id's rows answers what the query answers over
    // its own id's rows.
    Db all;
    // Example for the OR case: `own` keeps only q's rows, so `path = '/a' or path = '/c'` yields
    // "q|/a|1". Over `all`, the rewrite `id = 'q' and (path = '/a' or path = '/c')` yields the
    // same row. Without the parentheses, the other id's "/c" row would also match.
    Db own(&c.id);
    std::vector<std::string> want_rows = own.Rows(c.query);
    // A query that selects nothing would make the row comparison pass trivially, so each case must
    // return at least one row.
    ASSERT_FALSE(want_rows.empty()) << c.name;
    // rfind with position 0 returns 0 only when the first entry starts with "error: ", meaning the
    // original query did not compile.
    ASSERT_NE(want_rows[0].rfind("error: ", 0), 0u) << c.name << ": " << want_rows[0];
    EXPECT_EQ(all.Rows(*got), want_rows) << c.name;
  }
  // logged[0] is taken to be the entry from the first case, which has id "q" and the rewrite
  // cases[0].want.
  auto logged = core->WithMessage("appending query id to the kelvra_file_collection query");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].Text("query_id"), "q");
  EXPECT_EQ(logged[0].Text("updated_query"), cases[0].want);
}

// Queries that do not read kelvra_file_collection come back byte for byte. This includes queries
// where the name appears only in a literal or a comment, or only as the start of a longer table
// name, and a query on another table that has an unterminated literal.
TEST(AppendQueryIdTest, OtherQueriesStayUnchanged) {
  const std::string queries[] = {
      "select * from processes where pid = 1",
      "SELECT * FROM processes WHERE name = 'x' or 1",
      "select * from file where path = 'kelvra_file_collection'",
      "select 1 -- kelvra_file_collection where\n",
      "select * from kelvra_file_collection_archive where id = 'other'",
      "select * from processes where name = 'unterminated",
  };
  for (const std::string& q : queries) {
    utils::Result<std::string> got = AppendQueryId("q", q, logging::Logger());
    ASSERT_TRUE(got.ok()) << q << ": " << got.error().Text();
    EXPECT_EQ(*got, q);
  }
}

// Every case here must fail: queries with no real where clause, CTEs, subqueries, compound
// selects, any reference to the id column, parentheses that could close the inserted group,
// several statements, non-select statements, table arguments, unterminated tokens, or an id
// containing NUL.
TEST(AppendQueryIdTest, RefusesQueriesThatCouldSteerTheId) {
  struct Case {
    std::string name;
    std::string id;
    std::string query;
  };
  const Case cases[] = {
      {"no where", "q", "select * from kelvra_file_collection"},
      {"where only in a literal", "q", "select 'where' from kelvra_file_collection"},
      {"where only in a comment", "q", "select * from kelvra_file_collection /* where */"},
      {"CTE over the table", "q",
       "with t as (select * from kelvra_file_collection where id = 'other') select * from t where "
       "1"},
      {"CTE before the table", "q",
       "WITH t AS (SELECT 1) SELECT * FROM kelvra_file_collection WHERE path = '/a'"},
      {"subquery in the where", "q",
       "select * from kelvra_file_collection where path in (select path from "
       "kelvra_file_collection where size = 3)"},
      {"subquery in the from", "q",
       "select * from (select * from kelvra_file_collection) where path = '/a'"},
      {"compound select", "q",
       "select * from kelvra_file_collection where path = '/a' union all select * from "
       "kelvra_file_collection where size = 3"},
      {"compound values", "q",
       "select path from kelvra_file_collection where size = 1 except values ('/a')"},
      {"id in the expression", "q",
       "select * from kelvra_file_collection where path = '/a' or id = 'other'"},
      {"qualified id in upper case", "q",
       "select * from kelvra_file_collection where kelvra_file_collection.ID = 'other'"},
      {"quoted id", "q", "select * from kelvra_file_collection where \"id\" = 'other'"},
      {"bracketed id", "q", "select * from kelvra_file_collection where [Id] like '%'"},
      {"id in the select list", "q", "select id, path from kelvra_file_collection where size = 1"},
      {"id in a join", "q",
       "select * from kelvra_file_collection a join kelvra_file_collection b using (id) where "
       "a.size = 1"},
      {"closing the inserted parenthesis", "q",
       "select * from kelvra_file_collection where size = 9) or (size > 0"},
      {"unbalanced parenthesis", "q", "select * from kelvra_file_collection where (size = 1"},
      {"second statement", "q",
       "select * from kelvra_file_collection where size = 1; select * from "
       "kelvra_file_collection where size = 3"},
      {"two where clauses", "q",
       "select * from kelvra_file_collection where size = 1 where size = 3"},
      {"empty expression", "q", "select * from kelvra_file_collection where order by path"},
      {"not a select", "q", "delete from kelvra_file_collection where path = '/a'"},
      {"table-valued arguments", "q",
       "select * from kelvra_file_collection('other') where path = '/a'"},
      {"unterminated literal", "q", "select * from kelvra_file_collection where path = '/a"},
      {"unterminated quoted name", "q", "select * from \"KELVRA_FILE_COLLECTION where path = '/a'"},
      {"NUL in the id", std::string("q\0x", 3),
       "select * from kelvra_file_collection where path = '/a'"},
  };
  for (const Case& c : cases) {
    utils::Result<std::string> got = AppendQueryId(c.id, c.query, logging::Logger());
    // When a case is wrongly accepted, the message shows the text the rewrite produced.
    EXPECT_FALSE(got.ok()) << c.name << ": " << (got.ok() ? *got : "");
  }
}

}  // namespace
}  // namespace vireth::common::osquery::query
