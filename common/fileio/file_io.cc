/*
 * Wraps POSIX file calls in the utils Result and Status types and adds shell-style glob matching.
 * Failed system calls become errors reading "op path: reason" that carry a SysError payload, so
 * IsErrno can test the errno later. HostFileSystem makes the calls, HostOpenFile owns one open
 * descriptor, and PluginFileIo forwards its Abs methods to HostFileSystem, Glob or
 * SafeLookPathsFs. Glob splits a pattern at its last slash, expands the directory part
 * recursively, and filters each directory's sorted entries through MatchPattern, which walks the
 * pattern chunk by chunk with ScanChunk and MatchChunk.
 */
#include "common/fileio/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/utils/format.h"
#include "common/utils/paths.h"

namespace vireth::common::fileio {

using utils::Error;
using utils::Result;
using utils::Status;

// Lowercases only the first letter so the text reads as the tail of "op path: reason", e.g. "no
// such file or directory" for ENOENT on glibc.
std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(errnum, buf, sizeof(buf));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error MakeSysError(std::string op, std::string path, int errnum) {
  std::string text = op + " " + path + ": " + ErrnoText(errnum);
  return Error::WithPayload(std::move(text), SysError{std::move(op), std::move(path), errnum});
}

// False for an error without a SysError payload, whatever its text says.
bool IsErrno(const Error& e, int errnum) {
  const SysError* se = e.Find<SysError>();
  return se != nullptr && se->errnum == errnum;
}

namespace {

// "/a/b/" gives "b", "/" and "///" give "/", and a name without a slash comes back unchanged.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || p == "/") return p;
  return p.substr(slash + 1);
}

FileInfo InfoFromStat(const std::string& path, const struct stat& st) {
  FileInfo info;
  info.name = BaseName(path);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

// Owns fd_ and closes it on destruction; copying is deleted so no second object closes the same
// descriptor.
class HostOpenFile : public OpenFile {
 public:
  HostOpenFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~HostOpenFile() override { ::close(fd_); }
  HostOpenFile(const HostOpenFile&) = delete;
  HostOpenFile& operator=(const HostOpenFile&) = delete;

  // One read of at most n bytes, retried only on EINTR; the result may be shorter than n and is
  // empty at end of file.
  Result<std::string> Read(size_t n) override {
    std::string buf(n, '\0');
    for (;;) {
      ssize_t got = ::read(fd_, buf.data(), n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return MakeSysError("read", name_, errno);
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    // whence 0, 1 or 2 maps by position to SEEK_SET, SEEK_CUR, SEEK_END; the result is the new
    // offset from the start.
    if (whence < 0 || whence > 2) return Error("seek " + name_ + ": invalid whence");
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off_t pos = ::lseek(fd_, offset, kWhence[whence]);
    if (pos < 0) return MakeSysError("seek", name_, errno);
    return static_cast<int64_t>(pos);
  }

  Result<FileInfo> Stat() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return MakeSysError("stat", name_, errno);
    return InfoFromStat(name_, st);
  }

  const std::string& Name() const override { return name_; }

 private:
  int fd_;
  std::string name_;
};

// Reads 64 KiB at a time until read returns 0; the caller still owns and closes fd.
Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return MakeSysError("read", path, errno);
    if (got == 0) return out;
    out.append(buf, static_cast<size_t>(got));
  }
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

Error BadPattern() { return Error("syntax error in pattern"); }

// Decodes one UTF-8 character at the front of s (a lone byte when invalid).
uint32_t DecodeRune(std::string_view s, size_t* n) {
  // s must not be empty. The bytes C3 A9 give 0xE9 with *n = 2; a lead byte lacking continuation
  // bytes gives 0xFFFD with *n = 1.
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) {
    *n = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    *n = 2;
    return ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    *n = 3;
    return ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[2]) & 0x3Fu);
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    *n = 4;
    return ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[3]) & 0x3Fu);
  }
  *n = 1;
  return 0xFFFD;
}

// One character of a class, with its escape.
Result<uint32_t> ClassChar(std::string_view* chunk) {
  std::string_view c = *chunk;
  // An unescaped '-' or ']' cannot start a range end, and bytes must remain afterwards, since the
  // class still needs its closing ']'.
  if (c.empty() || c[0] == '-' || c[0] == ']') return BadPattern();
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return BadPattern();
  }
  size_t n = 0;
  uint32_t r = DecodeRune(c, &n);
  c.remove_prefix(n);
  if (c.empty()) return BadPattern();
  *chunk = c;
  return r;
}

