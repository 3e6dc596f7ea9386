// Malformed input of every kind must end in a value or an error: no crash,
// hang or sanitizer report.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/hocon/hocon.h"
#include "common/utils/env.h"

namespace vireth::common::hocon {
namespace {

// Touches comments, plain and optional substitutions, triple-quoted text, +=, dotted and quoted
// keys and duration units, so that its prefixes and mutations reach many parser paths; the first
// test asserts that it parses whole.
constexpr char kSample[] = R"(# Agent configuration.
logging {
  debug = false
  lumberjackLogger { filename = /var/log/agent.log, maxsize = 20, compress = true }
}
extensionServer { socket = ${?OSQUERY_SOCKET}, timeout = 3 s }
base { x = 1, list = [1, 2.5, "three", null] }
copy = ${base}
copy = { y = """multi
line "text" """ }
list = [1]
list += 2
jitter.max = 1 minute /* inline */ , jitter.min = 500ms
key = ${base.x}/keys // comment
alt = 1
alt = ${?NOT_SET_ANYWHERE}
quoted."dotted.key" = 'c'
)";

// Parses and, on success, exercises the result.
void Exercise(std::string_view text) {
  // On failure the only demand is a non-empty message; on success, rendering, merging with itself
  // and one lookup must run through, whatever a mutated text made of logging.debug, so their
  // results are dropped.
  auto c = ParseString(text);
  if (!c.ok()) {
    EXPECT_FALSE(c.error().Text().empty());
    return;
  }
  std::string rendered = c->String();
  Config merged = c->WithFallback(*c);
  (void)merged.GetString("logging.debug");
  (void)rendered;
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  // Reserving once keeps the 200000-fold repeats below from reallocating as they grow.
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

std::string ErrorOf(std::string_view text) {
  auto c = ParseString(text);
  // Folding success into "ok" lets one EXPECT_EQ check either outcome, including the exact error
  // text.
  return c.ok() ? "ok" : c.error().Text();
}

TEST(HoconRobustness, EveryTruncationOfADocument) {
  ASSERT_TRUE(ParseString(kSample).ok()) << ParseString(kSample).error().Text();
  std::string_view sample(kSample);
  // n runs from 0, the empty text, to one byte short of the whole, which the assertion above
  // already covered.
  for (size_t n = 0; n < sample.size(); ++n) Exercise(sample.substr(0, n));
}

TEST(HoconRobustness, RandomMutations) {
  // A fixed seed makes the 3000 mutated texts the same on every run, so any failure reproduces.
  std::mt19937 rng(20261215);
  const std::string alphabet = "{}[]\"'`$?.,:=+#/*\\\n\t ab1\x00\xff\xc3";
  std::string_view sample(kSample);
  for (int i = 0; i < 3000; ++i) {
    std::string text(sample);
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // at may equal the size so an insert can append at the end; erase and overwrite need a byte
      // there, so they skip that case.
      size_t at = rng() % (text.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    Exercise(text);
  }
}

TEST(HoconRobustness, NestingLimit) {
  // The root object is the first level.
  std::string ok = Repeat("a{", kMaxNesting - 1) + Repeat("}", kMaxNesting - 1);
  EXPECT_EQ(ErrorOf(ok), "ok");
  std::string deep = Repeat("a{", kMaxNesting) + Repeat("}", kMaxNesting);
  // One brace more crosses the limit; with the limit at 1000, the 1000th "a{" puts its brace at
  // column 2000, where the error points.
  EXPECT_EQ(ErrorOf(deep),
            "nesting too deep! at: 1:2000, objects and arrays nest deeper than 1000 levels");
  // 1000 brackets pass and the 1001st, at column 1001, fails, so an array that opens the text
  // counts as the first level itself.
  EXPECT_EQ(ErrorOf(Repeat("[", kMaxNesting) + Repeat("]", kMaxNesting)), "ok");
  EXPECT_EQ(ErrorOf(Repeat("[", kMaxNesting + 1) + Repeat("]", kMaxNesting + 1)),
            "nesting too deep! at: 1:1001, objects and arrays nest deeper than 1000 levels");

  // Each goes far past the limit by another route: braces after keys, brackets in a value, dotted
  // keys, unclosed objects, and arrays and objects in turn; all must fail with the nesting message
  // though most never close.
  const std::string hostile[] = {
      Repeat("a{", 200000),
      "a = " + Repeat("[", 200000) + "1",
      Repeat("a.", 200000) + "a = 1",
      Repeat("a = {", 100000) + "}",
      "a = " + Repeat("[{b = ", 100000),
  };
  for (const auto& text : hostile) {
    EXPECT_NE(ErrorOf(text).find("nesting too deep!"), std::string::npos) << text.substr(0, 20);
  }
  // These only need to fail, with any message.
  for (const auto& text : {Repeat("[", 200000), Repeat("{", 200000), Repeat("{[", 200000)}) {
    EXPECT_NE(ErrorOf(text), "ok");
  }
}

TEST(HoconRobustness, NestingLimitNamesTheFile) {
  auto dir = std::filesystem::temp_directory_path() / ("hocon_deep_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto main = (dir / "main.conf").string();
  auto deep = (dir / "deep.conf").string();
  // Each temporary stream is flushed and closed at the end of its statement, before the files are
  // read.
  std::ofstream(main) << Repeat("a{", 500) << "\ninclude \"deep.conf\"\n" << Repeat("}", 500);
  std::ofstream(deep) << Repeat("b{", 600) << Repeat("}", 600);
  auto c = ParseResource(main);
  ASSERT_FALSE(c.ok());
  // The root of main.conf and its 500 braces use 501 levels, leaving 499 for deep.conf, so its
  // 500th brace, at column 1000, crosses the limit and the message names deep.conf.
  EXPECT_EQ(
      c.error().Text(),
      "nesting too deep! at: 1:1000, objects and arrays nest deeper than 1000 levels in " + deep);
  std::filesystem::remove_all(dir);
}

TEST(HoconRobustness, SubstitutionsThatNeverSettle) {
  std::string ring;
  for (int i = 0; i < 1500; ++i) {
    // Each key refers to the next and the last wraps to a0, forming one cycle of 1500.
    ring += "a" + std::to_string(i) + " = ${a" + std::to_string((i + 1) % 1500) + "}\n";
  }
  auto c = ParseString(ring);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The cycle is left unresolved; a7 keeps its substitution text.
  EXPECT_EQ(*c->GetString("a7"), "${a8}");

  std::string long_ring;
  for (int i = 0; i < 20000; ++i) {
    long_ring += "a" + std::to_string(i) + " = ${a" + std::to_string((i + 1) % 20000) + "}\n";
  }
  // The same ring at 20000 keys hits the substitution depth limit instead.
  EXPECT_NE(ErrorOf(long_ring).find("substitutions nest deeper"), std::string::npos);

  // Each level copies the one below it ten times.
  std::string laughs = "l0 = [x, x, x, x, x, x, x, x, x, x]\n";
  // l0 holds 10 x's and each level ten copies of the one before, so l11 would hold 10^12.
  for (int i = 1; i < 12; ++i) {
    laughs += "l" + std::to_string(i) + " = [" + Repeat("${l" + std::to_string(i - 1) + "}, ", 10) +
              "]\n";
  }
  EXPECT_EQ(ErrorOf(laughs), "substitutions expand the document beyond its size limit");

  // Each copy nests one level deeper than the one it copies.
  std::string tower;
  // Resolving f0 would nest 1500 objects; only failure is required.
  for (int i = 0; i < 1500; ++i) {
    tower += "f" + std::to_string(i) + " = { x = ${f" + std::to_string(i + 1) + "} }\n";
  }
  tower += "f1500 = 1\n";
  EXPECT_NE(ErrorOf(tower), "ok");

  // A field given again and again with alternatives.
  std::string alternatives = "a = 1\n" + Repeat("a = ${?NOT_SET_ANYWHERE_X}\n", 100000);
  auto alt = ParseString(alternatives);
  ASSERT_TRUE(alt.ok()) << alt.error().Text();
  EXPECT_EQ(*alt->GetInt("a"), 1);

  // Self-reference, unclosed openers, long runs of optional substitutions and a path into a
  // self-referring object need only end without a crash.
  const std::string others[] = {
      Repeat("a = ${a}\n", 1000),
      Repeat("${", 10000),
      "a = " + Repeat("${?x}", 100000),
      "a = [" + Repeat("${?a},", 100000) + "]",
      "a { b = ${a} }\nc = ${a}\nd = ${c.b}",
  };
  for (const auto& text : others) Exercise(text);
}

TEST(HoconRobustness, HugeTextsAndOddBytes) {
  // 2 << 20 is 2097152 bytes.
  const size_t kBig = 2 << 20;
  std::string big_quoted = "a = \"" + std::string(kBig, 'x') + "\"";
  auto c = ParseString(big_quoted);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->GetString("a")->size(), kBig);

  // Unclosed quotes and comments, floods of one token, NULs kept by explicit lengths, malformed or
  // truncated UTF-8, a leading byte-order mark and numbers with 100000 digits must each end in a
  // value or an error.
  const std::string cases[] = {
      "a = " + std::string(kBig, 'x'),
      "a = \"\"\"" + std::string(kBig, 'y') + "\"\"\"",
      "a = \"\"\"" + std::string(kBig, 'y'),
      "# " + std::string(kBig, 'c'),
      "/* " + std::string(kBig, 'c'),
      "a = " + Repeat("x ", kBig / 2),
      "k" + std::string(kBig, 'k') + " = 1",
      Repeat(",", 1 << 20),
      Repeat("}", 1 << 20),
      Repeat("\"", 1 << 20),
      Repeat("\"\"\"", 1 << 18),
      std::string("a = \0\0\0", 7),
      std::string("a\0b = 1\n\0 = 2", 13),
      std::string("a = \"x\0y\"", 9),
      std::string(1000, '\0'),
      "a = \xff\xfe\xfd",
      "\xc3 = 1",
      "a = \"\xe2\x82\"",
      "a = caf\xc3\xa9 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf",
      "\xef\xbb\xbf a = 1",
      "a = 1 \xf0\x9f",
      std::string(1 << 16, '\xff'),
      "a = 1e" + std::string(100000, '9'),
      "a = " + std::string(100000, '9') + " days",
      "a = 0x" + std::string(100000, 'f'),
      "a = ." + std::string(100000, '5') + "e-99999999999",
  };
  for (const auto& text : cases) Exercise(text);

  // Invalid bytes pass through as text.
  auto odd = ParseString("a = \xff\xfe");
  ASSERT_TRUE(odd.ok()) << odd.error().Text();
  EXPECT_EQ(*odd->GetString("a"), "\xff\xfe");
}

TEST(HoconRobustness, IncludesThatMultiply) {
  auto dir =
      std::filesystem::temp_directory_path() / ("hocon_includes_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Every file includes the next one twice: two to the thirty reads.
  for (int i = 0; i < 30; ++i) {
    std::string next = "include \"f" + std::to_string(i + 1) + ".conf\"\n";
    std::ofstream(dir / ("f" + std::to_string(i) + ".conf")) << next << next;
  }
  std::ofstream(dir / "f30.conf") << "leaf = 1";
  auto c = ParseResource((dir / "f0.conf").string());
  ASSERT_FALSE(c.ok());
  // Only the fragment is checked, not the limit's count.
  EXPECT_NE(c.error().Text().find("files included"), std::string::npos) << c.error().Text();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vireth::common::hocon
