/*
 * Moves SDK records to and from HTTP messages and JSON. Records are described at runtime by
 * RecordDesc, FieldDesc and ValueType tables that reach each field through type-erased slots. JSON
 * writing walks a record's keyed fields in sorted order through WriteRecord and WriteValue, with
 * its own string escaping and float notation. Reading parses with nlohmann::json and fills slots
 * through ReadValue and ReadRecord, keeping a thread-local path so that a polymorphic value of an
 * unknown kind keeps its received text. BuildRequest checks enumerations and then sends each field
 * to the path, query, headers or body according to its Bind. BindResponse and BindResults do the
 * reverse.
 */
#include "cloudsdk/common/binding.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "cloudsdk/common/sdk_logger.h"
#include "common/utils/format.h"
#include "common/utils/strings.h"

namespace vireth::cloudsdk::common {

using nlohmann::json;
using utils::Error;
using utils::Ok;
using utils::Result;
using utils::Status;

// Evaluates expr once and returns its error from the enclosing function. It is used both in
// functions returning Status and in ones returning Result.
#define SDK_RETURN_IF_ERROR(expr)      \
  do {                                 \
    auto _st = (expr);                 \
    if (!_st.ok()) return _st.error(); \
  } while (0)

namespace {

std::string Lower(std::string_view s) { return utils::AsciiLower(s); }

using utils::EqualFold;

// ---- slots -------------------------------------------------------------

// The value inside a slot, or nullptr when an optional slot is empty.
const void* Present(const ValueType& t, const void* slot) {
  // An optional wrapper decides presence itself. Otherwise an empty PolyValue, a null stream or
  // response pointer, or empty raw JSON text counts as absent, and every other kind is always
  // present.
  if (t.optional != nullptr) return t.optional->has(slot) ? t.optional->get(slot) : nullptr;
  switch (t.kind) {
    case Kind::kPoly:
      return static_cast<const PolyValue*>(slot)->has_value() ? slot : nullptr;
    case Kind::kStream:
      return *static_cast<const std::shared_ptr<BodyStream>*>(slot) ? slot : nullptr;
    case Kind::kRawResponse:
      return *static_cast<const std::shared_ptr<const HttpResponse>*>(slot) ? slot : nullptr;
    case Kind::kJson:
      return static_cast<const JsonValue*>(slot)->text.empty() ? nullptr : slot;
    default:
      return slot;
  }
}

// Makes an optional slot present and returns its value.
void* Emplace(const ValueType& t, void* slot) {
  // Slots without an optional wrapper are returned as they are.
  return t.optional != nullptr ? t.optional->emplace(slot) : slot;
}

// Without a wrapper, only PolyValue, raw JSON, lists and maps have an empty state to return to.
// Scalars and plain records keep their value.
void ResetSlot(const ValueType& t, void* slot) {
  if (t.optional != nullptr) {
    t.optional->reset(slot);
    return;
  }
  // Unlisted kinds are left as they are.
  switch (t.kind) {
    case Kind::kPoly:
      *static_cast<PolyValue*>(slot) = PolyValue();
      break;
    case Kind::kJson:
      static_cast<JsonValue*>(slot)->text.clear();
      break;
    case Kind::kList:
      t.list->clear(slot);
      break;
    case Kind::kMap:
      t.map->clear(slot);
      break;
    default:
      break;
  }
}

// Used only in error messages. Enums report as string, records and polymorphic values as struct.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kString:
    case Kind::kEnum:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kTime:
      return "SDKTime";
    case Kind::kDate:
      return "SDKDate";
    case Kind::kRecord:
    case Kind::kPoly:
      return "struct";
    case Kind::kList:
      return "slice";
    case Kind::kMap:
      return "map";
    case Kind::kJson:
      return "interface";
    case Kind::kStream:
      return "stream";
    case Kind::kRawResponse:
      return "response";
    case Kind::kMetadata:
      return "metadata";
  }
  return "unknown";
}

// ---- numbers -----------------------------------------------------------

template <typename F>
std::string Chars(F v, std::chars_format fmt) {
  // Without a precision, to_chars writes the shortest digits that read back to the same value.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

template <typename F>
int DecimalExponent(F v) {
  // Reads the exponent from the scientific form: 0.00012 gives "1.2e-04", so -4.
  std::string s = Chars(v, std::chars_format::scientific);
  auto e = s.find('e');
  return std::atoi(s.c_str() + e + 1);
}

// Plain decimal notation with the shortest digits that read back (query,
// path and header values).
template <typename F>
std::string PlainFloat(F v) {
  // Always fixed notation, so very small or large values come out as long digit strings rather
  // than with an exponent.
  return Chars(v, std::chars_format::fixed);
}

// JSON numbers: exponent form below 1e-6 and from 1e21.
template <typename F>
Result<std::string> JsonFloat(F v) {
  // NaN and infinity have no JSON form and fail the whole encode.
  if (!std::isfinite(v)) {
    return Error(fmt::format("json: unsupported value: {}", utils::FormatFloatG(v)));
  }
  F a = std::fabs(v);
  // For example 1e-7 gives "1e-07" and 1e21 gives "1e+21", while 123.5 gives "123.5". Zero is
  // tested apart because fabs(0) is below 1e-6 but must stay "0".
  if (a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21))) {
    return Chars(v, std::chars_format::scientific);
  }
  return Chars(v, std::chars_format::fixed);
}

// Default text form (%v) of a float: exponent form below 1e-4 and from 1e6.
template <typename F>
std::string TextFloat(F v) {
  if (!std::isfinite(v)) return utils::FormatFloatG(v);
  if (v != 0) {
    int e = DecimalExponent(v);
    // With exponent e: 0.0001 has e = -4 and stays "0.0001"; 0.00001 has e = -5 and becomes
    // "1e-05"; 1000000 has e = 6 and becomes "1e+06".
    if (e < -4 || e >= 6) return Chars(v, std::chars_format::scientific);
  }
  return Chars(v, std::chars_format::fixed);
}

std::optional<bool> ParseBoolText(std::string_view s) {
  // Only these twelve spellings are accepted; anything else, including " true" with a space, is
  // rejected.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// -1 unless the text (surrounding blanks, tabs, CR and LF removed) is an
// unsigned decimal of at most 63 bits.
int64_t ParseContentLength(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front()) != nullptr) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
  // Blank or empty text is not a length.
  if (s.empty()) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    // Tests v * 10 + digit <= INT64_MAX without overflowing. 9223372036854775807 is accepted,
    // while 9223372036854775808 returns -1.
    if (v > (INT64_MAX - (c - '0')) / 10) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// ---- JSON writing ------------------------------------------------------

void AppendUnicodeEscape(std::string& out, unsigned cp) { out += fmt::format("\\u{:04x}", cp); }

// Strings as the SDK's JSON writer puts them: <, > and & escaped, invalid
// UTF-8 replaced by U+FFFD.
void WriteString(std::string& out, std::string_view s) {
  // ASCII is escaped byte by byte. Multi-byte sequences are checked and copied whole, and each
  // rejected lead byte becomes one U+FFFD, with decoding resuming at the next byte.
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The sequence length comes from the lead byte: F0 and up means 4, E0 to EF means 3, and C2 to
    // DF means 2. Continuation bytes and C0/C1 get 0, which rules out overlong two-byte forms.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool valid = len != 0 && i + len <= s.size();
    unsigned cp = 0;
    if (valid) {
      // 0x7F >> len keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for
      // 4.
      cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Rejects overlong three- and four-byte forms, UTF-16 surrogate code points and values above
      // U+10FFFF.
      if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                    (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
        valid = false;
      }
    }
    if (!valid) {
      // One replacement character per rejected lead byte; its continuation bytes are then rejected
      // one by one on later passes.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators are escaped, while all other valid sequences are copied
    // unchanged.
    if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Re-serializes a parsed raw JSON value using the same string and float rules as record fields.
// Integers, booleans and null go through dump().
Status WriteCanonical(std::string& out, const json& j) {
  switch (j.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {  // std::map: ascending byte order
        if (!first) out += ',';
        first = false;
        WriteString(out, k);
        out += ':';
        SDK_RETURN_IF_ERROR(WriteCanonical(out, v));
      }
      out += '}';
      return Ok();
    }
    case json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < j.size(); ++i) {
        if (i) out += ',';
        SDK_RETURN_IF_ERROR(WriteCanonical(out, j[i]));
      }
      out += ']';
      return Ok();
    }
    case json::value_t::string:
      WriteString(out, j.get_ref<const std::string&>());
      return Ok();
    // Floats inside raw JSON follow the JsonFloat notation and fail the same way on NaN or
    // infinity.
    case json::value_t::number_float: {
      auto f = JsonFloat(j.get<double>());
      if (!f.ok()) return f.error();
      out += *f;
      return Ok();
    }
    default:
      out += j.dump();
      return Ok();
  }
}

