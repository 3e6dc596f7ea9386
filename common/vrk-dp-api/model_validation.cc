/*
 * Validates generated model records by walking their descriptors and building a tree of
 * ModelFailure values. ValidateRecord checks every field in descriptor order and gathers the
 * failures in a composite. CheckField reports at most one failure per field (absence, bounds, time
 * format, enumeration, nested record, null map entry or the first failing list element) and
 * recurses into nested records. ValidateModel turns the tree into an Error whose text is the
 * rendered tree and whose payload FindModelFailure can recover. Required keys and bounds come from
 * generated rule tables that are built once.
 */
#include "common/vrk-dp-api/model_validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <re2/re2.h>

#include <optional>

#include "cloudsdk/common/binding.h"
#include "cloudsdk/common/sdk_values.h"
#include "common/restruntime/model_rules.h"
#include "common/utils/format.h"

namespace vireth::common::vrk_dp_api {

using cloudsdk::common::FieldDesc;
using cloudsdk::common::Kind;
using cloudsdk::common::RecordDesc;
using cloudsdk::common::ValueType;
using utils::Error;
using utils::Status;

// A composite renders its message, a colon, and each member on its own line, recursively; a nested
// composite therefore adds another "validation failure list:" line. A composite with no members
// renders only its message.
std::string ModelFailure::Text() const {
  if (!composite) return message;
  std::string text = message;
  if (members.empty()) return text;
  text += ":";
  for (const auto& m : members) text += "\n" + m.Text();
  return text;
}

// Prefixes go down to single failures only, innermost first: "interval" prefixed with "rules.0"
// and then "detectorRules" gives "detectorRules.rules.0.interval". An empty name takes n with no
// dot, which lets an enumeration failure whose message starts with " in body" become "key in body
// ...".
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
  // The pattern is compiled once, and FullMatch requires the whole text to fit: "T24:00:00" fails
  // on the hour, and ".Z" fails because a fraction needs at least one digit.
  static const re2::RE2 kDateTime(
      R"([0-9]{4}-[0-9]{2}-[0-9]{2}[Tt]([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9])"
      R"((\.[0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2}))");
  return re2::RE2::FullMatch(text, kDateTime);
}

namespace {

// The required keys and bounds of the generated tables.
const restruntime::FieldRule* RuleOf(const RecordDesc& desc, std::string_view key) {
  // The rule table is built on first use and is looked up by descriptor address and key.
  static const restruntime::ModelRules rules =
      restruntime::ModelRules::From(models::kRequiredKeys, models::kFieldBounds);
  return rules.Find(&desc, key);
}

bool IsRequired(const RecordDesc& desc, std::string_view key) {
  const restruntime::FieldRule* r = RuleOf(desc, key);
  // A field without a rule is optional.
  return r != nullptr && r->required;
}

// Text fields whose present value, even an empty one, must be one of an
// enumeration's values (an empty enumeration field counts as absent).
struct EnumText {
  const RecordDesc* record;
  std::string_view key;
  const cloudsdk::common::EnumDesc* enumeration;
};
// The lookup compares the descriptor's address, so only CreateScheduledQueryDetails checks an
// empty lifecycleState; other records with the same key are not checked.
const EnumText kEnumTexts[] = {
    {&models::kCreateScheduledQueryDetails_desc, "lifecycleState", &models::kLifecycleStateDesc},
};

const cloudsdk::common::EnumDesc* EnumTextOf(const RecordDesc& desc, std::string_view key) {
  for (const auto& e : kEnumTexts) {
    if (e.record == &desc && e.key == key) return e.enumeration;
  }
  return nullptr;
}

ModelFailure Single(int code, const std::string& key, std::string message) {
  ModelFailure m;
  m.code = code;
  m.name = key;
  // The message starts with the key, for example "category in body should be at least 1 chars
  // long".
  m.message = key + " in body " + std::move(message);
  return m;
}

// Bounds of a present value; an optional field that holds its empty value
// (0 or "") is left alone.
std::optional<ModelFailure> CheckBounds(const restruntime::FieldRule& r, const FieldDesc& f,
                                        const void* v) {
  // r.required is passed so that an optional field holding 0 or "" is exempt, while a required
  // empty field is still checked.
  auto broken = restruntime::CheckBounds({r.min, r.max, r.min_len, r.max_len}, f, v, r.required);
  if (!broken) return std::nullopt;
  return Single(broken->code, std::string(f.key), std::move(broken->message));
}

std::optional<ModelFailure> ValidateRecord(const RecordDesc& desc, const void* record);

std::optional<ModelFailure> CheckField(const RecordDesc& desc, const FieldDesc& f,
                                       const void* record) {
  std::string key(f.key);
  const void* v = restruntime::PresentValue(f.type, f.slot(const_cast<void*>(record)), true);
  if (v == nullptr) {
    // An absent optional field passes; an absent required one fails with code 602 and nothing else
    // is checked for it.
    if (!IsRequired(desc, f.key)) return std::nullopt;
    ModelFailure m;
    m.code = kRequiredCode;
    m.name = key;
    m.message = key + " in body is required";
    return m;
  }
  const ValueType& t = f.type;
  // Bounds come first and return on failure, so a field that breaks a bound is not also checked
  // for its format or nested members.
  if (const restruntime::FieldRule* r = RuleOf(desc, f.key)) {
    if (auto m = CheckBounds(*r, f, v)) return m;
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
  // The comparison is exact and case-sensitive, so "active" fails against ACTIVE; the failure
  // keeps the allowed values in enumeration order.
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
    // The nested composite is kept whole and prefixed, so it becomes one member of the outer
    // composite and nests in the text.
    auto nested = ValidateRecord(*t.record, v);
    if (nested) nested->Prefix(key);
    return nested;
  }
  if (t.kind == Kind::kMap && t.element != nullptr && t.element->optional != nullptr) {
    // Entries that may come as null must be present.
    for (const auto& [k, ev] : t.map->entries(v)) {
      if (!t.element->optional->has(ev)) {
        ModelFailure m;
        m.code = kRequiredCode;
        m.name = key + "." + *k;
        m.message = m.name + " in body is required";
        return m;
      }
    }
  }
  // Null elements are skipped; the first failing element is reported under "key.index" and later
  // elements are not checked.
  if (t.kind == Kind::kList && t.element != nullptr && t.element->kind == Kind::kRecord) {
    for (size_t i = 0; i < t.list->size(v); ++i) {
      const void* e = restruntime::PresentValue(*t.element, t.list->at(v, i));
      if (e == nullptr) continue;  // a null element
      auto nested = ValidateRecord(*t.element->record, e);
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
    // Every field is checked, so all failing fields of one record are reported, in descriptor
    // order.
    if (auto m = CheckField(desc, f, record)) all.members.push_back(std::move(*m));
  }
  if (all.members.empty()) return std::nullopt;
  return all;
}

}  // namespace

Status ValidateModel(const RecordDesc& desc, const void* record) {
  auto failure = ValidateRecord(desc, record);
  if (!failure) return utils::Ok();
  // The text is rendered before the failure is moved into the payload, because the move leaves
  // *failure unspecified.
  std::string text = failure->Text();
  return Error::WithPayload(std::move(text), std::move(*failure));
}

}  // namespace vireth::common::vrk_dp_api
