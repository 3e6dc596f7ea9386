/*
 * Tests model validation by decoding JSON into generated records, validating them, and flattening
 * the resulting ModelFailure tree into its single failures, whose dotted names, codes and messages
 * are compared. Table cases cover required members, nested records, lists, map entries with null
 * values, enumerations, length and interval bounds, the lifecycle-state text rule and the
 * date-time format. One test also pins the JSON key order of an encoded record.
 */
#include "common/vrk-dp-api/model_validation.h"

#include <gtest/gtest.h>

#include "cloudsdk/common/binding.h"

namespace vireth::common::vrk_dp_api {
namespace {

using cloudsdk::common::DecodeJson;
using cloudsdk::common::EncodeJson;

// A failed decode is reported but the partly filled record is still returned, so later checks
// still run.
template <typename R>
R Decode(std::string_view text) {
  R r;
  auto s = DecodeJson(text, r);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return r;
}

// The single failures inside `f`, depth first.
void Singles(const ModelFailure& f, std::vector<const ModelFailure*>& out) {
  if (!f.composite) {
    out.push_back(&f);
    return;
  }
  for (const auto& m : f.members) Singles(m, out);
}

struct Case {
  const char* name;
  const char* json;
  std::vector<std::string> paths;  // of the single failures, in order; empty: passes
};

TEST(ConfigResponseValidate, Cases) {
  const std::string ok_tail = R"("lastUpdatedAt":0,"notModified":false,"tableConfiguration":{})";
  const std::vector<Case> cases = {
      {"empty object",
       "{}",
       {"detectorRules", "lastUpdatedAt", "notModified", "tableConfiguration"}},
      {"zero and false are present", R"({"detectorRules":{"rules":[]},)", {}},
      {"empty detector rules", R"({"detectorRules":{},)", {"detectorRules.rules"}},
      {"empty queries", R"({"detectorRules":{"rules":[]},"queries":{},)", {"queries.queries"}},
      {"lower-case query type",
       R"({"detectorRules":{"rules":[]},"queries":{"queries":[{"interval":1,"query":"q","queryType":"detector_rule"}]},)",
       {"queries.queries.0.queryType"}},
      {"null table entry",
       R"({"detectorRules":{"rules":[]},"lastUpdatedAt":0,"notModified":false,)"
       R"("tableConfiguration":{"a":{},"chkconfig":null,"z":null}})",
       {"tableConfiguration.chkconfig"}},
      {"null table entry after other failures",
       R"({"tableConfiguration":{"chkconfig":null}})",
       {"detectorRules", "lastUpdatedAt", "notModified", "tableConfiguration.chkconfig"}},
      {"only the first failing rule",
       R"({"detectorRules":{"rules":[{"platform":"linux"},{}]},)",
       {"detectorRules.rules.0.interval", "detectorRules.rules.0.query",
        "detectorRules.rules.0.ruleHash", "detectorRules.rules.0.ruleName"}},
  };
  for (const auto& c : cases) {
    std::string text = c.json;
    // Cases that end in a comma get the valid remaining members appended, so
    // "{\"detectorRules\":{},"  becomes a full object with only that member at fault.
    if (text.back() != '}') text += ok_tail + "}";
    auto cr = Decode<models::ConfigResponse>(text);
    auto s = Validate(cr);
    if (c.paths.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.name;
    const ModelFailure* f = FindModelFailure(s.error());
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->code, 422);
    std::vector<const ModelFailure*> singles;
    Singles(*f, singles);
    std::vector<std::string> paths;
    for (const auto* m : singles) paths.push_back(m->name);
    EXPECT_EQ(paths, c.paths) << c.name;
    for (const auto* m : singles) {
      // Only failures under tableConfiguration have their exact message and the required code
      // checked.
      if (m->name.rfind("tableConfiguration", 0) != 0) continue;
      EXPECT_EQ(m->message, m->name + " in body is required") << c.name;
      EXPECT_EQ(m->code, kRequiredCode) << c.name;
    }
  }
}

// interval is missing from the only rule, so the text nests three composites: the top record,
// detectorRules and rules.0.
TEST(ConfigResponseValidate, NestedTextsAndEnumValues) {
  auto cr = Decode<models::ConfigResponse>(
      R"({"detectorRules":{"rules":[{"platform":"p","query":"q","ruleHash":1,"ruleName":"n"}]},)"
      R"("lastUpdatedAt":1,"notModified":true,"tableConfiguration":{}})");
  auto s = Validate(cr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "validation failure list:\nvalidation failure list:\nvalidation failure list:\n"
            "detectorRules.rules.0.interval in body is required");

  // The enumeration failure lists the allowed values in declared order and uses code 606.
  auto q = Decode<models::ConfigResponse>(
      R"({"detectorRules":{"rules":[]},"lastUpdatedAt":1,"notModified":true,)"
      R"("tableConfiguration":{},"queries":{"queries":[{"interval":1,"query":"q","queryType":"detector_rule"}]}})");
  s = Validate(q);
  ASSERT_FALSE(s.ok());
  std::vector<const ModelFailure*> singles;
  Singles(*FindModelFailure(s.error()), singles);
  ASSERT_EQ(singles.size(), 1u);
  EXPECT_EQ(singles[0]->message,
            "queries.queries.0.queryType in body should be one of [DETECTOR_RULE SCHEDULED_QUERY]");
  EXPECT_EQ(singles[0]->code, 606);
  EXPECT_EQ(singles[0]->values, (std::vector<std::string>{"DETECTOR_RULE", "SCHEDULED_QUERY"}));
}

TEST(OtherModelsValidate, Cases) {
  models::LogRequest lr;
  EXPECT_TRUE(Validate(lr).ok());
  // "Result" fails because enumeration values match case-sensitively.
  lr.LogType = "Result";
  auto s = Validate(lr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "validation failure list:\nlogType in body should be one of [result status]");

  auto lr2 = Decode<models::LogRequest>(
      R"({"data":[{"ruleHash":1,"ruleName":"a"},{"ruleHash":2,"ruleName":"b"},{"ruleHash":3}]})");
  s = Validate(lr2);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("data.2.ruleName in body is required"), std::string::npos);

