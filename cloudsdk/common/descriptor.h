#pragma once

// Descriptor tables of generated records. The generator emits, per record, a
// table of its fields (name, JSON key or wire name, binding, value type and an
// accessor); one hand-written runtime (binding.h) walks these tables for
// request binding, response binding, JSON, enumeration checks and text forms.
// The templates below are tiny accessors only; no per-type serialiser exists.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireth::cloudsdk::common {

// Kind of a stored value.
enum class Kind : uint8_t {
  kString,       // std::string
  kBool,         // bool
  kInt,          // int64_t
  kFloat32,      // float
  kFloat64,      // double
  kTime,         // SDKTime
  kDate,         // SDKDate
  kEnum,         // std::string restricted by an EnumDesc; empty means unset
  kRecord,       // a generated record
  kPoly,         // PolyValue of a family (RecordDesc of the family's base)
  kList,         // std::vector<element>
  kMap,          // std::map<std::string, element>
  kJson,         // JsonValue
  kStream,       // std::shared_ptr<BodyStream>
  kRawResponse,  // std::shared_ptr<const HttpResponse>
  kMetadata,     // RequestMetadata
};

// Where a field of a request or response goes; kNone for model fields and
// fields without a binding.
enum class Bind : uint8_t {
  kNone,
  kPath,
  kQuery,
  kHeader,
  kHeaderCollection,
  kBody,
  kBinaryBody,
  kPlainTextBody,
};

enum class Collection : uint8_t { kNone, kCsv, kMulti };

struct EnumDesc {
  std::string_view name;
  std::span<const std::string_view> values;
};

// std::optional<T> seen through void pointers.
struct OptionalOps {
  bool (*has)(const void* slot);
  const void* (*get)(const void* slot);
  void* (*emplace)(void* slot);
  void (*reset)(void* slot);
};

template <typename T>
inline constexpr OptionalOps kOptionalOps = {
    [](const void* s) { return static_cast<const std::optional<T>*>(s)->has_value(); },
    [](const void* s) -> const void* { return &**static_cast<const std::optional<T>*>(s); },
    [](void* s) -> void* { return &static_cast<std::optional<T>*>(s)->emplace(); },
    [](void* s) { static_cast<std::optional<T>*>(s)->reset(); },
};

struct ListOps {
  size_t (*size)(const void* list);
  const void* (*at)(const void* list, size_t i);
  void* (*append)(void* list);
  void (*clear)(void* list);
};

template <typename T>
inline constexpr ListOps kListOps = {
    [](const void* l) { return static_cast<const std::vector<T>*>(l)->size(); },
    [](const void* l, size_t i) -> const void* {
      return &(*static_cast<const std::vector<T>*>(l))[i];
    },
    [](void* l) -> void* { return &static_cast<std::vector<T>*>(l)->emplace_back(); },
    [](void* l) { static_cast<std::vector<T>*>(l)->clear(); },
};

struct MapOps {
  // Entries in ascending byte order of key.
  std::vector<std::pair<const std::string*, const void*>> (*entries)(const void* map);
  void* (*insert)(void* map, const std::string& key);
  void (*clear)(void* map);
};

template <typename T>
inline constexpr MapOps kMapOps = {
    [](const void* m) {
      std::vector<std::pair<const std::string*, const void*>> out;
      for (const auto& [k, v] : *static_cast<const std::map<std::string, T>*>(m)) {
        out.emplace_back(&k, &v);
      }
      return out;
    },
    [](void* m, const std::string& k) -> void* {
      return &(*static_cast<std::map<std::string, T>*>(m))[k];
    },
    [](void* m) { static_cast<std::map<std::string, T>*>(m)->clear(); },
};

struct RecordDesc;

struct ValueType {
  Kind kind;
  // Set when the value is stored as std::optional<...>.
  const OptionalOps* optional = nullptr;
  const EnumDesc* enumeration = nullptr;  // kEnum
  const RecordDesc* record = nullptr;     // kRecord; kPoly: the family's base
  const ValueType* element = nullptr;     // kList, kMap
  const ListOps* list = nullptr;          // kList
  const MapOps* map = nullptr;            // kMap
};

struct FieldDesc {
  std::string_view name;  // the field's own name, as in text forms and messages
  std::string_view key;   // JSON key, or wire name / header prefix for bindings
  Bind bind;
  ValueType type;
  void* (*slot)(void* record);
  bool mandatory = false;
  // Query: leave out an empty value. JSON: leave out an empty enumeration.
  bool omit_empty = false;
  // Never shown in text forms or logs.
  bool secret = false;
  Collection collection = Collection::kNone;
};

enum class RecordRole : uint8_t { kModel, kRequest, kResponse, kPolyBase, kVariant };

struct VariantDesc {
  std::string_view value;  // discriminator value, compared byte for byte
  const RecordDesc* record;
};

struct RecordDesc {
  std::string_view name;
  RecordRole role;
  std::span<const FieldDesc> fields;
  void* (*make)();              // new T{}
  void (*destroy)(void*);       // delete
  void* (*clone)(const void*);  // new T(copy)
  void (*reset)(void*);         // *p = T{}
  // Polymorphic families: the discriminator's JSON key on the base and on
  // each variant; the variant's fixed value; the variant's family base; the
  // base's variants.
  std::string_view discriminator_key = {};
  std::string_view discriminator_value = {};
  const RecordDesc* family = nullptr;
  std::span<const VariantDesc> variants = {};
  // Holds polymorphic members: decoding resets every member first, so the
  // record reflects the JSON text alone.
  bool has_poly_members = false;
};

template <typename T>
inline constexpr auto kMake = []() -> void* { return new T{}; };
template <typename T>
inline constexpr auto kDestroy = [](void* p) { delete static_cast<T*>(p); };
template <typename T>
inline constexpr auto kClone =
    [](const void* p) -> void* { return new T(*static_cast<const T*>(p)); };
template <typename T>
inline constexpr auto kReset = [](void* p) { *static_cast<T*>(p) = T{}; };

// The SDK form sends through the base client and turns 4xx/5xx answers into
// service errors; the results form (the agent's REST clients) has one typed
// result per documented status code plus Default.
enum class OperationForm : uint8_t { kSdk, kResults };

enum class RetryDefault : uint8_t { kDefault, kNone };

struct ResultDesc {
  int status;                // 0 for Default
  std::string_view name;     // "OK", "NotFound", "Default"
  const RecordDesc* record;  // nullptr: the status carries no fields
};

struct OperationDesc {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  const RecordDesc* request;   // nullptr for an operation without parameters
  const RecordDesc* response;  // SDK form
  RetryDefault retry;
  // Name of the request's retry-token field, which the operation fills when
  // it is empty; empty when the operation has none.
  std::string_view retry_token_field;
  std::string_view reference;  // API reference resource/operation
  bool polymorphic_body;       // response body decoded through its family
  bool keep_body;              // response body handed to the caller
  OperationForm form;
  std::span<const ResultDesc> results;
};

}  // namespace vireth::cloudsdk::common
