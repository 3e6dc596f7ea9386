#pragma once

// Query names inside osqueryd. osqueryd knows every query the agent hands it
// only by a name and reports results under that name, so the agent packs
// what it must know about a query into the name: the compact JSON text of a
// RuleKey (detector rules in the schedule) or of an AdhocQueryKey (ad-hoc
// queries). Members are written in field order without white space, which
// readers of the rule names rely on.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/utils/result.h"

namespace vireth::common::osquery::query {

// The schedule name of a detector rule.
struct RuleKey {
  std::string rule_name;     // "RuleName"
  int64_t rule_hash = 0;     // "RuleHash"
  std::string rule_routers;  // "RuleRouters": the rule's "VRK" metadata, empty when absent

  bool operator==(const RuleKey&) const = default;
};

// The name of an ad-hoc query.
struct AdhocQueryKey {
  std::string query_id;           // "QueryId"
  std::string monitoring_region;  // "MonitoringRegion"
  int64_t size_limit = 0;         // "SizeLimit": bytes; 0 = not given

  bool operator==(const AdhocQueryKey&) const = default;
};

// {"RuleName":…,"RuleHash":…,"RuleRouters":…}. Texts are JSON strings with
// "<", ">", "&", U+2028 and U+2029 escaped; invalid UTF-8 becomes U+FFFD.
std::string EncodeRuleKey(const RuleKey& key);

// {"QueryId":…,"MonitoringRegion":…,"SizeLimit":…}, texts as for RuleKey.
std::string EncodeAdhocQueryKey(const AdhocQueryKey& key);

// Reads the JSON object of an AdhocQueryKey. Missing members stay empty or 0,
// other members are ignored, member names match regardless of case. A text
// that is not a JSON object, or a member of the wrong kind, is an error.
utils::Result<AdhocQueryKey> DecodeQueryKey(std::string_view text);

// Reads the JSON object of a RuleKey, under the same rules as DecodeQueryKey.
utils::Result<RuleKey> DecodeRuleKey(std::string_view text);

}  // namespace vireth::common::osquery::query
