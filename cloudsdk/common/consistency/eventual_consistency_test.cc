/*
 * Tests the eventual-consistency window end to end through FromConfig. They cover how the config
 * text picks the mode and timestamp file and which info line is logged, and that the end only ever
 * moves forward in both modes. They also check the empty, owner-only timestamp file whose
 * modification time carries the end, sharing the end with a forked child process, and which
 * service errors count as affected. Every context runs on a FakeClock, so each expected end is
 * computed exactly from clock.Now().
 */
#include "cloudsdk/common/consistency/eventual_consistency.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/logging/recording_logger.h"
#include "tools/testhttp/certs.h"

namespace vireth::cloudsdk::common::consistency {
namespace {

using std::chrono::seconds;
using vireth::common::logging::Logger;
using vireth::common::logging::RecordingCore;
using vireth::common::utils::Error;
using vireth::common::utils::FakeClock;

TEST(EcConfigTest, ModeAndPathFromTheVariable) {
  // The mode word is matched without regard to case, and the path is everything after the first
  // comma, so "FILE,/tmp/a,b" keeps "/tmp/a,b" with its inner comma.
  struct Case {
    std::string config;
    EcMode mode;
    std::string file;
    std::string info;  // the info line logged, without the pid prefix
  } cases[] = {
      {"", EcMode::kInProcess, "",
       "KELVRA_SDK_EC_CONFIG: Unknown ec mode '', assuming 'inprocess'"},
      {"Bogus,x", EcMode::kInProcess, "",
       "KELVRA_SDK_EC_CONFIG: Unknown ec mode 'Bogus', assuming 'inprocess'"},
      {"inProcess", EcMode::kInProcess, "", ""},
      {"FILE,/tmp/a,b", EcMode::kFile, "/tmp/a,b", ""},
      {"file", EcMode::kInProcess, "",
       "KELVRA_SDK_EC_CONFIG: Expected file name after comma for 'File' mode "
       "('file,/path/to/file'), was: 'file'"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto core = std::make_shared<RecordingCore>();
    auto ctx = EventuallyConsistentContext::FromConfig(c.config, clock, Logger(core));
    EXPECT_EQ(ctx->mode(), c.mode) << c.config;
    EXPECT_EQ(ctx->timestamp_file(), c.file) << c.config;
    std::string info;
    // Only the last info entry is kept. Its message is cut after the first ") ", which closes the
    // pid prefix. With no info line, `info` stays empty, which is what the valid cases expect.
    for (const auto& e : core->Entries()) {
      if (e.level == vireth::common::logging::Level::kInfo)
        info = e.message.substr(e.message.find(") ") + 2);
    }
    EXPECT_EQ(info, c.info) << c.config;
    // Whatever the mode, the window works.
    auto end = ctx->UpdateEndOfWindow(seconds(240));
    EXPECT_EQ(ctx->GetEndOfWindow(), end);
  }
}

TEST(EcWindowTest, IsOnlyPushedForward) {
  vireth::tools::testhttp::TempDir dir;
  // The same checks run once in memory and once against a file in a temporary directory.
  for (const std::string& config : {std::string("inprocess"), "file," + dir.File("ec")}) {
    FakeClock clock;
    auto ctx = EventuallyConsistentContext::FromConfig(config, clock, Logger());
    EXPECT_FALSE(ctx->GetEndOfWindow().has_value()) << config;
    const auto first = clock.Now() + seconds(240);
    EXPECT_EQ(ctx->UpdateEndOfWindow(seconds(240)), first);
    // A shorter window does not shorten the end: now+10 is earlier than now+240, so the first end
    // is returned again.
    EXPECT_EQ(ctx->UpdateEndOfWindow(seconds(10)), first);
    EXPECT_EQ(ctx->GetEndOfWindow(), first);
    // After 300 s, now+10 lies 70 s past the old end (t0+310 against t0+240), so this update moves
    // the end.
    clock.Advance(seconds(300));
    EXPECT_EQ(ctx->UpdateEndOfWindow(seconds(10)), clock.Now() + seconds(10)) << config;
  }
}

TEST(EcFileTest, TheFileIsEmptyPrivateAndCarriesTheEnd) {
  vireth::tools::testhttp::TempDir dir;
  FakeClock clock;
  const std::string path = dir.File("ec-window");
  auto ctx = EventuallyConsistentContext::FromConfig("file," + path, clock, Logger());
  const auto end = ctx->UpdateEndOfWindow(seconds(240));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds no data; the end lives only in its modification time, compared here in whole
  // seconds.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec,
            std::chrono::duration_cast<seconds>(end->time_since_epoch()).count());
  // The advisory lock file next to it is created with the same 0600 permissions.
  ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EcFileTest, TheWindowIsSharedWithAForkedChild) {
  vireth::tools::testhttp::TempDir dir;
  const std::string config = "file," + dir.File("shared");
  FakeClock clock;
  auto parent = EventuallyConsistentContext::FromConfig(config, clock, Logger());
  ASSERT_FALSE(parent->GetEndOfWindow().has_value());

  // The parent reads the window before forking, so the child starts from a state in which the file
  // is not yet set.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens its own context on the same file and pushes the end.
    FakeClock child_clock(clock.Now());
    auto child = EventuallyConsistentContext::FromConfig(config, child_clock, Logger());
    auto end = child->UpdateEndOfWindow(seconds(240));
    ::_exit(end == child_clock.Now() + seconds(240) ? 0 : 1);
  }
  int status = 0;
  // Exit status 0 means the child's update returned its own now+240. The parent then sees that end
  // without updating anything itself, so it must have been read from the shared file.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(parent->GetEndOfWindow(), clock.Now() + seconds(240));
  // A shorter window from this process leaves the child's end in place.
  EXPECT_EQ(parent->UpdateEndOfWindow(seconds(60)), clock.Now() + seconds(240));
}

TEST(EcAffectedTest, OnlyTheListedServiceErrors) {
  struct Case {
    std::optional<ServiceErrorView> view;
    bool affected;
  } cases[] = {
      {ServiceErrorView{404, "NotAuthorizedOrNotFound", "", ""}, true},
      {ServiceErrorView{400, "RelatedResourceNotAuthorizedOrNotFound", "", ""}, true},
      {ServiceErrorView{409, "ResourceAlreadyExists", "", ""}, true},
      {ServiceErrorView{409, "NotAuthorizedOrResourceAlreadyExists", "", ""}, true},
      {ServiceErrorView{400, "InsufficientServicePermissions", "", ""}, true},
      {ServiceErrorView{400, "ResourceDisabled", "", ""}, true},
      {ServiceErrorView{404, "NotFound", "", ""}, false},
      {ServiceErrorView{400, "NotAuthorizedOrNotFound", "", ""}, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Error e = c.view ? MakeServiceError("service error", *c.view) : Error("plain");
    EXPECT_EQ(IsErrorAffectedByEventualConsistency(e), c.affected)
        << (c.view ? c.view->code : "plain");
  }
  // An error that merely wraps a service error does not count.
  Error wrapped =
      Error::Wrap("ctx", MakeServiceError("x", {404, "NotAuthorizedOrNotFound", "", ""}));
  EXPECT_FALSE(IsErrorAffectedByEventualConsistency(wrapped));
}

}  // namespace
}  // namespace vireth::cloudsdk::common::consistency
