/*
 * Writes RuleKey and AdhocQueryKey as compact JSON objects whose members follow a fixed order, and
 * reads them back. Reading is lenient: the text must parse as a JSON object, each member is found
 * by its exact name or else by a name that differs only in ASCII case, and a missing or null
 * member keeps the field's default. A member of the wrong kind fails the decode. Both decoders
 * share ParseObject, ReadText and ReadInt and stop at the first failing member.
 */
#include "common/osquery/query/query_key.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/compress/compress.h"

namespace vireth::common::osquery::query {

namespace {

using utils::Error;
using utils::Result;

std::string JsonText(const std::string& s) {
  // Replacing invalid UTF-8 keeps the name a valid JSON text whatever the
  // service sent.
  return compress::HtmlSafeJson(
      nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Only ASCII letters are folded; every other byte must match exactly, so "QueryId" equals
// "queryid", but names of different lengths never match.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member of `obj` named `name`: an exact match first, else one that
// differs only in case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  // The exact name wins when both "QueryId" and "queryid" are present. Otherwise the scan returns
  // the first case-insensitive match in the object's iteration order, which for nlohmann::json's
  // default map is sorted by key.
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (SameName(it.key(), name)) return &it.value();
  }
  return nullptr;
}

Result<nlohmann::json> ParseObject(std::string_view text) {
  // With exceptions disabled, malformed text yields a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error(fmt::format("invalid query key {}: not JSON", text));
  if (!doc.is_object()) return Error(fmt::format("invalid query key {}: not a JSON object", text));
  return doc;
}

utils::Status ReadText(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const nlohmann::json* v = Member(obj, name);
  // A null member counts as absent, so "SizeLimit":null leaves the field at 0.
  if (v == nullptr || v->is_null()) return utils::Ok();
  if (!v->is_string()) return Error(fmt::format("query key member {} is not a text", name));
  out = v->get<std::string>();
  return utils::Ok();
}

utils::Status ReadInt(const nlohmann::json& obj, std::string_view name, int64_t& out) {
  const nlohmann::json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return utils::Ok();
  // nlohmann::json stores non-negative integers as unsigned. Values up to INT64_MAX
  // (9223372036854775807) are accepted, while 9223372036854775808 is out of range. Negative values
  // reach the signed branch below, and numbers with a fraction such as 5.5 fail is_number_integer.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      return Error(fmt::format("query key member {} is out of range", name));
    }
    out = static_cast<int64_t>(u);
    return utils::Ok();
  }
  if (!v->is_number_integer()) {
    return Error(fmt::format("query key member {} is not an integer", name));
  }
  out = v->get<int64_t>();
  return utils::Ok();
}

}  // namespace

std::string EncodeRuleKey(const RuleKey& key) {
  // Doubled braces are literal braces in fmt. Texts go through JsonText, while the hash is written
  // as a bare JSON number.
  return fmt::format(R"({{"RuleName":{},"RuleHash":{},"RuleRouters":{}}})", JsonText(key.rule_name),
                     key.rule_hash, JsonText(key.rule_routers));
}

std::string EncodeAdhocQueryKey(const AdhocQueryKey& key) {
  return fmt::format(R"({{"QueryId":{},"MonitoringRegion":{},"SizeLimit":{}}})",
                     JsonText(key.query_id), JsonText(key.monitoring_region), key.size_limit);
}

Result<AdhocQueryKey> DecodeQueryKey(std::string_view text) {
  Result<nlohmann::json> doc = ParseObject(text);
  // Members are read in field order, and the first error is returned unchanged.
  if (!doc.ok()) return doc.error();
  AdhocQueryKey key;
  if (auto s = ReadText(*doc, "QueryId", key.query_id); !s.ok()) return s.error();
  if (auto s = ReadText(*doc, "MonitoringRegion", key.monitoring_region); !s.ok()) {
    return s.error();
  }
  if (auto s = ReadInt(*doc, "SizeLimit", key.size_limit); !s.ok()) return s.error();
  return key;
}

Result<RuleKey> DecodeRuleKey(std::string_view text) {
  Result<nlohmann::json> doc = ParseObject(text);
  if (!doc.ok()) return doc.error();
  RuleKey key;
  if (auto s = ReadText(*doc, "RuleName", key.rule_name); !s.ok()) return s.error();
  if (auto s = ReadInt(*doc, "RuleHash", key.rule_hash); !s.ok()) return s.error();
  if (auto s = ReadText(*doc, "RuleRouters", key.rule_routers); !s.ok()) return s.error();
  return key;
}

}  // namespace vireth::common::osquery::query
