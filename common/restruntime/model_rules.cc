#include "common/restruntime/model_rules.h"

#include <fmt/format.h>

namespace vireth::common::restruntime {

using cloudsdk::common::FieldDesc;
using cloudsdk::common::Kind;
using cloudsdk::common::RecordDesc;
using utils::Status;

namespace {

size_t Characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

ValidationFailure Failure(const std::string& name, std::string message) {
  return ValidationFailure{name, "body", std::move(message), 422};
}

// The stored value, or null when absent.
const void* Present(const FieldDesc& f, const void* record) {
  const void* slot = f.slot(const_cast<void*>(record));
  if (f.type.optional != nullptr)
    return f.type.optional->has(slot) ? f.type.optional->get(slot) : nullptr;
  return slot;
}

std::optional<std::string> CheckValue(const FieldRule& r, const FieldDesc& f, const void* v) {
  if (f.type.kind == Kind::kString) {
    const auto& text = *static_cast<const std::string*>(v);
    if (!r.required && text.empty()) return std::nullopt;
    int64_t len = static_cast<int64_t>(Characters(text));
    if (r.min_len && len < *r.min_len) {
      return fmt::format("should be at least {} chars long", *r.min_len);
    }
    if (r.max_len && len > *r.max_len) {
      return fmt::format("should be at most {} chars long", *r.max_len);
    }
    if (!r.one_of.empty()) {
      for (std::string_view allowed : r.one_of) {
        if (allowed == text) return std::nullopt;
      }
      return fmt::format("should be one of [{}]", fmt::join(r.one_of, " "));
    }
  } else if (f.type.kind == Kind::kInt) {
    int64_t n = *static_cast<const int64_t*>(v);
    if (!r.required && n == 0) return std::nullopt;
    if (r.min && n < *r.min) return fmt::format("should be greater than or equal to {}", *r.min);
    if (r.max && n > *r.max) return fmt::format("should be less than or equal to {}", *r.max);
  }
  return std::nullopt;
}

}  // namespace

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
    const void* v = Present(f, record);
    if (v == nullptr) {
      if (rule != nullptr && rule->required) out.push_back(Failure(name, "is required"));
      continue;
    }
    if (rule != nullptr) {
      if (auto message = CheckValue(*rule, f, v)) {
        out.push_back(Failure(name, std::move(*message)));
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
