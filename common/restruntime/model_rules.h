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

// Length (in characters) and integer bounds of one field.
struct Bounds {
  std::optional<int64_t> min, max, min_len, max_len;
};
// A broken bound: its code (604/603 shortest/longest text, 609/608 least/most
// integer) and its message ("should be at least 3 chars long").
struct BoundFailure {
  int code = 0;
  std::string message;
};
// The first bound the present text or integer `value` of `field` breaks; an
// optional field that holds its empty value (0 or "") is left alone.
std::optional<BoundFailure> CheckBounds(const Bounds& b, const cloudsdk::common::FieldDesc& field,
                                        const void* value, bool required);

// The value stored in `slot`, or null when absent; with `empty_enum_absent`
// an empty enumeration value counts as absent too.
const void* PresentValue(const cloudsdk::common::ValueType& type, const void* slot,
                         bool empty_enum_absent = false);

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
  // The rule of `key` in `record`; null when it has none.
  const FieldRule* Find(const cloudsdk::common::RecordDesc* record, std::string_view key) const;
  template <typename R>
  utils::Status Validate(const R& r) const {
    return Validate(R::Descriptor(), &r);
  }

 private:
  FieldRule& Rule(const cloudsdk::common::RecordDesc* record, std::string_view key);
  void Check(const cloudsdk::common::RecordDesc& desc, const void* record,
             const std::string& prefix, std::vector<ValidationFailure>& out) const;

  std::vector<FieldRule> rules_;
};

}  // namespace vireth::common::restruntime
