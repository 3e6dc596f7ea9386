// The HOCON grammar of the agent's configuration files, the include
// statements and the resolution of substitutions.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/hocon/hocon.h"
#include "common/hocon/numbers.h"
#include "common/hocon/scanner.h"
#include "common/utils/env.h"
#include "common/utils/format.h"

#define HOCON_CONCAT_INNER(a, b) a##b
#define HOCON_CONCAT(a, b) HOCON_CONCAT_INNER(a, b)
// Returns the error of any Result or Status that is not ok, from the enclosing function.
#define HOCON_TRY(expr)                \
  do {                                 \
    auto hocon_try_result = (expr);    \
    if (!hocon_try_result.ok()) {      \
      return hocon_try_result.error(); \
    }                                  \
  } while (0)
#define HOCON_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                      \
  if (!tmp.ok()) return tmp.error();      \
  lhs = std::move(*tmp)
// The temporary is named from __LINE__, so lhs may itself be a declaration such as "bool
// extended"; two uses on one line would collide.
#define HOCON_ASSIGN(lhs, expr) HOCON_ASSIGN_IMPL(HOCON_CONCAT(hocon_r_, __LINE__), lhs, expr)

namespace vireth::common::hocon {

namespace internal {
// The resolver's working mark and in-place edits of parsed values.
struct ValueAccess {
  // The Resolver keeps its State marks in state_ and reads 0 as kUnresolved; Text lets AppendPart
  // extend a string part in place.
  static uint8_t& State(Value& v) { return v.state_; }
  static std::string& Text(Value& v) { return v.text_; }
};
}  // namespace internal

namespace {

using internal::Scanner;
using internal::Token;
using internal::TokenKind;
using internal::ValueAccess;
using utils::Error;
using utils::Result;
using utils::Status;

// Bounds that keep hostile input from exhausting the stack, memory or time.
constexpr int kMaxIncludedFiles = 10000;
// kMaxResolveDepth caps nested Resolve calls counted in the Resolver's stack_. kMinCopyBudget is
// the least number of values substitutions may copy; ParseText raises it to four per parsed value,
// so 2000000 values get 8000000.
constexpr int kMaxResolveDepth = 2000;
constexpr size_t kMinCopyBudget = 1000000;

constexpr char kPeriodMessage[] = "(use quoted \"\" empty string if you want an empty element)";

// The text reads "<type> at: <line>:<column>, <message>", e.g. "missing comma! at: 3:7, values
// should ..."; the ParseError payload keeps the four parts apart.
Error MakeParseError(std::string type, std::string message, int line, int column) {
  std::string text =
      type + " at: " + std::to_string(line) + ":" + std::to_string(column) + ", " + message;
  return Error::WithPayload(std::move(text),
                            ParseError{std::move(type), std::move(message), line, column});
}

Error MakeParseError(std::string type, std::string message, const Token& at) {
  return MakeParseError(std::move(type), std::move(message), at.line, at.column);
}

// These characters cannot form a key on their own. A token holding any of them is never accepted
// as a bare value, and joins a concatenation only when it is a quoted string.
bool IsForbiddenChar(char c) {
  switch (c) {
    case '$':
    case '"':
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case '=':
    case ',':
    case '+':
    case '#':
    case '`':
    case '^':
    case '?':
    case '!':
    case '@':
    case '*':
    case '&':
    case '\\':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

bool HoldsForbidden(std::string_view s) { return std::any_of(s.begin(), s.end(), IsForbiddenChar); }

// Only one-character keys are tested, after TrimQuotes, so $ and a quoted "$" are both rejected.
bool IsForbiddenKey(std::string_view s) { return s.size() == 1 && IsForbiddenChar(s[0]); }

Error InvalidKey(std::string_view key, int line, int column) {
  return MakeParseError("invalid key!", utils::Quote(key) + " is a forbidden character in keys",
                        line, column);
}

// Every leading and trailing quote goes and interior ones stay: the token "a" gives a, and an
// empty quoted "" gives an empty key.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Drops every quote character, interior ones included, to turn a quoted string token into its
// text.
std::string RemoveQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a two-byte "é" counts as
// 1; used to place error columns after a token.
int CountChars(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The match is exact and case-sensitive. A result of 0 means the word is no unit, and
// ExtractNumber then leaves that word as the next token; e.g. "m" is minutes, 60000000000 ns.
int64_t DurationUnit(std::string_view word) {
  static constexpr struct {
    std::string_view word;
    int64_t nanos;
  } kUnits[] = {
      {"ns", 1},
      {"nano", 1},
      {"nanos", 1},
      {"nanosecond", 1},
      {"nanoseconds", 1},
      {"us", 1000},
      {"micro", 1000},
      {"micros", 1000},
      {"microsecond", 1000},
      {"microseconds", 1000},
      {"ms", 1000000},
      {"milli", 1000000},
      {"millis", 1000000},
      {"millisecond", 1000000},
      {"milliseconds", 1000000},
      {"s", 1000000000},
      {"second", 1000000000},
      {"seconds", 1000000000},
      {"m", 60000000000},
      {"minute", 60000000000},
      {"minutes", 60000000000},
      {"h", 3600000000000},
      {"hour", 3600000000000},
      {"hours", 3600000000000},
      {"d", 86400000000000},
      {"day", 86400000000000},
      {"days", 86400000000000},
  };
  for (const auto& u : kUnits) {
    if (u.word == word) return u.nanos;
  }
  return 0;
}

// Lexical clean-up of a slash-separated path: empty and "." segments go, each
// ".." removes the segment before it.
std::string CleanPath(std::string_view path) {
  // Examples: "a/b/../c" gives "a/c", "/../x" gives "/x" since a rooted path cannot climb above /,
  // "../x" keeps its "..", and "" or "a/.." give ".".
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t start = 0;
  // Looping while start <= size also visits the segment after the last slash; a trailing slash
  // yields an empty segment, which is dropped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result.push_back('/');
    result.append(out[i]);
  }
  return result.empty() ? "." : result;
}

// The include's path taken relative to the directory of the file being read.
std::string IncludedFilePath(std::string_view config_path, std::string_view include_path) {
  // The ".." cancels the including file's name: "/etc/app/main.conf" and "extra.conf" join to
  // "/etc/app/main.conf/../extra.conf", cleaned to "/etc/app/extra.conf". Empty parts are skipped.
  std::string joined;
  for (std::string_view part : {config_path, std::string_view(".."), include_path}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  return CleanPath(joined);
}

// An open failure is data rather than an Error so Include can treat ENOENT as an absent optional
// file; read and close failures still return Errors.
struct FileText {
  std::string text;
  int open_errno = 0;  // set when the file could not be opened
};

Result<FileText> ReadWholeFile(const std::string& path) {
  FileText out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.open_errno = errno;
    return out;
  }
  // Reads 64 KiB at a time until read returns 0, retrying reads interrupted by a signal (EINTR);
  // the descriptor is closed on every path.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Error("close " + path + ": " + std::strerror(errno));
  return out;
}

Error OpenError(const std::string& path, int err) {
  return Error("open " + path + ": " + std::strerror(err));
}

// The cause stays attached to the new Error, and its text is repeated after the prefix.
Error CouldNotParseResource(Error cause) {
  std::string text = "could not parse resource: " + cause.Text();
  return Error::WithCause(std::move(text), std::move(cause));
}

// Deep input must end in an error, not a stack overflow, whatever the build
// and whatever stack the calling thread has: besides the fixed limits the
// reader keeps this much of the thread's stack in reserve.
constexpr uintptr_t kStackReserve = 256 * 1024;

// The stack's lowest address is looked up once per thread. The check assumes the stack grows
// downward and reports exhaustion when this frame lies within kStackReserve of that bottom. If the
// pthread query fails, low stays 0 and only the fixed limits apply.
bool StackNearlyExhausted() {
  thread_local const uintptr_t low = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<uintptr_t>(addr) : uintptr_t{0};
  }();
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return low != 0 && here < low + kStackReserve;
}

// Failures are built out of line so the recursive readers keep small frames.
template <typename R>
[[gnu::noinline]] R FailAt(const char* type, const char* message, int line, int column) {
  return R(MakeParseError(type, message, line, column));
}

template <typename R>
[[gnu::noinline]] R FailAt(const char* type, const char* message, const Token& at) {
  return R(MakeParseError(type, message, at.line, at.column));
}

template <typename R>
[[gnu::noinline]] R Propagate(const Error& e) {
  return R(e);
}

constexpr char kMissingCommaType[] = "missing comma!";
constexpr char kMissingCommaMessage[] =
    "values should have comma or ASCII newline ('\\n') between them";
constexpr char kAdjacentCommasType[] = "two adjacent commas";
constexpr char kAdjacentCommasMessage[] = "adjacent commas in arrays and objects are invalid!";

// Counters shared by the parsers of one document (its text and its includes).
struct Session {
  size_t values = 0;
  int included_files = 0;
};

// Reads one text token by token, with tok_ as the current token; an include builds a nested Parser
// over the file's text that shares session_.
class Parser {
 public:
  Parser(std::string_view text, Session* session, std::string label, int base_depth,
         int include_level)
      : scanner_(text),
        session_(session),
        label_(std::move(label)),
        depth_(base_depth),
        include_level_(include_level) {}

  // The document: an array root, or an object root whose substitutions are
  // still to be resolved.
  Result<Value> ParseDocument() {
    // Without a leading "[" the root is read as an object whose braces are optional, so "a = 1"
    // and "{ a = 1 }" give the same document; any token left after the object is an error.
    Advance();
    if (Is("[")) return ExtractArray();
    Object root;
    HOCON_TRY(ExtractObject(root, false));
    if (tok_.kind != TokenKind::kEof) {
      return MakeParseError("invalid config object!", "invalid token " + std::string(tok_.text),
                            tok_);
    }
    return Value::MakeObject(std::move(root));
  }

  // The root object of an included file; `statement` is the last token of
  // the including statement.
  Status ParseIncluded(const Token& statement, Object* out) {
    // An array root is reported at the including statement's token, since the included text has
    // its own lines.
    Advance();
    if (Is("[")) {
      return MakeParseError("invalid value!",
                            "included file cannot contain an array as the root value", statement);
    }
    return ExtractObject(*out, false);
  }

 private:
  // Raises depth_ for the object or array being read and lowers it on every return path. Check
  // fails past kMaxNesting or once the stack reserve is reached. The root object is level 1
  // because the top Parser starts at depth 0.
  class Nesting {
   public:
    explicit Nesting(Parser* p) : p_(p) { ++p_->depth_; }
    ~Nesting() { --p_->depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    Status Check() const {
      if (p_->depth_ <= kMaxNesting && !StackNearlyExhausted()) return utils::Ok();
      return p_->TooDeep();
    }

   private:
    Parser* p_;
  };

  std::string InFile() const { return label_.empty() ? "" : " in " + label_; }

  // The message names the limit when depth_ exceeded it; otherwise the stack ran short first.
  [[gnu::noinline]] Status TooDeep() const {
    std::string message = depth_ > kMaxNesting ? "objects and arrays nest deeper than " +
                                                     std::to_string(kMaxNesting) + " levels"
                                               : std::string("objects and arrays nest too deeply");
    return MakeParseError("nesting too deep!", message + InFile(), tok_);
  }

  [[gnu::noinline]] Status InvalidKeyHere(std::string_view key) const {
    return InvalidKey(key, tok_.line, tok_.column);
  }

  bool Is(std::string_view text) const { return tok_.text == text; }
  bool NextIs(char c) const { return scanner_.Peek() == c; }

  // Reads the next token, collecting the blanks before it.
  void Advance() {
    tok_ = scanner_.Scan();
    blanks_.clear();
    while (tok_.kind == TokenKind::kOther && (tok_.text == " " || tok_.text == "\t")) {
      blanks_.append(tok_.text);
      tok_ = scanner_.Scan();
    }
  }

  // Drops the rest of a "#" comment's line.
  void DropLine() {
    while (true) {
      int32_t c = scanner_.Next();
      if (c == '\n' || c == internal::kEofChar) return;
    }
  }

  void ConsumeComment() {
    while (tok_.kind == TokenKind::kOther && Is("#")) {
      DropLine();
      Advance();
    }
  }

  // With dotted set, only the single field after a key's period is read, e.g. "b = 1" under key a,
  // and the caller handles the separators. Otherwise fields repeat until the end of the text or,
  // when the object opened with "{", until its closing "}". Includes are taken wherever a key
  // could start.
  Status ExtractObject(Object& obj, bool dotted) {
    Nesting nesting(this);
    Status st = nesting.Check();
    if (!st.ok()) return st;
    bool braced = false;
    if (!dotted && Is("{")) {
      Advance();
      if (Is("}")) {
        Advance();
        return st;
      }
      braced = true;
    }
    std::string key;
    while (scanner_.Peek() != internal::kEofChar) {
      ConsumeComment();
      while (tok_.kind == TokenKind::kIdent && Is("include")) {
        st = Include(obj);
        if (!st.ok()) return st;
        Advance();
        ConsumeComment();
      }
      if (braced && Is("}")) {
        Advance();
        return st;
      }
      key = TrimQuotes(tok_.text);
      if (IsForbiddenKey(key)) return InvalidKeyHere(key);
      if (key == ".") return FailAt<Status>("leading period '.'", kPeriodMessage, tok_);
      Advance();
      int value_line;
      // "a.b = 1" splits here: the rest is read as a one-field object and stored under "a",
      // merging with an object already there. "a.b = 1" then "a.c = 2" give a = { b = 1, c = 2 }.
      if (Is(".")) {
        Advance();
        if (Is(".")) return FailAt<Status>("two adjacent periods '.'", kPeriodMessage, tok_);
        if (Is("=") || Is(":") || (Is("+") && NextIs('='))) {
          // The column is moved back one to point at the period itself, as in "a. = 1".
          return FailAt<Status>("trailing period '.'", kPeriodMessage, tok_.line, tok_.column - 1);
        }
        value_line = tok_.line;
        st = ReadObjectField(obj, key, true);
      } else if (Is("{")) {
        value_line = tok_.line;
        st = ReadObjectField(obj, key, false);
      } else if (Is("+") && NextIs('=')) {
        Advance();
        Advance();
        value_line = tok_.line;
        st = PlusEquals(obj, key);
      } else if (Is(":") || Is("=")) {
        Advance();
        value_line = tok_.line;
        st = ReadAssignedField(obj, key);
      } else {
        // A key without a separator sets nothing; its follower is read as
        // the next key.
        if (braced && Is("}")) {
          Advance();
          return st;
        }
        continue;
      }
      if (!st.ok()) return st;

      // A further token on the value's line, as in "a = ${x} px", extends the field just stored
      // into a concatenation.
      if (tok_.line == value_line && tok_.kind != TokenKind::kEof) {
        st = JoinValues(obj.fields().find(key)->second, value_line);
        if (!st.ok()) return st;
      }
      // A dotted field is one field; the separators after it belong to the object that holds the
      // key.
      if (dotted) return st;
      ConsumeComment();
      // A second field on the same line needs a comma; a newline alone also separates fields.
      if (tok_.line == value_line && !Is(",") && !Is("}") &&
          scanner_.Peek() != internal::kEofChar) {
        return FailAt<Status>(kMissingCommaType, kMissingCommaMessage, tok_);
      }
      // Only one comma may follow a field: "a = 1,, b = 2" fails here.
      if (Is(",")) {
        Advance();
        if (Is(",")) return FailAt<Status>(kAdjacentCommasType, kAdjacentCommasMessage, tok_);
      }
      if (braced && Is("}")) {
        Advance();
        return st;
      }
    }
    if (braced) return FailAt<Status>("invalid config object!", "parenthesis do not match", tok_);
    return st;
  }

  // A braced object or the value of a dotted key, under `key`.
  Status ReadObjectField(Object& obj, const std::string& key, bool dotted) {
    Object sub;
    Status st = ExtractObject(sub, dotted);
    if (st.ok()) StoreObject(obj, key, std::move(sub));
    return st;
  }

  // The value after ":" or "=", under `key`.
  Status ReadAssignedField(Object& obj, const std::string& key) {
    Result<Value> value = ExtractValue();
    if (!value.ok()) return Propagate<Status>(value.error());
    StoreRepeated(obj, key, std::move(*value));
    return utils::Ok();
  }

  // Value joining while the current token stands on the value's line.
  [[gnu::noinline]] Status JoinValues(Value& present, int value_line) {
    while (tok_.line == value_line && tok_.kind != TokenKind::kEof) {
      HOCON_ASSIGN(bool extended, CheckAndConcatenate(present));
      if (!extended) break;
    }
    return utils::Ok();
  }

  // A braced or dotted object given under a key: merged into an object
  // already there, replacing anything else.
  static void StoreObject(Object& obj, const std::string& key, Object sub) {
    // "a { x = 1 }" then "a { y = 2 }" give a = { x = 1, y = 2 }, while "a = 5" then "a { y = 2 }"
    // leave only the object.
    auto [it, inserted] = obj.fields().try_emplace(key);
    if (!inserted && it->second.kind() == Kind::kObject) {
      MergeObjects(it->second.object(), std::move(sub));
    } else {
      it->second = Value::MakeObject(std::move(sub));
    }
  }

  // A value given after ":" or "=" under a key the object may already hold.
  static void StoreRepeated(Object& obj, const std::string& key, Value value) {
    // A later plain value replaces the earlier one. When one side is a substitution and the other
    // an object or substitution, both become a concatenation, earlier first. A substitution over
    // any other value becomes an alternative: "port = 80" then "port = ${?PORT}" keep 80 as item 0
    // and try PORT during resolution.
    auto [it, inserted] = obj.fields().try_emplace(key);
    if (inserted) {
      it->second = std::move(value);
      return;
    }
    Value& existing = it->second;
    bool eo = existing.kind() == Kind::kObject;
    bool es = existing.kind() == Kind::kSubstitution;
    bool no = value.kind() == Kind::kObject;
    bool ns = value.kind() == Kind::kSubstitution;
    if (eo && no) {
      MergeObjects(existing.object(), std::move(value.object()));
    } else if ((es && ns) || (eo && ns) || (es && no)) {
      std::vector<Value> parts;
      parts.push_back(std::move(existing));
      parts.push_back(std::move(value));
      existing = Value::Concatenation(std::move(parts));
    } else if (ns) {
      if (existing.kind() == Kind::kValueWithAlternative) {
        existing.items().push_back(std::move(value));
      } else {
        std::vector<Value> alternatives;
        alternatives.push_back(std::move(value));
        existing = Value::WithAlternatives(std::move(existing), std::move(alternatives));
      }
    } else {
      existing = std::move(value);
    }
  }

  [[gnu::noinline]] Status PlusEquals(Object& obj, const std::string& key) {
    // Appends the value to the array under key, creating a one-item array when the key is absent:
    // "a += 1" twice gives [1, 1]. Any other existing value fails before the value is read.
    auto it = obj.fields().find(key);
    if (it != obj.fields().end() && it->second.kind() != Kind::kArray) {
      return NotAnArray(it->second, key);
    }
    Result<Value> value = ExtractValue();
    if (!value.ok()) return Propagate<Status>(value.error());
    if (it != obj.fields().end()) {
      it->second.items().push_back(std::move(*value));
    } else {
      std::vector<Value> items;
      items.push_back(std::move(*value));
      obj.fields().emplace(key, Value::Array(std::move(items)));
    }
    return utils::Ok();
  }

  [[gnu::noinline]] Status NotAnArray(const Value& existing, const std::string& key) const {
    // The column points just past the current token, counted in characters.
    return MakeParseError("invalid value!",
                          "value: " + utils::Quote(existing.String()) +
                              " of the key: " + utils::Quote(key) + " is not an array",
                          tok_.line, tok_.column + CountChars(tok_.text));
  }

  bool IsTokenConcatenable() const {
    // A "${" opener always joins. Otherwise tokens free of forbidden characters join, and quoted
    // strings join unless they open a triple-quoted string.
    if (Is("$") && NextIs('{')) return true;
    if (!HoldsForbidden(tok_.text)) return true;
    return tok_.kind == TokenKind::kString && !(Is("\"\"") && NextIs('"'));
  }

  static void AppendPart(std::vector<Value>& parts, Value part) {
    // Adjacent texts are kept as one part; the rendering is the same.
    if (part.kind() == Kind::kString && !parts.empty() && parts.back().kind() == Kind::kString) {
      ValueAccess::Text(parts.back()) += part.text();
      return;
    }
    parts.push_back(std::move(part));
  }

  // Joins the value at the current token to `present` when both allow it.
  [[gnu::noinline]] Result<bool> CheckAndConcatenate(Value& present) {
    // blanks_ is copied first because ExtractValue's Advance clears it. For "a = foo  bar", "foo"
    // is wrapped as a one-part concatenation, then AppendPart merges "  " and "bar" into the
    // single part "foo  bar". Returning false leaves the token unread.
    if (!present.IsConcatenable() || !IsTokenConcatenable()) return false;
    std::string blanks = blanks_;
    HOCON_ASSIGN(Value next, ExtractValue());
    if (present.kind() != Kind::kConcatenation) {
      std::vector<Value> parts;
      parts.push_back(std::move(present));
      present = Value::Concatenation(std::move(parts));
    }
    auto& parts = present.items();
    AppendPart(parts, Value::String(std::move(blanks)));
    AppendPart(parts, std::move(next));
    return true;
  }

  // Items are separated by commas or newlines. A leading comma fails. A trailing comma is accepted
  // because the "]" check follows it, so "[1, 2,]" gives two items.
  Result<Value> ExtractArray() {
    using R = Result<Value>;
    Nesting nesting(this);
    if (Status st = nesting.Check(); !st.ok()) return Propagate<R>(st.error());
    Advance();
    ConsumeComment();
    if (Is(",")) {
      return FailAt<R>("leading comma", "leading comma in arrays and objects are invalid!", tok_);
    }
    std::vector<Value> items;
    if (Is("]")) {
      Advance();
      return Value::Array(std::move(items));
    }
    while (scanner_.Peek() != internal::kEofChar) {
      int line = tok_.line;
      R item = ExtractValue();
      if (!item.ok()) return item;
      items.push_back(std::move(*item));
      ConsumeComment();
      if (tok_.line == line && !Is(",") && !Is("]")) {
        return FailAt<R>(kMissingCommaType, kMissingCommaMessage, tok_);
      }
      if (Is(",")) {
        Advance();
        if (Is(",")) return FailAt<R>(kAdjacentCommasType, kAdjacentCommasMessage, tok_);
        ConsumeComment();
      }
      if (Is("]")) {
        Advance();
        return Value::Array(std::move(items));
      }
    }
    return FailAt<R>("invalid config array!", "parenthesis do not match", tok_);
  }

  // Each call adds one to the session's value count, which ParseText turns into the copy budget. A
  // single "#" comment in front of the value is dropped first.
  Result<Value> ExtractValue() {
    if (tok_.kind == TokenKind::kOther && Is("#")) {
      DropLine();
      Advance();
    }
    ++session_->values;
    switch (tok_.kind) {
      case TokenKind::kString:
      case TokenKind::kIdent:
        return ExtractScalar();
      case TokenKind::kInt:
      case TokenKind::kFloat:
        return ExtractNumber();
      default:
        break;
    }
    if (Is("{")) return ExtractObjectValue();
    if (Is("[")) return ExtractArray();
    if (Is("$") && NextIs('{')) return ExtractSubstitution();
    return ExtractOther();
  }

  Result<Value> ExtractObjectValue() {
    Object o;
    Status st = ExtractObject(o, false);
    if (!st.ok()) return Propagate<Result<Value>>(st.error());
    return Value::MakeObject(std::move(o));
  }

  // Only unquoted words become null or booleans, with yes/on and no/off as synonyms; a quoted
  // "true" stays a string.
  [[gnu::noinline]] Result<Value> ExtractScalar() {
    if (tok_.kind == TokenKind::kString) {
      if (Is("\"\"") && NextIs('"')) return ExtractMultiLineString();
      Value v = Value::String(RemoveQuotes(tok_.text));
      Advance();
      return v;
    }
    std::string_view t = tok_.text;
    Value v;
    if (t == "null") {
      v = Value::Null();
    } else if (t == "true" || t == "yes" || t == "on") {
      v = Value::Boolean(true);
    } else if (t == "false" || t == "no" || t == "off") {
      v = Value::Boolean(false);
    } else {
      v = Value::String(std::string(t));
    }
    Advance();
    return v;
  }

  // Tokens of no other kind become strings unless they hold a forbidden character, as a stray "="
  // or ")" does.
  [[gnu::noinline]] Result<Value> ExtractOther() {
    if (HoldsForbidden(tok_.text)) {
      return MakeParseError("invalid value!", "unknown value: " + utils::Quote(tok_.text), tok_);
    }
    Value v = Value::String(std::string(tok_.text));
    Advance();
    return v;
  }

  // The scanner is peeked before Advance so that a unit is taken only from the same line, with no
  // newline in between. "5m" gives 300000000000 ns, "1.9 s" truncates to 1 s, and "30" alone stays
  // an Int.
  [[gnu::noinline]] Result<Value> ExtractNumber() {
    Token number = tok_;
    bool is_float = number.kind == TokenKind::kFloat;
    int64_t integer = 0;
    double real = 0;
    if (is_float) {
      HOCON_ASSIGN(real, internal::ParseFloat64(number.text));
    } else {
      HOCON_ASSIGN(integer, internal::ParseDecimalDigits(number.text));
    }
    int32_t after = scanner_.Peek();
    Advance();
    int64_t unit = 0;
    if (after != '\n' && tok_.line <= number.line) unit = DurationUnit(tok_.text);
    if (unit == 0) return is_float ? Value::Float64(real) : Value::Int(integer);
    std::string unit_word(tok_.text);
    Advance();
    if (is_float) {
      // The number is truncated toward zero before the unit applies.
      double whole = std::trunc(real);
      // Magnitudes at or above this bound, and NaN, which fails any comparison, are rejected
      // before the cast to int64_t.
      if (!(std::fabs(whole) < 9.2233720368547758e18)) {
        return DurationOutOfRange(number.text, unit_word);
      }
      integer = static_cast<int64_t>(whole);
    }
    int64_t nanos;
    // "200000d" needs 200000 * 86400000000000 = 1.728e19 ns, beyond int64_t, so it fails here.
    if (__builtin_mul_overflow(integer, unit, &nanos)) {
      return DurationOutOfRange(number.text, unit_word);
    }
    return Value::Duration(std::chrono::nanoseconds(nanos));
  }

  static Error DurationOutOfRange(std::string_view number, std::string_view unit) {
    return Error("parsing " + utils::Quote(std::string(number) + " " + std::string(unit)) +
                 ": duration out of range");
  }

  [[gnu::noinline]] Result<Value> ExtractMultiLineString() {
    // The current token is the first two quotes and the scanner stands on the third. Raw
    // characters, with no escape handling, are read until three quotes are followed by a
    // non-quote. Extra quotes therefore belong to the text: four closing quotes after a leave a
    // followed by one quote.
    scanner_.Next();  // the third opening quote
    std::string_view src = scanner_.source();
    size_t start = scanner_.offset();
    while (true) {
      if (scanner_.Peek() == internal::kEofChar) {
        return MakeParseError("unclosed multi-line string!", "", 0, 0);
      }
      scanner_.Next();
      size_t end = scanner_.offset();
      if (end - start >= 3 && src[end - 1] == '"' && src[end - 2] == '"' && src[end - 3] == '"' &&
          scanner_.Peek() != '"') {
        Value v = Value::String(std::string(src.substr(start, end - 3 - start)));
        Advance();
        return v;
      }
    }
  }

  // Reads "${" path "}" or "${?" path "}". The path is the token texts joined with blanks dropped,
  // so "${ a.b }" gives "a.b". Periods may not lead, trail or repeat.
  [[gnu::noinline]] Result<Value> ExtractSubstitution() {
    Advance();  // "{"
    Advance();  // the first token inside
    bool optional = false;
    if (Is("?")) {
      optional = true;
      Advance();
    }
    if (Is("}")) {
      return MakeParseError("invalid substitution!", "path expression cannot be empty", tok_);
    }
    if (Is(".")) return MakeParseError("leading period '.'", kPeriodMessage, tok_);
    std::string path;
    while (true) {
      if (tok_.kind == TokenKind::kEof) {
        return MakeParseError("invalid substitution!", "missing closing parenthesis", tok_);
      }
      if (Is("#")) {
        return MakeParseError("invalid substitution!",
                              "comments are not allowed inside substitutions", tok_);
      }
      path.append(tok_.text);
      std::string_view previous = tok_.text;
      Advance();
      if (previous == "." && Is(".")) {
        return MakeParseError("two adjacent periods '.'", kPeriodMessage, tok_);
      }
      if (Is("}")) {
        if (previous == ".") {
          return MakeParseError("trailing period '.'", kPeriodMessage, tok_.line, tok_.column - 1);
        }
        Advance();
        return Value::Substitution(std::move(path), optional);
      }
      if (IsForbiddenKey(tok_.text)) return InvalidKey(tok_.text, tok_.line, tok_.column);
    }
  }

  // Accepts include "f", file("f") or classpath("f"), each optionally inside required(...);
  // classpath is read as a file too. A missing file is skipped unless it is required; any other
  // open error fails.
  [[gnu::noinline]] Status Include(Object& obj) {
    Advance();  // past "include"
    const char* kMissingOpen = "missing opening parenthesis";
    const char* kMissingClose = "missing closing parenthesis";
    bool required = false;
    if (tok_.kind == TokenKind::kIdent && Is("required")) {
      required = true;
      Advance();
      if (!Is("(")) return MakeParseError("invalid value!", kMissingOpen, tok_);
      Advance();
    }
    bool wrapped = false;
    if (tok_.kind == TokenKind::kIdent && (Is("file") || Is("classpath"))) {
      wrapped = true;
      Advance();
      if (!Is("(")) return MakeParseError("invalid value!", kMissingOpen, tok_);
      Advance();
    }
    std::string_view quoted = tok_.text;
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
      return MakeParseError(
          "invalid value!",
          "expected quoted string, optionally wrapped in 'file(...)' or 'classpath(...)'", tok_);
    }
    std::string include_path(quoted.substr(1, quoted.size() - 2));
    if (wrapped) {
      Advance();
      if (!Is(")")) return MakeParseError("invalid value!", kMissingClose, tok_);
    }
    if (required) {
      Advance();
      if (!Is(")")) return MakeParseError("invalid value!", kMissingClose, tok_);
    }

    auto config_path = utils::Env::Lookup(kConfigPathEnv);
    if (!config_path) return Error("could not get input config path");
    std::string file = IncludedFilePath(*config_path, include_path);
    // Both bounds are checked before the file is read: how deeply includes nest, and the session's
    // total count of included files.
    if (include_level_ >= kMaxIncludeDepth) {
      return MakeParseError("include too deep!",
                            "includes nest deeper than " + std::to_string(kMaxIncludeDepth) +
                                " levels at " + utils::Quote(file) + InFile(),
                            tok_);
    }
    if (++session_->included_files > kMaxIncludedFiles) {
      return MakeParseError("include too deep!",
                            "more than " + std::to_string(kMaxIncludedFiles) +
                                " files included, at " + utils::Quote(file) + InFile(),
                            tok_);
    }
    auto read = ReadWholeFile(file);
    if (!read.ok()) return CouldNotParseResource(read.error());
    FileText content = std::move(*read);
    if (content.open_errno == ENOENT && !required) return utils::Ok();
    if (content.open_errno != 0) return CouldNotParseResource(OpenError(file, content.open_errno));

    // depth_ - 1 puts the included root at the level of the object holding the include, since
    // ParseIncluded's ExtractObject adds one.
    Parser included(content.text, session_, file, depth_ - 1, include_level_ + 1);
    Object root;
    HOCON_TRY(included.ParseIncluded(tok_, &root));
    MergeObjects(obj, std::move(root));
    return utils::Ok();
  }

  Scanner scanner_;
  Session* session_;
  std::string label_;  // the file being read, empty for a text in memory
  int depth_;          // objects and arrays open around the current token
  int include_level_;  // includes around this file
  Token tok_;
  std::string blanks_;  // the blanks read before tok_
};

// Resolves every substitution of a document in place. A field is resolved
// before anything that refers to it, so chains resolve whatever their order in
// the text; a field that refers back to itself (directly or round a cycle)
// keeps its substitution.
class Resolver {
 public:
  // copy_budget is the total count of values that Copy may create during the run.
  Resolver(Object& root, size_t copy_budget) : root_(root), budget_(copy_budget) {}

  Status Run() {
    if (!ResolveFields(root_, 1)) return *error_;
    return utils::Ok();
  }

 private:
  // kInProgress marks values on the current resolution path, so meeting one again means a cycle.
  // kRemoved marks optional substitutions that found nothing, and their container erases them.
  // kFailed ends the run, with the error in error_.
  enum State : uint8_t { kUnresolved = 0, kInProgress, kDone, kCycle, kRemoved, kFailed };
  enum class Found { kValue, kNothing, kCycle, kFailed };

  class Frame {
   public:
    explicit Frame(Resolver* r) : r_(r) { ++r_->stack_; }
    ~Frame() { --r_->stack_; }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

   private:
    Resolver* r_;
  };

  // Only the first error is kept; failures reported while unwinding do not replace it.
  [[gnu::noinline]] bool Fail(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  [[gnu::noinline]] bool FailTooDeep() {
    return Fail(
        Error("substitutions nest deeper than " + std::to_string(kMaxResolveDepth) + " levels"));
  }

  // A field whose value is removed disappears: "a = ${?MISSING}" leaves no a.
  bool ResolveFields(Object& o, int depth) {
    auto& fields = o.fields();
    for (auto it = fields.begin(); it != fields.end();) {
      uint8_t state = Resolve(it->second, depth);
      if (state == kFailed) return false;
      if (state == kRemoved) {
        it = fields.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  }

  bool ResolveItems(std::vector<Value>& items, int depth) {
    for (Value& item : items) {
      if (Resolve(item, depth) == kFailed) return false;
    }
    std::erase_if(items, [](Value& v) { return ValueAccess::State(v) == kRemoved; });
    return true;
  }

  // `depth` counts the objects and arrays around `v`.
  uint8_t Resolve(Value& v, int depth) {
    Frame frame(this);
    if (stack_ > kMaxResolveDepth || StackNearlyExhausted()) {
      FailTooDeep();
      return kFailed;
    }
    uint8_t& state = ValueAccess::State(v);
    if (state == kInProgress) return kCycle;
    if (state != kUnresolved) return state;
    state = kInProgress;
    switch (v.kind()) {
      case Kind::kObject:
        if (!ResolveFields(v.object(), depth + 1)) return kFailed;
        break;
      case Kind::kArray:
        if (!ResolveItems(v.items(), depth + 1)) return kFailed;
        break;
      case Kind::kSubstitution:
        return ResolveSubstitution(v, depth);
      case Kind::kConcatenation:
        return ResolveConcatenation(v, depth);
      case Kind::kValueWithAlternative:
        return ResolveAlternatives(v, depth);
      default:
        break;
    }
    state = kDone;
    return kDone;
  }

  // The substitution is replaced by a copy of what it found. A cycle leaves the substitution in
  // place, marked kCycle. Finding nothing fails unless the substitution is optional.
  uint8_t ResolveSubstitution(Value& v, int depth) {
    Value found;
    switch (Lookup(v, depth, &found)) {
      case Found::kValue:
        v = std::move(found);
        ValueAccess::State(v) = kDone;
        return kDone;
      case Found::kCycle:
        ValueAccess::State(v) = kCycle;
        return kCycle;
      case Found::kNothing:
        if (!v.optional()) {
          Fail(Error("could not resolve substitution: " + v.String() + " to a value"));
          return kFailed;
        }
        ValueAccess::State(v) = kRemoved;
        return kRemoved;
      case Found::kFailed:
        break;
    }
    return kFailed;
  }

  // Parts resolve first. If any part is then an object, every part must be one, and they merge in
  // order: "a = ${base} { x = 1 }" gives base's fields plus x. Other concatenations stay as parts.
  uint8_t ResolveConcatenation(Value& v, int depth) {
    auto& parts = v.items();
    if (!ResolveItems(parts, depth)) return kFailed;
    bool has_object = std::any_of(parts.begin(), parts.end(),
                                  [](const Value& p) { return p.kind() == Kind::kObject; });
    if (has_object) {
      Object merged;
      for (Value& part : parts) {
        if (part.kind() != Kind::kObject) {
          Fail(MakeParseError("invalid concatenation!",
                              "objects cannot be concatenated with other types", 0, 0));
          return kFailed;
        }
        MergeObjects(merged, std::move(part.object()));
      }
      v = Value::MakeObject(std::move(merged));
    }
    ValueAccess::State(v) = kDone;
    return kDone;
  }

  // Alternatives are tried from the last one given back to item 1, and the first that finds a
  // value wins. A missing non-optional alternative is not an error here: "port = 80" then "port =
  // ${PORT}" with PORT unset keep 80.
  uint8_t ResolveAlternatives(Value& v, int depth) {
    auto& items = v.items();
    for (size_t i = items.size() - 1; i >= 1; --i) {
      Value found;
      Found f = Lookup(items[i], depth, &found);
      if (f == Found::kFailed) return kFailed;
      if (f == Found::kValue) {
        v = std::move(found);
        ValueAccess::State(v) = kDone;
        return kDone;
      }
    }
    // No alternative found anything: the earlier value stands.
    Value earlier = std::move(items[0]);
    v = std::move(earlier);
    return Resolve(v, depth);
  }

  // Looks a substitution up: the document first, then the environment. The
  // copy found goes to `out`; `depth` is where it will stand.
  Found Lookup(const Value& sub, int depth, Value* out) {
    const std::string& path = sub.text();
    // Each dotted segment is looked up from the root. A missing segment or a removed field falls
    // through to the environment, searched with the whole path as the variable name, as in
    // ${HOME}.
    Object* current = &root_;
    int level = 1;
    size_t start = 0;
    while (true) {
      size_t dot = path.find('.', start);
      bool last = dot == std::string::npos;
      std::string_view segment(path.data() + start, (last ? path.size() : dot) - start);
      auto it = current->fields().find(segment);
      if (it == current->fields().end()) break;
      Value& field = it->second;
      // Objects on the way are walked as they stand (one may be the object
      // being resolved); anything else is resolved first.
      if (last || field.kind() != Kind::kObject) {
        uint8_t state = Resolve(field, level);
        if (state == kFailed) return Found::kFailed;
        if (state == kCycle) return Found::kCycle;
        if (state == kRemoved) break;
      }
      // Only the final field is copied. A chain such as a = ${b}, b = ${c} works whatever the
      // order because the Resolve above finishes b first.
      if (last) return Copy(field, depth, out) ? Found::kValue : Found::kFailed;
      if (field.kind() != Kind::kObject) {
        Fail(Error("could not resolve substitution: " + sub.String() +
                   " to a value: " + path.substr(0, dot) + " is not an object"));
        return Found::kFailed;
      }
      current = &field.object();
      ++level;
      start = dot + 1;
    }
    return LookupEnvironment(path, out);
  }

  [[gnu::noinline]] static Found LookupEnvironment(const std::string& name, Value* out) {
    auto env = utils::Env::Lookup(name);
    if (!env) return Found::kNothing;
    *out = Value::String(std::move(*env));
    return Found::kValue;
  }

  // A copy of a resolved value, within the nesting and size bounds.
  bool Copy(const Value& src, int depth, Value* out) {
    // Each copied value costs one unit of budget, so substitutions that keep doubling the document
    // fail once the budget is spent. Containers deepen the copy by one; parts of a concatenation
    // or of alternatives stay at their holder's depth.
    if (budget_ == 0) {
      return Fail(Error("substitutions expand the document beyond its size limit"));
    }
    --budget_;
    bool container = src.kind() == Kind::kObject || src.kind() == Kind::kArray;
    if (container && (depth + 1 > kMaxNesting || StackNearlyExhausted())) {
      return Fail(Error("substitutions nest objects and arrays deeper than " +
                        std::to_string(kMaxNesting) + " levels"));
    }
    switch (src.kind()) {
      case Kind::kObject: {
        Object o;
        for (const auto& [key, field] : src.object().fields()) {
          Value copy;
          if (!Copy(field, depth + 1, &copy)) return false;
          o.fields().emplace_hint(o.fields().end(), key, std::move(copy));
        }
        *out = Value::MakeObject(std::move(o));
        break;
      }
      case Kind::kArray:
      case Kind::kConcatenation:
      case Kind::kValueWithAlternative: {
        std::vector<Value> items(src.items().size());
        for (size_t i = 0; i < items.size(); ++i) {
          if (!Copy(src.items()[i], container ? depth + 1 : depth, &items[i])) return false;
        }
        if (src.kind() == Kind::kArray) {
          *out = Value::Array(std::move(items));
        } else if (src.kind() == Kind::kConcatenation) {
          *out = Value::Concatenation(std::move(items));
        } else {
          Value first = std::move(items[0]);
          items.erase(items.begin());
          *out = Value::WithAlternatives(std::move(first), std::move(items));
        }
        break;
      }
      default:
        *out = src;
        break;
    }
    // The source's resolver mark travels with the copy, so a done value is not resolved again and
    // a cyclic substitution stays marked; the const_cast only reads it.
    ValueAccess::State(*out) = ValueAccess::State(const_cast<Value&>(src));
    return true;
  }

  Object& root_;
  size_t budget_;  // values that substitutions may still copy
  int stack_ = 0;  // nested Resolve calls
  std::optional<Error> error_;
};

// Only an object root is resolved; an array root is returned as parsed. The budget is at least
// kMinCopyBudget and grows by four copies per parsed value.
Result<Config> ParseText(std::string_view text, std::string label) {
  Session session;
  Parser parser(text, &session, std::move(label), 0, 0);
  HOCON_ASSIGN(Value root, parser.ParseDocument());
  if (root.kind() == Kind::kObject) {
    Resolver resolver(root.object(), std::max(kMinCopyBudget, 4 * session.values));
    HOCON_TRY(resolver.Run());
  }
  return Config(std::move(root));
}

}  // namespace

// With no label, errors carry no " in" file suffix, and includes work only if the caller has set
// VRK_CONFIG_PATH.
Result<Config> ParseString(std::string_view text) { return ParseText(text, ""); }

Result<Config> ParseResource(std::string_view path) {
  // The variable is shared by the whole process: hold the environment lock
  // for the whole parse so no other parse moves it under this one.
  auto lock = utils::Env::Lock();
  std::string file(path);
  auto read = ReadWholeFile(file);
  if (!read.ok()) return CouldNotParseResource(read.error());
  // The top-level file must exist; unlike an optional include, ENOENT is an error here.
  if (read->open_errno != 0) return CouldNotParseResource(OpenError(file, read->open_errno));
  // The variable holds this file's path while ParseText runs, so its includes are placed against
  // this file's directory.
  utils::ScopedEnv config_path(std::string(kConfigPathEnv), file);
  return ParseText(read->text, file);
}

}  // namespace vireth::common::hocon
