#include "common/osquery/query/append_query_id.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace vireth::common::osquery::query {

namespace {

using utils::Error;
using utils::Result;

// A lexical token of SQLite's SQL. Comments and white space are not tokens.
struct Token {
  enum class Kind {
    kWord,    // a bare keyword or identifier
    kQuoted,  // a "…", `…` or […] identifier
    kString,  // a '…' literal
    kNumber,  // a numeric literal
    kSymbol,  // an operator or punctuation, one or more characters
  };
  Kind kind;
  size_t begin;       // offset of the first byte
  size_t end;         // offset past the last byte
  std::string value;  // a word lower-cased, a quoted identifier unquoted and lower-cased
  int depth = 0;      // parentheses open before the token
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsIdentStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// Splits `sql` into tokens as SQLite's tokenizer does. Fails on an
// unterminated literal or quoted identifier.
Result<std::vector<Token>> Tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  int depth = 0;
  size_t i = 0;
  const size_t n = sql.size();
  auto quoted = [&](char close, bool doubled_escape, Token::Kind kind) -> utils::Status {
    size_t start = i;
    std::string value;
    ++i;
    while (true) {
      if (i >= n) return Error("unterminated quoted text in query");
      if (sql[i] == close) {
        if (doubled_escape && i + 1 < n && sql[i + 1] == close) {
          value.push_back(close);
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      value.push_back(sql[i]);
      ++i;
    }
    tokens.push_back(
        Token{kind, start, i, kind == Token::Kind::kQuoted ? LowerAscii(value) : value, depth});
    return utils::Ok();
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(sql[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // An unclosed block comment runs to the end of the text.
      size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else if (c == '\'') {
      if (auto s = quoted('\'', true, Token::Kind::kString); !s.ok()) return s.error();
    } else if (c == '"') {
      if (auto s = quoted('"', true, Token::Kind::kQuoted); !s.ok()) return s.error();
    } else if (c == '`') {
      if (auto s = quoted('`', true, Token::Kind::kQuoted); !s.ok()) return s.error();
    } else if (c == '[') {
      if (auto s = quoted(']', false, Token::Kind::kQuoted); !s.ok()) return s.error();
    } else if (IsIdentStart(c)) {
      size_t start = i;
      while (i < n && IsIdentChar(static_cast<unsigned char>(sql[i]))) ++i;
      tokens.push_back(
          Token{Token::Kind::kWord, start, i, LowerAscii(sql.substr(start, i - start)), depth});
    } else if (c >= '0' && c <= '9') {
      size_t start = i;
      while (i < n && (IsIdentChar(static_cast<unsigned char>(sql[i])) || sql[i] == '.')) ++i;
      tokens.push_back(Token{Token::Kind::kNumber, start, i, "", depth});
    } else {
      if (c == ')') --depth;
      tokens.push_back(
          Token{Token::Kind::kSymbol, i, i + 1, std::string(1, static_cast<char>(c)), depth});
      if (c == '(') ++depth;
      ++i;
    }
  }
  return tokens;
}

bool IsName(const Token& t) {
  return t.kind == Token::Kind::kWord || t.kind == Token::Kind::kQuoted;
}
bool IsWord(const Token& t, std::string_view w) {
  return t.kind == Token::Kind::kWord && t.value == w;
}
bool IsSymbol(const Token& t, char c) {
  return t.kind == Token::Kind::kSymbol && t.value.size() == 1 && t.value[0] == c;
}

// Keywords that end a WHERE expression at the top level.
bool EndsWhereExpression(const Token& t) {
  if (t.depth != 0) return false;
  if (IsSymbol(t, ';')) return true;
  return IsWord(t, "group") || IsWord(t, "having") || IsWord(t, "order") || IsWord(t, "limit") ||
         IsWord(t, "window");
}

Error Refused(std::string_view why) {
  return Error(fmt::format("refused the {} query: {}", kFileCollectionTable, why));
}

std::string SqlLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

Result<std::string> AppendQueryId(std::string_view query_id, std::string_view query,
                                  const logging::Logger& logger) {
  Result<std::vector<Token>> tokenized = Tokenize(query);
  if (!tokenized.ok()) {
    // Without tokens there is no telling where the table name stands; a text
    // that mentions it at all is not trusted.
    if (LowerAscii(query).find(kFileCollectionTable) != std::string::npos) {
      return Refused(tokenized.error().Text());
    }
    return std::string(query);
  }
  const std::vector<Token>& tokens = *tokenized;

  bool names_table = false;
  for (const Token& t : tokens) {
    if (IsName(t) && t.value == kFileCollectionTable) names_table = true;
  }
  if (!names_table) return std::string(query);

  if (query_id.find('\0') != std::string_view::npos) {
    return Refused("the query id holds a NUL character");
  }
  if (!IsWord(tokens.front(), "select")) return Refused("it is not a plain SELECT");

  std::optional<size_t> where;
  std::optional<size_t> statement_end;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.depth < 0) return Refused("its parentheses do not match");
    if (statement_end) return Refused("it holds more than one statement");
    if (IsSymbol(t, ';') && t.depth == 0) {
      statement_end = k;
      continue;
    }
    if (k > 0 && (IsWord(t, "select") || IsWord(t, "values"))) {
      return Refused("it holds a subquery or a compound select");
    }
    if (IsWord(t, "union") || IsWord(t, "intersect") || IsWord(t, "except") || IsWord(t, "with")) {
      return Refused("it holds a subquery or a compound select");
    }
    if (IsName(t) && t.value == "id") return Refused("it refers to the id column");
    // A table-valued call binds its arguments to the table's columns.
    if (IsName(t) && t.value == kFileCollectionTable && k + 1 < tokens.size() &&
        IsSymbol(tokens[k + 1], '(')) {
      return Refused("it passes arguments to the table");
    }
    if (IsWord(t, "where") && t.depth == 0) {
      if (where) return Refused("it holds more than one WHERE");
      where = k;
    }
  }
  int open = 0;
  for (const Token& t : tokens) open += IsSymbol(t, '(') ? 1 : IsSymbol(t, ')') ? -1 : 0;
  if (open != 0) return Refused("its parentheses do not match");
  if (!where) return Refused("it has no WHERE");

  size_t first = *where + 1;
  size_t last = first;  // one past the expression's last token
  while (last < tokens.size() && !EndsWhereExpression(tokens[last])) ++last;
  if (last == first) return Refused("its WHERE has no expression");

  // The parenthesis closes right after the expression's last token, so a
  // trailing line comment cannot swallow it.
  size_t where_end = tokens[*where].end;
  size_t expr_begin = where_end;
  while (expr_begin < query.size() && (query[expr_begin] == ' ' || query[expr_begin] == '\t' ||
                                       query[expr_begin] == '\n' || query[expr_begin] == '\r')) {
    ++expr_begin;
  }
  size_t expr_end = tokens[last - 1].end;

  std::string updated;
  updated.reserve(query.size() + query_id.size() + 24);
  updated.append(query.substr(0, where_end));
  updated.append(" id = ");
  updated.append(SqlLiteral(query_id));
  updated.append(" and (");
  updated.append(query.substr(expr_begin, expr_end - expr_begin));
  updated.append(")");
  updated.append(query.substr(expr_end));

  logger.Debug("appending query id to the kelvra_file_collection query",
               {logging::String("query_id", query_id), logging::String("query", query),
                logging::String("updated_query", updated)});
  return updated;
}

}  // namespace vireth::common::osquery::query