// Splits off the next run of stars and the literal chunk after it.
void ScanChunk(std::string_view* pattern, bool* star, std::string_view* chunk) {
  // For "**a[*]b*c" this sets *star, yields chunk "a[*]b" and leaves "*c"; a star inside brackets
  // or after a backslash does not end the chunk.
  std::string_view p = *pattern;
  *star = false;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    *star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  *chunk = p.substr(0, i);
  *pattern = p.substr(i);
}

// Matches `chunk` at the front of `s`; on success `*rest` is what is left.
// Keeps checking the chunk's syntax after a mismatch.
Result<bool> MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  // failed records a mismatch, but parsing runs to the chunk's end so a malformed class or
  // trailing backslash is still reported.
  bool failed = false;
  while (!chunk.empty()) {
    // Once s is empty every later element fails, which also keeps the s[0] reads below in range.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        uint32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // ']' closes the class only after at least one range, so "[]" is a syntax error, not an
          // empty class.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = ClassChar(&chunk);
          if (!lo.ok()) return lo.error();
          uint32_t hi = *lo;
          // ClassChar succeeded, so at least one byte remains here.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = ClassChar(&chunk);
            if (!h.ok()) return h.error();
            hi = *h;
          }
          // For "[a-c]" against "b", lo is 'a' and hi 'c', so match is true; under "[^a-c]" match
          // equals negated and the character fails.
          if (*lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n = 0;
          DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return BadPattern();
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return false;
  *rest = s;
  return true;
}

// A missing path, a non-directory or an unopenable directory adds nothing and is no error. Names
// are sorted by byte value; dot-files match like any other, only "." and ".." are skipped.
Status GlobInDir(const std::string& dir, std::string_view pattern,
                 std::vector<std::string>* matches) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return utils::Ok();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return utils::Ok();  // unreadable directories are passed over
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto m = MatchPattern(pattern, n);
    if (!m.ok()) return m.error();
    if (*m) matches->push_back(utils::JoinPath(dir, n));
  }
  return utils::Ok();
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  // Matching against an empty name parses the whole pattern, so a syntax error is returned before
  // any directory is read.
  if (auto valid = MatchPattern(pattern, ""); !valid.ok()) return valid.error();
  std::vector<std::string> matches;
  if (!HasMeta(pattern)) {
    struct stat st;
    // lstat, so a dangling symbolic link named literally still counts.
    if (::lstat(pattern.c_str(), &st) == 0) matches.push_back(pattern);
    return matches;
  }
  size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  if (!HasMeta(dir)) {
    if (auto s = GlobInDir(dir, file, &matches); !s.ok()) return s.error();
    if (dir == ".") {
      // Matches in the working directory carry no "./" in front.
      for (auto& m : matches) m = utils::CleanPath(m);
    }
    return matches;
  }
  if (dir == pattern) return BadPattern();
  // Wildcards in the directory part are expanded by recursion, and the file part is matched in
  // each resulting directory in turn.
  auto dirs = Glob(dir);
  if (!dirs.ok()) return dirs.error();
  for (const auto& d : *dirs) {
    if (auto s = GlobInDir(d, file, &matches); !s.ok()) return s.error();
  }
  return matches;
}

}  // namespace

// '*' matches any bytes except '/'. For "*.txt" against "a.txt", ".txt" fails at the front, the
// star loop retries from offset 1, rest is empty, and name.empty() returns true.
Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(&pattern, &star, &chunk);
    // A trailing star takes the rest of the name when no '/' remains.
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest;
    auto ok = MatchChunk(chunk, name, &rest);
    // A front match is accepted unless it is the last chunk and leaves bytes over; then the star
    // loop may find a later position that ends exactly.
    if (ok.ok() && *ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (!ok.ok()) return ok.error();
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto m = MatchChunk(chunk, name.substr(i + 1), &rest);
        if (m.ok() && *m) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          advanced = true;
          break;
        }
        if (!m.ok()) return m.error();
      }
    }
    if (advanced) continue;
    // Report a malformed remainder even though this name does not match.
    while (!pattern.empty()) {
      ScanChunk(&pattern, &star, &chunk);
      std::string_view ignored;
      if (auto m = MatchChunk(chunk, "", &ignored); !m.ok()) return m.error();
    }
    return false;
  }
  return name.empty();
}