  models::MetricsRequest mr;
  s = Validate(mr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "validation failure list:\nagentId in body is required");
  // A value of 0 counts as present.
  auto mr2 = Decode<models::MetricsRequest>(R"({"agentId":"a","data":[{"key":"k","value":0}]})");
  EXPECT_TRUE(Validate(mr2).ok());

  auto st = Decode<models::ResourcePrincipalSessionTokenRequest>(
      R"({"certificateBundle":{},"publicKey":"k","version":"v"})");
  s = Validate(st);
  ASSERT_FALSE(s.ok());
  std::vector<const ModelFailure*> singles;
  Singles(*FindModelFailure(s.error()), singles);
  ASSERT_EQ(singles.size(), 2u);
  EXPECT_EQ(singles[0]->name, "certificateBundle.certificateChainPem");
  EXPECT_EQ(singles[1]->name, "certificateBundle.certificatePem");

  // An empty list counts as present, while null counts as absent for a required field.
  EXPECT_TRUE(
      Validate(Decode<models::QueryResourcePrincipalTokenRequest>(R"({"queryIds":[]})")).ok());
  EXPECT_FALSE(
      Validate(Decode<models::QueryResourcePrincipalTokenRequest>(R"({"queryIds":null})")).ok());
}

// The expected text pins the key order and spelling, including the capitalised "Routers".
TEST(ModelJson, KeyOrderAndNulls) {
  models::LogDataItem item;
  item.Routers = "r";
  item.Action = "added";
  item.RuleHash = 7;
  item.RuleName = "n";
  auto text = EncodeJson(item);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, R"({"Routers":"r","action":"added","ruleHash":7,"ruleName":"n"})");
}

// Lengths count code points, not bytes: 31 x's followed by a two-byte é give 32 code points, which
// meets the 32 minimum.
TEST(BoundsValidate, LengthsAndIntervals) {
  models::KelvraServiceLoggingConfig c;
  c.Category = "";
  c.LogID = std::string(31, 'x');
  c.Resource = std::string(255, 'r');
  c.TenancyID = "";  // optional and empty: not checked
  EXPECT_EQ(Validate(c).error().Text(),
            "validation failure list:\ncategory in body should be at least 1 chars long\n"
            "logId in body should be at least 32 chars long");
  c.Category = "c";
  c.LogID = std::string(31, 'x') + "\xC3\xA9";  // 32 code points, 33 bytes
  EXPECT_TRUE(Validate(c).ok()) << Validate(c).error().Text();
  c.Resource = std::string(256, 'r');
  EXPECT_EQ(Validate(c).error().Text(),
            "validation failure list:\nresource in body should be at most 255 chars long");

  models::UpdateScheduledQueryDetails u;
  // An interval of 0 is the empty value and is skipped; 299 breaks the lower bound with code 609,
  // and 604801 breaks the upper bound.
  u.Interval = 0;  // empty: not checked
  EXPECT_TRUE(Validate(u).ok());
  u.Interval = 299;
  EXPECT_EQ(FindModelFailure(Validate(u).error())->members.at(0).code, 609);
  u.Interval = 604801;
  EXPECT_EQ(Validate(u).error().Text(),
            "validation failure list:\ninterval in body should be less than or equal to 604800");
}

}  // namespace
}  // namespace vireth::common::vrk_dp_api

