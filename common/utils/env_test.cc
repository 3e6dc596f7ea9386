/*
 * Checks Env and ScopedEnv against the real process environment. The cases cover unset versus
 * empty values, values that contain '=', nested ScopedEnv restores, and eight threads writing and
 * reading concurrently.
 */
#include "common/utils/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace vireth::common::utils {
namespace {

TEST(EnvTest, SetGetUnsetAndEnviron) {
  Env::Unset("VIRETH_ENV_TEST");
  EXPECT_EQ(Env::Lookup("VIRETH_ENV_TEST"), std::nullopt);
  EXPECT_EQ(Env::Get("VIRETH_ENV_TEST"), "");
  Env::Set("VIRETH_ENV_TEST", "a=b");
  EXPECT_EQ(Env::Lookup("VIRETH_ENV_TEST"), "a=b");
  auto all = Env::Environ();
  // The Environ entry is the name, '=' and the value unchanged, so a value containing '=' appears
  // whole.
  EXPECT_NE(std::find(all.begin(), all.end(), "VIRETH_ENV_TEST=a=b"), all.end());
  Env::Set("VIRETH_ENV_TEST", "");
  EXPECT_EQ(Env::Lookup("VIRETH_ENV_TEST"), "");  // set but empty is not unset
  Env::Unset("VIRETH_ENV_TEST");
  EXPECT_EQ(Env::Lookup("VIRETH_ENV_TEST"), std::nullopt);
}

TEST(EnvTest, ScopedEnvRestoresThePreviousState) {
  Env::Set("VIRETH_SCOPED", "old");
  {
    ScopedEnv s("VIRETH_SCOPED", "new");
    EXPECT_EQ(Env::Get("VIRETH_SCOPED"), "new");
    {
      // Leaving this scope restores "new", not "old", because each ScopedEnv saved the value
      // current at its own construction.
      ScopedEnv gone("VIRETH_SCOPED", std::nullopt);
      EXPECT_EQ(Env::Lookup("VIRETH_SCOPED"), std::nullopt);
    }
    EXPECT_EQ(Env::Get("VIRETH_SCOPED"), "new");
  }
  EXPECT_EQ(Env::Get("VIRETH_SCOPED"), "old");
  Env::Unset("VIRETH_SCOPED");
  { ScopedEnv s("VIRETH_SCOPED", "x"); }
  // The variable was unset before that scope, so the destructor unset it again instead of leaving
  // "x".
  EXPECT_EQ(Env::Lookup("VIRETH_SCOPED"), std::nullopt);
}

TEST(EnvTest, ConcurrentWritersAndReadersAreSafe) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // t % 2 makes four threads share each of two names, so writes to the same variable contend.
      std::string name = "VIRETH_RACE_" + std::to_string(t % 2);
      for (int i = 0; i < 2000; ++i) {
        Env::Set(name, std::to_string(i));
        (void)Env::Get(name);
        (void)Env::Environ();
      }
    });
  }
  // Clearing the vector joins every jthread before the cleanup unsets run.
  threads.clear();
  Env::Unset("VIRETH_RACE_0");
  Env::Unset("VIRETH_RACE_1");
}

}  // namespace
}  // namespace vireth::common::utils