// Turns the parser's exceptions into an Error carrying the parser's message.
Result<json> ParseJson(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

Status WriteRecord(std::string& out, const RecordDesc& desc, const void* rec);

// A present value (not an empty optional).
Status WriteValue(std::string& out, const ValueType& t, const void* v, std::string_view field) {
  // v is never an empty optional here; callers write null for absent values themselves.
  switch (t.kind) {
    case Kind::kString:
    case Kind::kEnum:
      WriteString(out, *static_cast<const std::string*>(v));
      return Ok();
    case Kind::kBool:
      out += *static_cast<const bool*>(v) ? "true" : "false";
      return Ok();
    case Kind::kInt:
      out += std::to_string(*static_cast<const int64_t*>(v));
      return Ok();
    case Kind::kFloat32: {
      auto f = JsonFloat(*static_cast<const float*>(v));
      if (!f.ok()) return f.error();
      out += *f;
      return Ok();
    }
    case Kind::kFloat64: {
      auto f = JsonFloat(*static_cast<const double*>(v));
      if (!f.ok()) return f.error();
      out += *f;
      return Ok();
    }
    // Times and dates are written as quoted text in their SDK formats.
    case Kind::kTime:
      out += '"' + FormatSDKTime(*static_cast<const SDKTime*>(v)) + '"';
      return Ok();
    case Kind::kDate:
      out += '"' + FormatSDKDate(*static_cast<const SDKDate*>(v)) + '"';
      return Ok();
    case Kind::kRecord:
      return WriteRecord(out, *t.record, v);
    case Kind::kPoly: {
      const auto* p = static_cast<const PolyValue*>(v);
      // An empty PolyValue reached directly is written as null.
      if (!p->has_value()) {
        out += "null";
        return Ok();
      }
      // A member of a kind this build does not know goes back as it came.
      if (!p->raw_json().empty()) {
        out += p->raw_json();
        return Ok();
      }
      return WriteRecord(out, *p->desc(), p->get());
    }
    case Kind::kList: {
      out += '[';
      size_t n = t.list->size(v);
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        // An absent element inside a list is written as null, so the list keeps its length.
        const void* e = Present(*t.element, t.list->at(v, i));
        if (e == nullptr) {
          out += "null";
        } else {
          SDK_RETURN_IF_ERROR(WriteValue(out, *t.element, e, field));
        }
      }
      out += ']';
      return Ok();
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, ev] : t.map->entries(v)) {
        if (!first) out += ',';
        first = false;
        WriteString(out, *k);
        out += ':';
        const void* e = Present(*t.element, ev);
        if (e == nullptr) {
          out += "null";
        } else {
          SDK_RETURN_IF_ERROR(WriteValue(out, *t.element, e, field));
        }
      }
      out += '}';
      return Ok();
    }
    case Kind::kJson: {
      // The stored text is parsed and written again, so its key order, spacing and float notation
      // are normalized. Text that does not parse fails with the field name.
      auto j = ParseJson(static_cast<const JsonValue*>(v)->text);
      if (!j.ok())
        return Error::Wrap(fmt::format("json: invalid raw value of field {}", field), j.error());
      return WriteCanonical(out, *j);
    }
    default:
      // Streams, raw responses and request metadata have no JSON form.
      return Error(fmt::format("json: unsupported type {} of field {}", KindName(t.kind), field));
  }
}

// Writes only fields that have a JSON key and no HTTP binding. For a variant, the discriminator is
// added as an extra member.
Status WriteRecord(std::string& out, const RecordDesc& desc, const void* rec) {
  struct Member {
    std::string_view key;
    const FieldDesc* field;  // nullptr: the variant's discriminator
  };
  std::vector<Member> members;
  members.reserve(desc.fields.size() + 1);
  // The discriminator is a member like the others and is sorted with them by key.
  if (desc.role == RecordRole::kVariant) members.push_back({desc.discriminator_key, nullptr});
  for (const auto& f : desc.fields) {
    if (!f.key.empty() && f.bind == Bind::kNone) members.push_back({f.key, &f});
  }
  // Keys go out in ascending byte order, whatever order desc.fields declares. The stable sort
  // keeps declaration order between equal keys.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    WriteString(out, k);
    out += ':';
  };
  // The slot accessor is given a mutable pointer, but nothing in this function writes through it.
  void* mrec = const_cast<void*>(rec);
  for (const auto& m : members) {
    if (m.field == nullptr) {
      key(m.key);
      // The discriminator value comes from the descriptor, not from a field of the record.
      WriteString(out, desc.discriminator_value);
      continue;
    }
    const FieldDesc& f = *m.field;
    const void* slot = f.slot(mrec);
    const void* v = Present(f.type, slot);
    if (v == nullptr) {
      if (!f.mandatory) continue;  // optional and absent: left out
      // A mandatory list or map has no null form here, so encoding fails.
      if (f.type.kind == Kind::kList || f.type.kind == Kind::kMap) {
        return Error(fmt::format(
            "can not omit nil fields for field: {}, due to: can not omit nil fields, data was "
            "expected to be a not-nil {}",
            f.name, f.type.kind == Kind::kList ? "list" : "map"));
      }
      // Other mandatory absent fields are written as an explicit null.
      key(m.key);
      out += "null";
      continue;
    }
    // omit_empty is honoured only for enum fields, and only when the text is empty.
    if (f.type.kind == Kind::kEnum && f.omit_empty && static_cast<const std::string*>(v)->empty()) {
      continue;
    }
    key(m.key);
    SDK_RETURN_IF_ERROR(WriteValue(out, f.type, v, f.name));
  }
  out += '}';
  return Ok();
}

// ---- JSON reading ------------------------------------------------------

const char* JsonTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    default:
      return "null";
  }
}

// For example: "json: cannot unmarshal number into field Rec.name of type string".
Error TypeError(const json& j, const ValueType& t, std::string_view where) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonTypeName(j),
                           where, KindName(t.kind)));
}

// The text being decoded and the path to the value at hand, so that a
// polymorphic member of an unknown kind keeps its JSON exactly as received.
struct Origin {
  // The whole text given to DecodeJson, DecodeJsonValue or the response body, used to find the
  // original bytes of a value.
  std::string_view text;
  std::vector<std::variant<std::string, size_t>> path;
};
// thread_local, so decodes running on different threads keep separate paths.
thread_local Origin* t_origin = nullptr;

class OriginScope {
 public:
  // Installs a new origin for this decode and remembers the previous one, so nested decodes
  // restore the outer one when they end.
  explicit OriginScope(std::string_view text) : saved_(t_origin) {
    origin_.text = text;
    t_origin = &origin_;
  }
  // Restores whatever was active before this scope, which may be nullptr.
  ~OriginScope() { t_origin = saved_; }
  OriginScope(const OriginScope&) = delete;
  OriginScope& operator=(const OriginScope&) = delete;

