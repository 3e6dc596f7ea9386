#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/cmd/signal_loop.h"

// A child process of its own, which ThreadSanitizer does not support after
// threads exist; so this test lives apart from the concurrency tests.

namespace vireth::internal::cmd {
namespace {

TEST(SignalSource, DeliversABlockedSignalOnce) {
  // In a child of its own: there every thread blocks the signal, as in the
  // daemon, so the process-directed signal can only reach the source.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int code = 1;
    {
      SignalSource source({SIGHUP});
      ::kill(::getpid(), SIGHUP);
      auto ctx = utils::WithTimeout(utils::Context::Background(), std::chrono::seconds(10));
      auto got = source.queue().Pop(ctx);
      if (got && *got == SIGHUP) code = 0;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vireth::internal::cmd
