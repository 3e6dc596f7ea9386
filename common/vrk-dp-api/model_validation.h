#pragma once

// Validation of the data-plane models: every failing field of a record is
// reported once, in field order, inside a composite failure (code 422,
// "validation failure list"); nested records and list elements keep their
// own composites, their failures prefixed with the path that leads to them.
// Sending and receiving never validate; only callers that ask do.

#include <string>
#include <vector>

#include "cloudsdk/common/descriptor.h"
#include "common/utils/result.h"
#include "common/vrk-dp-api/vrk_dp.h"

namespace vireth::common::vrk_dp_api {

inline constexpr int kRequiredCode = 602;
inline constexpr int kEnumCode = 606;
inline constexpr int kCompositeCode = 422;

// One failure: a single rule (no members) or a composite of failures.
struct ModelFailure {
  bool composite = false;
  int code = 0;
  std::string name;  // dotted path of the failing field, as "detectorRules.rules.0.interval"
  std::string in = "body";
  std::string message;
  std::vector<std::string> values;  // allowed values of an enumeration failure
  std::vector<ModelFailure> members;

  std::string Text() const;
  // Prefixes this failure (or every single failure inside it) with `n`.
  void Prefix(const std::string& n);
};
const ModelFailure* FindModelFailure(const utils::Error& e);

// The "date-time" format: a year-month-day date, T (either case), hours at
// most 23, minutes and seconds at most 59, an optional fraction, then Z
// (either case) or a signed hours:minutes offset.
bool IsDateTimeFormat(std::string_view text);

utils::Status ValidateModel(const cloudsdk::common::RecordDesc& desc, const void* record);

template <typename R>
utils::Status Validate(const R& r) {
  return ValidateModel(R::Descriptor(), &r);
}

}  // namespace vireth::common::vrk_dp_api