 private:
  Origin origin_;
  Origin* saved_;
};

class PathStep {
 public:
  // Adds one object key or array index to the current path for as long as this step exists. The
  // destructor removes it, so the path always matches the recursion depth.
  template <typename S>
  explicit PathStep(S step) {
    // With no origin active, as when a value is read outside the decode entry points, nothing is
    // tracked.
    if (t_origin != nullptr) t_origin->path.emplace_back(std::move(step));
  }
  ~PathStep() {
    if (t_origin != nullptr) t_origin->path.pop_back();
  }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;
};

// Skips only the four JSON whitespace characters.
size_t SkipWs(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Past the JSON string starting at i (a double quote); npos when malformed.
size_t SkipString(std::string_view t, size_t i) {
  // A backslash skips the following character, so an escaped quote does not end the string.
  for (++i; i < t.size(); ++i) {
    // The escaped character is passed over without being examined.
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Past the JSON value starting at i.
size_t SkipValue(std::string_view t, size_t i) {
  // The text was already parsed successfully, so this only needs to find where a value ends, not
  // to check it.
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return SkipString(t, i);
  // Objects and arrays are skipped by counting brackets of both kinds together, stepping over
  // strings so that brackets inside them do not count.
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      // Opening a container of either kind deepens the count.
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < t.size() && std::strchr(",}] \t\r\n", t[i]) == nullptr) ++i;
  // A scalar such as a number, true, false or null ends at the next delimiter or whitespace.
  return i;
}

// The exact text of the value at the current path; nullopt when it cannot
// be found (the caller then writes the parsed value instead).
std::optional<std::string_view> OriginalText() {
  // Starts from the top-level value and follows t_origin->path one step at a time. For example,
  // the path ("items", 2) in {"items":[a,b,{...}]} narrows to the array and then to the text of
  // its third element. Any mismatch gives nullopt, and the caller then uses the parsed form
  // instead.
  if (t_origin == nullptr) return std::nullopt;
  std::string_view t = t_origin->text;
  // begin and end bracket the value reached so far; at first that is the whole document.
  size_t begin = SkipWs(t, 0);
  size_t end = SkipValue(t, begin);
  if (end == std::string_view::npos) return std::nullopt;
  // Each step narrows [begin, end) to one member of the current container.
  for (const auto& step : t_origin->path) {
    if (begin >= t.size()) return std::nullopt;
    size_t i = SkipWs(t, begin + 1);
    size_t found_begin = std::string_view::npos, found_end = 0;
    if (const auto* key = std::get_if<std::string>(&step)) {
      if (t[begin] != '{') return std::nullopt;
      // Each loop pass takes one "key": value pair and stops at the closing brace.
      while (i < end && t[i] == '"') {
        size_t kend = SkipString(t, i);
        if (kend == std::string_view::npos) return std::nullopt;
        std::string k;
        try {
          // The key is decoded with the JSON parser so that escaped keys compare equal to the key
          // the parse produced.
          k = json::parse(t.substr(i, kend - i)).get<std::string>();
        } catch (const json::exception&) {
          return std::nullopt;
        }
        i = SkipWs(t, kend);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        size_t vb = SkipWs(t, i + 1);
        size_t ve = SkipValue(t, vb);
        if (ve == std::string_view::npos) return std::nullopt;
        if (k == *key) found_begin = vb, found_end = ve;  // the last one wins, as in the parse
        i = SkipWs(t, ve);
        if (i < t.size() && t[i] == ',') i = SkipWs(t, i + 1);
      }
    } else {
      if (t[begin] != '[') return std::nullopt;
      // Index steps count elements until the wanted one is reached or the array ends.
      size_t want = std::get<size_t>(step);
      for (size_t n = 0; i < end && t[i] != ']'; ++n) {
        size_t ve = SkipValue(t, i);
        if (ve == std::string_view::npos) return std::nullopt;
        if (n == want) {
          found_begin = i, found_end = ve;
          break;
        }
        i = SkipWs(t, ve);
        if (i < t.size() && t[i] == ',') i = SkipWs(t, i + 1);
      }
    }
    // A key or index that is not found ends the search.
    if (found_begin == std::string_view::npos) return std::nullopt;
    begin = found_begin;
    end = found_end;
  }
  return t.substr(begin, end - begin);
}

Status ReadRecord(const json& j, const RecordDesc& desc, void* rec, std::string_view where);
Status ReadPoly(const json& j, const RecordDesc& base, PolyValue& out, std::string_view where);

// Reads into a slot; null makes an optional slot absent.
Status ReadValue(const json& j, const ValueType& t, void* slot, std::string_view where) {
  // On null, only optional slots, PolyValue, raw JSON, lists and maps change. A non-optional raw
  // JSON slot is set to the text "null" rather than cleared, while ReadRecord clears a member set
  // to null.
  if (j.is_null()) {
    // Texts without an absent state (enumerations, discriminators) and
    // embedded records keep what they hold.
    if (t.optional != nullptr || t.kind == Kind::kPoly || t.kind == Kind::kJson ||
        t.kind == Kind::kList || t.kind == Kind::kMap) {
      // Keeps null as a value inside lists and maps, where an element cannot be left out.
      if (t.kind == Kind::kJson && t.optional == nullptr) {
        static_cast<JsonValue*>(slot)->text = "null";
      } else {
        ResetSlot(t, slot);
      }
    }
    return Ok();
  }
  // Each branch checks the JSON type before Emplace, so a type error leaves an optional slot as it
  // was.
  switch (t.kind) {
    case Kind::kString:
    case Kind::kEnum:
      if (!j.is_string()) return TypeError(j, t, where);
      *static_cast<std::string*>(Emplace(t, slot)) = j.get<std::string>();
      return Ok();
    case Kind::kBool:
      if (!j.is_boolean()) return TypeError(j, t, where);
      *static_cast<bool*>(Emplace(t, slot)) = j.get<bool>();
      return Ok();
    case Kind::kInt:
      if (j.is_number_integer()) {
        *static_cast<int64_t*>(Emplace(t, slot)) = j.get<int64_t>();
        return Ok();
      }
      if (j.is_number_unsigned()) {
        auto u = j.get<uint64_t>();
        // Unsigned values above INT64_MAX are type errors rather than being wrapped into negative
        // numbers.
        if (u > static_cast<uint64_t>(INT64_MAX)) return TypeError(j, t, where);
        *static_cast<int64_t*>(Emplace(t, slot)) = static_cast<int64_t>(u);
        return Ok();
      }
      return TypeError(j, t, where);
    case Kind::kFloat32:
      if (!j.is_number()) return TypeError(j, t, where);
      *static_cast<float*>(Emplace(t, slot)) = static_cast<float>(j.get<double>());
      return Ok();
    case Kind::kFloat64:
      if (!j.is_number()) return TypeError(j, t, where);
      *static_cast<double*>(Emplace(t, slot)) = j.get<double>();
      return Ok();
    case Kind::kTime: {
      if (!j.is_string()) return TypeError(j, t, where);
      auto tm = ParseSDKTime(j.get_ref<const std::string&>());
      if (!tm.ok()) return tm.error();
      *static_cast<SDKTime*>(Emplace(t, slot)) = *tm;
      return Ok();
    }
    case Kind::kDate: {
      if (!j.is_string()) return TypeError(j, t, where);
      const auto& s = j.get_ref<const std::string&>();
      // The string "null" gives a default SDKDate instead of a parse error.
      if (s == "null") {
        *static_cast<SDKDate*>(Emplace(t, slot)) = SDKDate{};
        return Ok();
      }
      auto d = ParseSDKDate(s);
      if (!d.ok()) return d.error();
      *static_cast<SDKDate*>(Emplace(t, slot)) = *d;
      return Ok();
    }
    case Kind::kRecord:
      if (!j.is_object()) return TypeError(j, t, where);
      if (t.optional != nullptr) {
        // A fresh nested record: what it held before does not leak through.
        t.optional->reset(slot);
      }
      // Nested records go through ReadRecord; where is only used in messages.
      return ReadRecord(j, *t.record, Emplace(t, slot), where);
    case Kind::kPoly:
      return ReadPoly(j, *t.record, *static_cast<PolyValue*>(slot), where);
    case Kind::kList: {
      if (!j.is_array()) return TypeError(j, t, where);
      void* list = Emplace(t, slot);
      // Cleared first, so decoding into a used record replaces its list instead of appending to
      // it.
      t.list->clear(list);
      for (size_t i = 0; i < j.size(); ++i) {
        // Records the element index, so a polymorphic element of unknown kind can find its own
        // text.
        PathStep step(i);
        SDK_RETURN_IF_ERROR(ReadValue(j[i], *t.element, t.list->append(list), where));
      }
      return Ok();
    }
    case Kind::kMap: {
      if (!j.is_object()) return TypeError(j, t, where);
      void* map = Emplace(t, slot);
      t.map->clear(map);
      for (const auto& [k, v] : j.items()) {
        // Records the map key for the same reason.
        PathStep step{std::string(k)};
        SDK_RETURN_IF_ERROR(ReadValue(v, *t.element, t.map->insert(map, k), where));
      }
      return Ok();
    }
    case Kind::kJson:
      // Raw JSON is stored as the compact dump of the parsed value, not the original bytes.
      static_cast<JsonValue*>(Emplace(t, slot))->text = j.dump();
      return Ok();
    default:
      return TypeError(j, t, where);
  }
}

// An exact key match wins. Otherwise the first case-insensitive match is used, so a JSON key
// "Name" fills the field keyed "name" if no field is keyed "Name". Fields bound to HTTP parts or
// without a key are never matched.
const FieldDesc* FindJsonField(const RecordDesc& desc, std::string_view key) {
  const FieldDesc* folded = nullptr;
  for (const auto& f : desc.fields) {
    if (f.key.empty() || f.bind != Bind::kNone) continue;
    // An exact match ends the search even if a case-insensitive match came earlier.
    if (f.key == key) return &f;
    if (folded == nullptr && EqualFold(f.key, key)) folded = &f;
  }
  return folded;
}

// JSON keys with no matching field are ignored. Fields missing from the JSON keep their values,
// except where desc.reset has run first.
Status ReadRecord(const json& j, const RecordDesc& desc, void* rec, std::string_view) {
  if (!j.is_object()) {
    return Error(
        fmt::format("json: cannot unmarshal {} into record {}", JsonTypeName(j), desc.name));
  }
  // Runs desc.reset on the record before reading when it holds polymorphic members.
  if (desc.has_poly_members) desc.reset(rec);
  for (const auto& [k, v] : j.items()) {
    const FieldDesc* f = FindJsonField(desc, k);
    if (f == nullptr) continue;
    // A null raw JSON member leaves the field absent, unlike the literal "null" ReadValue stores
    // inside lists and maps.
    if (v.is_null() && f->type.kind == Kind::kJson) {
      static_cast<JsonValue*>(f->slot(rec))->text.clear();  // a member set to null is absent
      continue;
    }
    PathStep step{std::string(k)};
    // Type errors name the field as "Record.key".
    std::string where = fmt::format("{}.{}", desc.name, f->key);
    SDK_RETURN_IF_ERROR(ReadValue(v, f->type, f->slot(rec), where));
  }
  if (desc.has_poly_members) {
    // Lists and maps of polymorphic values are present, even when empty.
    for (const auto& f : desc.fields) {
      if ((f.type.kind == Kind::kList || f.type.kind == Kind::kMap) && f.type.optional &&
          f.type.element->kind == Kind::kPoly) {
        void* s = f.slot(rec);
        if (!f.type.optional->has(s)) f.type.optional->emplace(s);
      }
    }
  }
  return Ok();
}

// Reads the base fields into a fresh base record first. If the string discriminator names a known
// variant, the whole object is read again into that variant. Otherwise the base record is kept
// together with the member's original JSON text, so writing it later gives back what was received.
// A missing or non-string discriminator compares as the empty string.
Status ReadPoly(const json& j, const RecordDesc& base, PolyValue& out, std::string_view where) {
  if (j.is_null()) {
    out = PolyValue();
    return Ok();
  }
  if (!j.is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonTypeName(j),
                             where, base.name));
  }
  // The record is created and later freed through the descriptor's own make and destroy.
  std::shared_ptr<void> kept(base.make(), base.destroy);
  SDK_RETURN_IF_ERROR(ReadRecord(j, base, kept.get(), where));
  std::string disc;
  // The discriminator is read from the JSON itself rather than from the decoded base record.
  if (auto it = j.find(std::string(base.discriminator_key)); it != j.end() && it->is_string()) {
    disc = it->get<std::string>();
  }
  // The first variant whose value matches exactly is used.
  for (const auto& variant : base.variants) {
    if (variant.value == disc) {
      std::shared_ptr<void> v(variant.record->make(), variant.record->destroy);
      Status st = ReadRecord(j, *variant.record, v.get(), where);
      // out is set even when reading the variant failed; the error is still returned.
      out = PolyValue(variant.record, std::move(v));
      return st;
    }
  }
  // Unknown kinds are only logged, not treated as errors.
  Logf("Recieved unsupported enum value for {}: {}.", base.name, disc);
  auto original = OriginalText();
  // Falls back to the compact dump when the original text cannot be found, for example when no
  // origin is active.
  out = PolyValue(&base, std::move(kept), original ? std::string(*original) : j.dump());
  return Ok();
}

