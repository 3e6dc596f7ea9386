/*
 * Builds, on first use, one rule set for the ad-hoc models: required keys and bounds from the
 * model tables, the allowed "state" values for five records, and the allowed "targetType" values
 * for three.
 */
#include "common/vrk-dp-adhoc/model_rules.h"

namespace vireth::common::vrk_dp_adhoc {

const restruntime::ModelRules& AdhocRules() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call at the same time; later calls return the same object.
  static const restruntime::ModelRules rules = [] {
    auto r = restruntime::ModelRules::From(models::kRequiredKeys, models::kFieldBounds);
    for (const auto* desc :
         {&models::kAdhocQueryResultDetails_desc, &models::kAdhocRegionStatus_desc,
          &models::kAdhocResultItem_desc, &models::kAdhocResultSummary_desc,
          &models::kAdhocWorkRequestDetails_desc}) {
      r.OneOf(desc, "state", models::kAdhocStatePropEnumValues);
    }
    for (const auto* desc : {&models::kAdhocStatus_desc, &models::kAdhocWorkRequestDetails_desc,
                             &models::kCreateAdhocWorkRequestDetails_desc}) {
      r.OneOf(desc, "targetType", models::kTargetTypePropEnumValues);
    }
    return r;
  }();
  return rules;
}

}  // namespace vireth::common::vrk_dp_adhoc
