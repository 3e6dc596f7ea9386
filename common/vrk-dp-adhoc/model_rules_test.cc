/*
 * Checks the ad-hoc validation rules by decoding JSON into a model and validating it. Each case
 * either must pass or must fail with a text containing a given fragment.
 */
#include "common/vrk-dp-adhoc/model_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "cloudsdk/common/binding.h"

namespace vireth::common::vrk_dp_adhoc {
namespace {

// The record decoded from `json`, validated: "" when it passes, else the
// failure's text.
template <typename R>
std::function<std::string()> Check(std::string json) {
  // The check is deferred and owns its copy of the JSON, so decoding runs only inside the test
  // loop. A decode failure is prefixed "decode:" so it cannot pass for a validation message.
  return [json] {
    R r;
    if (auto s = cloudsdk::common::DecodeJson(json, r); !s.ok())
      return "decode: " + s.error().Text();
    auto v = Validate(r);
    return v.ok() ? std::string() : v.error().Text();
  };
}

TEST(AdhocModelRulesTest, Cases) {
  // This is the allowed-state list as it appears in failure texts. The lower-case "completed" case
  // shows that matching is case-sensitive.
  const std::string kStates =
      "should be one of [ACCEPTED CREATED IN_PROGRESS COMPLETED PARTIALLY_COMPLETED FAILED "
      "EXPIRED]";
  // The cases show several rules. Nested failures carry their path with the item index
  // ("adhocResultItems.0.state"). An empty array or `false` counts as present, while a missing key
  // fails. The expiration bound is inclusive: 60 passes and 61 fails. `state` is required on
  // AdhocRegionStatus but may be missing on AdhocQueryResultDetails.
  struct Case {
    std::string name;
    std::function<std::string()> check;
    std::string want;  // a part of the failure text; "" when it must pass
  } cases[] = {
      {"post body with items passes",
       Check<models::PostAdhocQueryResultsDetails>(
           R"({"adhocResultItems":[],"agentId":"a","compressedAdhocData":""})"),
       ""},
      {"post body without items",
       Check<models::PostAdhocQueryResultsDetails>(R"({"agentId":"a","compressedAdhocData":""})"),
       "adhocResultItems in body is required"},
      {"item state in lower case",
       Check<models::AdhocResultItem>(
           R"({"adhocQueryId":"q","monitoringRegion":"r","state":"completed"})"),
       "state in body " + kStates},
      {"first item of a body",
       Check<models::PostAdhocQueryResultsDetails>(
           R"({"adhocResultItems":[{"adhocQueryId":"q","monitoringRegion":"r","state":"x"}],)"
           R"("agentId":"a","compressedAdhocData":""})"),
       "adhocResultItems.0.state in body " + kStates},
      {"empty item", Check<models::AdhocResultItem>("{}"), "monitoringRegion in body is required"},
      {"collection with no items passes", Check<models::AdhocQueryCollection>(R"({"items":[]})"),
       ""},
      {"collection without items", Check<models::AdhocQueryCollection>("{}"),
       "items in body is required"},
      {"summary without query",
       Check<models::AdhocQueryCollection>(R"({"items":[{"adhocQueryId":"q"}]})"),
       "items.0.query in body is required"},
      {"result details with no state pass",
       Check<models::AdhocQueryResultDetails>(R"({"hostId":"h"})"), ""},
      {"region status without state",
       Check<models::AdhocRegionStatus>(R"({"monitoringRegion":"r"})"),
       "state in body is required"},
      {"expiration at the bound",
       Check<models::CreateAdhocWorkRequestDetails>(
           R"({"adhocQueryId":"q","compartmentId":"c","createdBy":"u","expirationTime":60,)"
           R"("monitoringRegion":"m","query":"s","reportingRegion":"r","targetType":"HOST_ID",)"
           R"("targets":["h"],"tenantId":"t"})"),
       ""},
      {"expiration past the bound",
       Check<models::CreateAdhocWorkRequestDetails>(
           R"({"adhocQueryId":"q","compartmentId":"c","createdBy":"u","expirationTime":61,)"
           R"("monitoringRegion":"m","query":"s","reportingRegion":"r","targetType":"HOST_ID",)"
           R"("targets":["h"],"tenantId":"t"})"),
       "expirationTime in body should be less than or equal to 60"},
      {"unknown target type",
       Check<models::AdhocStatus>(R"({"adhocQueryId":"q","targetType":"host_id"})"),
       "targetType in body should be one of [TENANT_ID COMPARTMENT_ID HOST_ID]"},
      {"health false passes", Check<models::HealthCheck>(R"({"isHealthy":false})"), ""},
      {"health without the key", Check<models::HealthCheck>("{}"), "isHealthy in body is required"},
  };
  // A pass must produce exactly "". A failure only has to contain the fragment, since the full
  // text may carry more context.
  for (const auto& c : cases) {
    std::string got = c.check();
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    }
  }
}

}  // namespace
}  // namespace vireth::common::vrk_dp_adhoc
