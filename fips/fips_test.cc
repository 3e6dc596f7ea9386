/*
 * Checks the self-check at two levels. CheckCompliance and ReportFipsProvider run on in-memory ELF
 * images with a logger that records messages. The whole CompliantWith path runs in separate
 * processes: on the built agent, on stripped copies of it and on this test binary, comparing exit
 * status and printed lines.
 */
#include "fips/fips.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/crypto/test_support.h"
#include "common/utils/env.h"
#include "fips/elf_test_util.h"

namespace vireth::fips {
namespace {

using common::crypto::testing::RunCommand;
using common::crypto::testing::TempDir;

// Keeps only the message text; the source location is dropped.
class RecordingLineLogger : public LineLogger {
 public:
  void Print(std::string_view message, std::source_location) override {
    lines.emplace_back(message);
  }
  std::vector<std::string> lines;
};

// Two of the four names are expected to carry the marker, so neither the bare "vrkfips" nor "main"
// may count.
TEST(CheckComplianceTest, CountsMarkedSymbols) {
  StringReaderAt reader(
      testing::BuildElf({true,
                         true,
                         true,
                         {"main", "_ZN6vireth6common6crypto14vrkfips_bridge6Sha256Ev",
                          "_ZN6vireth6common6crypto14vrkfips_bridge4SignEv", "vrkfips"}}));
  RecordingLineLogger log;
  auto s = CheckCompliance("/opt/vrk-agent", reader, log);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "FIPS compliance check successful: found 2 BoringCrypto symbols"});
}

// Every failure must leave the log empty, and each message shows how the wrappers nest: the path
// is quoted and each cause follows after ": ".
TEST(CheckComplianceTest, NestsTheCauseOfEachFailure) {
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"not ELF", "#!/bin/sh\nexec /usr/bin/true \"$@\"\n",
       "could not parse \"/x\" as ELF executable: bad magic number"},
      {"stripped", testing::BuildElf({true, true, false, {}}),
       "could not count BoringCrypto symbols in \"/x\": could not read symbol table: no symbol "
       "section"},
      {"no marked symbol", testing::BuildElf({true, true, true, {"main", "_Z6Sha256v"}}),
       "too few BoringCrypto symbols found"},
  };
  for (const auto& c : cases) {
    StringReaderAt reader(c.data);
    RecordingLineLogger log;
    auto s = CheckCompliance("/x", reader, log);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
    EXPECT_TRUE(log.lines.empty()) << c.name;
  }
}

// Only the strict, inactive case fails, yet every case prints exactly one line.
TEST(ReportFipsProviderTest, StrictBuildsNeedAnActiveProvider) {
  struct Case {
    bool active, strict, ok;
    std::string line;
  } cases[] = {
      {true, false, true, "OpenSSL FIPS provider is active"},
      {false, false, true, "OpenSSL FIPS provider is not active"},
      {true, true, true, "OpenSSL FIPS provider is active"},
      {false, true, false, "OpenSSL FIPS provider is not active"},
  };
  for (const auto& c : cases) {
    RecordingLineLogger log;
    auto s = ReportFipsProvider(c.active, c.strict, log);
    EXPECT_EQ(s.ok(), c.ok);
    EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
  }
}

// ---- the check on real executables, each run as its own process

const std::regex kLinePrefix(R"(vrk-fips: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} fips\.cc:\d+: )");

// Copies the agent and its monitor library into the temporary directory; skip_existing leaves a
// library already copied there in place instead of failing.
std::string CopyAgent(const TempDir& dir, const std::string& name) {
  std::string path = dir.File(name);
  std::filesystem::copy_file(VRK_AGENT_PATH, path);
  // The agent finds the monitor library beside itself.
  std::filesystem::path lib =
      std::filesystem::path(VRK_AGENT_PATH).parent_path() / "libdummypvxmonitor.so";
  std::filesystem::copy_file(lib, dir.File("libdummypvxmonitor.so"),
                             std::filesystem::copy_options::skip_existing);
  return path;
}

// The output must be exactly two lines: the success line with a count of at least 1 and no leading
// zero, then the provider line in either state.
TEST(CompliantTest, BuiltAgentPasses) {
  auto r = RunCommand({VRK_AGENT_PATH, "--fips-self-check"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::smatch m;
  const std::regex success(
      std::string(R"(^vrk-fips: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )") +
      R"(fips\.cc:\d+: FIPS compliance check successful: found ([1-9]\d*) )" +
      R"(BoringCrypto symbols\n)" +
      R"(vrk-fips: .* fips\.cc:\d+: OpenSSL FIPS provider is (not )?active\n$)");
  EXPECT_TRUE(std::regex_match(r.output, m, success)) << r.output;
}

// --strip-debug keeps the static symbol table, so the count still succeeds.
TEST(CompliantTest, StrippingDebugInfoKeepsTheCheckPassing) {
  TempDir dir;
  std::string copy = CopyAgent(dir, "vrk-agent");
  auto strip = RunCommand({"/usr/bin/strip", "--strip-debug", copy});
  ASSERT_EQ(strip.exit_code, 0) << strip.output;
  auto r = RunCommand({copy, "--fips-self-check"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("FIPS compliance check successful: found "), std::string::npos);
}

// --strip-all removes the static symbol table, so ElfFile finds no SHT_SYMTAB and the chain ends
// in "no symbol section" after the copy's own quoted path.
TEST(CompliantTest, FullyStrippedAgentFailsWithNestedMessages) {
  TempDir dir;
  std::string copy = CopyAgent(dir, "vrk-agent");
  auto strip = RunCommand({"/usr/bin/strip", "--strip-all", copy});
  ASSERT_EQ(strip.exit_code, 0) << strip.output;
  auto r = RunCommand({copy, "--fips-self-check"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  std::string want = "FIPS compliance check failed: could not count BoringCrypto symbols in \"" +
                     copy + "\": could not read symbol table: no symbol section\n";
  EXPECT_TRUE(r.output.ends_with(want)) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, kLinePrefix)) << r.output;
}

// This test program does not link the bridge, so the check run on it must
// fail. The parent re-runs the binary with only the child case enabled.
constexpr const char* kChildEnv = "VRK_FIPS_TEST_CHILD";

// Skipped in ordinary runs. With the variable set it runs the check with an always-active provider
// and strict off, so only the symbol count can fail. Reaching exit(0) means the check returned,
// which the parent would see as status 0.
TEST(CompliantChild, RunCheck) {
  if (!common::utils::Env::Lookup(kChildEnv)) GTEST_SKIP() << "run by ProgramWithoutBridgeFails";
  CompliantWith([] { return true; }, false);
  std::exit(0);
}

// The variable is set in this process before RunCommand starts the child, which runs only
// RunCheck; the expected status 1 and message come from Fatal.
TEST(CompliantTest, ProgramWithoutBridgeFails) {
  common::utils::ScopedEnv child(kChildEnv, "1");
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = RunCommand({self, "--gtest_filter=CompliantChild.RunCheck"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find(": FIPS compliance check failed: too few BoringCrypto symbols found\n"),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace vireth::fips
