#pragma once

// Validation of generated records against their API constraints: required
// keys, length bounds (in characters), integer bounds and fixed value lists,
// in field order, one failure per field at most. The failures come back in
// one composite (code 422, "validation failure list"); a nested record's
// failures are named with its key as a prefix, a list element's with the key
// and its index ("items.1.id"), and the walk of a list stops at its first
// failing element. Nothing sends or receives through this; only callers that
// ask validate.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/common/descriptor.h"
#include "common/restruntime/runtime.h"
#include "common/utils/result.h"

namespace vireth::common::restruntime {

struct FieldRule {
  const cloudsdk::common::RecordDesc* record = nullptr;
  std::string_view key;
  bool required = false;
  std::optional<int64_t> min, max, min_len, max_len;
  // When not empty, a present text must be one of these (exact comparison).
  std::span<const std::string_view> one_of;
};

class ModelRules {
 public:
  // Rules from a generated header's kRequiredKeys and kFieldBounds tables.
  template <typename Required, typename Bounds>
  static ModelRules From(const Required& required, const Bounds& bounds) {
    ModelRules r;
    for (const auto& q : required) {
      for (std::string_view k : q.keys) r.Rule(q.record, k).required = true;
    }
    for (const auto& b : bounds) {
      FieldRule& f = r.Rule(b.record, b.key);
      f.min = b.min;
      f.max = b.max;
      f.min_len = b.min_len;
      f.max_len = b.max_len;
    }
    return r;
  }
  ModelRules& OneOf(const cloudsdk::common::RecordDesc* record, std::string_view key,
                    std::span<const std::string_view> values) {
    Rule(record, key).one_of = values;
    return *this;
  }

  utils::Status Validate(const cloudsdk::common::RecordDesc& desc, const void* record) const;
  template <typename R>
  utils::Status Validate(const R& r) const {
    return Validate(R::Descriptor(), &r);
  }

 private:
  FieldRule& Rule(const cloudsdk::common::RecordDesc* record, std::string_view key);
  const FieldRule* Find(const cloudsdk::common::RecordDesc* record, std::string_view key) const;
  void Check(const cloudsdk::common::RecordDesc& desc, const void* record,
             const std::string& prefix, std::vector<ValidationFailure>& out) const;

  std::vector<FieldRule> rules_;
};

}  // namespace vireth::common::restruntime
