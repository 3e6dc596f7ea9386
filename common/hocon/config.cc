/*
 * Serves typed reads from a parsed configuration tree that is held as an immutable Value through a
 * shared pointer. Each getter looks its path up with Get; an absent path, or a root that is not an
 * object, gives a null value, which the getter turns into its zero value rather than an error.
 * Getters convert only the kinds they list, and each failure carries a ConfigValueError payload.
 * WithFallback and GetConfig build new Configs, either from merged copies or by sharing the same
 * tree.
 */
#include "common/hocon/config.h"

#include <cmath>
#include <limits>

#include "common/hocon/numbers.h"

namespace vireth::common::hocon {
namespace {

using utils::Error;
using utils::Result;

// The text is also stored as the payload, so callers can recognise a value error without parsing
// the message.
Error ValueError(std::string message) {
  return Error::WithPayload(message, ConfigValueError{message});
}

// For example: "cannot parse value: <value text> to int!".
Error CannotParse(const Value& v, std::string_view target) {
  return ValueError("cannot parse value: " + v.String() + " to " + std::string(target) + "!");
}

// A conversion failure of text keeps the conversion's own words.
Error ConversionError(const Error& e) { return ValueError(e.Text()); }

}  // namespace

// An empty object root makes every getter on a default Config return its zero value.
Config::Config() : root_(std::make_shared<const Value>(Value::MakeObject(Object()))) {}

Config::Config(Value root) : root_(std::make_shared<const Value>(std::move(root))) {}

Config Object::ToConfig() const { return Config(Value::MakeObject(*this)); }

std::string Config::String() const { return root_->String(); }

// Find can still fail on the path itself, and that error is passed on. A missing key gives a null
// pointer, not an error.
Result<const Value*> Config::Get(std::string_view path) const {
  if (root_->kind() != Kind::kObject) return static_cast<const Value*>(nullptr);
  return root_->object().Find(path);
}

Config Config::WithFallback(const Config& fallback) const {
  // The fallback's copy is the base, and this document's copy is merged into it. If either root is
  // not an object, this document is returned unchanged.
  if (root_->kind() != Kind::kObject || fallback.root_->kind() != Kind::kObject) return *this;
  Object merged = fallback.root_->object().Copy();
  MergeObjects(merged, root_->object().Copy());
  return Config(Value::MakeObject(std::move(merged)));
}

Result<std::string> Config::GetString(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  // A missing path and an empty string give the same result.
  if (*v == nullptr) return std::string();
  return (*v)->String();
}

Result<int64_t> Config::GetInt(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  const Value* value = *v;
  if (value == nullptr) return int64_t{0};
  // Integers pass through, and strings are parsed as signed integers; any other kind, such as a
  // boolean, fails with CannotParse.
  switch (value->kind()) {
    case Kind::kInt:
      return value->int_value();
    case Kind::kString: {
      auto parsed = internal::ParseSignedInt(value->text());
      if (!parsed.ok()) return ConversionError(parsed.error());
      return *parsed;
    }
    default:
      return CannotParse(*value, "int");
  }
}

Result<int64_t> Config::GetInt64(std::string_view path) const { return GetInt(path); }

Result<float> Config::GetFloat32(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  const Value* value = *v;
  if (value == nullptr) return 0.0f;
  switch (value->kind()) {
    case Kind::kFloat64: {
      double d = value->float64();
      // Narrowing a finite value beyond the 32-bit range gives an infinity.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
        // Casting a finite double outside float's range would be undefined, so the sign chooses
        // the infinity, as in 1e39 giving +inf.
        return d < 0 ? -std::numeric_limits<float>::infinity()
                     : std::numeric_limits<float>::infinity();
      }
      // Values in range, NaN and infinities are cast directly.
      return static_cast<float>(d);
    }
    case Kind::kString: {
      auto parsed = internal::ParseFloat32(value->text());
      if (!parsed.ok()) return ConversionError(parsed.error());
      return *parsed;
    }
    default:
      return CannotParse(*value, "float32");
  }
}