namespace vireth::common::vrk_dp_api {
namespace {

// A create record that passes validation, so each lifecycle case fails only on the state.
models::CreateScheduledQueryDetails ValidCreate() {
  models::CreateScheduledQueryDetails c;
  c.CompartmentID = "comp";
  c.Interval = 300;
  c.Query = "select 1";
  c.ScheduledQueryID = "sq1";
  c.TargetType = "HOST_ID";
  c.Targets = std::vector<std::string>{"h1"};
  c.TenantID = "t";
  return c;
}

// Absent and known states pass; an empty string and a lower-case state both fail with the full
// list and code 606.
TEST(LifecycleStateValidate, PresentStatesAreAlwaysChecked) {
  const std::string list =
      "lifecycleState in body should be one of [CREATING ACTIVE INACTIVE UPDATING DELETING "
      "DELETED FAILED LOGGING_ERROR]";
  struct Case {
    const char* name;
    std::optional<std::string> state;
    std::string error;  // empty: passes
  } cases[] = {
      {"absent", std::nullopt, ""},
      {"known", "LOGGING_ERROR", ""},
      {"explicitly empty", "", list},
      {"other letter case", "active", list},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto create = ValidCreate();
    create.LifecycleState = c.state;
    auto s = Validate(create);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), "validation failure list:\n" + c.error);
    EXPECT_EQ(FindModelFailure(s.error())->members.at(0).code, 606);
  }
  // An empty state is sent as it is; an absent one is left out.
  auto create = ValidCreate();
  // An absent state is left out of the JSON, while an empty one is written as "".
  EXPECT_EQ(EncodeJson(create)->find("lifecycleState"), std::string::npos);
  create.LifecycleState = "";
  EXPECT_NE(EncodeJson(create)->find(R"("lifecycleState":"")"), std::string::npos);
  // The other records leave an empty state unchecked.
  models::ScheduledQueryDetails details;
  details.LifecycleState = "";
  // ScheduledQueryDetails has no entry in the enumeration-text table, so an empty state passes.
  EXPECT_TRUE(Validate(details).ok());
}

TEST(DateTimeValidate, Format) {
  struct Case {
    const char* text;
    bool fits;
  } cases[] = {
      {"2026-03-04T05:06:07.123Z", true},
      {"2026-03-04t05:06:07z", true},
      {"2026-03-04T23:59:59.123456789+05:30", true},
      {"0000-01-01T00:00:00-00:00", true},
      {"2026-03-04T24:00:00Z", false},
      {"2026-03-04T05:60:00Z", false},
      {"2026-03-04T05:06:60Z", false},
      {"2026-03-04T05:06:07", false},
      {"2026-03-04T05:06:07+0530", false},
      {"2026-03-04 05:06:07Z", false},
      {"10000-01-01T00:00:00.000Z", false},
      {"-0001-01-01T00:00:00.000Z", false},
      {"2026-03-04T05:06:07.Z", false},
  };
  // The year must have exactly four digits, the offset needs a colon, and the separator must be T
  // in either case.
  for (const auto& c : cases) EXPECT_EQ(IsDateTimeFormat(c.text), c.fits) << c.text;

  // Present times are written in a form that fits.
  models::ScheduledQuerySummary summary;
  // An offset of 19800 seconds is 5 hours 30 minutes; the written form must still fit the
  // date-time pattern, so the summary validates.
  summary.TimeUpdated = cloudsdk::common::SDKTime::FromSys(
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5), 19800);
  EXPECT_TRUE(IsDateTimeFormat(cloudsdk::common::FormatSDKTime(*summary.TimeUpdated)));
  EXPECT_TRUE(Validate(summary).ok());
}

}  // namespace
}  // namespace vireth::common::vrk_dp_api
