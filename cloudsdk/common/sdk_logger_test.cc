/*
 * Tests DefaultSdkLogger through FromEnvironment with a map-backed environment, an in-memory sink
 * standing for standard error and a fixed clock, so levels, stamps and default file names are
 * predictable. Each fixture test gets its own temporary directory, removed afterwards. Tests that
 * set the process-wide logger clear it at the end so later tests start unset.
 */
#include "cloudsdk/common/sdk_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace vireth::cloudsdk::common {
namespace {

// Collects lines in memory; the mutex matters in the concurrency test, where several threads write
// at once.
class StringSink : public LineSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SdkLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing Xs in place, so tmpl holds the created directory's path.
    char tmpl[] = "/tmp/sdklogXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  utils::Result<std::shared_ptr<DefaultSdkLogger>> Make(std::map<std::string, std::string> env) {
    DefaultSdkLogger::Options o;
    // The map is captured by value, so the lookup stays valid after Make returns.
    o.lookup = [env](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.stderr_sink = err_;
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    return DefaultSdkLogger::FromEnvironment(o);
  }

  std::string dir_;
  std::shared_ptr<StringSink> err_ = std::make_shared<StringSink>();
};

TEST_F(SdkLoggerTest, LevelsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    int level;
  } cases[] = {
      {std::nullopt, 0}, {"null", 0},    {"i", 1}, {"INFO", 1}, {"d", 2},   {"DEBUG", 2},
      {"v", 3},          {"verbose", 3}, {"1", 3}, {"2", 1},    {"yes", 1}, {"", 1},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh sink, which Make reads when it builds the options, so each case sees
    // only its own level line.
    err_ = std::make_shared<StringSink>();
    std::map<std::string, std::string> env;
    if (c.value) env["KELVRA_SDK_DEBUG"] = *c.value;
    auto logger = Make(env);
    ASSERT_TRUE(logger.ok());
    EXPECT_EQ((*logger)->LogLevel(), c.level) << c.value.value_or("<unset>");
    std::string text = err_->text();
    if (!c.value) {
      EXPECT_EQ(text, "");  // not even the level line
    } else {
      // rfind at position 0 checks that the text starts with the info prefix.
      EXPECT_EQ(text.rfind("INFO ", 0), 0u) << text;
      EXPECT_NE(text.find("logger level set to:  " + std::to_string(c.level) + "\n"),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(SdkLoggerTest, LinesCarryPrefixAndOnlyTheirLevel) {
  auto logger = Make({{"KELVRA_SDK_DEBUG", "debug"}});
  ASSERT_TRUE(logger.ok());
  // The sink is replaced after Make so the first logger's level line is left out of the captured
  // text. The lines below come from l, bound at level 2, so the level-3 line is dropped.
  err_ = std::make_shared<StringSink>();
  auto l = std::make_shared<DefaultSdkLogger>(2, err_, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  });
  SetSdkLogger(l);
  Debugf("count {}", 3);
  Logf("info line");
  Debugln("a", 1, 2);
  Debug("x=", 5, "y");
  (void)l->Log(3, "verbose line");
  bool ran = false;
  IfDebug([&] { ran = true; });
  SetSdkLogger(nullptr);
  std::string text = err_->text();
  EXPECT_TRUE(ran);
  EXPECT_NE(text.find("DEBUG "), std::string::npos);
  EXPECT_NE(text.find(" count 3\n"), std::string::npos);
  EXPECT_NE(text.find("INFO "), std::string::npos);
  // Join gives "a1 2": no blank next to the text "a", one between the numbers 1 and 2; StampedLine
  // adds no second newline.
  EXPECT_NE(text.find(" a1 2\n"), std::string::npos);
  EXPECT_NE(text.find(" x=5y\n"), std::string::npos);
  EXPECT_EQ(text.find("verbose line"), std::string::npos);
  // "DEBUG yyyy/mm/dd hh:mm:ss.uuuuuu message"
  auto first = text.substr(0, text.find('\n'));
  // Only the length is compared because the stamp uses local time, which changes the digits but
  // not their fixed widths.
  EXPECT_EQ(first.size(), std::string("DEBUG 2023/11/14 22:13:20.000000 count 3").size());
}

TEST_F(SdkLoggerTest, CombineModeWritesStderrAndAFileNamedAfterTheStart) {
  auto cwd = std::filesystem::current_path();
  // The default file name is relative, so the working directory is switched to the temporary one
  // for the open. It is restored before any assertion can return early.
  std::filesystem::current_path(dir_);
  auto logger = Make({{"KELVRA_SDK_DEBUG", "info"}, {"KELVRA_SDK_LOG_OUTPUT_MODE", "c"}});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(logger.ok()) << logger.error().Text();
  EXPECT_EQ((*logger)->file_path(), "logging_1700000000.log");
  (void)(*logger)->Log(1, "hello");
  std::string file = dir_ + "/logging_1700000000.log";
  EXPECT_NE(ReadFile(file).find("hello"), std::string::npos);
  EXPECT_NE(err_->text().find("hello"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Checks the owner-only mode passed to open when the file is created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SdkLoggerTest, FileModeAndItsPreconditions) {
  std::string file = dir_ + "/sdk.log";
  auto logger = Make({{"KELVRA_SDK_DEBUG", "d"},
                      {"KELVRA_SDK_LOG_OUTPUT_MODE", "FILE"},
                      {"KELVRA_SDK_LOG_FILE", file}});
  ASSERT_TRUE(logger.ok());
  (void)(*logger)->Log(2, "to file");
  EXPECT_NE(ReadFile(file).find("to file"), std::string::npos);
  EXPECT_EQ(err_->text(), "");

  // Without KELVRA_SDK_DEBUG the mode does nothing.
  std::string other = dir_ + "/other.log";
  // Without the debug variable the mode and file name are never read, so no file appears.
  auto silent = Make({{"KELVRA_SDK_LOG_OUTPUT_MODE", "file"}, {"KELVRA_SDK_LOG_FILE", other}});
  ASSERT_TRUE(silent.ok());
  EXPECT_FALSE(std::filesystem::exists(other));

  // An unknown mode keeps standard error and opens nothing.
  auto unknown = Make({{"KELVRA_SDK_DEBUG", "d"},
                       {"KELVRA_SDK_LOG_OUTPUT_MODE", "both"},
                       {"KELVRA_SDK_LOG_FILE", other}});
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(std::filesystem::exists(other));

  // The parent directory does not exist, so open fails and FromEnvironment returns an error
  // instead of a logger.
  auto bad = Make({{"KELVRA_SDK_DEBUG", "d"},
                   {"KELVRA_SDK_LOG_OUTPUT_MODE", "f"},
                   {"KELVRA_SDK_LOG_FILE", dir_ + "/missing/dir.log"}});
  EXPECT_FALSE(bad.ok());
}

// Four writers log 200 lines each while a fifth thread swaps in fresh loggers that share the same
// sink. Exactly 800 lines, each starting with the debug prefix, show that none were lost or split.
TEST(SdkLoggerConcurrency, LinesStayWholeWhileTheLoggerIsReplaced) {
  auto sink = std::make_shared<StringSink>();
  auto now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1)); };
  SetSdkLogger(std::make_shared<DefaultSdkLogger>(kSdkLevelDebug, sink, now));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Debugf("thread {} line {}", t, i);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      SetSdkLogger(std::make_shared<DefaultSdkLogger>(kSdkLevelDebug, sink, now));
    }
  });
  for (auto& th : threads) th.join();
  SetSdkLogger(nullptr);
  std::istringstream lines(sink->text());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_EQ(line.rfind("DEBUG ", 0), 0u) << line;
  }
  EXPECT_EQ(count, 800);
}

TEST(SdkLoggerJoin, TextsJoinDirectly) {
  EXPECT_EQ(sdklog_internal::Join("a", 1, 2), "a1 2");
  // 1 and "b" join directly, as do "b" and 2.5; 2.5 and true are both non-texts, so a blank
  // separates them, and the bool prints as "true".
  EXPECT_EQ(sdklog_internal::Join(1, "b", 2.5, true), "1b2.5 true");
}

}  // namespace
}  // namespace vireth::cloudsdk::common
