/*
 * Walks a record's fields by their descriptors, looks up each field's rule, and turns missing
 * required fields, broken bounds and values outside a fixed list into ValidationFailures. Rules
 * live in a flat vector keyed by record descriptor and key; Rule fills it and Find reads it. Check
 * recurses into nested records and lists of records, extending the failure name with the key and
 * index, and Validate gathers everything into one error.
 */
#include "common/restruntime/model_rules.h"

#include <fmt/format.h>

namespace vireth::common::restruntime {

using cloudsdk::common::FieldDesc;
using cloudsdk::common::Kind;
using cloudsdk::common::RecordDesc;
using cloudsdk::common::ValueType;
using utils::Status;

namespace {

// Counts UTF-8 characters by skipping continuation bytes (top bits 10), so "é", two bytes, counts
// as one.
size_t Characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<BoundFailure> CheckBounds(const Bounds& b, const FieldDesc& f, const void* v,
                                        bool required) {
  if (f.type.kind == Kind::kString) {
    const auto& text = *static_cast<const std::string*>(v);
    // An optional string left empty passes every bound, even a nonzero min_len.
    if (!required && text.empty()) return std::nullopt;
    int64_t len = static_cast<int64_t>(Characters(text));
    // With min_len 3, "ab" fails with code 604 "should be at least 3 chars long". The minimum is
    // checked before the maximum, and kinds other than string and int never fail.
    if (b.min_len && len < *b.min_len) {
      return BoundFailure{604, fmt::format("should be at least {} chars long", *b.min_len)};
    }
    if (b.max_len && len > *b.max_len) {
      return BoundFailure{603, fmt::format("should be at most {} chars long", *b.max_len)};
    }
  } else if (f.type.kind == Kind::kInt) {
    int64_t n = *static_cast<const int64_t*>(v);
    if (!required && n == 0) return std::nullopt;
    if (b.min && n < *b.min) {
      return BoundFailure{609, fmt::format("should be greater than or equal to {}", *b.min)};
    }
    if (b.max && n > *b.max) {
      return BoundFailure{608, fmt::format("should be less than or equal to {}", *b.max)};
    }
  }
  return std::nullopt;
}

// For an optional type the result points at the wrapped value, not the slot, so callers read it
// through the wrapped type.
const void* PresentValue(const ValueType& t, const void* slot, bool empty_enum_absent) {
  if (t.optional != nullptr) return t.optional->has(slot) ? t.optional->get(slot) : nullptr;
  if (empty_enum_absent && t.kind == Kind::kEnum) {
    return static_cast<const std::string*>(slot)->empty() ? nullptr : slot;
  }
  return slot;
}

namespace {

ValidationFailure Failure(const std::string& name, std::string message) {
  return ValidationFailure{name, "body", std::move(message), 422};
}

std::optional<std::string> CheckValue(const FieldRule& r, const FieldDesc& f, const void* v) {
  if (auto b = CheckBounds({r.min, r.max, r.min_len, r.max_len}, f, v, r.required)) {
    return std::move(b->message);
  }
  if (f.type.kind != Kind::kString || r.one_of.empty()) return std::nullopt;
  const auto& text = *static_cast<const std::string*>(v);
  if (!r.required && text.empty()) return std::nullopt;
  // Comparison is exact and case-sensitive: with one_of {"a", "b"}, the text "c" fails with
  // "should be one of [a b]".
  for (std::string_view allowed : r.one_of) {
    if (allowed == text) return std::nullopt;
  }
  return fmt::format("should be one of [{}]", fmt::join(r.one_of, " "));
}

}  // namespace

// Linear search that creates the rule when missing. The returned reference points into rules_ and
// stays valid only until the next rule is added.
FieldRule& ModelRules::Rule(const RecordDesc* record, std::string_view key) {
  for (auto& r : rules_) {
    if (r.record == record && r.key == key) return r;
  }
  FieldRule r;
  r.record = record;
  r.key = key;
  rules_.push_back(r);
  return rules_.back();
}

const FieldRule* ModelRules::Find(const RecordDesc* record, std::string_view key) const {
  for (const auto& r : rules_) {
    if (r.record == record && r.key == key) return &r;
  }
  return nullptr;
}

void ModelRules::Check(const RecordDesc& desc, const void* record, const std::string& prefix,
                       std::vector<ValidationFailure>& out) const {
  for (const FieldDesc& f : desc.fields) {
    std::string name = prefix + std::string(f.key);
    const FieldRule* rule = Find(&desc, f.key);
    // Check passes no empty_enum_absent, so an empty enumeration counts as present here.
    const void* v = PresentValue(f.type, f.slot(const_cast<void*>(record)));
    if (v == nullptr) {
      if (rule != nullptr && rule->required) out.push_back(Failure(name, "is required"));
      continue;
    }
    if (rule != nullptr) {
      if (auto message = CheckValue(*rule, f, v)) {
        out.push_back(Failure(name, std::move(*message)));
        // A field whose own value fails is not descended into, which keeps failures to at most one
        // per field.
        continue;
      }
    }
    if (f.type.kind == Kind::kRecord && f.type.record != nullptr) {
      Check(*f.type.record, v, name + ".", out);
    } else if (f.type.kind == Kind::kList && f.type.element != nullptr &&
               f.type.element->kind == Kind::kRecord) {
      for (size_t i = 0; i < f.type.list->size(v); ++i) {
        size_t before = out.size();
        Check(*f.type.element->record, f.type.list->at(v, i), fmt::format("{}.{}.", name, i), out);
        // Stops at the first element that produced any failure; a failure in items.1.id skips
        // items.2 onward.
        if (out.size() != before) break;
      }
    }
  }
}

Status ModelRules::Validate(const RecordDesc& desc, const void* record) const {
  std::vector<ValidationFailure> failures;
  Check(desc, record, "", failures);
  if (failures.empty()) return utils::Ok();
  return MakeValidationError(std::move(failures));
}

}  // namespace vireth::common::restruntime
