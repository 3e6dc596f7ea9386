#pragma once

// The value model of the agent's HOCON reader: the value kinds, how each one
// renders as text, objects with dotted-path look-up and the object merge.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/result.h"

namespace vireth::common::hocon {

class Config;
class Object;
class Value;

namespace internal {
struct ValueAccess;
}  // namespace internal

// The number a value reports as its type. Durations report the number of
// strings, and integers share theirs with floats.
enum class Type : int {
  kObject = 0,
  kString = 1,
  kArray = 2,
  kNumber = 3,
  kBoolean = 4,
  kNull = 5,
  kSubstitution = 6,
  kConcatenation = 7,
  kValueWithAlternative = 8,
};

// The implementation behind a value; finer than Type.
enum class Kind : uint8_t {
  kObject,
  kString,
  kDuration,
  kArray,
  kInt,
  kFloat64,
  kBoolean,
  kNull,
  kSubstitution,
  kConcatenation,
  kValueWithAlternative,
};

// The failure a getter reports when the document holds something it cannot
// read at the path. The error text is the message.
struct ConfigValueError {
  std::string message;
};

// The payload of every positioned parse failure. Its text is
// "<err_type> at: <line>:<column>, <message>".
struct ParseError {
  std::string err_type;
  std::string message;
  int line = 0;
  int column = 0;
};

// One HOCON value. Values behave as values: copying one copies its whole
// tree, so nothing handed out can change the tree it came from.
class Value {
 public:
  Value();  // null
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Null();
  static Value Boolean(bool b);
  static Value Int(int64_t i);
  static Value Float64(double d);
  static Value String(std::string text);
  static Value Duration(std::chrono::nanoseconds d);
  static Value Array(std::vector<Value> items);
  static Value MakeObject(Object object);
  static Value Substitution(std::string path, bool optional);
  static Value Concatenation(std::vector<Value> parts);
  // `value`, replaced by the last of `alternatives` (substitutions) that finds
  // something; written as nested alternatives, innermost first.
  static Value WithAlternatives(Value value, std::vector<Value> alternatives);

  Kind kind() const { return kind_; }
  Type type() const;
  // Whether the value may take part in joining adjacent values.
  bool IsConcatenable() const;
  // The value rendered as text, as the text getters hand it out.
  std::string String() const;

  // Accessors; each one requires the matching kind.
  bool boolean() const { return num_ != 0; }
  int64_t int_value() const { return num_; }
  double float64() const;
  std::chrono::nanoseconds duration() const { return std::chrono::nanoseconds(num_); }
  // The text of a String, the path of a Substitution.
  const std::string& text() const { return text_; }
  bool optional() const { return num_ != 0; }
  const Object& object() const;
  Object& object();
  // Elements of an Array, parts of a Concatenation; for a value with
  // alternatives the value first and then the alternatives.
  const std::vector<Value>& items() const;
  std::vector<Value>& items();

 private:
  friend struct internal::ValueAccess;
  friend class Object;
  struct Composite;

  void AppendTo(std::string* out) const;

  Kind kind_ = Kind::kNull;
  uint8_t state_ = 0;  // working mark of the substitution resolver
  int64_t num_ = 0;    // boolean, integer, nanoseconds, float bits, optional flag
  std::string text_;
  std::unique_ptr<Composite> composite_;
};

// A map from key to value. Keys are unique; fields keep no defined order (they
// are held sorted).
class Object {
 public:
  using Map = std::map<std::string, Value, std::less<>>;

  Object() = default;
  explicit Object(Map fields) : fields_(std::move(fields)) {}

  const Map& fields() const { return fields_; }
  Map& fields() { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

  // The field under exactly `key`, or null.
  const Value* FindField(std::string_view key) const;
  // Dotted-path look-up: null when nothing is there, a ConfigValueError when
  // the path runs through a value that is not an object.
  utils::Result<const Value*> Find(std::string_view path) const;
  // A deep copy.
  Object Copy() const { return *this; }
  // A document whose root is a copy of this object.
  Config ToConfig() const;
  std::string String() const;

 private:
  friend class Value;
  void AppendTo(std::string* out) const;

  Map fields_;
};

// Merges `incoming` into `existing`: objects present in both are merged field
// by field (the existing object stays in place), every other field of
// `incoming` replaces or adds the field of `existing`.
void MergeObjects(Object& existing, Object incoming);

}  // namespace vireth::common::hocon
