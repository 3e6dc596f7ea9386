/*
 * Builds the registry's record rules once, from the model's required keys and field bounds. It
 * also checks a sort order against the model's allowed values and fails with a single 422
 * validation failure.
 */
#include "common/juntra-cp-api/model_validation.h"

#include <fmt/format.h>

#include "common/juntra-cp-api/juntra.h"
#include "common/juntra-cp-api/results.h"

namespace vireth::common::juntra_cp_api {

using restruntime::ValidationFailure;
using utils::Error;
using utils::Status;

const ModelRules& JuntraRules() {
  static const ModelRules rules = ModelRules::From(models::kRequiredKeys, models::kFieldBounds);
  return rules;
}

Status ValidateSortOrders(std::string_view value) {
  for (std::string_view allowed : models::kSortOrdersValues) {
    if (allowed == value) return utils::Ok();
  }
  // The message lists the allowed values separated by spaces, and the error text adds "in body" in
  // front of it.
  ValidationFailure f{
      "", "body", fmt::format("should be one of [{}]", fmt::join(models::kSortOrdersValues, " ")),
      422};
  return Error::WithPayload(fmt::format("in body {}", f.message), std::move(f));
}

}  // namespace vireth::common::juntra_cp_api
