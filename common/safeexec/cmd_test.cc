/*
 * Exercises Cmd against shell scripts that each test writes into a fresh temporary directory:
 * candidate selection, exact failure texts and payloads, argument and environment passing, large
 * outputs, killing on a deadline, refusing an ended context, white-space trimming and concurrent
 * runs. Failure texts are compared whole, so any change in the wording of OutputErr, Run or the
 * look-up shows up here.
 */
#include "common/safeexec/cmd.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/utils/clock.h"
#include "common/utils/env.h"
#include "gtest/gtest.h"

namespace vireth::common::safeexec {
namespace {

using utils::Context;

// Each test gets its own directory from mkdtemp, and TearDown removes it with everything the
// scripts wrote.
class CmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cmd_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes an executable shell script and returns its path.
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string p = dir_ + "/" + name;
    // The shebang makes the kernel run the body with /bin/sh; mode decides whether the look-up
    // treats the file as executable.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }

  std::string dir_;
};

TEST_F(CmdTest, RunsFirstUsableCandidateAndReportsFailures) {
  std::string ok = Script("ok", "echo out; echo err >&2");
  std::string fail = Script("fail", "echo partial; echo 'bad option' >&2; exit 2");
  // Mode 0644 leaves the file unexecutable, so the look-up passes over it to the next candidate.
  std::string notexec = Script("plain", "echo never", 0644);
  // Executable but not a valid program: the look-up accepts it, and posix_spawn then fails with
  // "exec format error" and an empty output.
  std::string garbage = dir_ + "/garbage";
  std::ofstream(garbage) << "\x7f"
                            "ELFnot really";
  chmod(garbage.c_str(), 0755);
  std::string missing = dir_ + "/missing";

  struct Case {
    std::vector<std::string> candidates;
    std::vector<std::string> args;
    std::string want_out;    // on success
    std::string want_error;  // the whole failure text, empty for success
    bool want_payload;
  };
  // The first case shows skipping: missing and plain are passed over and ok runs, and its "err" on
  // stderr does not appear in the result. The fail case reports stderr ("bad option"), not the
  // "partial" written to stdout.
  const Case cases[] = {
      {{missing, notexec, ok}, {}, "out\n", "", false},
      {{fail},
       {"-y"},
       "",
       "command [" + fail + "] [-y] failed with error exit status 2 output: bad option\n",
       true},
      {{}, {}, "", "no candidate executables specified", false},
      {{missing, dir_ + "/gone"},
       {},
       "",
       "did not find executable for \"" + missing + "\" et al",
       false},
      {{"relative/ok"},
       {},
       "",
       "only absolute paths are allowed as SafeLookPaths candidates.  Bad path: \"relative/ok\"",
       false},
      {{garbage},
       {"a", "b"},
       "",
       "command [" + garbage + "] [a b] failed with error fork/exec " + garbage +
           ": exec format error output: ",
       true},
  };
  for (const auto& c : cases) {
    auto out = CommandContext(Context::Background(), c.candidates, c.args).Output();
    if (c.want_error.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().Text();
      EXPECT_EQ(*out, c.want_out);
      continue;
    }
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), c.want_error);
    EXPECT_EQ(out.error().Payload<CmdOutputErr>() != nullptr, c.want_payload);
  }

  // Runs fail again to check each payload field separately from the text.
  auto out = CommandContext(Context::Background(), {fail}, {"-y"}).Output();
  const auto* p = out.error().Payload<CmdOutputErr>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->exit_status, 2);
  EXPECT_EQ(p->output, "bad option\n");
  EXPECT_EQ(p->err, "exit status 2");
  EXPECT_EQ(p->candidates, std::vector<std::string>{fail});
}

TEST_F(CmdTest, ArgumentsReachTheProgramUnchanged) {
  // Each argument is printed in brackets, so globs, variables, quotes, command substitution,
  // separators and the empty string can be seen arriving literally, with no shell between.
  std::string echo = Script("args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
  const std::vector<std::string> args = {"two words",  "*", "$HOME",     "\"quoted\"", "it's",
                                         "; rm -rf /", "",  "tab\there", "`id`"};
  auto out = CommandContext(Context::Background(), {echo}, args).Output();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(*out, want);

  // The getters return copies of what the Cmd was built with; args default to empty.
  Cmd cmd = CommandContext(Context::Background(), {echo}, {"x"});
  EXPECT_EQ(cmd.GetCandidates(), std::vector<std::string>{echo});
  EXPECT_EQ(cmd.GetArgs(), std::vector<std::string>{"x"});
  EXPECT_TRUE(CommandContext(Context::Background(), {}).GetArgs().empty());
}

TEST_F(CmdTest, EnvironmentHasNoProxyCredentials) {
  utils::ScopedEnv auth("PROXY_AUTH", "user:secret");
  utils::ScopedEnv keep("VRK_CMD_TEST_VAR", "kept value");
  // Prints the environment, then what it read from stdin, then its working directory: stdin on
  // /dev/null reads as empty, and the working directory is the test's own.
  std::string env = Script("env", "env; printf 'stdin=%s\\n' \"$(cat)\"; pwd");
  auto out = CommandContext(Context::Background(), {env}).Output();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->find("PROXY_AUTH"), std::string::npos);
  EXPECT_EQ(out->find("secret"), std::string::npos);
  EXPECT_NE(out->find("VRK_CMD_TEST_VAR=kept value\n"), std::string::npos);
  EXPECT_NE(out->find("stdin=\n"), std::string::npos);
  EXPECT_NE(out->find(std::filesystem::current_path().string() + "\n"), std::string::npos);
}

