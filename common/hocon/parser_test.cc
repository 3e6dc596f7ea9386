/*
 * Checks the HOCON parser by feeding text to ParseString and comparing one string per case: the
 * rendered root, or the error text. Outcome folds both results into that string so RunCases can
 * check each Case with a single EXPECT_EQ. The groups cover keys and separators, repeated fields
 * and +=, numbers and durations, joined and multi-line strings, arrays, comments, substitution
 * syntax and the fields of a ParseError. Where the rendering cannot tell values apart, the checks
 * go on to kind(), type(), text() and the typed getters.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/hocon/hocon.h"

namespace vireth::common::hocon {
namespace {

// The root's rendering, or "error: <text>".
std::string Outcome(std::string_view text) {
  // Error text has the form "<type> at: <line>:<column>, <message>", so each case pins the
  // position as well as the wording.
  auto c = ParseString(text);
  if (!c.ok()) return "error: " + c.error().Text();
  return c->String();
}

struct Case {
  const char* text;
  const char* want;
};

void RunCases(const std::vector<Case>& cases) {
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the brackets make blank inputs
  // visible in the failure output.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.text), c.want) << "text: [" << c.text << "]";
}

// Empty or blank text gives an empty object, newlines and commas both end a field, and a trailing
// comma is accepted. Positions start at 1:1, so in "a = 1 b = 2" the stray b is at 1:7.
TEST(HoconParse, ObjectsSeparatorsAndKeys) {
  RunCases({
      {"", "{}"},
      {"{}", "{}"},
      {"  \n\n", "{}"},
      {"a = 1\nb = 2", "{a:1, b:2}"},
      {"a = 1, b = 2", "{a:1, b:2}"},
      {"a = 1, b = 2,", "{a:1, b:2}"},
      {"a: 1\nb {\n c = 2\n} d = 3", "{a:1, b:{c:2}, d:3}"},
      {"{ a = 1 } b = 2", "error: invalid config object! at: 1:11, invalid token b"},
      {"a = 1 b = 2",
       "error: missing comma! at: 1:7, values should have comma or ASCII newline ('\\n') "
       "between them"},
      {"a = 1,, b = 2",
       "error: two adjacent commas at: 1:7, adjacent commas in arrays and objects are invalid!"},
      {"{ a = 1", "error: invalid config object! at: 1:8, parenthesis do not match"},
      {"a { b = 1\n", "error: invalid config object! at: 2:1, parenthesis do not match"},
      {"a = }", "error: invalid value! at: 1:5, unknown value: \"}\""},
      {"= 1", "error: invalid key! at: 1:1, \"=\" is a forbidden character in keys"},
      {"a = 1\n}", "error: invalid config object! at: 2:1, invalid token }"},
      {"a = 1\n} b = 2", "error: invalid key! at: 2:1, \"}\" is a forbidden character in keys"},
      {"a = 1\n\\ = 2", "error: invalid key! at: 2:1, \"\\\\\" is a forbidden character in keys"},
      // Dotted and quoted keys.
      {"\"a.b\" = 1", "{a.b:1}"},
      {"a.b.c = 1", "{a:{b:{c:1}}}"},
      {"a { b { c = 1 } }", "{a:{b:{c:1}}}"},
      {"a. = 1",
       "error: trailing period '.' at: 1:3, (use quoted \"\" empty string if you want an empty "
       "element)"},
      {"a.+= 1",
       "error: trailing period '.' at: 1:2, (use quoted \"\" empty string if you want an empty "
       "element)"},
      {".a = 1",
       "error: leading period '.' at: 1:1, (use quoted \"\" empty string if you want an empty "
       "element)"},
      {"a..b = 1",
       "error: two adjacent periods '.' at: 1:3, (use quoted \"\" empty string if you want an "
       "empty element)"},
      // A key without a separator sets nothing.
      {"a b = 1", "{b:1}"},
      {"{a}", "{}"},
      // The word include as a quoted key or as a value is plain text.
      {"\"include\" = 5", "{include:5}"},
      {"a = include", "{a:include}"},
  });
}

// Objects under the same key merge field by field. Any other pair replaces, so a later scalar
// drops an object and a later object drops a scalar. += appends to an array, starts [x] when the
// key is absent, and nests an appended array as one element.
TEST(HoconParse, RepeatedFieldsAndPlusEquals) {
  RunCases({
      {"a { x = 1 }\na.y = 2", "{a:{x:1, y:2}}"},
      {"a { x = 1 }\na { y = 2 }", "{a:{x:1, y:2}}"},
      {"a { x = 1 }\na = { y = 2 }", "{a:{x:1, y:2}}"},
      {"a = 5\na.b = 1", "{a:{b:1}}"},
      {"a = 5\na { b = 1 }", "{a:{b:1}}"},
      {"a { x = 1 }\na = 5", "{a:5}"},
      {"a = 1\na = 2", "{a:2}"},
      {"list = [1]\nlist += 2", "{list:[1,2]}"},
      {"n += 1", "{n:[1]}"},
      {"n += [1, 2]", "{n:[[1,2]]}"},
      {"s = 1\ns += 2",
       "error: invalid value! at: 2:7, value: \"1\" of the key: \"s\" is not an array"},
      {"s = \"q\\\"x\"\ns += 2",
       "error: invalid value! at: 2:7, value: \"q\\\\x\" of the key: \"s\" is not an array"},
      // A dotted key makes a fresh one-element list that replaces an earlier one.
      {"a { b = [1] }\na.b += 2", "{a:{b:[2]}}"},
  });
}

// Units may touch the number or follow after blanks, but a unit word on the next line starts a new
// key. 1.5 hours renders as 1h0m0s and 2 d as 48h0m0s, while 0.5 s renders as 0s. Floats render in
// exponent form. Hex, underscores and out-of-range numbers fail with a number-parsing message that
// carries no position.
TEST(HoconParse, NumbersDurationsAndScalars) {
  const Case cases[] = {
      {"a = 5 seconds", "{a:5s}"},
      {"a = 5s", "{a:5s}"},
      {"a = 5 s", "{a:5s}"},
      {"a = 1.5 hours", "{a:1h0m0s}"},
      {"a = 0.5 s", "{a:0s}"},
      {"a = 250ms, b = 3 micros, c = 7 ns, d = 2 d", "{a:250ms, b:3µs, c:7ns, d:48h0m0s}"},
      {"a = 5\ns = 1", "{a:5, s:1}"},
      {"a = 5   \ns = 1", "{a:5, s:1}"},
      {"a = 5 apples", "error: invalid config object! at: 1:7, invalid token apples"},
      {"a = 1e3, b = .5, c = 5.", "{a:1e+03, b:5e-01, c:5e+00}"},
      {"a = 0x10", "error: parsing \"0x10\": invalid syntax"},
      {"a = 1_000", "error: parsing \"1_000\": invalid syntax"},
      {"a = 99999999999999999999", "error: parsing \"99999999999999999999\": value out of range"},
      {"a = 9999999999 days", "error: parsing \"9999999999 days\": duration out of range"},
      {"a = 1e300 s", "error: parsing \"1e300 s\": duration out of range"},
      {"a = -5", "{a:-5}"},
      {"a = yes, b = off, c = null, d = true", "{a:true, b:false, c:null, d:true}"},
      {"a = 'c'", "{a:'c'}"},
      {"a = `raw`", "error: invalid value! at: 1:5, unknown value: \"`raw`\""},
  };
  RunCases({std::begin(cases), std::end(cases)});

  // -5 is an identifier, so it is text that the integer getter still reads.
  auto c = ParseString("a = -5\nb = 5");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c->Get("a"))->kind(), Kind::kString);
  EXPECT_EQ((*c->Get("b"))->kind(), Kind::kInt);
  EXPECT_EQ(*c->GetInt("a"), -5);
}

// Words, paths and quoted strings on one line join with their blanks kept, so "x" "y" z gives x y
// z. A bare colon inside a value acts as a separator, so x:y needs a comma after x. A number
// followed by a word fails, but a word followed by a number and unit joins as foo 5s.
TEST(HoconParse, StringsAndJoining) {
  RunCases({
      {"a = hello world", "{a:hello world}"},
      {"a = /var/log/x.log", "{a:/var/log/x.log}"},
      {"a = \"x\" \"y\" z", "{a:x y z}"},
      {"a = x:y\n",
       "error: missing comma! at: 1:6, values should have comma or ASCII newline ('\\n') "
       "between them"},
      {"a = foo # note", "{a:foo}"},
      {"a = \"x # y\"", "{a:x # y}"},
      {"a = 5 foo", "error: invalid config object! at: 1:7, invalid token foo"},
      {"a = foo 5 s", "{a:foo 5s}"},
      {"a = [foo bar]",
       "error: missing comma! at: 1:10, values should have comma or ASCII newline ('\\n') "
       "between them"},
  });

  // Escapes are not decoded: the backslash stays, the quotes go.
  auto c = ParseString(R"(a = "x\"y")");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c->GetString("a"), "x\\y");

  // A tab between joined values stays a tab.
  c = ParseString("a = x\ty");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c->GetString("a"), "x\ty");
  EXPECT_EQ((*c->Get("a"))->type(), Type::kConcatenation);

  // A string that meets the end of its line ends there.
  c = ParseString("a = \"open\nb = 2");
  ASSERT_TRUE(c.ok());
  // The newline that met the open string is kept in its text, and b on the next line still parses.
  EXPECT_EQ(*c->GetString("a"), "open\n");
  EXPECT_EQ(*c->GetInt("b"), 2);
}

// Triple quotes keep inner quotes, newlines and comment markers as text. A fourth closing quote
// stays in the value, and six quotes in a row give an empty string.
TEST(HoconParse, MultiLineStrings) {
  struct MultiCase {
    const char* text;
    const char* want_text;  // the String's own text (quotes kept)
  };
  const MultiCase cases[] = {
      {"a = \"\"\"x\"y\"\"\"", "x\"y"},
      {"a = \"\"\"x\"y\"\"\"\"", "x\"y\""},
      {"a = \"\"\"line1\n# not a comment // nor this\nline3\"\"\"",
       "line1\n# not a comment // nor this\nline3"},
      {"a = \"\"\"\"\"\"", ""},
  };
  for (const auto& c : cases) {
    auto config = ParseString(c.text);
    ASSERT_TRUE(config.ok()) << c.text << ": " << config.error().Text();
    EXPECT_EQ((*config->Get("a"))->text(), c.want_text) << c.text;
  }
  // An unclosed triple-quoted string reports position 0:0 and an empty message.
  RunCases({
      {"a = [\"\"\"x\"\"\", \"y\"]", "{a:[x,y]}"},
      {"a = \"\"\"never closed\n", "error: unclosed multi-line string! at: 0:0, "},
  });
}

// An array can be the root and renders without blanks after commas. Leading or doubled commas fail
// at the offending comma's column, which is 1:2 and 1:4 here.
TEST(HoconParse, Arrays) {
  RunCases({
      {"[1, 2]", "[1,2]"},
      {"[1,]", "[1]"},
      {"[]", "[]"},
      {"[\n1\n2\n]", "[1,2]"},
      {"[1 # one\n# a comment line\n]", "[1]"},
      {"a = [ [1], {b = 2}, \"s\" ]", "{a:[[1],{b:2},s]}"},
      {"[,1]", "error: leading comma at: 1:2, leading comma in arrays and objects are invalid!"},
      {"[1,,2]",
       "error: two adjacent commas at: 1:4, adjacent commas in arrays and objects are invalid!"},
      {"[1 2]",
       "error: missing comma! at: 1:4, values should have comma or ASCII newline ('\\n') "
       "between them"},
      {"[1, 2", "error: invalid config array! at: 1:5, parenthesis do not match"},
      // Nothing after an array root is examined and nothing is resolved.
      {"[${a}] trailing", "[${a}]"},
  });
}

// # and // end the line whatever follows them, quotes included. A comment may sit between = and
// the value, and an unclosed block comment simply ends the text.
TEST(HoconParse, Comments) {
  RunCases({
      {"# first\na = 1 // after\n/* block\n spanning */ b = 2 # c \" ` // /*\nc = 3",
       "{a:1, b:2, c:3}"},
      {"a {\n  # inside\n  x = 1 /* inline */\n}\n", "{a:{x:1}}"},
      {"a = [1, // one\n 2 /* two */, # three\n 3]", "{a:[1,2,3]}"},
      {"a = # comment before the value\n 5", "{a:5}"},
      {"a = 1 /* never closed", "{a:1}"},
  });
}

