/*
 * Exercises RotatingFile in a fresh temporary directory with a FakeClock set to kStart, which
 * keeps backup names predictable. Each test targets a file in a "logs" subdirectory that does not
 * exist yet, usually with a 1 MB limit (1048576 bytes). It writes records, sometimes forces
 * Rotate, waits for the mill thread, then checks file names, contents and permission bits. Gzip
 * backups are read back through zlib.
 */
#include "common/logging/rotating_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"

namespace vireth::common::logging {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// 2026-01-02T03:04:05.678Z
const auto kStart = std::chrono::system_clock::time_point(milliseconds(1767323045678));

std::string ReadPlain(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadGz(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  // Returns "<unreadable>" when the file cannot be opened, so a comparison fails with a visible
  // value.
  if (gz == nullptr) return "<unreadable>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's with a unique suffix, giving each test its own directory, which
    // TearDown deletes.
    char tmpl[] = "/tmp/rotating_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    // Sorting makes comparisons independent of directory order. Zero-padded stamps also sort by
    // time.
    std::sort(names.begin(), names.end());
    return names;
  }

  RotatingFileSettings Settings(int max_size = 1) const {
    RotatingFileSettings s;
    s.filename = dir_ + "/logs/app.log";
    s.max_size = max_size;
    return s;
  }

  std::string dir_;
  utils::FakeClock clock_{kStart};
};

// Two 600000-byte records total 1200000 bytes, over the limit, so the second one rotates the first
// into a backup that the mill then compresses. The first write creates the directory, the new file
// gets the default 0600, and the gzip copy inherits its source's mode.
TEST_F(RotatingFileTest, SecondLargeRecordRotatesAndBackupIsCompressed) {
  auto s = Settings(1);
  s.compress = true;
  RotatingFile f(s, clock_);
  const std::string a(600000, 'a'), b(600000, 'b');
  ASSERT_TRUE(f.Write(a).ok());
  EXPECT_EQ(Names(dir_ + "/logs"), std::vector<std::string>{"app.log"});
  ASSERT_TRUE(f.Write(b).ok());
  f.WaitForBackgroundWork();
  EXPECT_EQ(Names(dir_ + "/logs"),
            (std::vector<std::string>{"app-2026-01-02T03-04-05.678.log.gz", "app.log"}));
  EXPECT_EQ(ReadGz(dir_ + "/logs/app-2026-01-02T03-04-05.678.log.gz"), a);
  EXPECT_EQ(ReadPlain(s.filename), b);

  struct stat st;
  ASSERT_EQ(stat((dir_ + "/logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat(s.filename.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir_ + "/logs/app-2026-01-02T03-04-05.678.log.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RotatingFileTest, RecordOverTheLimitIsRefused) {
  RotatingFile f(Settings(1), clock_);
  ASSERT_TRUE(f.Write("small\n").ok());
  auto st = f.Write(std::string(1048577, 'x'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write length 1048577 exceeds maximum file size 1048576");
  // The 6 bytes already written plus 1048570 equal the limit exactly, which Write accepts without
  // rotating.
  ASSERT_TRUE(f.Write(std::string(1048576 - 6, 'y')).ok());  // exactly full: no rotation
  EXPECT_EQ(Names(dir_ + "/logs"), std::vector<std::string>{"app.log"});
  EXPECT_EQ(RotatingFile(Settings(0), clock_).MaxBytes(), 100 * 1048576);
}

TEST_F(RotatingFileTest, ExistingFileAppendedOrRotatedFirst) {
  struct Case {
    size_t existing;
    size_t record;
    bool want_rotation;
  };
  // Against the 1048576 limit, the two middle cases differ by one byte: 1048556 + 19 is appended,
  // while 1048556 + 20 would reach the limit and rotates first.
  const Case cases[] = {
      {10, 20, false},
      {1048576 - 20, 19, false},
      {1048576 - 20, 20, true},  // a file that would be exactly full is rotated first
      {1048576, 1, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ + "/logs");
    std::filesystem::create_directories(dir_ + "/logs");
    auto s = Settings(1);
    { std::ofstream(s.filename) << std::string(c.existing, 'o'); }
    // 0640 differs from the 0600 default, so the check below shows the mode carries over both on
    // append and on rotation.
    ASSERT_EQ(chmod(s.filename.c_str(), 0640), 0);
    RotatingFile f(s, clock_);
    ASSERT_TRUE(f.Write(std::string(c.record, 'n')).ok());
    auto names = Names(dir_ + "/logs");
    if (c.want_rotation) {
      ASSERT_EQ(names.size(), 2u) << c.existing;
      EXPECT_EQ(ReadPlain(s.filename), std::string(c.record, 'n'));
      EXPECT_EQ(ReadPlain(dir_ + "/logs/" + names[0]), std::string(c.existing, 'o'));
    } else {
      ASSERT_EQ(names.size(), 1u) << c.existing;
      EXPECT_EQ(ReadPlain(s.filename), std::string(c.existing, 'o') + std::string(c.record, 'n'));
    }
    struct stat st;
    ASSERT_EQ(stat(s.filename.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the new file keeps the mode of the one it replaces";
  }
}

TEST_F(RotatingFileTest, PrunesByCountAndAge) {
  auto name = [](const char* stamp, const char* suffix) {
    return std::string("app-") + stamp + ".log" + suffix;
  };
  struct Case {
    int max_backups;
    int max_age;
    bool compress;
    std::vector<std::string> existing;  // backups present before the rotation
    std::vector<std::string> want;      // backups after it (not counting the new one)
  };
  const std::string old3 = name("2025-12-20T00-00-00.000", "");
  const std::string old2 = name("2025-12-30T00-00-00.000", ".gz");
  const std::string old1 = name("2026-01-01T12-00-00.000", "");
  const std::string old1gz = name("2026-01-01T12-00-00.000", ".gz");
  const std::string other = "other-2020-01-01T00-00-00.000.log";
  const std::string odd = "app-notatime.log";
  const std::string fresh = name("2026-01-02T03-04-05.678", "");
  const std::string fresh_gz = fresh + ".gz";
  // Each case writes "x\n" to the existing file and rotates it, making fresh the newest backup.
  // "other" has another prefix and "app-notatime.log" no valid stamp, so neither is ever touched.
  // With max_age 4, only old3 lies more than 96 hours back; with max_age 1, old2 goes too.
  const Case cases[] = {
      // Count: the newest backups stay; a file and its compressed copy count once.
      {2, 0, false, {old3, old2, old1, old1gz, other, odd}, {old1, old1gz, fresh, other, odd}},
      {1, 0, false, {old3, old2, old1}, {fresh}},
      // Age: older than max_age days before now goes.
      {0, 4, false, {old3, old2, old1}, {old2, old1, fresh}},
      {0, 1, false, {old3, old2, old1}, {old1, fresh}},
      // Both, then compression of what is left.
      {2, 10, true, {old3, old2, old1}, {old1 + ".gz", fresh_gz}},
      // Nothing to do: all kept.
      {0, 0, false, {old3, old2, old1}, {old3, old2, old1, fresh}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ + "/logs");
    std::filesystem::create_directories(dir_ + "/logs");
    for (const auto& e : c.existing) std::ofstream(dir_ + "/logs/" + e) << "old\n";
    auto s = Settings(1);
    s.max_backups = c.max_backups;
    s.max_age = c.max_age;
    s.compress = c.compress;
    std::ofstream(s.filename) << "current\n";
    RotatingFile f(s, clock_);
    ASSERT_TRUE(f.Write("x\n").ok());
    ASSERT_TRUE(f.Rotate().ok());
    f.WaitForBackgroundWork();
    auto names = Names(dir_ + "/logs");
    names.erase(std::remove(names.begin(), names.end(), "app.log"), names.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << "max_backups " << c.max_backups << " max_age " << c.max_age;
  }
}

// The clock never moves here, so each Rotate finds its stamp taken and steps one millisecond on.
// The last backup holds the last write, "2\n".
TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotatingFile f(Settings(1), clock_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.Write(std::to_string(i) + "\n").ok());
    ASSERT_TRUE(f.Rotate().ok());
  }
  EXPECT_EQ(Names(dir_ + "/logs"),
            (std::vector<std::string>{"app-2026-01-02T03-04-05.678.log",
                                      "app-2026-01-02T03-04-05.679.log",
                                      "app-2026-01-02T03-04-05.680.log", "app.log"}));
  EXPECT_EQ(ReadPlain(dir_ + "/logs/app-2026-01-02T03-04-05.680.log"), "2\n");
}

TEST_F(RotatingFileTest, LocalTimeNames) {
  auto s = Settings(1);
  s.local_time = true;
  RotatingFile f(s, clock_);
  ASSERT_TRUE(f.Write("x\n").ok());
  ASSERT_TRUE(f.Rotate().ok());
  // The expected name uses the same local-time conversion as the code under test, so it holds in
  // any time zone.
  std::time_t secs = std::chrono::system_clock::to_time_t(kStart);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "app-%Y-%m-%dT%H-%M-%S.678.log", &tm);
  EXPECT_EQ(Names(dir_ + "/logs"), (std::vector<std::string>{buf, "app.log"}));
}

TEST_F(RotatingFileTest, UnwritableLocationFails) {
  std::ofstream(dir_ + "/plainfile") << "x";
  RotatingFileSettings s;
  // A path component is a regular file, so stat fails with ENOTDIR rather than ENOENT, and the
  // error surfaces from the first write.
  s.filename = dir_ + "/plainfile/sub/app.log";
  RotatingFile f(s, clock_);
  auto st = f.Write("x\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "error getting log file info: not a directory");
}

// Eight writers each send 1500 lines of roughly 610 to 910 bytes, about 9 MB against a 1 MB limit.
// That forces many rotations while the mill compresses backups concurrently.
TEST_F(RotatingFileTest, NoAcceptedLineIsLostUnderConcurrentWriters) {
  auto s = Settings(1);
  s.compress = true;
  constexpr int kWriters = 8;
  constexpr int kLines = 1500;
  std::atomic<int> refused{0};
  {
    // The block ends before reading, so the destructor has stopped the mill thread and closed the
    // file.
    RotatingFile f(s, clock_);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = "w" + std::to_string(w) + "-" + std::to_string(i) + " " +
                             std::string(600 + (i % 7) * 50, 'a' + w) + "\n";
          if (!f.Write(line).ok()) ++refused;
          // Moving the clock now and then gives backups distinct stamps, while BackupName handles
          // those that still collide.
          if (i % 500 == 0) clock_.Advance(milliseconds(1));
        }
      });
    }
    for (auto& t : writers) t.join();
    f.WaitForBackgroundWork();
  }
  EXPECT_EQ(refused.load(), 0);
  std::map<std::string, int> seen;
  int files = 0;
  for (const auto& n : Names(dir_ + "/logs")) {
    ++files;
    std::string path = dir_ + "/logs/" + n;
    bool gz = n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0;
    EXPECT_TRUE(gz || n == "app.log") << n;
    std::string data = gz ? ReadGz(path) : ReadPlain(path);
    EXPECT_LE(data.size(), 1048576u);
    std::istringstream in(data);
    std::string line;
    while (std::getline(in, line)) {
      std::string id = line.substr(0, line.find(' '));
      int w = std::stoi(id.substr(1, id.find('-') - 1));
      int i = std::stoi(id.substr(id.find('-') + 1));
      // A line whose length does not match its index was torn or mixed with another writer's line.
      EXPECT_EQ(line.size(), id.size() + 1 + 600 + (i % 7) * 50) << "torn line " << id;
      EXPECT_EQ(line.back(), static_cast<char>('a' + w));
      ++seen[id];
    }
  }
  EXPECT_GT(files, 5);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
  // Every line appears exactly once across the live file and all backups, so none was lost or
  // duplicated by rotation or compression.
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace vireth::common::logging