// ---- text forms --------------------------------------------------------

std::string TextValue(const ValueType& t, const void* slot);

// An element held as std::optional shows as <nil> when absent, so that a null
// map or list element is told apart from an empty one.
std::string ElementText(const ValueType& t, const void* slot) {
  if (t.optional != nullptr && !t.optional->has(slot)) return "<nil>";
  return TextValue(t, slot);
}

// Builds the text form used by TextForm for logging. Secret-looking map keys and raw JSON secrets
// are masked.
std::string TextOfPresent(const ValueType& t, const void* v) {
  switch (t.kind) {
    case Kind::kString:
    case Kind::kEnum:
      return *static_cast<const std::string*>(v);
    case Kind::kBool:
      return *static_cast<const bool*>(v) ? "true" : "false";
    case Kind::kInt:
      return std::to_string(*static_cast<const int64_t*>(v));
    case Kind::kFloat32:
      return TextFloat(*static_cast<const float*>(v));
    case Kind::kFloat64:
      return TextFloat(*static_cast<const double*>(v));
    case Kind::kTime:
      return SDKTimeText(*static_cast<const SDKTime*>(v));
    case Kind::kDate: {
      const auto& d = *static_cast<const SDKDate*>(v);
      // Dates are shown as midnight UTC, for example {2024-01-02 00:00:00 +0000 UTC}.
      return "{" + FormatSDKDate(d) + " 00:00:00 +0000 UTC}";
    }
    case Kind::kRecord:
      return TextForm(*t.record, v);
    case Kind::kPoly: {
      const auto* p = static_cast<const PolyValue*>(v);
      return TextForm(*p->desc(), p->get());
    }
    case Kind::kList: {
      std::string out = "[";
      size_t n = t.list->size(v);
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += ElementText(*t.element, t.list->at(v, i));
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, ev] : t.map->entries(v)) {
        if (!first) out += ' ';
        first = false;
        out += *k + ":";
        // A map entry whose key looks secret shows the mask instead of its value.
        out += IsSecretName(*k) ? std::string(kSecretMask) : ElementText(*t.element, ev);
      }
      return out + "]";
    }
    case Kind::kJson:
      return MaskJsonSecrets(static_cast<const JsonValue*>(v)->text);
    case Kind::kStream:
      return "<stream>";
    case Kind::kRawResponse: {
      const auto& r = **static_cast<const std::shared_ptr<const HttpResponse>*>(v);
      return fmt::format("{{StatusCode={}}}", r.status);
    }
    case Kind::kMetadata: {
      const auto& m = *static_cast<const RequestMetadata*>(v);
      return m.RetryPolicy ? "{<retry policy>}" : "{<nil>}";
    }
  }
  return "";
}

