/*
 * Exercises PluginFileIo and MatchPattern against real files in a new temporary directory. SetUp
 * creates that directory, TearDown deletes it, and Make builds each file with exact contents and
 * permission bits. Most tests run a table of inputs through the layer and compare either the
 * returned value or the exact error text, so a change to the wording of any message breaks these
 * tests.
 */
#include "common/fileio/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vireth::common::fileio {
namespace {

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileio_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes with 0600 and then sets the wanted mode with chmod, so the final bits do not depend on
  // the process umask; any missing parent directories are created first.
  std::string Make(const std::string& rel, mode_t mode, const std::string& content = "x") {
    std::string p = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    EXPECT_TRUE(CurrentFs().WriteFile(p, content, 0600).ok());
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }

  std::string dir_;
  PluginFileIo io_;
};

TEST_F(FileIoTest, SafeLookPaths) {
  std::string exe = Make("bin/tool", 0755);
  std::string other = Make("bin/other", 0701);
  std::string plain = Make("bin/plain", 0644);
  // The directory with execute bits, the plain file with none and "other" with only the others'
  // execute bit (0701) show that a directory is skipped and any single execute bit is enough.
  std::string xdir = dir_ + "/bin/xdir";
  ASSERT_EQ(mkdir(xdir.c_str(), 0755), 0);
  std::string link = dir_ + "/bin/link";
  // The link is checked through the file it points to, but it is returned as given rather than
  // resolved, as the {link} case expects.
  ASSERT_EQ(symlink(exe.c_str(), link.c_str()), 0);
  std::string missing = dir_ + "/bin/none";

  struct Case {
    std::vector<std::string> candidates;
    std::string want_path;  // empty when a failure is expected
    std::string want_error;
  };
  // Candidates are tried in order. A missing absolute path is passed over, but a relative or empty
  // one fails the whole call when it is reached. The not-found message quotes only the first
  // candidate and escapes an embedded quote, as the last case shows.
  const Case cases[] = {
      {{}, "", "no candidate executables specified"},
      {{missing, "bin/tool"},
       "",
       "only absolute paths are allowed as SafeLookPaths candidates.  Bad path: \"bin/tool\""},
      {{""}, "", "only absolute paths are allowed as SafeLookPaths candidates.  Bad path: \"\""},
      // The first usable candidate wins before a later relative one is seen.
      {{exe, "rel"}, exe, ""},
      {{missing, dir_ + "/bin/gone"}, "", "did not find executable for \"" + missing + "\" et al"},
      {{missing, exe}, exe, ""},
      {{xdir, plain, other}, other, ""},
      {{link}, link, ""},
      {{"/a\"b"}, "", "did not find executable for \"/a\\\"b\" et al"},
  };
  for (const auto& c : cases) {
    auto got = io_.AbsLookPathSafe(c.candidates);
    if (c.want_path.empty()) {
      ASSERT_FALSE(got.ok()) << c.want_error;
      EXPECT_EQ(got.error().Text(), c.want_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want_path);
    }
  }
}

TEST_F(FileIoTest, IsExistsAndStat) {
  std::string f = Make("file", 0644, "hello");
  auto yes = io_.AbsIsExists(f);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);

  auto no = io_.AbsIsExists(dir_ + "/absent");
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);

  // A path below a regular file cannot be examined, so the call fails with ENOTDIR in the message
  // and the payload instead of answering false.
  auto below = io_.AbsIsExists(f + "/x");
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().Text(), "stat " + f + "/x: not a directory");
  EXPECT_TRUE(IsErrno(below.error(), ENOTDIR));

  auto info = io_.AbsStatFile(f);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->name, "file");
  EXPECT_EQ(info->size, 5);
  EXPECT_FALSE(io_.AbsIsDir(*info));
  auto dinfo = io_.AbsStatFile(dir_);
  ASSERT_TRUE(dinfo.ok());
  EXPECT_TRUE(io_.AbsIsDir(*dinfo));

  // Unlike AbsIsExists, a stat of a missing path is a failure, and IsNotExist recognises it from
  // the payload.
  auto gone = io_.AbsStatFile(dir_ + "/absent");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotExist(gone.error()));
  EXPECT_EQ(gone.error().Text(), "stat " + dir_ + "/absent: no such file or directory");
}

