/*
 * Table-driven tests that parse short HOCON documents and check each typed getter of Config, the
 * type, joinability and text form of every value kind, and that copies, fallbacks and object
 * merges leave their sources unchanged. Each getter's result is reduced to one string,
 * "ok:<value>" or "err:<text>", so one expected string per row checks both the value and the exact
 * error text. Rows parse a fresh document each, so no row depends on another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/hocon/hocon.h"

namespace vireth::common::hocon {
namespace {

// A parse failure is recorded but does not stop the test; an empty Config comes back, so the
// remaining rows of a table still run and report their own mismatches.
Config MustParse(std::string_view text) {
  auto c = ParseString(text);
  if (!c.ok()) ADD_FAILURE() << "parse of [" << text << "] failed: " << c.error().Text();
  return c.ok() ? *c : Config();
}

// Formats a getter's value for comparison: booleans as true/false, durations as a nanosecond count
// with "ns", infinities as "+inf"/"-inf", other numbers through std::to_string, so a float always
// shows six decimals (1.5 becomes "1.500000").
template <typename T>
std::string Show(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return std::to_string(v.count()) + "ns";
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    // std::to_string would print "inf" without a sign; the explicit sign lets the float32 row
    // expect "+inf".
    if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
    std::string s = std::to_string(v);
    return s;
  } else {
    return std::to_string(v);
  }
}

// "ok:<value>" or "err:<text>"; every getter failure must carry a
// ConfigValueError whose message is the error's text.
template <typename T>
std::string Outcome(const utils::Result<T>& r) {
  if (r.ok()) return "ok:" + Show(*r);
  // A failure without a ConfigValueError payload shows up as "untyped:", so a row expecting "err:"
  // fails instead of passing on the text alone.
  const auto* payload = r.error().template Find<ConfigValueError>();
  if (payload == nullptr) return "untyped:" + r.error().Text();
  EXPECT_EQ(payload->message, r.error().Text());
  return "err:" + r.error().Text();
}

// One row: document text, getter name, path, and the expected outcome string.
struct GetterCase {
  const char* text;
  const char* getter;
  const char* path;
  std::string want;
};

// Dispatches on the getter's name. Getters whose result is not a scalar render it here (fields as
// "key=value;", elements as "value;") and pass only a failure on to Outcome, rewrapped as
// Result<int> so the same payload check applies.
std::string RunGetter(const Config& c, std::string_view getter, std::string_view path) {
  if (getter == "GetString") return Outcome(c.GetString(path));
  if (getter == "GetInt") return Outcome(c.GetInt(path));
  if (getter == "GetInt64") return Outcome(c.GetInt64(path));
  if (getter == "GetFloat32") return Outcome(c.GetFloat32(path));
  if (getter == "GetFloat64") return Outcome(c.GetFloat64(path));
  if (getter == "GetBoolean") return Outcome(c.GetBoolean(path));
  if (getter == "GetDuration") return Outcome(c.GetDuration(path));
  if (getter == "GetObject") {
    auto r = c.GetObject(path);
    return r.ok() ? "ok:" + r->String() : Outcome(utils::Result<int>(r.error()));
  }
  if (getter == "GetStringMap") {
    auto r = c.GetStringMap(path);
    if (!r.ok()) return Outcome(utils::Result<int>(r.error()));
    std::string out = "ok:";
    for (const auto& [k, v] : *r) out += k + "=" + v.String() + ";";
    return out;
  }
  if (getter == "GetConfig") {
    auto r = c.GetConfig(path);
    if (!r.ok()) return Outcome(utils::Result<int>(r.error()));
    // GetConfig and Get return a pointer-like result; an empty one means nothing at the path and
    // is shown as "ok:none".
    return *r ? "ok:" + (*r)->String() : "ok:none";
  }
  if (getter == "GetStringMapString") {
    auto r = c.GetStringMapString(path);
    if (!r.ok()) return Outcome(utils::Result<int>(r.error()));
    std::string out = "ok:";
    for (const auto& [k, v] : *r) out += k + "=" + v + ";";
    return out;
  }
  if (getter == "GetArray") {
    auto r = c.GetArray(path);
    if (!r.ok()) return Outcome(utils::Result<int>(r.error()));
    std::string out = "ok:";
    for (const auto& v : *r) out += v.String() + ";";
    return out;
  }
  if (getter == "GetIntSlice") {
    auto r = c.GetIntSlice(path);
    if (!r.ok()) return Outcome(utils::Result<int>(r.error()));
    std::string out = "ok:";
    for (int64_t v : *r) out += std::to_string(v) + ";";
    return out;
  }
  if (getter == "GetStringSlice") {
    auto r = c.GetStringSlice(path);
    if (!r.ok()) return Outcome(utils::Result<int>(r.error()));
    std::string out = "ok:";
    for (const auto& v : *r) out += v + ";";
    return out;
  }
  if (getter == "Get") {
    auto r = c.Get(path);
    if (!r.ok()) return Outcome(utils::Result<int>(r.error()));
    return *r ? "ok:" + (*r)->String() : "ok:none";
  }
  ADD_FAILURE() << "unknown getter " << getter;
  return "";
}

// A 5 from an integer literal is refused by GetFloat64 while a quoted "5" parses, so string
// conversions and kind checks differ. A literal 1e39 is read as float64 and narrows to +inf for
// GetFloat32, whereas the quoted "1e39" fails as out of range. 90 minutes is 5400 s, that is
// 5400000000000 ns, and renders as 1h30m0s. A path through the non-object 5 is an error, but a
// quoted key "a.b" is not reached by the path a.b.
TEST(HoconGetters, ConversionsAndFailures) {
  const GetterCase cases[] = {
      // Integers are never floats and floats never integers.
      {"a = 5", "GetFloat64", "a", "err:cannot parse value: 5to float64!"},
      {"a = 5.0", "GetFloat64", "a", "ok:5.000000"},
      {"a = \"5\"", "GetFloat64", "a", "ok:5.000000"},
      {"a = \"1e3\"", "GetFloat64", "a", "ok:1000.000000"},
      {"a = \"x1\"", "GetFloat64", "a", "err:parsing \"x1\": invalid syntax"},
      {"a = \"1e999\"", "GetFloat64", "a", "err:parsing \"1e999\": value out of range"},
      {"a = 1.5", "GetInt", "a", "err:cannot parse value: 1.5e+00 to int!"},
      {"a = -5", "GetInt", "a", "ok:-5"},
      {"a = \"+7\"", "GetInt", "a", "ok:7"},
      {"a = \"0x10\"", "GetInt", "a", "err:parsing \"0x10\": invalid syntax"},
      {"a = \" 7\"", "GetInt", "a", "err:parsing \" 7\": invalid syntax"},
      {"a = \"9223372036854775807\"", "GetInt", "a", "ok:9223372036854775807"},
      {"a = \"-9223372036854775808\"", "GetInt", "a", "ok:-9223372036854775808"},
      {"a = \"9223372036854775808\"", "GetInt64", "a",
       "err:parsing \"9223372036854775808\": value out of range"},
      {"a = 5 seconds", "GetInt", "a", "err:cannot parse value: 5s to int!"},
      {"a = [1]", "GetInt64", "a", "err:cannot parse value: [1] to int!"},
      {"a = \"TRUE\"", "GetBoolean", "a", "err:cannot parse value: TRUE to boolean!"},
      {"a = yes", "GetBoolean", "a", "ok:true"},
      {"a = \"on\"", "GetBoolean", "a", "ok:true"},
      {"a = \"no\"", "GetBoolean", "a", "ok:false"},
      {"a = 1", "GetBoolean", "a", "err:cannot parse value: 1 to boolean!"},
      {"a = 1.5", "GetFloat32", "a", "ok:1.500000"},
      {"a = \"2.5\"", "GetFloat32", "a", "ok:2.500000"},
      {"a = \"1e39\"", "GetFloat32", "a", "err:parsing \"1e39\": value out of range"},
      {"a = 1e39", "GetFloat32", "a", "ok:+inf"},
      {"a = 2", "GetFloat32", "a", "err:cannot parse value: 2 to float32!"},
      // Only a duration value is a duration.
      {"a = 90 minutes", "GetDuration", "a", "ok:5400000000000ns"},
      {"a = 5", "GetDuration", "a", "err:cannot parse value: 5 to duration!"},
      {"a = \"5s\"", "GetDuration", "a", "err:cannot parse value: 5s to duration!"},
      // Text getters render every kind.
      {"a = 90 minutes", "GetString", "a", "ok:1h30m0s"},
      {"a = 0.5", "GetString", "a", "ok:5e-01"},
      {"a = [1, \"a\", true]", "GetString", "a", "ok:[1,a,true]"},
      {"a { a = 1, b = 2 }", "GetString", "a", "ok:{a:1, b:2}"},
      {"a = null", "GetString", "a", "ok:null"},
      {"a = [1, \"a\", true]", "GetStringSlice", "a", "ok:1;a;true;"},
      {"a = 5", "GetStringSlice", "a", "err:cannot parse value: 5 to string array!"},
      {"a = [1, 2]", "GetIntSlice", "a", "ok:1;2;"},
      {"a = [1, \"2\"]", "GetIntSlice", "a", "err:cannot parse value: [1,2] to int array!"},
      {"a = [1, {b = 1}]", "GetArray", "a", "ok:1;{b:1};"},
      {"a { b = 1 }", "GetArray", "a", "err:cannot parse value: {b:1} to array!"},
      {"a { n = 5, d = 1 h }", "GetStringMapString", "a", "ok:d=1h0m0s;n=5;"},
      {"a { n = 5, d = 1 h }", "GetStringMap", "a", "ok:d=1h0m0s;n=5;"},
      {"a = [1]", "GetStringMapString", "a", "err:cannot parse value: [1] to object!"},
      {"a { b { c = 1 } }", "GetObject", "a", "ok:{b:{c:1}}"},
      {"a = [1]", "GetObject", "a", "err:cannot parse value: [1] to object!"},
      {"a { b { c = 1 } }", "GetConfig", "a.b", "ok:{c:1}"},
      {"a = 1", "GetConfig", "a", "err:cannot parse value: 1 to object!"},
      // Paths: a value that is not an object cannot be walked through.
      {"a = 5", "Get", "a.b", "err:cannot find path: a.b, value at: a is not an object: 5"},
      {"a = 5", "GetString", "a.b", "err:cannot find path: a.b, value at: a is not an object: 5"},
      {"a { b = 5 }", "Get", "a.b", "ok:5"},
      {"\"a.b\" = 1", "Get", "a.b", "ok:none"},
      {"\"\" = 1", "Get", "", "ok:1"},
      {"a { \"\" { b = 2 } }", "GetInt", "a..b", "ok:2"},
      {"[1, 2]", "Get", "a", "ok:none"},
      {"[1, 2]", "GetString", "", "ok:"},
  };
  // Every row gets its own parsed document, so a failing parse or getter affects only that row.
  for (const auto& c : cases) {
    Config config = MustParse(c.text);
    EXPECT_EQ(RunGetter(config, c.getter, c.path), c.want)
        << c.getter << " " << c.path << " on [" << c.text << "]";
  }
}

// An absent path is not an error: every getter returns its zero value (empty string, 0, false,
// 0ns, empty object or list, or none). This holds both at the root and below an existing object,
// unlike a path running through a non-object.
TEST(HoconGetters, MissingPathGivesEmptyValue) {
  Config config = MustParse("present = 1\nsection { x = 1 }");
  const std::pair<const char*, const char*> cases[] = {
      {"GetString", "ok:"},
      {"GetInt", "ok:0"},
      {"GetInt64", "ok:0"},
      {"GetFloat32", "ok:0.000000"},
      {"GetFloat64", "ok:0.000000"},
      {"GetBoolean", "ok:false"},
      {"GetDuration", "ok:0ns"},
      {"GetObject", "ok:{}"},
      {"GetStringMap", "ok:"},
      {"GetConfig", "ok:none"},
      {"GetStringMapString", "ok:"},
      {"GetArray", "ok:"},
      {"GetIntSlice", "ok:"},
      {"GetStringSlice", "ok:"},
      {"Get", "ok:none"},
  };
  for (const auto& [getter, want] : cases) {
    // "section.absent.deeper" walks into an existing object and then past an absent key, checking
    // that a missing middle segment ends the look-up quietly.
    EXPECT_EQ(RunGetter(config, getter, "absent"), want) << getter;
    EXPECT_EQ(RunGetter(config, getter, "section.absent.deeper"), want) << getter;
  }
}

// Builds each value kind directly, without the parser, and checks its reported Type, whether it
// may be joined with neighbours, and its rendering. A duration reports the string type, both
// numeric kinds report kNumber, and floats render in exponent form (100 as "1e+02").
TEST(HoconValues, TypesAndRendering) {
  struct Case {
    Value value;
    Type type;
    bool concatenable;
    std::string rendering;
  };
  Object obj;
  obj.fields().emplace("k", Value::Int(1));
  std::vector<Value> parts;
  parts.push_back(Value::String("a"));
  parts.push_back(Value::Substitution("b", false));
  // Two alternatives for the value 1; the rendering row expects them nested innermost first, the
  // optional one inside.
  std::vector<Value> alts;
  alts.push_back(Value::Substitution("x", true));
  alts.push_back(Value::Substitution("y", false));
  const Case cases[] = {
      {Value::MakeObject(obj), Type::kObject, false, "{k:1}"},
      {Value::MakeObject(Object()), Type::kObject, false, "{}"},
      {Value::String("say \"hi\""), Type::kString, true, "say hi"},
      {Value::Duration(std::chrono::milliseconds(1500)), Type::kString, false, "1.5s"},
      {Value::Duration(std::chrono::nanoseconds(1500)), Type::kString, false, "1.5µs"},
      {Value::Duration(std::chrono::nanoseconds(0)), Type::kString, false, "0s"},
      {Value::Array({}), Type::kArray, false, "[]"},
      {Value::Int(-12), Type::kNumber, false, "-12"},
      {Value::Float64(100), Type::kNumber, false, "1e+02"},
      {Value::Float64(0), Type::kNumber, false, "0e+00"},
      {Value::Boolean(false), Type::kBoolean, true, "false"},
      {Value::Null(), Type::kNull, true, "null"},
      {Value::Substitution("a.b", true), Type::kSubstitution, true, "${?a.b}"},
      {Value::Concatenation(parts), Type::kConcatenation, true, "a${b}"},
      {Value::WithAlternatives(Value::Int(1), alts), Type::kValueWithAlternative, false,
       "((1 | ${?x}) | ${y})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.type(), c.type) << c.rendering;
    EXPECT_EQ(c.value.IsConcatenable(), c.concatenable) << c.rendering;
    EXPECT_EQ(c.value.String(), c.rendering);
  }
}

// The object handed out by GetObject is a copy: clearing the fields of its nested object b must
// leave the document's own rendering as it was parsed.
TEST(HoconValues, CopiesNeverShareTheTree) {
  Config config = MustParse("a { b { c = 1 } }");
  auto obj = config.GetObject("a");
  ASSERT_TRUE(obj.ok());
  obj->fields().find("b")->second.object().fields().clear();
  EXPECT_EQ(config.String(), "{a:{b:{c:1}}}");
}

// On conflicting keys the document wins (a stays 1), keys only in the fallback are added (b), and
// objects on both sides merge field by field (o gains z but keeps y = 1). Both inputs print the
// same afterwards, and the fallback's own getter still returns its value 2.
TEST(HoconConfig, WithFallbackMergesAndLeavesBothUnchanged) {
  Config doc = MustParse("a = 1, o { x = 1, y = 1 }");
  Config fallback = MustParse("a = 2, b = 2, o { y = 2, z = 2 }");
  Config merged = doc.WithFallback(fallback);
  EXPECT_EQ(merged.String(), "{a:1, b:2, o:{x:1, y:1, z:2}}");
  EXPECT_EQ(doc.String(), "{a:1, o:{x:1, y:1}}");
  EXPECT_EQ(fallback.String(), "{a:2, b:2, o:{y:2, z:2}}");
  EXPECT_EQ(*fallback.GetInt("a"), 2);

  // A root that is not an object leaves this document as it is.
  Config array = MustParse("[1]");
  // With an array root on either side no merge takes place: the document comes back as it was,
  // whichever side holds the array.
  EXPECT_EQ(doc.WithFallback(array).String(), doc.String());
  EXPECT_EQ(array.WithFallback(doc).String(), "[1]");
}

// keep stays untouched, o and its nested deep merge key by key, and s, a string in the existing
// object, is replaced by the incoming object because only objects present on both sides are
// merged.
TEST(HoconConfig, MergeObjectsKeepsExistingFieldsAndReplacesNonObjects) {
  Config existing = MustParse("keep = 1, o { a = 1, deep { x = 1 } }, s = text");
  Config incoming = MustParse("o { b = 2, deep { y = 2 } }, s { now = object }");
  Object target = existing.GetRoot().object().Copy();
  MergeObjects(target, incoming.GetRoot().object().Copy());
  EXPECT_EQ(target.String(), "{keep:1, o:{a:1, b:2, deep:{x:1, y:2}}, s:{now:object}}");
  EXPECT_EQ(target.ToConfig().String(), target.String());
}

}  // namespace
}  // namespace vireth::common::hocon