TEST(HoconParse, SubstitutionSyntax) {
  // The period errors in paths share this message with the same errors in keys.
  const char* kPeriod = "(use quoted \"\" empty string if you want an empty element)";
  RunCases({
      {"a = ${}", "error: invalid substitution! at: 1:7, path expression cannot be empty"},
      {"a = ${?}", "error: invalid substitution! at: 1:8, path expression cannot be empty"},
      {"a = ${b", "error: invalid substitution! at: 1:8, missing closing parenthesis"},
      {"a = ${#}",
       "error: invalid substitution! at: 1:7, comments are not allowed inside substitutions"},
      {"a = ${a$b}", "error: invalid key! at: 1:8, \"$\" is a forbidden character in keys"},
  });
  EXPECT_EQ(Outcome("a = ${a..b}"),
            std::string("error: two adjacent periods '.' at: 1:9, ") + kPeriod);
  EXPECT_EQ(Outcome("a = ${a.}"), std::string("error: trailing period '.' at: 1:8, ") + kPeriod);
  EXPECT_EQ(Outcome("a = ${.a}"), std::string("error: leading period '.' at: 1:7, ") + kPeriod);

  // Blanks inside are dropped; quotes are kept, so a quoted path finds nothing.
  RunCases({
      {"x { y = 1 }\na = ${ x . y }", "{a:1, x:{y:1}}"},
      {"x { y = 1 }\na = ${\"x.y\"}",
       "error: could not resolve substitution: ${\"x.y\"} to a value"},
  });
}

// Find<ParseError> locates the structured error in the chain. Its err_type, line, column and
// message are the parts that Text joins.
TEST(HoconParse, ParseErrorsCarryTheirParts) {
  auto c = ParseString("a = 1 b = 2");
  ASSERT_FALSE(c.ok());
  const auto* e = c.error().Find<ParseError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->err_type, "missing comma!");
  EXPECT_EQ(e->line, 1);
  EXPECT_EQ(e->column, 7);
  EXPECT_EQ(e->message, "values should have comma or ASCII newline ('\\n') between them");

  // Columns count characters, not bytes; a tab is one character.
  c = ParseString("é\t= ü ü }");
  ASSERT_FALSE(c.ok());
  e = c.error().Find<ParseError>();
  ASSERT_NE(e, nullptr);
  // In "é\t= ü ü }" each character counts once, so the brace is column 9 although it sits at byte
  // 12.
  EXPECT_EQ(e->column, 9) << c.error().Text();
}

}  // namespace
}  // namespace vireth::common::hocon
