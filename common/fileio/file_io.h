#pragma once

// The file-system layer. Code that reads host files or looks for host programs
// goes through it, so that a caller can put another file system in its place.
// Paths go to the host as given; only the executable look-up insists on
// absolute paths.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/result.h"

namespace vireth::common::fileio {

// Payload of the errors of a failed system call, so callers can ask for the
// reason (for example "does not exist") without reading the text. The text
// reads "<op> <path>: <reason>", as in "stat /x: no such file or directory".
struct SysError {
  std::string op;
  std::string path;
  int errnum = 0;
};

// The system's text for an errno value, in lower case
// ("no such file or directory").
std::string ErrnoText(int errnum);
utils::Error MakeSysError(std::string op, std::string path, int errnum);
// True when `e` (or one of its causes) is a system error with `errnum`.
bool IsErrno(const utils::Error& e, int errnum);
inline bool IsNotExist(const utils::Error& e) { return IsErrno(e, ENOENT); }

// What a stat reports.
struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;
  mode_t mode = 0;  // permission and type bits, as st_mode
  std::chrono::system_clock::time_point mod_time;

  bool IsDir() const { return S_ISDIR(mode); }
};

// A file opened for reading. Closes itself when destroyed.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // Reads up to `n` bytes; an empty result at the end of the file.
  virtual utils::Result<std::string> Read(size_t n) = 0;
  // Moves the read position; whence 0 from the start, 1 from the current
  // position, 2 from the end. Returns the new position from the start.
  virtual utils::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // The status of the opened file itself (fstat), which a later rename or
  // replacement of its path cannot change.
  virtual utils::Result<FileInfo> Stat() const = 0;
  virtual const std::string& Name() const = 0;
};

// The process's file-system handle: whole-file operations over one file
// system.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Follows symbolic links.
  virtual utils::Result<FileInfo> Stat(const std::string& path) const = 0;
  virtual utils::Result<std::unique_ptr<OpenFile>> Open(const std::string& path) const = 0;
  // Creates or truncates the file with `mode` (before the umask) and writes
  // `data` into it.
  virtual utils::Status WriteFile(const std::string& path, std::string_view data,
                                  mode_t mode) const = 0;
  virtual utils::Result<std::string> ReadFile(const std::string& path) const = 0;
  virtual utils::Result<bool> Exists(const std::string& path) const = 0;
  // Removes a file or an empty directory.
  virtual utils::Status Remove(const std::string& path) const = 0;
};

// The host's own file system.
class HostFileSystem : public FileSystem {
 public:
  utils::Result<FileInfo> Stat(const std::string& path) const override;
  utils::Result<std::unique_ptr<OpenFile>> Open(const std::string& path) const override;
  utils::Status WriteFile(const std::string& path, std::string_view data,
                          mode_t mode) const override;
  utils::Result<std::string> ReadFile(const std::string& path) const override;
  utils::Result<bool> Exists(const std::string& path) const override;
  utils::Status Remove(const std::string& path) const override;
};

// The one file-system handle of the process: the host's file system. Made
// once, never replaced.
const FileSystem& CurrentFs();

// The first candidate that is usable as an executable, or a failure. Only
// absolute candidates are allowed; nothing is searched.
utils::Result<std::string> SafeLookPathsFs(const FileSystem& fs,
                                           const std::vector<std::string>& candidates);
// A stat through `fs` succeeds, the path is not a directory and one of the
// execute bits is set.
bool IsExecutablePathFs(const FileSystem& fs, const std::string& path);

// The file-system layer that the tables hold.
class FileIo {
 public:
  virtual ~FileIo() = default;
  // The paths that match a shell pattern, in lexical order within each
  // directory; an empty list when nothing matches; "syntax error in pattern"
  // for a malformed one.
  virtual utils::Result<std::vector<std::string>> AbsGlob(const std::string& pattern) const = 0;
  virtual bool AbsIsDir(const FileInfo& info) const = 0;
  // False without failure when the path does not exist; false with the
  // failure when it cannot be examined.
  virtual utils::Result<bool> AbsIsExists(const std::string& path) const = 0;
  virtual utils::Result<std::string> AbsLookPathSafe(
      const std::vector<std::string>& candidates) const = 0;
  virtual utils::Result<std::unique_ptr<OpenFile>> AbsOpenFile(const std::string& path) const = 0;
  virtual utils::Result<std::string> AbsReadFile(const std::string& path) const = 0;
  virtual utils::Status AbsRemoveFile(const std::string& path) const = 0;
  virtual utils::Result<int64_t> AbsSeekFile(OpenFile* file, int64_t offset, int whence) const = 0;
  virtual utils::Result<FileInfo> AbsStatFile(const std::string& path) const = 0;
};

// FileIo over the host file system. Stateless: one instance serves everyone.
class PluginFileIo : public FileIo {
 public:
  utils::Result<std::vector<std::string>> AbsGlob(const std::string& pattern) const override;
  bool AbsIsDir(const FileInfo& info) const override { return info.IsDir(); }
  utils::Result<bool> AbsIsExists(const std::string& path) const override;
  utils::Result<std::string> AbsLookPathSafe(
      const std::vector<std::string>& candidates) const override;
  utils::Result<std::unique_ptr<OpenFile>> AbsOpenFile(const std::string& path) const override;
  utils::Result<std::string> AbsReadFile(const std::string& path) const override;
  utils::Status AbsRemoveFile(const std::string& path) const override;
  utils::Result<int64_t> AbsSeekFile(OpenFile* file, int64_t offset, int whence) const override;
  utils::Result<FileInfo> AbsStatFile(const std::string& path) const override;
};

// Shell-pattern matching of one path element: "*" any run of characters other
// than "/", "?" one such character, "[...]" a class with ranges and "^"
// negation, "\" makes the next character literal. Fails with "syntax error in
// pattern" for a malformed pattern.
utils::Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace vireth::common::fileio
