/*
 * Checks what happens after parsing: substitutions resolved against the document and then the
 * environment, include directives that read further files, and ParseResource, which parses a file
 * from disk. Outcome and RunCases compare one string per case exactly as the parser tests do.
 * TempDir builds a private file tree for each include test, and ScopedEnv sets or unsets
 * environment variables within a scope. Relative includes in text given to ParseString are placed
 * beside the file named by VRK_CONFIG_PATH, so the include tests point that variable at a file
 * inside their TempDir first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/hocon/hocon.h"
#include "common/utils/env.h"

namespace vireth::common::hocon {
namespace {

using utils::Env;
using utils::ScopedEnv;

std::string Outcome(std::string_view text) {
  auto c = ParseString(text);
  if (!c.ok()) return "error: " + c.error().Text();
  return c->String();
}

struct Case {
  const char* text;
  const char* want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.text), c.want) << "text: [" << c.text << "]";
}

// Paths are looked up in the document before the environment, so a field named like a variable
// hides it. A ${?x} that finds nothing removes its field, its array element or its piece of a
// joined string, while ${x} fails and names the path. On a repeated key, an object merges with a
// substitution that yields an object but cannot be joined with a scalar one.
TEST(HoconSubstitutions, DocumentThenEnvironment) {
  // Unsetting these two keeps the optional cases independent of the outer environment. An empty
  // variable still counts as set and yields an empty string.
  ScopedEnv unset_override("VRK_HOCON_TEST_OVERRIDE", std::nullopt);
  ScopedEnv unset_nothing("VRK_HOCON_TEST_NOTHING", std::nullopt);
  ScopedEnv home("VRK_HOCON_TEST_HOME", "/home/agent");
  ScopedEnv quoted("VRK_HOCON_TEST_QUOTED", "say \"hi\"");
  ScopedEnv number("VRK_HOCON_TEST_PORT", "8443");
  ScopedEnv empty("VRK_HOCON_TEST_EMPTY", "");
  RunCases({
      {"a = ${b}\nb = 1", "{a:1, b:1}"},
      {"a = ${b}\nb = ${c}\nc = 3", "{a:3, b:3, c:3}"},
      {"a = ${b.c}\nb { c = 2 }", "{a:2, b:{c:2}}"},
      {"a { b = ${a.c}, c = 1 }", "{a:{b:1, c:1}}"},
      {"a = ${?VRK_HOCON_TEST_NOTHING}", "{}"},
      {"a = [1, ${?VRK_HOCON_TEST_NOTHING}, 2]", "{a:[1,2]}"},
      {"a = x${?VRK_HOCON_TEST_NOTHING}y", "{a:xy}"},
      {"a = 1\na = ${?VRK_HOCON_TEST_OVERRIDE}", "{a:1}"},
      {"a = ${VRK_HOCON_TEST_HOME}/bin", "{a:/home/agent/bin}"},
      {"a = ${VRK_HOCON_TEST_EMPTY}", "{a:}"},
      {"VRK_HOCON_TEST_HOME = /doc\na = ${VRK_HOCON_TEST_HOME}",
       "{VRK_HOCON_TEST_HOME:/doc, a:/doc}"},
      {"a = ${missing}", "error: could not resolve substitution: ${missing} to a value"},
      {"a = ${b.c}\nb = 5",
       "error: could not resolve substitution: ${b.c} to a value: b is not an object"},
      // Repeated fields with substitutions.
      {"base { x = 1 }\na = ${base}\na = { y = 2 }", "{a:{x:1, y:2}, base:{x:1}}"},
      {"b { y = 2 }\na { x = 1 }\na = ${b}", "{a:{x:1, y:2}, b:{y:2}}"},
      {"a = { x = 1 }\na = ${b}\nb = 5",
       "error: invalid concatenation! at: 0:0, objects cannot be concatenated with other types"},
      {"x = 1\ny = 2\na = ${x}\na = ${y}", "{a:12, x:1, y:2}"},
      {"a = 1\na = ${b}\nb = 2", "{a:2, b:2}"},
      {"a = 1\na = ${?b}\na = ${?c}\nc = 3", "{a:3, c:3}"},
      // Later fields win before anything is looked up.
      {"a = ${b}\nb = 1\nb = 2", "{a:2, b:2}"},
  });

  auto c = ParseString("a = 1\na = ${?VRK_HOCON_TEST_PORT}\nq = ${VRK_HOCON_TEST_QUOTED}");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Text from the environment stays text; the text getters still convert it.
  EXPECT_EQ((*c->Get("a"))->kind(), Kind::kString);
  EXPECT_EQ(*c->GetInt("a"), 8443);
  EXPECT_EQ((*c->Get("q"))->text(), "say \"hi\"");
  // text() keeps the variable's quotes, while GetString reads them as quoting and drops them,
  // giving say hi.
  EXPECT_EQ(*c->GetString("q"), "say hi");
}

// inner gains z under a but not under base, so merging into a worked on a copy of base. Keys
// render in sorted order, which puts a before base.
TEST(HoconSubstitutions, CopiesLeaveTheReferencedFieldAlone) {
  auto c = ParseString("base { x = 1, inner { y = 1 } }\na = ${base}\na = { inner { z = 2 } }");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->String(), "{a:{inner:{y:1, z:2}, x:1}, base:{inner:{y:1}, x:1}}");
}

// A field whose lookup comes back to itself, directly or round a cycle, stays as its ${...} text
// instead of failing, and fields outside the cycle still resolve. In the last case b, which only
// leads back to a, stays ${a}.
TEST(HoconSubstitutions, SelfReferencesAndCyclesStayUnresolved) {
  RunCases({
      {"a = ${a}", "{a:${a}}"},
      {"a = ${b}\nb = ${a}", "{a:${b}, b:${a}}"},
      {"a = ${b}\nb = ${c}\nc = ${a}\nd = 1", "{a:${b}, b:${c}, c:${a}, d:1}"},
      {"a = ${?b}\nb = ${?a}", "{a:${?b}, b:${?a}}"},
      {"a = { b = ${a} }", "{a:{b:${a}}}"},
      // An alternative that leads back to its own field keeps the earlier value.
      {"a = 1\na = ${?a}", "{a:1}"},
      {"a = 1\na = ${b}\nb = ${a}", "{a:1, b:${a}}"},
  });
}

// Owns one directory under the system temp path for a test's lifetime. The destructor removes it
// along with everything Write put there.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hocon_test_XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl in place, so path_ is copied from tmpl only after the
    // call. On failure the test is marked failed and the template itself is kept.
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

  // Creates missing parent directories, writes the text in binary mode and returns the full path,
  // ready for VRK_CONFIG_PATH or ParseResource.
  std::string Write(const std::string& rel, std::string_view text) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  std::string path_;
};

// main.conf is in x/, so every include resolves from x/: even "/abs.conf" finds x/abs.conf, and
// ../y.conf reaches the top. file(), classpath() and required(), alone or nested, all read the
// same file here. A missing file is skipped unless required. Included fields land at the include's
// place, so they override earlier fields and lose to later ones.
TEST(HoconIncludes, PlacesAndForms) {
  TempDir dir;
  std::string main = dir.Write("x/main.conf", "");
  dir.Write("x/other.conf", "from = other");
  dir.Write("x/abs.conf", "from = abs");
  dir.Write("y.conf", "from = y");
  ScopedEnv config_path("VRK_CONFIG_PATH", main);
  RunCases({
      {"include \"other.conf\"", "{from:other}"},
      {"include \"/abs.conf\"", "{from:abs}"},
      {"include \"../y.conf\"", "{from:y}"},
      {"include file(\"other.conf\")", "{from:other}"},
      {"include classpath( \"other.conf\" )", "{from:other}"},
      {"include required(\"other.conf\")", "{from:other}"},
      {"include required(file(\"other.conf\"))", "{from:other}"},
      {"include required(classpath(\"other.conf\"))", "{from:other}"},
      {"include \"absent.conf\"\na = 1", "{a:1}"},
      {"a { include \"other.conf\" }", "{a:{from:other}}"},
      {"include \"other.conf\" # after\na = 1", "{a:1, from:other}"},
      {"include \"other.conf\"\nfrom = here", "{from:here}"},
      {"from = here\ninclude \"other.conf\"", "{from:other}"},
      {"include other.conf",
       "error: invalid value! at: 1:9, expected quoted string, optionally wrapped in "
       "'file(...)' or 'classpath(...)'"},
      {"include file \"x\"", "error: invalid value! at: 1:14, missing opening parenthesis"},
      {"include required \"x\"", "error: invalid value! at: 1:18, missing opening parenthesis"},
      {"include file(\"other.conf\"",
       "error: invalid value! at: 1:26, missing closing parenthesis"},
      {"include required(file(\"other.conf\")",
       "error: invalid value! at: 1:36, missing closing parenthesis"},
  });
  // The open error names the resolved path under x/, not the text written in the include.
  std::string missing = (std::filesystem::path(dir.path()) / "x/absent.conf").string();
  EXPECT_EQ(Outcome("include required(\"absent.conf\")"),
            "error: could not parse resource: open " + missing + ": No such file or directory");
}

// top.conf sets name and includes conf.d/main.conf. That file includes common.conf, then copies
// defaults into logging before changing size, which leaves defaults at 10.
TEST(HoconIncludes, IncludedTextJoinsTheDocument) {
  TempDir dir;
  dir.Write("conf.d/main.conf", R"(
    defaults { level = info, size = 10 }
    include required("common.conf")
    logging = ${defaults}
    logging = { size = 20 }
  )");
  // Substitutions of an included file resolve against the whole document;
  // text after a braced root is ignored; includes met inside included files
  // are placed relative to the file given to ParseResource.
  dir.Write("common.conf", R"({ service = ${name}, list = [1]
    include "nested.conf" } junk = )");
  dir.Write("conf.d/common.conf", "wrong = place");
  dir.Write("nested.conf", "nested = yes");
  auto c = ParseResource(dir.Write("top.conf", "name = agent\ninclude \"conf.d/main.conf\""));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(*c->GetString("service"), "agent");
  EXPECT_EQ(*c->GetString("logging.level"), "info");
  EXPECT_EQ(*c->GetInt("logging.size"), 20);
  EXPECT_EQ(*c->GetInt("defaults.size"), 10);
  EXPECT_TRUE(*c->GetBoolean("nested"));
  // GetString on an absent key gives an empty string. These two show that the same-named file
  // beside main.conf was not read and that the text after the braced root was dropped.
  EXPECT_EQ(*c->GetString("wrong"), "");
  EXPECT_EQ(*c->GetString("junk"), "");
}

TEST(HoconIncludes, Failures) {
  TempDir dir;
  std::string main = dir.Write("main.conf", "");
  dir.Write("array.conf", "[1, 2]");
  dir.Write("self.conf", "include \"self.conf\"");
  dir.Write("bad.conf", "a = 1 b = 2");
  {
    ScopedEnv config_path("VRK_CONFIG_PATH", main);
    RunCases({
        {"include \"array.conf\"",
         "error: invalid value! at: 1:9, included file cannot contain an array as the root "
         "value"},
        {"include \"bad.conf\"",
         "error: missing comma! at: 1:7, values should have comma or ASCII newline ('\\n') "
         "between them"},
    });
    // self.conf includes itself until the 64-level limit stops it. The message names the file in
    // both of its places, and both are self.conf here.
    std::string self = (std::filesystem::path(dir.path()) / "self.conf").string();
    EXPECT_EQ(Outcome("include \"self.conf\""),
              "error: include too deep! at: 1:9, includes nest deeper than 64 levels at \"" + self +
                  "\" in " + self);
    // A directory is found but cannot be read.
    std::filesystem::create_directory(std::filesystem::path(dir.path()) / "adir");
    std::string adir = (std::filesystem::path(dir.path()) / "adir").string();
    EXPECT_EQ(Outcome("include \"adir\""),
              "error: could not parse resource: read " + adir + ": Is a directory");
  }
  // With VRK_CONFIG_PATH unset, a relative include in parsed text has no base and fails with a
  // path error instead of a file error.
  ScopedEnv unset("VRK_CONFIG_PATH", std::nullopt);
  EXPECT_EQ(Outcome("include \"x.conf\""), "error: could not get input config path");
}

TEST(HoconIncludes, ChainOfSixtyFourLevelsIsAllowed) {
  TempDir dir;
  for (int i = 1; i <= 65; ++i) {
    // The last file, f65, includes nothing, so the chain ends there. Reading v65 then proves every
    // level was followed.
    std::string next = i < 65 ? "include \"f" + std::to_string(i + 1) + ".conf\"\n" : "";
    dir.Write("f" + std::to_string(i) + ".conf",
              next + "v" + std::to_string(i) + " = " + std::to_string(i));
  }
  // main -> f1 -> ... -> f64 is 64 levels; one more is refused.
  std::string main = dir.Write("main.conf", "include \"f2.conf\"");
  auto c = ParseResource(main);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(*c->GetInt("v65"), 65);
  main = dir.Write("main.conf", "include \"f1.conf\"");
  c = ParseResource(main);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("include too deep!"), std::string::npos) << c.error().Text();
  EXPECT_NE(c.error().Text().find("f64.conf"), std::string::npos) << c.error().Text();
}

// While reading, ParseResource points VRK_CONFIG_PATH at the file, which is why ${VRK_CONFIG_PATH}
// gives the file's own path. Afterwards it restores the earlier value or the unset state, also
// when resolution fails. A file that cannot be opened gives an error whose Cause is the bare open
// error.
TEST(HoconParseResource, SetsAndRestoresTheConfigPath) {
  TempDir dir;
  std::string file = dir.Write("agent.conf", "path = ${VRK_CONFIG_PATH}");
  {
    ScopedEnv before("VRK_CONFIG_PATH", "/previous/value.conf");
    auto c = ParseResource(file);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ(*c->GetString("path"), file);
    EXPECT_EQ(Env::Lookup("VRK_CONFIG_PATH"), std::optional<std::string>("/previous/value.conf"));
  }
  {
    ScopedEnv unset("VRK_CONFIG_PATH", std::nullopt);
    auto c = ParseResource(dir.Write("broken.conf", "a = ${nowhere}"));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(Env::Lookup("VRK_CONFIG_PATH"), std::nullopt);
  }
  std::string missing = dir.path() + "/missing.conf";
  auto c = ParseResource(missing);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(),
            "could not parse resource: open " + missing + ": No such file or directory");
  ASSERT_NE(c.error().Cause(), nullptr);
  EXPECT_EQ(c.error().Cause()->Text(), "open " + missing + ": No such file or directory");
}

// An agent configuration as deployed: a main file that pulls in shared
// settings, an optional site override that may be absent, and substitutions
// from the environment.
TEST(HoconAgentConfig, RealisticTreeParses) {
  // site-override.conf is not written until the end, so the first parse runs with that optional
  // include absent.
  TempDir dir;
  dir.Write("configs/common/logging.conf", R"(
    logging {
      debug = false
      lumberjackLogger {
        filename = /var/log/vireth/agent.log
        maxsize = 20   // megabytes
        maxage = 30
        maxbackups = 10
        compress = true
      }
    }
  )");
  // vrkAdhoc copies vrkClient and then replaces only endpoint, so its timeout and retry come from
  // vrkClient.
  dir.Write("configs/common/clients.conf", R"(
    vrkClient {
      endpoint = "https://vrk-dp.{region}.{domain_name}"
      timeout = 30 seconds
      retry { attempts = 3, backoff = 500ms }
    }
    vrkAdhoc = ${vrkClient}
    vrkAdhoc = { endpoint = "https://vrk-adhoc.{region}.{domain_name}" }
  )");
  // key uses HOME_DIR before it is defined, which works because substitutions resolve against the
  // finished document. logging.debug = ${?VRK_TEST_DEBUG} replaces the included false with the
  // variable's yes.
  std::string main = dir.Write("configs/prod-linux.conf", R"(
    # Production agent configuration.
    include required("common/logging.conf")
    include required(file("common/clients.conf"))
    include "site-override.conf"

    extensionServer {
      socket = ${?VRK_TEST_OSQUERY_SOCKET}
      timeout = 3s
    }
    logging.debug = ${?VRK_TEST_DEBUG}
    jitter { min = 1s, max = 1 minute }
    circuitBreaker {
      vrkDp { maxRequests = 5, interval = 60s, timeout = 30s, failureRatio = 0.6 }
    }
    plugin {
      kelvra_openscap { table_name = kelvra_openscap, interval = 60, enabled = true }
    }
    rootCertDirectories = ["/etc/pki/tls/certs", "/etc/ssl/certs"]
    rootCertDirectories += "/usr/local/share/ca-certificates"
    integrationTest.allowedList = [uptime, processes]
    key = ${HOME_DIR}/.vireth/keys
    HOME_DIR = /opt/vireth
  )");
  ScopedEnv socket("VRK_TEST_OSQUERY_SOCKET", "/var/osquery/osquery.em");
  ScopedEnv debug("VRK_TEST_DEBUG", "yes");

  auto parsed = ParseResource(main);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  const Config& c = *parsed;
  EXPECT_EQ(*c.GetString("logging.lumberjackLogger.filename"), "/var/log/vireth/agent.log");
  EXPECT_EQ(*c.GetInt("logging.lumberjackLogger.maxsize"), 20);
  EXPECT_TRUE(*c.GetBoolean("logging.lumberjackLogger.compress"));
  EXPECT_TRUE(*c.GetBoolean("logging.debug"));
  EXPECT_EQ(*c.GetString("extensionServer.socket"), "/var/osquery/osquery.em");
  EXPECT_EQ(*c.GetDuration("extensionServer.timeout"), std::chrono::seconds(3));
  EXPECT_EQ(*c.GetDuration("jitter.max"), std::chrono::minutes(1));
  EXPECT_EQ(*c.GetDuration("vrkClient.timeout"), std::chrono::seconds(30));
  EXPECT_EQ(*c.GetString("vrkClient.endpoint"), "https://vrk-dp.{region}.{domain_name}");
  EXPECT_EQ(*c.GetString("vrkAdhoc.endpoint"), "https://vrk-adhoc.{region}.{domain_name}");
  EXPECT_EQ(*c.GetDuration("vrkAdhoc.retry.backoff"), std::chrono::milliseconds(500));
  EXPECT_EQ(*c.GetFloat64("circuitBreaker.vrkDp.failureRatio"), 0.6);
  auto breakers = c.GetObject("circuitBreaker");
  ASSERT_TRUE(breakers.ok());
  EXPECT_EQ(breakers->size(), 1u);
  // Each field comes back as text in its literal spelling, so the number reads 60 and the boolean
  // reads true.
  auto plugin = c.GetStringMapString("plugin.kelvra_openscap");
  ASSERT_TRUE(plugin.ok());
  EXPECT_EQ((std::map<std::string, std::string>{
                {"table_name", "kelvra_openscap"}, {"interval", "60"}, {"enabled", "true"}}),
            *plugin);
  EXPECT_EQ(*c.GetStringSlice("rootCertDirectories"),
            (std::vector<std::string>{"/etc/pki/tls/certs", "/etc/ssl/certs",
                                      "/usr/local/share/ca-certificates"}));
  EXPECT_EQ(*c.GetStringSlice("integrationTest.allowedList"),
            (std::vector<std::string>{"uptime", "processes"}));
  EXPECT_EQ(*c.GetString("key"), "/opt/vireth/.vireth/keys");
  // Wrong kinds surface as typed errors the section readers can name.
  auto wrong = c.GetDuration("logging.lumberjackLogger.maxsize");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Find<ConfigValueError>(), nullptr);

  // The optional override, once present, wins over the shared settings.
  dir.Write("configs/site-override.conf", "logging.lumberjackLogger.maxsize = 50");
  // The override is included after the shared files, so it changes maxsize while maxage still
  // comes from logging.conf.
  parsed = ParseResource(main);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(*parsed->GetInt("logging.lumberjackLogger.maxsize"), 50);
  EXPECT_EQ(*parsed->GetInt("logging.lumberjackLogger.maxage"), 30);
}

}  // namespace
}  // namespace vireth::common::hocon
