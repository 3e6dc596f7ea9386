/*
 * Implements the configuration value tree. A Value carries a kind tag, a number slot, a text slot
 * and, for objects, arrays, concatenations and values with alternatives, a heap Composite that is
 * deep-copied with its owner. Each factory fills only the slots its kind uses, with num_ holding
 * booleans, integers, float bits, durations or a substitution's optional flag. AppendTo renders
 * values and objects into one string by recursion; Object::Find resolves dotted paths field by
 * field, and MergeObjects folds one object into another.
 */
#include "common/hocon/value.h"

#include <cstring>

#include "common/utils/format.h"

namespace vireth::common::hocon {

// Holds whichever payload the kind uses: object for kObject, items for arrays, concatenations and
// values with alternatives.
struct Value::Composite {
  Object object;
  std::vector<Value> items;
};

Value::Value() = default;

Value::Value(const Value& other)
    : kind_(other.kind_), state_(other.state_), num_(other.num_), text_(other.text_) {
  // The composite is copied deeply, so a copy shares no fields or items with its source.
  if (other.composite_) composite_ = std::make_unique<Composite>(*other.composite_);
}

Value::Value(Value&& other) noexcept = default;

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The full copy is built before *this changes; if copying throws, *this keeps its old
    // contents.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept = default;

Value::~Value() = default;

Value Value::Null() { return Value(); }

Value Value::Boolean(bool b) {
  Value v;
  v.kind_ = Kind::kBoolean;
  v.num_ = b ? 1 : 0;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.num_ = i;
  return v;
}

Value Value::Float64(double d) {
  Value v;
  v.kind_ = Kind::kFloat64;
  // The double's bits go into num_ unchanged and float64() copies them back, so the value
  // round-trips exactly.
  std::memcpy(&v.num_, &d, sizeof d);
  return v;
}

Value Value::String(std::string text) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(text);
  return v;
}

Value Value::Duration(std::chrono::nanoseconds d) {
  Value v;
  v.kind_ = Kind::kDuration;
  // Stored as a count of nanoseconds.
  v.num_ = d.count();
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.composite_ = std::make_unique<Composite>();
  v.composite_->items = std::move(items);
  return v;
}

Value Value::MakeObject(Object object) {
  Value v;
  v.kind_ = Kind::kObject;
  v.composite_ = std::make_unique<Composite>();
  v.composite_->object = std::move(object);
  return v;
}

Value Value::Substitution(std::string path, bool optional) {
  Value v;
  v.kind_ = Kind::kSubstitution;
  v.text_ = std::move(path);
  // num_ doubles as the optional flag; text_ holds the path.
  v.num_ = optional ? 1 : 0;
  return v;
}

Value Value::Concatenation(std::vector<Value> parts) {
  Value v;
  v.kind_ = Kind::kConcatenation;
  v.composite_ = std::make_unique<Composite>();
  v.composite_->items = std::move(parts);
  return v;
}

// The value goes at index 0 and the alternatives follow in their given order, the shape AppendTo
// expects.
Value Value::WithAlternatives(Value value, std::vector<Value> alternatives) {
  Value v;
  v.kind_ = Kind::kValueWithAlternative;
  v.composite_ = std::make_unique<Composite>();
  v.composite_->items.reserve(alternatives.size() + 1);
  v.composite_->items.push_back(std::move(value));
  for (Value& a : alternatives) v.composite_->items.push_back(std::move(a));
  return v;
}

// Durations report as strings and both number kinds as kNumber; the final return covers
// out-of-range tags.
Type Value::type() const {
  switch (kind_) {
    case Kind::kObject:
      return Type::kObject;
    case Kind::kString:
    case Kind::kDuration:
      return Type::kString;
    case Kind::kArray:
      return Type::kArray;
    case Kind::kInt:
    case Kind::kFloat64:
      return Type::kNumber;
    case Kind::kBoolean:
      return Type::kBoolean;
    case Kind::kNull:
      return Type::kNull;
    case Kind::kSubstitution:
      return Type::kSubstitution;
    case Kind::kConcatenation:
      return Type::kConcatenation;
    case Kind::kValueWithAlternative:
      return Type::kValueWithAlternative;
  }
  return Type::kNull;
}

// Numbers, durations, arrays and objects are not concatenable.
bool Value::IsConcatenable() const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kBoolean:
    case Kind::kNull:
    case Kind::kSubstitution:
    case Kind::kConcatenation:
      return true;
    default:
      return false;
  }
}

double Value::float64() const {
  double d;
  std::memcpy(&d, &num_, sizeof d);
  return d;
}

const Object& Value::object() const {
  if (kind_ != Kind::kObject) std::abort();  // asking a non-object for its fields is a bug
  return composite_->object;
}

