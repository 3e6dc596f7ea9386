/*
 * Checks that the agent id comes back byte for byte, with its spaces and newline kept, for
 * differently spelled paths to one directory. It also checks that a missing file gives a not-exist
 * error naming the path.
 */
#include "common/utils/agent_id.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"

namespace vireth::common::utils {
namespace {

TEST(AgentIdTest, ReadsTheFileUnchanged) {
  char tmpl[] = "/tmp/agent_id_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/vrk-agent-id") << " ocid1.agent.x \n";

  struct Case {
    std::string dir;
    std::string want;  // empty when a failure is expected
  };
  // A trailing slash, a doubled slash and a `sub/..` all reach the same file; `sub` is never
  // created, so the last case passes only because the path is cleaned before it is opened.
  const Case cases[] = {
      {dir, " ocid1.agent.x \n"},
      {dir + "/", " ocid1.agent.x \n"},
      {dir + "//sub/..", " ocid1.agent.x \n"},
  };
  for (const auto& c : cases) {
    auto id = LoadAgentId(c.dir);
    ASSERT_TRUE(id.ok()) << c.dir << ": " << id.error().Text();
    EXPECT_EQ(*id, c.want);
  }
  auto missing = LoadAgentId(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(fileio::IsNotExist(missing.error()));
  // The text carries the joined path, so both the missing directory and the file name appear in
  // it.
  EXPECT_EQ(missing.error().Text(),
            "open " + dir + "/none/vrk-agent-id: no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vireth::common::utils
