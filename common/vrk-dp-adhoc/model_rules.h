#pragma once

// Validation of the ad-hoc models (required keys, the expiration bound and
// the state and target-type lists), on the shared record-rule walker. The
// agent itself never validates: bodies go out and payloads come in as they
// are; only callers that ask validate.

#include "common/restruntime/model_rules.h"
#include "common/vrk-dp-adhoc/vrk_dp_adhoc.h"

namespace vireth::common::vrk_dp_adhoc {

const restruntime::ModelRules& AdhocRules();

template <typename R>
utils::Status Validate(const R& r) {
  return AdhocRules().Validate(r);
}

}  // namespace vireth::common::vrk_dp_adhoc