TEST_F(FileIoTest, OpenSeekReadRemove) {
  std::string f = Make("data", 0644, "0123456789");
  auto file = io_.AbsOpenFile(f);
  ASSERT_TRUE(file.ok());
  struct Step {
    int64_t offset;
    int whence;
    int64_t want_pos;
    std::string want_read;  // 3 bytes read after the seek
  };
  // Each read moves the position. Seeking 4 from the start gives 4 and "456", leaving 7. Seeking 1
  // from there gives 8, and only "89" remains. Seeking -3 from the end of the 10 bytes gives 7 and
  // "789".
  const Step steps[] = {{4, 0, 4, "456"}, {1, 1, 8, "89"}, {-3, 2, 7, "789"}, {0, 0, 0, "012"}};
  for (const auto& s : steps) {
    auto pos = io_.AbsSeekFile(file->get(), s.offset, s.whence);
    ASSERT_TRUE(pos.ok());
    EXPECT_EQ(*pos, s.want_pos);
    auto data = (*file)->Read(3);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*data, s.want_read);
  }
  // A position before the start, an unknown whence and a null file all fail rather than moving the
  // position.
  EXPECT_FALSE(io_.AbsSeekFile(file->get(), -100, 0).ok());
  EXPECT_FALSE(io_.AbsSeekFile(file->get(), 0, 7).ok());
  EXPECT_FALSE(io_.AbsSeekFile(nullptr, 0, 0).ok());

  auto all = io_.AbsReadFile(f);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "0123456789");
  EXPECT_TRUE(IsNotExist(io_.AbsReadFile(dir_ + "/absent").error()));

  // Read-only: writing through the descriptor is impossible by construction,
  // so check removal of a file, an empty directory and a full one.
  ASSERT_TRUE(io_.AbsRemoveFile(f).ok());
  EXPECT_FALSE(*io_.AbsIsExists(f));
  std::string empty = dir_ + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  EXPECT_TRUE(io_.AbsRemoveFile(empty).ok());
  Make("full/a", 0644);
  // Removing a non-empty directory fails, and the errno in the payload is ENOTEMPTY.
  auto full = io_.AbsRemoveFile(dir_ + "/full");
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(IsErrno(full.error(), ENOTEMPTY)) << full.error().Text();
  EXPECT_TRUE(IsNotExist(io_.AbsRemoveFile(dir_ + "/absent").error()));
}

TEST_F(FileIoTest, StatOfAnOpenFileIgnoresALaterSwapOfItsPath) {
  std::string f = Make("swapped", 0644, "0123456789");
  auto file = io_.AbsOpenFile(f);
  ASSERT_TRUE(file.ok());
  std::string other = Make("other", 0600, "abc");
  // The rename replaces the directory entry, but the descriptor that is already open still refers
  // to the original 10-byte, 0644 file, while a stat by path sees the new 3-byte one.
  ASSERT_EQ(std::rename(other.c_str(), f.c_str()), 0);
  auto opened = (*file)->Stat();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->size, 10);
  EXPECT_EQ(opened->mode & 0777, 0644u);
  auto by_path = io_.AbsStatFile(f);
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ(by_path->size, 3);
}

TEST_F(FileIoTest, Glob) {
  for (const char* rel : {"a/x.log", "a/y.log", "a/z.txt", "b/x.log", "b/[c].log", "c/x.log"}) {
    Make(rel, 0644);
  }
  ASSERT_EQ(chmod((dir_ + "/c").c_str(), 0), 0);  // unreadable: passed over
  // Permission bits do not stop root, so as root c/x.log also matches the first pattern.
  const bool root = geteuid() == 0;
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  // Results come in lexical order within each directory. The "*" case still lists c, because only
  // the top directory is read, not the unreadable c itself.
  std::vector<Case> cases = {
      {"*/x.log", {"a/x.log", "b/x.log"}},
      {"a/?.log", {"a/x.log", "a/y.log"}},
      {"a/[x-y].*", {"a/x.log", "a/y.log"}},
      {"a/[^x].*", {"a/y.log", "a/z.txt"}},
      {"b/\\[c\\].log", {"b/[c].log"}},
      {"a/*.none", {}},
      {"a/z.txt", {"a/z.txt"}},
      {"nothing/here", {}},
      {"*", {"a", "b", "c"}},
  };
  if (root) cases[0].want.push_back("c/x.log");
  for (const auto& c : cases) {
    auto got = io_.AbsGlob(dir_ + "/" + c.pattern);
    ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.error().Text();
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(dir_ + "/" + w);
    EXPECT_EQ(*got, want) << c.pattern;
  }
  // Restores the mode so that the later listing and the remove_all in TearDown can reach c's
  // contents.
  ASSERT_EQ(chmod((dir_ + "/c").c_str(), 0755), 0);
  // An unclosed class, a trailing backslash, an empty class and a range without a start must all
  // give the same syntax error.
  for (const char* bad : {"a/[x", "a/x\\", "[]", "a/[-b]"}) {
    auto got = io_.AbsGlob(dir_ + "/" + bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Text(), "syntax error in pattern");
  }
}

TEST(MatchPatternTest, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // "*" and "?" never match "/". "*x" against "xxx" and the four-star case need backtracking. "é"
  // counts as one character for both "?" and a class, although it is two bytes in UTF-8.
  const Case cases[] = {
      {"abc", "abc", true},         {"*", "abc", true},
      {"*c", "abc", true},          {"a*", "a", true},
      {"a*/b", "abc/b", true},      {"a*", "ab/c", false},
      {"a*b*c*d", "axbxcxd", true}, {"a?c", "a/c", false},
      {"[a-c]", "b", true},         {"[^a-c]", "b", false},
      {"a\\*b", "a*b", true},       {"a\\*b", "axb", false},
      {"[é]", "é", true},           {"?", "é", true},
      {"*x", "xxx", true},
  };
  for (const auto& c : cases) {
    auto got = MatchPattern(c.pattern, c.name);
    ASSERT_TRUE(got.ok()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " " << c.name;
  }
}

}  // namespace
}  // namespace vireth::common::fileio