Object& Value::object() {
  if (kind_ != Kind::kObject) std::abort();
  return composite_->object;
}

const std::vector<Value>& Value::items() const {
  // Valid for every kind with a composite except kObject: arrays, concatenations and values with
  // alternatives.
  if (!composite_ || kind_ == Kind::kObject) std::abort();
  return composite_->items;
}

std::vector<Value>& Value::items() {
  if (!composite_ || kind_ == Kind::kObject) std::abort();
  return composite_->items;
}

std::string Value::String() const {
  std::string out;
  AppendTo(&out);
  return out;
}

void Value::AppendTo(std::string* out) const {
  switch (kind_) {
    case Kind::kObject:
      composite_->object.AppendTo(out);
      return;
    case Kind::kString:
      // Double quotes never show in a rendered text.
      for (char c : text_) {
        // Example: the text a"b renders as ab.
        if (c != '"') out->push_back(c);
      }
      return;
    case Kind::kDuration:
      *out += utils::FormatDuration(duration());
      return;
    case Kind::kArray: {
      out->push_back('[');
      bool first = true;
      for (const Value& v : composite_->items) {
        if (!first) out->push_back(',');
        first = false;
        v.AppendTo(out);
      }
      out->push_back(']');
      return;
    }
    case Kind::kInt:
      *out += std::to_string(num_);
      return;
    case Kind::kFloat64:
      *out += utils::FormatFloatE(float64());
      return;
    case Kind::kBoolean:
      *out += boolean() ? "true" : "false";
      return;
    case Kind::kNull:
      *out += "null";
      return;
    case Kind::kSubstitution:
      *out += optional() ? "${?" : "${";
      *out += text_;
      out->push_back('}');
      return;
    case Kind::kConcatenation:
      for (const Value& v : composite_->items) v.AppendTo(out);
      return;
    case Kind::kValueWithAlternative: {
      // Alternatives are kept flat; each one wraps the value before it.
      const auto& items = composite_->items;
      // Example: items 1, ${?x}, ${?y} give two open parentheses, then 1, " | ${?x})" and " |
      // ${?y})", making ((1 | ${?x}) | ${?y}). WithAlternatives always stores the value first, so
      // there is at least one item.
      out->append(items.size() - 1, '(');
      items[0].AppendTo(out);
      for (size_t i = 1; i < items.size(); ++i) {
        *out += " | ";
        items[i].AppendTo(out);
        out->push_back(')');
      }
      return;
    }
  }
}

// Looks up one key as given, without splitting on dots; null when absent.
const Value* Object::FindField(std::string_view key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : &it->second;
}

// Walks the dotted path one segment at a time. A missing field anywhere yields a null pointer, not
// an error; an intermediate field that is not an object yields an error carrying ConfigValueError.
// Example: with a = 1, "a.b.c" fails with "cannot find path: a.b.c, value at: a is not an object:
// 1".
utils::Result<const Value*> Object::Find(std::string_view path) const {
  const Object* current = this;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const Value* field = current->FindField(segment);
    if (dot == std::string_view::npos) return field;
    if (field == nullptr) return static_cast<const Value*>(nullptr);
    if (field->kind() != Kind::kObject) {
      std::string message = "cannot find path: " + std::string(path) +
                            ", value at: " + std::string(path.substr(0, dot)) +
                            " is not an object: " + field->String();
      return utils::Error::WithPayload(message, ConfigValueError{message});
    }
    current = &field->object();
    start = dot + 1;
  }
}

std::string Object::String() const {
  std::string out;
  AppendTo(&out);
  return out;
}

// Renders {key:value, key:value} with keys unquoted, in the iteration order of fields_.
void Object::AppendTo(std::string* out) const {
  out->push_back('{');
  bool first = true;
  for (const auto& [key, value] : fields_) {
    if (!first) *out += ", ";
    first = false;
    *out += key;
    out->push_back(':');
    value.AppendTo(out);
  }
  out->push_back('}');
}

// Incoming values win over existing ones, except that two objects under the same key merge
// recursively. Example: {a:{x:1}, b:1} with incoming {a:{y:2}, b:2} becomes {a:{x:1, y:2}, b:2}.
// incoming is taken by value and its values are moved out.
void MergeObjects(Object& existing, Object incoming) {
  auto& target = existing.fields();
  for (auto& [key, value] : incoming.fields()) {
    auto it = target.find(key);
    if (it == target.end()) {
      target.emplace(key, std::move(value));
    } else if (it->second.kind() == Kind::kObject && value.kind() == Kind::kObject) {
      MergeObjects(it->second.object(), std::move(value.object()));
    } else {
      it->second = std::move(value);
    }
  }
}

}  // namespace vireth::common::hocon