// --- HostFileSystem ---

Result<FileInfo> HostFileSystem::Stat(const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return MakeSysError("stat", path, errno);
  return InfoFromStat(path, st);
}

Result<std::unique_ptr<OpenFile>> HostFileSystem::Open(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MakeSysError("open", path, errno);
  return std::unique_ptr<OpenFile>(std::make_unique<HostOpenFile>(fd, path));
}

// Creates or truncates with mode, subject to the umask, and loops because write may store fewer
// bytes than asked; errno is saved before close can change it.
Status HostFileSystem::WriteFile(const std::string& path, std::string_view data,
                                 mode_t mode) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return MakeSysError("open", path, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return MakeSysError("write", path, err);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return MakeSysError("close", path, errno);
  return utils::Ok();
}

Result<std::string> HostFileSystem::ReadFile(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MakeSysError("open", path, errno);
  auto data = ReadAll(fd, path);
  ::close(fd);
  return data;
}

// Only ENOENT means absent; other stat failures such as EACCES come back as errors. stat follows
// symbolic links.
Result<bool> HostFileSystem::Exists(const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return MakeSysError("stat", path, errno);
}

Status HostFileSystem::Remove(const std::string& path) const {
  if (::unlink(path.c_str()) == 0) return utils::Ok();
  int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return utils::Ok();
  int rmdir_err = errno;
  // The directory's reason only when the path is a directory.
  if (rmdir_err != ENOTDIR && unlink_err == EISDIR) unlink_err = rmdir_err;
  return MakeSysError("remove", path, unlink_err);
}

const FileSystem& CurrentFs() {
  // Never freed, so it outlives every static destructor; the local static is initialised once,
  // even across threads.
  static const HostFileSystem* fs = new HostFileSystem();  // lives for the whole process
  return *fs;
}

// --- safe look-up ---

bool IsExecutablePathFs(const FileSystem& fs, const std::string& path) {
  auto info = fs.Stat(path);
  if (!info.ok()) return false;
  // Any owner, group or other execute bit counts; directories and paths stat cannot reach are not
  // executable.
  return !info->IsDir() && (info->mode & 0111) != 0;
}

Result<std::string> SafeLookPathsFs(const FileSystem& fs,
                                    const std::vector<std::string>& candidates) {
  if (candidates.empty()) return Error("no candidate executables specified");
  // Tried in order and the first executable wins; a relative path stops the search with an error
  // only when reached before a hit.
  for (const auto& c : candidates) {
    if (c.empty() || c[0] != '/') {
      return Error("only absolute paths are allowed as SafeLookPaths candidates.  Bad path: " +
                   utils::Quote(c));
    }
    if (IsExecutablePathFs(fs, c)) return c;
  }
  return Error("did not find executable for " + utils::Quote(candidates[0]) + " et al");
}

// --- PluginFileIo ---

Result<std::vector<std::string>> PluginFileIo::AbsGlob(const std::string& pattern) const {
  return Glob(pattern);
}

Result<bool> PluginFileIo::AbsIsExists(const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  // False with the reason: callers that only want a yes see false either way.
  return MakeSysError("stat", path, errno);
}

Result<std::string> PluginFileIo::AbsLookPathSafe(
    const std::vector<std::string>& candidates) const {
  return SafeLookPathsFs(CurrentFs(), candidates);
}

Result<std::unique_ptr<OpenFile>> PluginFileIo::AbsOpenFile(const std::string& path) const {
  return HostFileSystem().Open(path);
}

Result<std::string> PluginFileIo::AbsReadFile(const std::string& path) const {
  return HostFileSystem().ReadFile(path);
}

Status PluginFileIo::AbsRemoveFile(const std::string& path) const {
  return HostFileSystem().Remove(path);
}

Result<int64_t> PluginFileIo::AbsSeekFile(OpenFile* file, int64_t offset, int whence) const {
  if (file == nullptr) return Error("seek: no open file");
  return file->Seek(offset, whence);
}

Result<FileInfo> PluginFileIo::AbsStatFile(const std::string& path) const {
  return HostFileSystem().Stat(path);
}

}  // namespace vireth::common::fileio
