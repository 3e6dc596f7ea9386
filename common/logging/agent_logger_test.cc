/*
 * Tests NewLogger end to end. Each test builds a logger over a fresh temporary directory and a
 * capturing console, logs a few records, then compares the file's text with the console's and
 * matches it against the expected format. Construction errors, both modes, secret masking and a
 * failing file are covered.
 */
#include "common/logging/agent_logger.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include "gtest/gtest.h"

namespace vireth::common::logging {
namespace {

// Keeps every line the core writes so a test can compare the console's text with the file's; the
// mutex lets the core write from any thread.
class CapturingOutput : public LogOutput {
 public:
  utils::Status Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += line;
    return utils::Ok();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AgentLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent_logger_test.XXXXXX";
    // mkdtemp makes a fresh directory per test; the "log" subdirectory is left for the logger to
    // create, so ConstructionErrors can see that nothing was opened.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  LogConfig Config(bool debug) {
    LogConfig c;
    c.debug = debug;
    c.rotating_file = RotatingFileSettings{dir_ + "/log/agent.log", 20, 30, 10, false, true};
    return c;
  }

  std::string dir_;
  std::shared_ptr<CapturingOutput> console_ = std::make_shared<CapturingOutput>();
};

TEST_F(AgentLoggerTest, ConstructionErrors) {
  LogConfig none;
  EXPECT_EQ(NewLogger(none).error().Text(), "nil logger");
  LogConfig empty;
  empty.rotating_file = RotatingFileSettings{};
  EXPECT_EQ(NewLogger(empty).error().Text(), "log file path is not configured");
  // A valid one opens nothing before the first record.
  auto ok = NewLogger(Config(false), {nullptr, console_});
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/log"));
}

TEST_F(AgentLoggerTest, NormalModeWritesJsonAtInfo) {
  auto logger = NewLogger(Config(false), {nullptr, console_});
  ASSERT_TRUE(logger.ok());
  // Dropped: the normal mode's minimum is info, so the regex below allows no debug line.
  logger->Debug("hidden");
  logger->With({String("agent_id", "a1")}).Info("x", {Err(utils::Error("boom"))});
  logger->Error("bad", {String("token", "t0ps3cret")});
  const std::string file = ReadFile(dir_ + "/log/agent.log");
  // Both outputs receive the same encoded buffer, so their texts match byte for byte.
  EXPECT_EQ(file, console_->Text());
  static const std::regex kLine(
      R"re(\{"level":"info","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","msg":"x",)re"
      R"re("agent_id":"a1","error":"boom"\}\n)re"
      R"re(\{"level":"error","ts":"[^"]+","msg":"bad","token":"\[REDACTED\]"\}\n)re");
  EXPECT_TRUE(std::regex_match(file, kLine)) << file;
  EXPECT_EQ(file.find("caller"), std::string::npos);
  EXPECT_EQ(file.find("stacktrace"), std::string::npos);
  EXPECT_EQ(file.find("t0ps3cret"), std::string::npos);
}

TEST_F(AgentLoggerTest, DebugModeWritesTextAtDebug) {
  auto logger = NewLogger(Config(true), {nullptr, console_});
  ASSERT_TRUE(logger.ok());
  // 1500 ms shows as "1.5s" here, since the console form writes durations as text rather than
  // seconds.
  logger->Debug("shown", {Dur("took", std::chrono::milliseconds(1500))});
  logger->Info("x");
  const std::string file = ReadFile(dir_ + "/log/agent.log");
  EXPECT_EQ(file, console_->Text());
  static const std::regex kLines(
      R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tDEBUG\tshown\t\{"took":"1.5s"\}\n)re"
      R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tINFO\tx\n)re");
  EXPECT_TRUE(std::regex_match(file, kLines)) << file;
}

TEST_F(AgentLoggerTest, FileFailureStillReachesConsole) {
  // A regular file named notadir makes the log path beneath it impossible to create, so the file
  // output fails.
  std::ofstream(dir_ + "/notadir") << "x";
  LogConfig c = Config(false);
  c.rotating_file->filename = dir_ + "/notadir/agent.log";
  auto logger = NewLogger(c, {nullptr, console_});
  ASSERT_TRUE(logger.ok());
  logger->Info("still here");
  // The core reports the file error and still writes to the next output, the console.
  EXPECT_NE(console_->Text().find("\"msg\":\"still here\""), std::string::npos);
}

}  // namespace
}  // namespace vireth::common::logging