Result<double> Config::GetFloat64(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  const Value* value = *v;
  if (value == nullptr) return 0.0;
  switch (value->kind()) {
    case Kind::kFloat64:
      return value->float64();
    case Kind::kString: {
      auto parsed = internal::ParseFloat64(value->text());
      if (!parsed.ok()) return ConversionError(parsed.error());
      return *parsed;
    }
    default:
      // The missing blank before "to" is the message callers have always seen.
      return ValueError("cannot parse value: " + value->String() + "to float64!");
  }
}

Result<bool> Config::GetBoolean(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  const Value* value = *v;
  if (value == nullptr) return false;
  switch (value->kind()) {
    case Kind::kBoolean:
      return value->boolean();
    case Kind::kString: {
      const std::string& t = value->text();
      // Only these exact lower-case words are accepted, so "True" or "1" fails with the boolean
      // message.
      if (t == "true" || t == "yes" || t == "on") return true;
      if (t == "false" || t == "no" || t == "off") return false;
      return ValueError("cannot parse value: " + t + " to boolean!");
    }
    default:
      return CannotParse(*value, "boolean");
  }
}

Result<std::chrono::nanoseconds> Config::GetDuration(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  const Value* value = *v;
  if (value == nullptr) return std::chrono::nanoseconds(0);
  // Unlike the numeric getters, a string is never converted; only a value that is already a
  // duration is accepted.
  if (value->kind() != Kind::kDuration) return CannotParse(*value, "duration");
  return value->duration();
}

Result<Object> Config::GetObject(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  const Value* value = *v;
  if (value == nullptr) return Object();
  if (value->kind() != Kind::kObject) return CannotParse(*value, "object");
  return value->object().Copy();
}

Result<Config::StringMap> Config::GetStringMap(std::string_view path) const {
  auto o = GetObject(path);
  if (!o.ok()) return o.error();
  // The map is moved out of the fresh copy that GetObject returned, so the tree is not touched.
  return std::move(o->fields());
}

Result<std::optional<Config>> Config::GetConfig(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  const Value* value = *v;
  // An absent path gives an empty optional, which callers can tell apart from an empty object.
  if (value == nullptr) return std::optional<Config>();
  if (value->kind() != Kind::kObject) return CannotParse(*value, "object");
  // The sub-document shares this document's tree, which nobody changes.
  return std::optional<Config>(Config(std::shared_ptr<const Value>(root_, value)));
}

Result<std::map<std::string, std::string>> Config::GetStringMapString(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  const Value* value = *v;
  std::map<std::string, std::string> out;
  if (value == nullptr) return out;
  if (value->kind() != Kind::kObject) return CannotParse(*value, "object");
  // Each field is turned into its String form, including nested objects and arrays.
  for (const auto& [key, field] : value->object().fields()) out.emplace(key, field.String());
  return out;
}

Result<std::vector<Value>> Config::GetArray(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  const Value* value = *v;
  if (value == nullptr) return std::vector<Value>();
  if (value->kind() != Kind::kArray) return CannotParse(*value, "array");
  return value->items();
}

Result<std::vector<int64_t>> Config::GetIntSlice(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  const Value* value = *v;
  std::vector<int64_t> out;
  if (value == nullptr) return out;
  if (value->kind() != Kind::kArray) return CannotParse(*value, "int array");
  for (const Value& item : value->items()) {
    // A single non-integer item fails the whole call, and the message shows the whole array, not
    // the item.
    if (item.kind() != Kind::kInt) return CannotParse(*value, "int array");
    out.push_back(item.int_value());
  }
  return out;
}

Result<std::vector<std::string>> Config::GetStringSlice(std::string_view path) const {
  auto v = Get(path);
  if (!v.ok()) return v.error();
  const Value* value = *v;
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->kind() != Kind::kArray) return CannotParse(*value, "string array");
  // Items of any kind are accepted and converted to their String form.
  for (const Value& item : value->items()) out.push_back(item.String());
  return out;
}

}  // namespace vireth::common::hocon
