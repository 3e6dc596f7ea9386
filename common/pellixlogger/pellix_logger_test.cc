/*
 * Checks the pellix logger's construction errors and output format, each test working in a fresh
 * temporary directory that is removed on teardown.
 */
#include "common/pellixlogger/pellix_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"

namespace vireth::common::pellixlogger {
namespace {

using logging::LogPellixConfig;
using logging::RotatingFileSettings;

class PellixLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellix_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PellixLoggerTest, ConstructionErrors) {
  EXPECT_EQ(NewPellixLogger(nullptr).error().Text(), "missing Pellix log config");
  LogPellixConfig none;
  EXPECT_EQ(NewPellixLogger(&none).error().Text(), "nil logger");
  // A settings record with an empty path, unlike none, which has no rotating-file settings at all.
  LogPellixConfig empty{RotatingFileSettings{}};
  EXPECT_EQ(NewPellixLogger(&empty).error().Text(), "log file path is not configured");
}

TEST_F(PellixLoggerTest, WritesMessageAndFieldsOnlyToItsFile) {
  LogPellixConfig config{RotatingFileSettings{dir_ + "/audit/vrk-events.log", 20, 30, 10}};
  auto logger = NewPellixLogger(&config);
  ASSERT_TRUE(logger.ok());
  // Constructing the logger creates nothing on disk; the audit directory appears only with the
  // first record.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/audit"));

  // Standard output must stay untouched: point it at a file for the test.
  fflush(stdout);
  // The saved copy of stdout is restored after logging, so the rest of the run prints normally.
  int saved = dup(STDOUT_FILENO);
  std::string captured = dir_ + "/stdout";
  int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  // Below info level, so it never reaches the file.
  logger->Debug("not recorded");
  logger->Info("failed login", {logging::String("user", "bob"), logging::Int("count", 3),
                                logging::String("password", "hunter2")});
  logger->Error("event", {logging::Json("row", R"({"pid":1})")});
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  std::ifstream in(dir_ + "/audit/vrk-events.log");
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The field order is kept, the integer is unquoted, the password value is redacted, the Json
  // field is embedded as an object, and the error-level record is written with no level or time.
  EXPECT_EQ(file,
            "{\"msg\":\"failed login\",\"user\":\"bob\",\"count\":3,\"password\":\"[REDACTED]\"}\n"
            "{\"msg\":\"event\",\"row\":{\"pid\":1}}\n");
  EXPECT_EQ(std::filesystem::file_size(captured), 0u);
}

}  // namespace
}  // namespace vireth::common::pellixlogger