// Absent lists and maps show as empty, while other absent values show <nil>.
std::string TextValue(const ValueType& t, const void* slot) {
  const void* v = Present(t, slot);
  if (v == nullptr) {
    if (t.kind == Kind::kList) return "[]";
    if (t.kind == Kind::kMap) return "map[]";
    return "<nil>";
  }
  return TextOfPresent(t, v);
}

// Replaces every non-null value whose key looks secret, whole objects included, and descends into
// everything else.
void MaskTree(json& j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (IsSecretName(k) && !v.is_null()) {
        v = std::string(kSecretMask);
      } else {
        MaskTree(v);
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) MaskTree(e);
  }
}

// ---- request binding ---------------------------------------------------

// Query values are form-encoded: space as "+", everything but unreserved
// characters percent-encoded.
std::string QueryEscape(std::string_view s) {
  // For example "a b&c" becomes "a+b%26c".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Letters, digits and - _ . ~ pass through unchanged.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Turns a scalar into its text for a path, query or header. An absent value is an error here;
// callers that allow absence check before calling.
Result<std::string> ToStringValue(const FieldDesc& f, const ValueType& t, const void* slot) {
  const void* v = Present(t, slot);
  if (v == nullptr) return Error("can not marshal a nil pointer");
  switch (t.kind) {
    case Kind::kString:
    case Kind::kEnum:
      return *static_cast<const std::string*>(v);
    case Kind::kBool:
      return std::string(*static_cast<const bool*>(v) ? "true" : "false");
    case Kind::kInt:
      return std::to_string(*static_cast<const int64_t*>(v));
    case Kind::kFloat32:
      // Floats use plain fixed notation and never exponent form.
      return PlainFloat(*static_cast<const float*>(v));
    case Kind::kFloat64:
      return PlainFloat(*static_cast<const double*>(v));
    case Kind::kTime:
      return FormatSDKTime(*static_cast<const SDKTime*>(v));
    case Kind::kDate:
      return FormatSDKDate(*static_cast<const SDKDate*>(v));
    default:
      return Error(fmt::format(
          "marshaling a record into an HTTP request does not support field {} of type {}", f.name,
          KindName(t.kind)));
  }
}

// Only a non-empty {...} counts: "/a/{}" gives false and "/a/{}/b/{id}" gives true. A "{" with no
// closing "}" after it ends the search with false.
bool HasPlaceholder(std::string_view path) {
  auto open = path.find('{');
  while (open != std::string_view::npos) {
    auto close = path.find('}', open + 1);
    if (close == std::string_view::npos) return false;
    // Skips empty braces and continues after them.
    if (close > open + 1) return true;
    open = path.find('{', close + 1);
  }
  return false;
}

struct BindState {
  HttpRequest req;
  // Kept in a std::map, so the final query string lists keys in sorted order.
  std::map<std::string, std::vector<std::string>> query;
  bool content_length_set = false;
  bool binary = false;
};

// With a template, every {key} is replaced: "/users/{userId}" with the value "a b" becomes
// "/users/a%20b". Without one, the segment is appended. A path field processed after all
// placeholders are filled is therefore appended.
Status AddToPath(BindState& st, const FieldDesc& f, const void* slot) {
  auto text = ToStringValue(f, f.type, slot);
  if (!text.ok()) {
    return Error(fmt::format("can not marshal to path in request for field {}. Due to {}", f.name,
                             text.error().Text()));
  }
  // An empty segment would change the path's shape, so it is refused.
  if (text->empty())
    return Error(fmt::format("value cannot be empty for field {} in path", f.name));
  std::string segment = PathSegmentEscape(*text);
  // The template is checked against the path as it stands, after earlier path fields have been
  // applied.
  if (HasPlaceholder(st.req.path)) {
    if (f.key.empty()) {
      return Error(fmt::format(
          "marshaling request to path name and template requires a 'name' tag for field: {}",
          f.name));
    }
    Debug("Marshaling to path from field: ", f.name, " in template: ", st.req.path);
    std::string placeholder = "{" + std::string(f.key) + "}";
    std::string out;
    std::string_view p = st.req.path;
    // Replaces every occurrence of the placeholder, not only the first.
    for (size_t pos; (pos = p.find(placeholder)) != std::string_view::npos;) {
      out.append(p.substr(0, pos));
      out += segment;
      p.remove_prefix(pos + placeholder.size());
    }
    out.append(p);
    st.req.path = std::move(out);
  } else {
    Debug("Marshaling request to path by appending field:", f.name);
    // The segment is escaped before being appended.
    st.req.path += "/" + segment;
  }
  return Ok();
}

// A single value is sent as one parameter. A csv list goes as one comma-joined value (["a","b"]
// gives k=a%2Cb), and a multi list as one parameter per element (k=a&k=b).
Status AddToQuery(BindState& st, const FieldDesc& f, const void* slot) {
  Debug("Marshaling to query from field: ", f.name);
  if (f.key.empty()) {
    return Error(fmt::format("marshaling request to a query requires the 'name' tag for field: {} ",
                             f.name));
  }
  // An absent optional parameter is left out; a mandatory one is an error.
  const void* v = Present(f.type, slot);
  if (v == nullptr) {
    if (f.mandatory) {
      return Error(fmt::format(
          "marshaling request to a query requires not nil pointer for field: {}", f.name));
    }
    Debugf("Query parameter value is not mandatory and is nil pointer in field: {}. Skipping query",
           f.name);
    return Ok();
  }
  std::vector<std::string> items;
  std::string text;
  // Only a list may be tagged csv or multi.
  if (f.collection != Collection::kNone) {
    if (f.type.kind != Kind::kList) {
      return Error(fmt::format(
          "query parameter is tagged as csv or multi yet its type is neither an Array nor a "
          "Slice: {}",
          f.name));
    }
    size_t n = f.type.list->size(v);
    for (size_t i = 0; i < n; ++i) {
      auto e = ToStringValue(f, *f.type.element, f.type.list->at(v, i));
      if (!e.ok()) return e.error();
      items.push_back(std::move(*e));
    }
    // An empty list goes like an absent one.
    if (items.empty()) return Ok();
    // The csv text is also built for multi lists, where it only serves the omit_empty check below.
    text = fmt::format("{}", fmt::join(items, ","));
  } else {
    auto e = ToStringValue(f, f.type, slot);
    if (!e.ok()) return e.error();
    text = std::move(*e);
  }
  if (f.omit_empty && text.empty()) {
    Debugf("Omitting {}, is empty and omitEmpty tag is set", f.key);
    return Ok();
  }
  auto& values = st.query[std::string(f.key)];
  // Multi values are appended, so a repeated key keeps all of them.
  if (f.collection == Collection::kMulti) {
    for (auto& i : items) values.push_back(std::move(i));
  } else {
    // A single or csv value replaces any earlier value under the same key.
    values.assign(1, std::move(text));
  }
  return Ok();
}

// Refuses headers that could split or end the header block.
Status CheckHeader(const FieldDesc& f, std::string_view name, std::string_view value) {
  if (HasHeaderBreak(name) || HasHeaderBreak(value)) {
    return Error(fmt::format(
        "marshaling request to a header refused field {}: the header holds CR, LF or NUL", f.name));
  }
  return Ok();
}

// An absent request-ID header gets a fresh UUID, and if generating one fails the header is left
// out. A Content-Length value must be a whole integer and is also recorded on the request.
// Content-Type and Content-Length replace existing values, while other headers are added alongside
// them.
Status AddToHeader(BindState& st, const FieldDesc& f, const void* slot) {
  Debug("Marshaling to header from field: ", f.name);
  if (f.key.empty()) {
    return Error(fmt::format("marshaling request to a header requires the 'name' tag for field: {}",
                             f.name));
  }
  const void* v = Present(f.type, slot);
  if (v == nullptr && f.mandatory) {
    return Error(fmt::format(
        "marshaling request to a header requires not nil pointer for field: {}", f.name));
  }
  std::string text;
  // Only these two header names get a generated value.
  if (v == nullptr && (f.key == "vsk-request-id" || f.key == "vsk-client-request-id")) {
    auto id = GenerateRandUUID();
    if (id.ok()) {
      Debugf("add request id for header: {}, with value: {}", f.key, *id);
      text = *id;
      v = &text;
    } else {
      Debugf("unable to generate vsk-request-id. {}", id.error().Text());
    }
  }
  if (v == nullptr) {
    Debugf("Header value is not mandatory and is nil pointer in field: {}. Skipping header",
           f.name);
    return Ok();
  }
  // A generated ID already sits in text, and the slot is empty, so converting the slot would fail.
  if (v != &text) {
    auto e = ToStringValue(f, f.type, slot);
    if (!e.ok()) return e.error();
    text = std::move(*e);
  }
  SDK_RETURN_IF_ERROR(CheckHeader(f, f.key, text));
  // "12a" or an empty value fails here rather than being sent.
  if (EqualFold(f.key, "content-length")) {
    int64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      return Error(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", utils::Quote(text)));
    }
    st.req.content_length = n;
    st.content_length_set = true;
  }
  // AddToBody's JSON branch also sets Content-Type, so of the two fields, the one that comes later
  // in desc.fields decides.
  if (EqualFold(f.key, "content-type") || EqualFold(f.key, "content-length")) {
    st.req.headers.Set(f.key, std::move(text));
  } else {
    st.req.headers.Add(f.key, std::move(text));
  }
  return Ok();
}

// Each map entry becomes a header named prefix plus key, for example prefix "x-meta-" with key
// "color" gives "x-meta-color".
Status AddToHeaderCollection(BindState& st, const FieldDesc& f, const void* slot) {
  Debug("Marshaling to header-collection from field:", f.name);
  if (f.key.empty()) {
    return Error(fmt::format(
        "marshaling request to a header requires the 'prefix' tag for field: {}", f.name));
  }
  const void* v = Present(f.type, slot);
  if (v == nullptr) {
    if (f.mandatory) {
      return Error(fmt::format(
          "marshaling request to a header requires not nil pointer for field: {}", f.name));
    }
    Debugf("Header value is not mandatory and is nil pointer in field: {}. Skipping header",
           f.name);
    return Ok();
  }
  if (f.type.kind != Kind::kMap || f.type.element->kind != Kind::kString) {
    return Error(fmt::format("header-collection field {} must be a map of text to text", f.name));
  }
  for (const auto& [k, ev] : f.type.map->entries(v)) {
    // The prefix is joined to each key exactly as written, with no change of case.
    std::string name = std::string(f.key) + *k;
    const auto& value = *static_cast<const std::string*>(ev);
    SDK_RETURN_IF_ERROR(CheckHeader(f, name, value));
    // Set is used, so a later entry with the same name replaces an earlier one.
    st.req.headers.Set(name, value);
  }
  return Ok();
}

// A later body field replaces an earlier one; only a log line records this.
Status AddToBody(BindState& st, const FieldDesc& f, const void* slot) {
  Debug("Marshaling to body from field:", f.name);
  if (st.req.body) {
    Logf("The body of the request is already set. Structure: {} will overwrite it\n", f.name);
  }
  // Binary bodies are passed through as a stream, and their length is worked out later in
  // BuildRequest.
  if (f.bind == Bind::kBinaryBody) {
    st.binary = true;
    const auto& stream = *static_cast<const std::shared_ptr<BodyStream>*>(slot);
    if (!stream && f.mandatory) {
      return Error(fmt::format(
          "the body of a binary request is mandatory and must be a readable, closable byte "
          "stream: field {}",
          f.name));
    }
    st.req.body = stream;
    // A Content-Type header field bound earlier is kept.
    if (!st.req.headers.Has("Content-Type")) {
      st.req.headers.Set("Content-Type", "application/octet-stream");
    }
    return Ok();
  }
  const void* v = Present(f.type, slot);
  if (v == nullptr) {
    // An absent optional JSON body leaves the request without one.
    if (f.mandatory) return Error(fmt::format("the body field {} is mandatory", f.name));
    return Ok();
  }
  std::string body;
  SDK_RETURN_IF_ERROR(WriteValue(body, f.type, v, f.name));
  IfDebug([&] {
    if (SdkLogLevel() >= kSdkLevelVerbose) Debugf("Marshaled body is: {}\n", MaskJsonSecrets(body));
  });
  // The length is the byte size of the encoded JSON, kept both on the request and as a header.
  st.req.content_length = static_cast<int64_t>(body.size());
  st.req.headers.Set("Content-Length", std::to_string(body.size()));
  st.req.headers.Set("Content-Type", "application/json");
  st.req.body = std::make_shared<StringBodyStream>(body);
  // A copy of the encoded text is kept as replayable_body, apart from the stream.
  st.req.replayable_body = std::move(body);
  return Ok();
}

// The length of a binary body: what is left of it when known, else by
// seeking, else by reading it into memory.
Result<int64_t> BinaryBodyLength(HttpRequest& req) {
  // Uses the stream's own count of remaining bytes when it reports one.
  if (auto left = req.body->Remaining()) return *left;
  // Seeks to the end and back, measuring from the current position. Any failed seek falls through
  // to reading everything.
  if (req.body->CanSeek()) {
    auto cur = req.body->Seek(0, SEEK_CUR);
    if (cur.ok()) {
      auto end = req.body->Seek(0, SEEK_END);
      if (end.ok() && req.body->Seek(*cur, SEEK_SET).ok()) return *end - *cur;
    }
  }
  // Reading consumes the stream.
  auto all = ReadAll(*req.body);
  if (!all.ok()) return all.error();
  int64_t n = static_cast<int64_t>(all->size());
  // So the body is replaced by an in-memory copy holding the bytes just read.
  req.body = std::make_shared<StringBodyStream>(std::move(*all));
  return n;
}

}  // namespace

