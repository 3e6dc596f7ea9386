#pragma once

// The registry's record rules (on the runtime's record-rule walker, see
// common/restruntime/model_rules.h), and the record encodings its callers
// use.

#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/common/binding.h"
#include "cloudsdk/common/descriptor.h"
#include "common/juntra-cp-api/results.h"
#include "common/restruntime/model_rules.h"
#include "common/utils/result.h"

namespace vireth::common::juntra_cp_api {

using restruntime::FieldRule;
using restruntime::ModelRules;

// The registry's record rules, and the check of a sort order ("ASC" or
// "DESC", case-sensitive; a single failure, not a composite).
const ModelRules& JuntraRules();
utils::Status ValidateSortOrders(std::string_view value);

// The record's JSON text; an absent record gives no bytes.
template <typename R>
utils::Result<std::string> MarshalBinary(const R* r) {
  if (r == nullptr) return std::string();
  return EncodeBody(*r);
}
// Decodes into a fresh record and replaces `target` only when that succeeds.
template <typename R>
utils::Status UnmarshalBinary(std::string_view bytes, R& target) {
  R fresh;
  if (utils::Status s = cloudsdk::common::DecodeJson(bytes, fresh); !s.ok()) return s;
  target = std::move(fresh);
  return utils::Ok();
}

}  // namespace vireth::common::juntra_cp_api
