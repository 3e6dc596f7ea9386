/*
 * Tests the load-test file functions against real files in a temporary directory, with a sink that
 * captures the log lines. One table drives IsLoadTestConfigProvided and GetLoadTestConfig for each
 * case, checking the result, the error prefix and the exact sequence of log lines. A second test
 * covers the NUL-tolerant binary decoding and the configuration-only encoding.
 */
#include "common/vrk-dp-api/load_test_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/vrk-dp-api/model_validation.h"

namespace vireth::common::vrk_dp_api {
namespace {

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/loadtest-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array; the
    // destructor removes the whole directory.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string path;
};

// Contains an unknown key and dropResults true; loading must tolerate the first and keep the
// second.
const char* kGood =
    R"({"detectorRules":{"rules":[]},"lastUpdatedAt":0,"notModified":false,)"
    R"("tableConfiguration":{"pvx":{"table_name":"pvx","frequency":"5"}},"dropResults":true,)"
    R"("somethingElse":1})";

TEST(LoadTestConfig, LoadsOrFailsWithItsTexts) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string file;   // empty: no file
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"good", kGood, ""},
      {"missing", "", "failed to read config file: "},
      {"not json", "{", "failed to unmarshal config file: "},
      {"wrong type", R"({"dropResults":"yes"})", "failed to unmarshal config file: "},
      {"missing members", "{}",
       "config validation failed: validation failure list:\ndetectorRules in body is required\n"
       "lastUpdatedAt in body is required\nnotModified in body is required\n"
       "tableConfiguration in body is required"},
      {"null table entry",
       R"({"detectorRules":{"rules":[]},"lastUpdatedAt":0,"notModified":false,)"
       R"("tableConfiguration":{"pvx":{},"chkconfig":null}})",
       "config validation failed: validation failure list:\n"
       "tableConfiguration.chkconfig in body is required"},
  };
  for (const auto& c : cases) {
    // A missing-file case points at absent.json, which is never written, so Stat and the read both
    // fail.
    std::string path = c.file.empty() ? dir.path + "/absent.json" : dir.Write(c.name, c.file);
    std::vector<std::string> lines;
    auto sink = [&](std::string_view l) { lines.emplace_back(l); };
    EXPECT_EQ(IsLoadTestConfigProvided(path, sink), !c.file.empty()) << c.name;
    auto r = GetLoadTestConfig(path, sink);
    ASSERT_EQ(r.ok(), c.error.empty()) << c.name << ": " << (r.ok() ? "" : r.error().Text());
    // The first three lines are always the check, its outcome and the load attempt; success adds
    // nothing, and failure adds exactly one line with the error text.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Checking for load test config file at: " + path);
    EXPECT_EQ(lines[1], c.file.empty() ? "Load test config file not found."
                                       : "Load test config file found: " + path);
    EXPECT_EQ(lines[2], "Attempting to load the load test config from " + path);
    if (r.ok()) {
      EXPECT_TRUE(r->DropResults);
      EXPECT_EQ(r->Config.TableConfiguration->at("pvx")->at("frequency"), "5");
      EXPECT_EQ(lines.size(), 3u);
      continue;
    }
    // rfind with position 0 can only match at the start, so this is a prefix check on the wrapped
    // error text.
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().Text();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "Failed to load the load test config " + r.error().Text());
    if (c.name == "missing members") {
      // The validation error still carries the ModelFailure payload through Error::Wrap.
      EXPECT_NE(FindModelFailure(r.error()), nullptr);
    }
  }
}

TEST(LoadTestConfig, BinaryFormCarriesTheConfigurationOnly) {
  LoadTestConfigResponse r;
  // Two leading and three trailing NULs must be ignored by UnmarshalBinary.
  std::string padded = std::string(2, '\0') + kGood + std::string(3, '\0');
  ASSERT_TRUE(r.UnmarshalBinary(padded).ok());
  EXPECT_TRUE(r.DropResults);
  auto bin = r.MarshalBinary();
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(bin->find("dropResults"), std::string::npos);
  EXPECT_NE(bin->find(R"("lastUpdatedAt":0)"), std::string::npos);
  // After the failed decode, DropResults still holds true from the earlier successful one.
  EXPECT_FALSE(r.UnmarshalBinary("{bad").ok());
  EXPECT_TRUE(r.DropResults);  // untouched
  EXPECT_TRUE(r.Validate().ok());
}

}  // namespace
}  // namespace vireth::common::vrk_dp_api
