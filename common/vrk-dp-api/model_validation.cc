#include "common/vrk-dp-api/model_validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <re2/re2.h>

#include <optional>

#include "cloudsdk/common/binding.h"
#include "cloudsdk/common/sdk_values.h"
#include "common/utils/format.h"

namespace vireth::common::vrk_dp_api {

using cloudsdk::common::FieldDesc;
using cloudsdk::common::Kind;
using cloudsdk::common::RecordDesc;
using cloudsdk::common::ValueType;
using utils::Error;
using utils::Status;

std::string ModelFailure::Text() const {
  if (!composite) return message;
  std::string text = message;
  if (members.empty()) return text;
  text += ":";
  for (const auto& m : members) text += "\n" + m.Text();
  return text;
}

void ModelFailure::Prefix(const std::string& n) {
  if (n.empty()) return;
  if (composite) {
    for (auto& m : members) m.Prefix(n);
    return;
  }
  if (name.empty()) {
    name = n;
    message = n + message;
  } else {
    name = n + "." + name;
    message = n + "." + message;
  }
}

const ModelFailure* FindModelFailure(const Error& e) { return e.Find<ModelFailure>(); }

bool IsDateTimeFormat(std::string_view text) {
  static const re2::RE2 kDateTime(
      R"([0-9]{4}-[0-9]{2}-[0-9]{2}[Tt]([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9])"
      R"((\.[0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2}))");
  return re2::RE2::FullMatch(text, kDateTime);
}

namespace {

bool IsRequired(const RecordDesc& desc, std::string_view key) {
  for (const auto& r : models::kRequiredKeys) {
    if (r.record != &desc) continue;
    for (std::string_view k : r.keys) {
      if (k == key) return true;
    }
  }
  return false;
}

// Text fields whose present value, even an empty one, must be one of an
// enumeration's values (an empty enumeration field counts as absent).
struct EnumText {
  const RecordDesc* record;
  std::string_view key;
  const cloudsdk::common::EnumDesc* enumeration;
};
const EnumText kEnumTexts[] = {
    {&models::kCreateScheduledQueryDetails_desc, "lifecycleState", &models::kLifecycleStateDesc},
};

const cloudsdk::common::EnumDesc* EnumTextOf(const RecordDesc& desc, std::string_view key) {
  for (const auto& e : kEnumTexts) {
    if (e.record == &desc && e.key == key) return e.enumeration;
  }
  return nullptr;
}

const models::FieldBounds* BoundsOf(const RecordDesc& desc, std::string_view key) {
  for (const auto& b : models::kFieldBounds) {
    if (b.record == &desc && b.key == key) return &b;
  }
  return nullptr;
}

size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

ModelFailure Single(int code, const std::string& key, std::string message) {
  ModelFailure m;
  m.code = code;
  m.name = key;
  m.message = key + " in body " + std::move(message);
  return m;
}

// Bounds of a present value; an optional field that holds its empty value
// (0 or "") is left alone.
std::optional<ModelFailure> CheckBounds(const models::FieldBounds& b, const FieldDesc& f,
                                        const void* v, bool required) {
  std::string key(f.key);
  if (f.type.kind == Kind::kInt) {
    int64_t n = *static_cast<const int64_t*>(v);
    if (!required && n == 0) return std::nullopt;
    if (b.min && n < *b.min) {
      return Single(609, key, fmt::format("should be greater than or equal to {}", *b.min));
    }
    if (b.max && n > *b.max) {
      return Single(608, key, fmt::format("should be less than or equal to {}", *b.max));
    }
  } else if (f.type.kind == Kind::kString) {
    const auto& text = *static_cast<const std::string*>(v);
    if (!required && text.empty()) return std::nullopt;
    size_t len = CodePoints(text);
    if (b.min_len && static_cast<int64_t>(len) < *b.min_len) {
      return Single(604, key, fmt::format("should be at least {} chars long", *b.min_len));
    }
    if (b.max_len && static_cast<int64_t>(len) > *b.max_len) {
      return Single(603, key, fmt::format("should be at most {} chars long", *b.max_len));
    }
  }
  return std::nullopt;
}

// The stored value, or nullptr when absent (an empty enumeration is unset).
const void* Present(const ValueType& t, const void* slot) {
  if (t.optional != nullptr) return t.optional->has(slot) ? t.optional->get(slot) : nullptr;
  if (t.kind == Kind::kEnum) return static_cast<const std::string*>(slot)->empty() ? nullptr : slot;
  return slot;
}

std::optional<ModelFailure> ValidateRecord(const RecordDesc& desc, const void* record);

std::optional<ModelFailure> CheckField(const RecordDesc& desc, const FieldDesc& f,
                                       const void* record) {
  std::string key(f.key);
  const void* v = Present(f.type, f.slot(const_cast<void*>(record)));
  if (v == nullptr) {
    if (!IsRequired(desc, f.key)) return std::nullopt;
    ModelFailure m;
    m.code = kRequiredCode;
    m.name = key;
    m.message = key + " in body is required";
    return m;
  }
  const ValueType& t = f.type;
  if (const models::FieldBounds* b = BoundsOf(desc, f.key)) {
    if (auto m = CheckBounds(*b, f, v, IsRequired(desc, f.key))) return m;
  }
  const cloudsdk::common::EnumDesc* enumeration =
      t.kind == Kind::kEnum ? t.enumeration : EnumTextOf(desc, f.key);
  if (t.kind == Kind::kTime) {
    // The stored time never holds the zero value (year 1), which would be
    // exempt; its written form is checked.
    const std::string text =
        cloudsdk::common::FormatSDKTime(*static_cast<const cloudsdk::common::SDKTime*>(v));
    if (IsDateTimeFormat(text)) return std::nullopt;
    return Single(601, key, fmt::format("must be of type date-time: {}", utils::Quote(text)));
  }
  if (enumeration != nullptr) {
    const auto& text = *static_cast<const std::string*>(v);
    std::vector<std::string> values(enumeration->values.begin(), enumeration->values.end());
    for (const auto& allowed : values) {
      if (allowed == text) return std::nullopt;
    }
    ModelFailure m;
    m.code = kEnumCode;
    m.message = fmt::format(" in body should be one of [{}]", fmt::join(values, " "));
    m.values = std::move(values);
    m.Prefix(key);
    return m;
  }
  if (t.kind == Kind::kRecord && t.record != nullptr) {
    auto nested = ValidateRecord(*t.record, v);
    if (nested) nested->Prefix(key);
    return nested;
  }
  if (t.kind == Kind::kList && t.element != nullptr && t.element->kind == Kind::kRecord) {
    for (size_t i = 0; i < t.list->size(v); ++i) {
      auto nested = ValidateRecord(*t.element->record, t.list->at(v, i));
      if (nested) {
        nested->Prefix(fmt::format("{}.{}", key, i));
        return nested;
      }
    }
  }
  return std::nullopt;
}

std::optional<ModelFailure> ValidateRecord(const RecordDesc& desc, const void* record) {
  ModelFailure all;
  all.composite = true;
  all.code = kCompositeCode;
  all.message = "validation failure list";
  for (const FieldDesc& f : desc.fields) {
    if (auto m = CheckField(desc, f, record)) all.members.push_back(std::move(*m));
  }
  if (all.members.empty()) return std::nullopt;
  return all;
}

}  // namespace

Status ValidateModel(const RecordDesc& desc, const void* record) {
  auto failure = ValidateRecord(desc, record);
  if (!failure) return utils::Ok();
  std::string text = failure->Text();
  return Error::WithPayload(std::move(text), std::move(*failure));
}

}  // namespace vireth::common::vrk_dp_api