TEST_F(CmdTest, LargeOutputs) {
  // 8 MB on standard output; 200 KB of error output whose middle is dropped.
  std::string big = Script("big",
                           "head -c 8388608 /dev/zero | tr '\\0' 'a'\n"
                           "head -c 100000 /dev/zero | tr '\\0' 'b' >&2\n"
                           "head -c 100000 /dev/zero | tr '\\0' 'c' >&2\n"
                           "exit 3");
  // 8 MB exceeds what a pipe buffers, so the run only ends if stdout is drained while the script
  // runs. On stderr, 200000 bytes keep the first 32768 'b's and the last 32768 'c's, and 200000 -
  // 65536 = 134464 are omitted.
  auto out = CommandContext(Context::Background(), {big}).Output();
  ASSERT_FALSE(out.ok());
  const auto* p = out.error().Payload<CmdOutputErr>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->err, "exit status 3");
  const std::string want =
      std::string(32768, 'b') + "\n... omitting 134464 bytes ...\n" + std::string(32768, 'c');
  EXPECT_EQ(p->output, want);

  std::string ok = Script("bigok", "head -c 8388608 /dev/zero | tr '\\0' 'a'");
  auto good = CommandContext(Context::Background(), {ok}).Output();
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, std::string(8388608, 'a'));
}

// Reads the state field of /proc/<pid>/stat; a missing file or state 'Z' counts as gone.
bool ProcessGone(pid_t pid) {
  // Gone, or a zombie waiting for a parent that does not reap.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows ") " after the command name; rfind finds the last ')', so a name that itself
  // contains ')' does not shift the field.
  size_t close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

TEST_F(CmdTest, DeadlineKillsTheProcessGroup) {
  // The timeout runs on the fake clock, so it fires only at clock.Advance and not after five real
  // seconds.
  utils::FakeClock clock;
  std::string marker = dir_ + "/started";
  // The background sleep's pid goes through a temporary file and mv, so the test never reads a
  // partially written pid; the script then waits on it.
  std::string slow = Script("slow", "echo partial; sleep 30 & echo $! > " + marker + ".tmp; mv " +
                                        marker + ".tmp " + marker + "; wait");
  auto ctx = utils::WithTimeout(Context::Background(clock), std::chrono::seconds(5));
  utils::Result<std::string> out = utils::Error("not run");
  // Output blocks until the kill, so it runs on its own thread while this thread moves the clock.
  std::thread runner([&] { out = CommandContext(ctx.ctx(), {slow}).Output(); });
  // Wait (in real time) until the script has started its child.
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(marker));
  pid_t grandchild = 0;
  std::ifstream(marker) >> grandchild;
  ASSERT_GT(grandchild, 0);
  clock.Advance(std::chrono::seconds(5));
  runner.join();
  ASSERT_FALSE(out.ok());
  // The signal makes this a program failure, so the output is the empty stderr and the "partial"
  // on stdout is not shown.
  EXPECT_EQ(out.error().Text(),
            "command [" + slow + "] [] failed with error signal: killed output: ");
  // The grandchild only dies because the kill went to the whole process group; up to 5 s of real
  // time is allowed.
  for (int i = 0; i < 500 && !ProcessGone(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST_F(CmdTest, EndedContextStartsNothing) {
  std::string marker = dir_ + "/ran";
  std::string touch = Script("touch", "echo x > " + marker);
  auto ctx = utils::WithCancel(Context::Background());
  // Cancelled before Output is called, so no process may start; the absent marker file shows the
  // script never ran.
  ctx.Cancel();
  auto out = CommandContext(ctx.ctx(), {touch}).Output();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(),
            "command [" + touch + "] [] failed with error context canceled output: ");
  ASSERT_NE(out.error().Payload<CmdOutputErr>(), nullptr);
  EXPECT_EQ(out.error().Payload<CmdOutputErr>()->output, "");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CmdTest, OutputStringTrimsWhiteSpace) {
  struct Case {
    std::string printf_arg;
    std::string want;
  };
  // printf octal escapes in the script produce the raw UTF-8 bytes; the empty case shows an empty
  // output trims to empty.
  const Case cases[] = {
      {"  abc\\n", "abc"},
      {"\\t\\r\\n a b \\v\\f", "a b"},
      {"\\302\\240x\\342\\200\\203", "x"},  // no-break space, em space
      {"\\342\\202\\254", "\xe2\x82\xac"},  // a euro sign is not white space
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string s = Script("p", "printf '" + c.printf_arg + "'");
    auto out = OutputString(CommandContext(Context::Background(), {s}));
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.printf_arg;
  }
  // With no candidates the look-up error passes through OutputString unchanged.
  auto fail = OutputString(CommandContext(Context::Background(), {}));
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().Text(), "no candidate executables specified");
}

TEST_F(CmdTest, RunsConcurrently) {
  std::string s = Script("id", "echo \"$1\"");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Eight threads with five runs each must give 40 matching outputs, each echoing its own thread's
  // number.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Cmd cmd = CommandContext(Context::Background(), {s}, {std::to_string(i)});
      for (int k = 0; k < 5; ++k) {
        auto out = cmd.Output();
        if (out.ok() && *out == std::to_string(i) + "\n") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace vireth::common::safeexec
