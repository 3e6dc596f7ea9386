/*
 * Parses osqueryd's query-context JSON into a QueryContext while accepting older encodings.
 * Entries without a name, non-object entries and non-array lists are skipped. Invalid JSON, a
 * non-object document or a non-integer operator fail the whole parse.
 */
#include "common/osquery/sdk/query_context.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace vireth::common::osquery::sdk {

using utils::Error;
using utils::Result;

namespace {

// Takes an integer, or a string that from_chars reads to its very end: "65" gives 65, while "65x"
// and "x" fail.
Result<int32_t> ReadOp(const nlohmann::json& op) {
  if (op.is_number_integer()) return op.get<int32_t>();
  if (op.is_string()) {
    const std::string& s = op.get_ref<const std::string&>();
    int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
  }
  return Error("constraint operator is not an integer: " + op.dump());
}

// Strings pass through, null becomes empty and any other value keeps its JSON text, e.g. 5 becomes
// "5".
std::string ReadText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

Result<QueryContext> ParseQueryContext(std::string_view json) {
  QueryContext ctx;
  // Empty input gives an empty context, which the table adapter relies on when a request has no
  // context.
  if (json.empty()) return ctx;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("failed to parse the query context: ") + e.what());
  }
  if (!doc.is_object()) return Error("query context is not a JSON object");
  if (auto it = doc.find("constraints"); it != doc.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      auto name = entry.find("name");
      if (name == entry.end() || !name->is_string()) continue;
      ConstraintList list;
      if (auto aff = entry.find("affinity"); aff != entry.end()) list.Affinity = ReadText(*aff);
      // A list that is not an array, such as the older "" form, leaves the constraints empty while
      // the affinity is still kept.
      if (auto l = entry.find("list"); l != entry.end() && l->is_array()) {
        for (const auto& c : *l) {
          if (!c.is_object()) continue;
          Constraint con;
          if (auto op = c.find("op"); op != c.end()) {
            auto parsed = ReadOp(*op);
            // One bad operator aborts the whole parse, not just its column.
            if (!parsed.ok()) return parsed.error();
            con.Operator = *parsed;
          }
          if (auto ex = c.find("expr"); ex != c.end()) con.Expression = ReadText(*ex);
          list.Constraints.push_back(std::move(con));
        }
      }
      // A repeated column name replaces the earlier entry.
      ctx.Constraints[name->get<std::string>()] = std::move(list);
    }
  }
  if (auto it = doc.find("colsUsed"); it != doc.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_string()) ctx.ColsUsed.push_back(c.get<std::string>());
    }
  }
  if (auto it = doc.find("colsUsedBitset"); it != doc.end() && it->is_number_integer()) {
    ctx.ColsUsedBitset = it->get<uint64_t>();
    // The flag tells an absent bitset apart from a bitset that is zero.
    ctx.HasColsUsedBitset = true;
  }
  return ctx;
}

}  // namespace vireth::common::osquery::sdk
