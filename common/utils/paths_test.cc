/*
 * Table checks of CleanPath, JoinPath and ExpandPath. Expected home paths are built from
 * GetHomeFolder itself, so they hold for any user running the tests.
 */
#include "common/utils/paths.h"

#include "common/utils/env.h"
#include "gtest/gtest.h"

namespace vireth::common::utils {
namespace {

TEST(PathsTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},
      {"//", "/"},        {"/etc//vrk/", "/etc/vrk"},
      {"a/./b", "a/b"},   {"a/../b", "b"},
      {"../a", "../a"},   {"/../a", "/a"},
      {"a/b/../..", "."}, {"a/../../b", "../b"},
      {"./", "."},        {"~/a/../b", "~/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("/var/lib/", "vrk-agent-id"), "/var/lib/vrk-agent-id");
  // The slash of "/id" collapses and "keys/.." cancels, giving "k/id".
  EXPECT_EQ(JoinPath("keys/../k", "/id"), "k/id");
  EXPECT_EQ(JoinPath("", "id"), "id");
}

TEST(PathsTest, ExpandPath) {
  const std::string home = GetHomeFolder();
  // The expansion cases mean nothing without a home directory, so the test stops here if none is
  // found.
  ASSERT_FALSE(home.empty());
  const std::pair<std::string, std::string> cases[] = {
      {"~", home},
      {"~/", home},
      {"~/a/../b", JoinPath(home, "b")},
      {"~//x/./y", JoinPath(home, "x/y")},
      {"/etc//vrk/", "/etc/vrk"},
      {"~user/x", "~user/x"},  // another user's home is not guessed
      {"~x", "~x"},
      {"a/~/b", "a/~/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExpandPath(in), want) << in;
}

}  // namespace
}  // namespace vireth::common::utils
