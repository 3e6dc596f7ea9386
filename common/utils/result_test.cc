/*
 * Checks error chains built by Wrap and WithCause, payload lookup through causes, and both sides
 * of Result and Status, including that reading the wrong side aborts.
 */
#include "common/utils/result.h"

#include <gtest/gtest.h>

namespace vireth::common::utils {
namespace {

struct NotFound {
  int code;
};

TEST(ErrorTest, WrapReadsContextColonCauseAndKeepsTheChain) {
  Error root = Error::WithPayload("no such file", NotFound{404});
  Error mid = Error::Wrap("failed to read config", root);
  Error top = Error::Wrap("start-up failed", mid);
  // Each Wrap prefixes its context and ": ", so the texts nest outward from the root.
  EXPECT_EQ(top.Text(), "start-up failed: failed to read config: no such file");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Text(), "failed to read config: no such file");
  EXPECT_EQ(top.Root().Text(), "no such file");
  ASSERT_NE(top.Find<NotFound>(), nullptr);
  EXPECT_EQ(top.Find<NotFound>()->code, 404);
  // Payload looks at one error only, while Find walks the whole cause chain. A type that was never
  // stored finds nothing.
  EXPECT_EQ(top.Payload<NotFound>(), nullptr);  // only the root carries it
  EXPECT_EQ(top.Find<int>(), nullptr);
}

TEST(ErrorTest, WithCauseKeepsTheGivenTextWhole) {
  // Unlike Wrap, WithCause adds nothing to the given text.
  Error e = Error::WithCause("failed to open /x due to error denied", Error("denied"));
  EXPECT_EQ(e.Text(), "failed to open /x due to error denied");
  EXPECT_EQ(e.Cause()->Text(), "denied");
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<std::string> ok = std::string("v");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "v");
  EXPECT_EQ(ok->size(), 1u);

  Result<std::string> bad = Error("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  // value_or returns the fallback here only because bad holds an error.
  EXPECT_EQ(bad.value_or("fallback"), "fallback");

  Status s;
  EXPECT_TRUE(s.ok());
  Status f = Error("x");
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "x");
}

TEST(ResultDeathTest, ReadingTheWrongSideEndsTheProcess) {
  Result<int> bad = Error("boom");
  // Each wrong-side read calls std::abort, which EXPECT_DEATH observes in a child process.
  EXPECT_DEATH((void)*bad, "");
  Result<int> good = 1;
  EXPECT_DEATH((void)good.error(), "");
}

}  // namespace
}  // namespace vireth::common::utils