// Escapes one path segment. Anything outside the unreserved letters, digits and sub-delimiters is
// percent-encoded with uppercase hex.
std::string PathSegmentEscape(std::string_view s) {
  // "." and ".." are fully encoded so they cannot act as dot segments in the path.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The characters listed here, such as : @ and +, pass through unchanged.
    if (std::isalnum(c) || std::strchr("-_.~!$&'()*+,;=:@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Drops - and _, lowercases, and looks for any listed word as a substring. "X-Auth-Token" becomes
// "xauthtoken", which contains "token", so it counts as secret.
bool IsSecretName(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static constexpr std::string_view kWords[] = {
      "token", "password", "passphrase", "privatekey", "secret", "authorization", "credential"};
  for (auto w : kWords) {
    // Substring match, so names such as "privateKeyId" also count as secret.
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

// The result is a compact dump, so the original spacing and key order are not kept.
std::string MaskJsonSecrets(std::string_view text) {
  auto j = ParseJson(text);
  // Text that does not parse is hidden entirely rather than shown unmasked.
  if (!j.ok()) return std::string(kSecretMask);
  MaskTree(*j);
  return j->dump();
}

// Gives "{ name=value name2=value2 }" in declaration order, including fields bound to HTTP parts.
std::string TextForm(const RecordDesc& desc, const void* record) {
  std::string out = "{";
  void* rec = const_cast<void*>(record);
  for (const auto& f : desc.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    const void* slot = f.slot(rec);
    // Only present values are masked, so an absent secret still shows <nil>.
    if ((f.secret || IsSecretName(f.name)) && Present(f.type, slot) != nullptr) {
      out += kSecretMask;
    } else {
      out += TextValue(f.type, slot);
    }
  }
  out += " }";
  return out;
}

// Checks enum fields and lists of enums directly in this record, not nested records. Matching
// ignores case. Every failure is collected, and the messages are joined with newlines.
Status ValidateEnums(const RecordDesc& desc, const void* record) {
  std::vector<std::string> messages;
  void* rec = const_cast<void*>(record);
  auto check = [&](const FieldDesc& f, const EnumDesc& e, const std::string& v) {
    // An empty text is never an enum error.
    if (v.empty()) return;
    for (auto allowed : e.values) {
      // Matching ignores case, so "active" passes when "ACTIVE" is allowed.
      if (EqualFold(allowed, v)) return;
    }
    messages.push_back(fmt::format("unsupported enum value for {}: {}. Supported values are: {}.",
                                   f.name, v, fmt::join(e.values, ",")));
  };
  for (const auto& f : desc.fields) {
    const void* v = Present(f.type, f.slot(rec));
    if (v == nullptr) continue;
    if (f.type.kind == Kind::kEnum && f.type.enumeration != nullptr) {
      check(f, *f.type.enumeration, *static_cast<const std::string*>(v));
    } else if (f.type.kind == Kind::kList && f.type.element->kind == Kind::kEnum &&
               f.type.element->enumeration != nullptr) {
      size_t n = f.type.list->size(v);
      for (size_t i = 0; i < n; ++i) {
        check(f, *f.type.element->enumeration,
              *static_cast<const std::string*>(f.type.list->at(v, i)));
      }
    }
  }
  if (messages.empty()) return Ok();
  // All messages are reported together rather than only the first.
  return Error(fmt::format("{}", fmt::join(messages, "\n")));
}

// Encodes the record in sorted key order; the first failing field aborts the whole encode.
Result<std::string> EncodeJson(const RecordDesc& desc, const void* record) {
  std::string out;
  SDK_RETURN_IF_ERROR(WriteRecord(out, desc, record));
  return out;
}

Result<std::string> EncodeJsonValue(const ValueType& type, const void* value) {
  std::string out;
  const void* v = Present(type, value);
  // An absent value encodes as null rather than failing.
  if (v == nullptr) return std::string("null");
  SDK_RETURN_IF_ERROR(WriteValue(out, type, v, "value"));
  return out;
}

// The record is read from the JSON text while the text's origin is tracked.
Status DecodeJson(std::string_view text, const RecordDesc& desc, void* record) {
  auto j = ParseJson(text);
  if (!j.ok()) return j.error();
  // A top-level null leaves the record untouched.
  if (j->is_null()) return Ok();
  // Lets polymorphic members of unknown kinds keep their received text.
  OriginScope origin(text);
  return ReadRecord(*j, desc, record, desc.name);
}

// Null follows ReadValue's rules, so it may clear an optional value.
Status DecodeJsonValue(std::string_view text, const ValueType& type, void* value) {
  auto j = ParseJson(text);
  if (!j.ok()) return j.error();
  OriginScope origin(text);
  return ReadValue(*j, type, value, "value");
}

// The steps run in this order: enum checks, default headers, each field by its binding, the query
// string, the binary length, dropping a zero-length body, the default Content-Type, and finally
// the extra headers.
Result<HttpRequest> BuildRequest(const RecordDesc& desc, const void* record,
                                 std::string_view method, std::string_view path,
                                 const ExtraHeaders& extra_headers,
                                 std::chrono::system_clock::time_point now) {
  // Enumerations are checked before anything is built, so an invalid value sends nothing.
  SDK_RETURN_IF_ERROR(ValidateEnums(desc, record));
  BindState st;
  // The defaults come first, so header fields bound later can replace them.
  st.req = BuildDefaultRequest(method, path, now);
  Debug("Marshaling to Request: ", desc.name);
  void* rec = const_cast<void*>(record);
  for (const auto& f : desc.fields) {
    const void* slot = f.slot(rec);
    // Records inside the request (the body) check their own enumerations.
    if (f.type.kind == Kind::kRecord || f.type.kind == Kind::kPoly) {
      if (const void* v = Present(f.type, slot)) {
        const RecordDesc* inner =
            f.type.kind == Kind::kRecord ? f.type.record : static_cast<const PolyValue*>(v)->desc();
        const void* ip = f.type.kind == Kind::kRecord ? v : static_cast<const PolyValue*>(v)->get();
        SDK_RETURN_IF_ERROR(ValidateEnums(*inner, ip));
      }
    }
    // Fields are handled in declaration order, which decides the outcome of repeated path
    // templates, query keys and bodies.
    switch (f.bind) {
      case Bind::kNone:
        Debug(f.name, " does not contain contributes tag. Skipping.");
        break;
      case Bind::kPath:
        SDK_RETURN_IF_ERROR(AddToPath(st, f, slot));
        break;
      case Bind::kQuery:
        SDK_RETURN_IF_ERROR(AddToQuery(st, f, slot));
        break;
      case Bind::kHeader:
        SDK_RETURN_IF_ERROR(AddToHeader(st, f, slot));
        break;
      case Bind::kHeaderCollection:
        SDK_RETURN_IF_ERROR(AddToHeaderCollection(st, f, slot));
        break;
      case Bind::kBody:
      case Bind::kBinaryBody:
        SDK_RETURN_IF_ERROR(AddToBody(st, f, slot));
        break;
      // A plain-text body is only supported when reading responses.
      case Bind::kPlainTextBody:
        return Error(fmt::format(
            "can not marshal field: {}. It needs to contain valid contributesTo tag", f.name));
    }
  }
  // Keys and values are form-escaped and joined with &, keys in sorted order.
  std::string q;
  for (const auto& [k, values] : st.query) {
    for (const auto& v : values) {
      if (!q.empty()) q += '&';
      q += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  st.req.query = std::move(q);
  // The binary length is only worked out when no header field supplied a Content-Length.
  if (!st.content_length_set && st.binary && st.req.body) {
    auto n = BinaryBodyLength(st.req);
    if (!n.ok()) return n.error();
    st.req.content_length = *n;
    st.req.headers.Set("Content-Length", std::to_string(*n));
  }
  // A Content-Length of 0 drops the body. This happens with the default "0" when nothing replaced
  // it, or with an empty stream whose measured length is 0.
  if (st.req.body && ParseContentLength(st.req.headers.GetOr("Content-Length")) == 0) {
    st.req.body = nullptr;
    st.req.replayable_body.reset();
  }
  // JSON is assumed when no field set a Content-Type.
  if (!st.req.headers.Has("Content-Type")) {
    st.req.headers.Set("Content-Type", "application/json");
  }
  // Extra headers are applied last and replace any header of the same name.
  for (const auto& [k, v] : extra_headers) {
    if (HasHeaderBreak(k) || HasHeaderBreak(v)) {
      return Error(fmt::format("extra header {} holds CR, LF or NUL", utils::Quote(k)));
    }
    st.req.headers.Set(k, v);
  }
  return std::move(st.req);
}

// Content-Length starts at "0", so a request with no body field is sent without a body.
HttpRequest BuildDefaultRequest(std::string_view method, std::string_view path,
                                std::chrono::system_clock::time_point now) {
  HttpRequest req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.headers.Set("Content-Length", "0");
  req.headers.Set("Date", utils::FormatHTTPDate(now));
  req.headers.Set("vsk-client-info", SdkClientVersion());
  req.headers.Set("Accept", "*/*");
  return req;
}

// Lists mandatory string path and query fields that hold a value, as pairs of key and text.
std::vector<std::pair<std::string, std::string>> MandatoryTextParams(const RecordDesc& desc,
                                                                     const void* record) {
  std::vector<std::pair<std::string, std::string>> out;
  void* rec = const_cast<void*>(record);
  for (const auto& f : desc.fields) {
    if (!f.mandatory || (f.bind != Bind::kPath && f.bind != Bind::kQuery) || f.key.empty() ||
        f.type.kind != Kind::kString) {
      continue;
    }
    if (const void* v = Present(f.type, f.slot(rec))) {
      out.emplace_back(std::string(f.key), *static_cast<const std::string*>(v));
    }
  }
  return out;
}

// Follows BuildRequest's rule that a Content-Length of 0 carries no body.
void UpdateRequestBinaryBody(HttpRequest& request, std::shared_ptr<BodyStream> body) {
  if (ParseContentLength(request.headers.GetOr("Content-Length")) == 0) return;
  request.body = std::move(body);
}

namespace {

// Parses one response header into a slot; the whole text must be consumed.
Status FromHeaderText(const FieldDesc& f, std::string_view text, void* slot) {
  const ValueType& t = f.type;
  auto fail = [&](std::string why) {
    return Error(fmt::format("unmarshaling response to a header failed for field {}, due to {}",
                             f.name, why));
  };
  std::string s(text);
  switch (t.kind) {
    case Kind::kString:
    case Kind::kEnum:
      *static_cast<std::string*>(Emplace(t, slot)) = s;
      return Ok();
    case Kind::kBool: {
      auto b = ParseBoolText(s);
      if (!b)
        return fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", utils::Quote(s)));
      *static_cast<bool*>(Emplace(t, slot)) = *b;
      return Ok();
    }
    case Kind::kInt: {
      int64_t n = 0;
      // Trailing characters fail, so "12a" is rejected rather than read as 12.
      auto r = std::from_chars(s.data(), s.data() + s.size(), n);
      if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", utils::Quote(s)));
      }
      *static_cast<int64_t*>(Emplace(t, slot)) = n;
      return Ok();
    }
    case Kind::kFloat32:
    case Kind::kFloat64: {
      double d = 0;
      // The same whole-text rule applies to floats.
      auto r = std::from_chars(s.data(), s.data() + s.size(), d);
      if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return fail(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", utils::Quote(s)));
      }
      if (t.kind == Kind::kFloat32) {
        *static_cast<float*>(Emplace(t, slot)) = static_cast<float>(d);
      } else {
        *static_cast<double*>(Emplace(t, slot)) = d;
      }
      return Ok();
    }
    case Kind::kTime: {
      // Header times have their own parser, which is given the field name.
      auto tm = ParseHeaderTime(s, f.name);
      if (!tm.ok()) return fail(tm.error().Text());
      *static_cast<SDKTime*>(Emplace(t, slot)) = *tm;
      return Ok();
    }
    default:
      return fail(fmt::format("value for kind: {} not supported", KindName(t.kind)));
  }
}

}  // namespace

// Event-stream responses skip binding unless the caller asks for the polymorphic path. Each field
// is filled from its header, header collection or body. A missing or empty header leaves the field
// as it was.
Status BindResponse(const HttpResponse& response, const RecordDesc& desc, void* record,
                    bool polymorphic) {
  // The content-type comparison ignores case.
  if (!polymorphic && Lower(response.headers.GetOr("content-type")) == "text/event-stream") {
    return Ok();
  }
  for (const auto& f : desc.fields) {
    void* slot = f.slot(record);
    switch (f.bind) {
      case Bind::kNone:
        if (f.type.kind != Kind::kRawResponse) {
          Debug(f.name, " does not contain presentIn tag. Skipping");
        }
        break;
      case Bind::kHeader: {
        Debug("Unmarshaling from header to field: ", f.name);
        // Headers are looked up by the field's key.
        auto v = response.headers.Get(f.key);
        if (!v || v->empty()) {
          Debugf("Unmarshalling did not find header with name:{}", f.key);
          break;
        }
        SDK_RETURN_IF_ERROR(FromHeaderText(f, *v, slot));
        break;
      }
      case Bind::kHeaderCollection: {
        Debug("Unmarshaling from header-collection to field:", f.name);
        if (f.type.kind != Kind::kMap || f.type.element->kind != Kind::kString) {
          return Error(
              fmt::format("header-collection field {} must be a map of text to text", f.name));
        }
        // The map is made present and cleared, so only headers from this response remain.
        void* map = Emplace(f.type, slot);
        f.type.map->clear(map);
        // Matching ignores case. The stored keys are lowercased with the prefix removed, so
        // "X-Meta-Color: red" with prefix "x-meta-" gives "color" → "red".
        std::string prefix = Lower(f.key);
        std::vector<std::string> seen;
        for (const auto& [k, v] : response.headers.Entries()) {
          std::string lk = Lower(k);
          if (lk.rfind(prefix, 0) != 0) continue;
          std::string key = lk.substr(prefix.size());
          // The first header under a given key wins; later ones are skipped.
          if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
          seen.push_back(key);
          *static_cast<std::string*>(f.type.map->insert(map, key)) = v;
        }
        break;
      }
      case Bind::kBody:
      case Bind::kBinaryBody:
      case Bind::kPlainTextBody: {
        Debug("Unmarshalling from body to field: ", f.name);
        if (!response.body) {
          Debug("Unmarshalling body skipped due to nil body content for field: ", f.name);
          break;
        }
        // The response stream is handed over unread.
        if (f.bind == Bind::kBinaryBody) {
          *static_cast<std::shared_ptr<BodyStream>*>(slot) = response.body;
          break;
        }
        auto text = ReadAll(*response.body);
        if (!text.ok()) return text.error();
        // Plain text is stored exactly as received, without parsing.
        if (f.bind == Bind::kPlainTextBody) {
          if (f.type.kind != Kind::kString) {
            return Error(fmt::format("plain-text body field {} must hold text", f.name));
          }
          *static_cast<std::string*>(Emplace(f.type, slot)) = std::move(*text);
          break;
        }
        auto j = ParseJson(*text);
        if (!j.ok()) return j.error();
        OriginScope origin(*text);
        // A required record is read in place, and a JSON null leaves it untouched. Optional and
        // other kinds go through ReadValue, where null may clear them.
        if (f.type.kind == Kind::kRecord && f.type.optional == nullptr) {
          if (!j->is_null()) SDK_RETURN_IF_ERROR(ReadRecord(*j, *f.type.record, slot, f.name));
        } else {
          SDK_RETURN_IF_ERROR(ReadValue(*j, f.type, slot, f.name));
        }
        break;
      }
      default:
        return Error(fmt::format(
            "can not unmarshal field: {}. It needs to contain valid presentIn tag", f.name));
    }
  }
  return Ok();
}

// Picks the result entry whose status equals the response's. Failing that, the entry with status 0
// serves as the default. With neither, the response is an error.
Result<OperationResult> BindResults(const HttpResponse& response, const OperationDesc& operation) {
  const ResultDesc* chosen = nullptr;
  for (const auto& r : operation.results) {
    // No break, so the last matching entry wins.
    if (r.status == response.status) chosen = &r;
  }
  // Status 0 marks the fallback entry.
  if (chosen == nullptr) {
    for (const auto& r : operation.results) {
      if (r.status == 0) chosen = &r;
    }
  }
  if (chosen == nullptr) {
    return Error(fmt::format("unexpected status {} for {}", response.status, operation.name));
  }
  OperationResult out;
  out.result = chosen;
  out.status = response.status;
  // A result without a record is matched only by its status, and nothing is bound.
  if (chosen->record != nullptr) {
    out.record = std::shared_ptr<void>(chosen->record->make(), chosen->record->destroy);
    SDK_RETURN_IF_ERROR(BindResponse(response, *chosen->record, out.record.get()));
  }
  return out;
}

}  // namespace vireth::cloudsdk::common
