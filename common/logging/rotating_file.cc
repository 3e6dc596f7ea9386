/*
 * Appends records to a size-limited file under mu_. The file is opened lazily, and it is rotated
 * first when a record would push it past max_bytes_. Rotation renames the current file to a
 * millisecond-stamped backup name and creates an empty file with the same permission bits. The
 * first open and every rotation raise mill_requested_, which wakes the thread started in the
 * constructor. That thread lists the backups, deletes those beyond max_backups or older than
 * max_age days, and gzips the rest. WaitForBackgroundWork and the destructor coordinate with it
 * through mill_mu_ and mill_cv_.
 */
#include "common/logging/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "common/logging/plain_log.h"
#include "common/utils/paths.h"

namespace vireth::common::logging {

using utils::Error;
using utils::Status;

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxMegabytes = 100;
constexpr std::string_view kGz = ".gz";

// Lowercases only the first character of strerror's text so it reads mid-sentence: "Not a
// directory" becomes "not a directory".
std::string Errno(int e) {
  std::string text = std::strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "logs/app.log" gives "logs". A name without a slash gives ".", and "/app.log" gives "/" rather
// than an empty string.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file name split into the part before its extension and the extension.
void SplitExt(const std::string& base, std::string* prefix, std::string* ext) {
  // Splits at the last dot: "app.log" gives "app" and ".log", "a.b.log" gives "a.b" and ".log",
  // and "app" gives "app" with an empty extension.
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) {
    *prefix = base;
    ext->clear();
  } else {
    *prefix = base.substr(0, dot);
    *ext = base.substr(dot);
  }
}

// "2006-01-02T15-04-05.000"
std::string FormatBackupTime(std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  // Milliseconds are split into whole seconds for strftime and a three-digit remainder, so 5678 ms
  // gives second 5 and ".678".
  int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  struct tm tm;
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H-%M-%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof(frac), ".%03d", static_cast<int>(ms % 1000));
  return std::string(buf, n) + frac;
}

// Inverse of FormatBackupTime. It returns false for anything that is not exactly 23 characters in
// the digit and separator shape, which is how MillOnce passes over files such as
// "app-notatime.log".
bool ParseBackupTime(std::string_view s, bool local, std::chrono::system_clock::time_point* out) {
  // YYYY-MM-DDTHH-MM-SS.mmm
  if (s.size() != 23) return false;
  static constexpr char kShape[] = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    // Both s and kShape have 23 characters here, so indexing kShape by i stays in range. A 'd'
    // position needs a digit; every other position needs the exact separator.
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) {
      return false;
    }
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm = {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // A value of -1 lets mktime decide daylight saving for local stamps. UTC stamps go through
  // timegm instead.
  tm.tm_isdst = -1;
  std::time_t secs = local ? std::mktime(&tm) : timegm(&tm);
  *out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
  return true;
}

// Writes a gzip copy of src at dst with src's permission bits, then deletes src. On any read,
// compression or close failure, the partial dst is removed and src stays in place.
Status CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error("failed to open log file: " + Errno(errno));
  struct stat st;
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return Error("failed to stat log file: " + Errno(errno));
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return Error("failed to open compressed log file: " + Errno(errno));
  }
  // From here the gzFile owns out and gzclose closes it, which is why the later path closes only
  // in.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return Error("failed to start compression");
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // gzwrite returns the number of uncompressed bytes it took, so any other count is a failure.
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return Error("failed to compress log file " + src);
  }
  if (::unlink(src.c_str()) != 0) return Error("failed to delete log file: " + Errno(errno));
  return utils::Ok();
}

}  // namespace

// A max_size of 1 gives 1048576 bytes; 0 or a negative value falls back to 100 megabytes. The mill
// thread starts here and waits for its first request.
RotatingFile::RotatingFile(RotatingFileSettings settings, utils::Clock& clock)
    : settings_(std::move(settings)),
      clock_(clock),
      max_bytes_((settings_.max_size > 0 ? settings_.max_size : kDefaultMaxMegabytes) * kMegabyte) {
  mill_thread_ = std::thread([this] { MillLoop(); });
}

// The mill thread stops first, and MillLoop still carries out a request that is already pending
// before it returns. Only after that is the file closed.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard<std::mutex> lock(mill_mu_);
    stopping_ = true;
  }
  mill_cv_.notify_all();
  mill_thread_.join();
  (void)Close();
}

// mu_ is held across opening, rotation and the write loop, so a record lands whole in one file. A
// record equal to the remaining space fits: after 6 bytes, a 1048570-byte record reaches 1048576
// exactly and no rotation happens.
Status RotatingFile::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto len = static_cast<int64_t>(line.size());
  if (len > max_bytes_) {
    return Error("write length " + std::to_string(len) + " exceeds maximum file size " +
                 std::to_string(max_bytes_));
  }
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(line.size()); !st.ok()) return st;
  }
  if (size_ + len > max_bytes_) {
    if (auto st = RotateLocked(); !st.ok()) return st;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Only the bytes already written are counted, so size_ follows what reached the file.
      size_ += static_cast<int64_t>(off);
      return Error("write " + settings_.filename + ": " + Errno(errno));
    }
    off += static_cast<size_t>(n);
  }
  size_ += len;
  return utils::Ok();
}

Status RotatingFile::Rotate() {
  std::lock_guard<std::mutex> lock(mu_);
  return RotateLocked();
}

// fd_ is reset even when close fails, so a later Write reopens the file.
Status RotatingFile::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return utils::Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Error("close " + settings_.filename + ": " + Errno(errno));
  return utils::Ok();
}

// The caller holds mu_. OpenNew renames the closed file to a backup and creates the new one, and
// the mill request then lets that backup be pruned or compressed.
Status RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto st = OpenNew(); !st.ok()) return st;
  RequestMill();
  return utils::Ok();
}

// Runs on a write while fd_ < 0. It first requests a mill pass so backups left from earlier runs
// are handled. Unlike Write, this test uses >=: an existing 1048556-byte file with a 20-byte
// record would end exactly full, so it is rotated first; a 19-byte record is appended.
Status RotatingFile::OpenExistingOrNew(size_t write_len) {
  RequestMill();
  struct stat st;
  if (::stat(settings_.filename.c_str(), &st) != 0) {
    // An absent file is created. Any other stat error, such as a path component that is a regular
    // file, is returned to the writer.
    if (errno == ENOENT) return OpenNew();
    return Error("error getting log file info: " + Errno(errno));
  }
  if (st.st_size + static_cast<int64_t>(write_len) >= max_bytes_) return RotateLocked();
  int fd = ::open(settings_.filename.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    // The old file cannot be reopened: start a new one instead.
    return OpenNew();
  }
  fd_ = fd;
  size_ = st.st_size;
  return utils::Ok();
}

std::string RotatingFile::BackupName() {
  std::string prefix, ext;
  SplitExt(BaseOf(settings_.filename), &prefix, &ext);
  const std::string dir = DirOf(settings_.filename);
  auto t = clock_.Now();
  // Two rotations within one millisecond (or under a clock that stands still)
  // must not overwrite each other's backup: move on to the next free
  // millisecond.
  for (;;) {
    std::string name =
        utils::JoinPath(dir, prefix + "-" + FormatBackupTime(t, settings_.local_time) + ext);
    struct stat st;
    // A name counts as taken if either the plain backup or its gzip copy exists. Under a clock
    // that stands still, three rotations get .678, .679 and .680.
    if (::stat(name.c_str(), &st) != 0 && ::stat((name + std::string(kGz)).c_str(), &st) != 0) {
      return name;
    }
    t += std::chrono::milliseconds(1);
  }
}

// Creates any absent directories and renames an existing file to a fresh backup name. The new
// empty file takes the old file's permission bits, or 0600 when there was no old file.
Status RotatingFile::OpenNew() {
  const std::string dir = DirOf(settings_.filename);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("can't make directories for new logfile: " + ec.message());
  mode_t mode = 0600;
  struct stat st;
  if (::stat(settings_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    std::string backup = BackupName();
    if (::rename(settings_.filename.c_str(), backup.c_str()) != 0) {
      return Error("can't rename log file: " + Errno(errno));
    }
  }
  int fd =
      ::open(settings_.filename.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Error("can't open new logfile: " + Errno(errno));
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return utils::Ok();
}

// Only sets a flag, so several requests made before the thread wakes collapse into one pass.
void RotatingFile::RequestMill() {
  {
    std::lock_guard<std::mutex> lock(mill_mu_);
    mill_requested_ = true;
  }
  mill_cv_.notify_all();
}

void RotatingFile::WaitForBackgroundWork() {
  std::unique_lock<std::mutex> lock(mill_mu_);
  mill_cv_.wait(lock, [&] { return !mill_requested_ && !mill_running_; });
}

// MillOnce runs with mill_mu_ released, so writers can request more work in the meantime, and such
// a request triggers another pass. mill_running_ covers the pass itself, so WaitForBackgroundWork
// cannot return between clearing the request and finishing.
void RotatingFile::MillLoop() {
  std::unique_lock<std::mutex> lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [&] { return mill_requested_ || stopping_; });
    if (!mill_requested_) return;  // stopping with nothing left to do
    mill_requested_ = false;
    mill_running_ = true;
    lock.unlock();
    MillOnce();
    lock.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingFile::MillOnce() {
  // With no count limit, no age limit and no compression, there is nothing to do.
  if (settings_.max_backups == 0 && settings_.max_age == 0 && !settings_.compress) return;
  const std::string dir = DirOf(settings_.filename);
  std::string prefix, ext;
  SplitExt(BaseOf(settings_.filename), &prefix, &ext);
  // The live file "app.log" lacks the dash after its prefix, so it never matches as a backup.
  prefix += "-";

  struct Backup {
    std::string name;
    std::chrono::system_clock::time_point time;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    std::string_view stamp;
    const std::string gz_ext = ext + std::string(kGz);
    // The gzip suffix is tested first, so "<stamp>.log.gz" yields the stamp rather than failing
    // the plain extension check.
    if (rest.size() >= gz_ext.size() && rest.substr(rest.size() - gz_ext.size()) == gz_ext) {
      stamp = rest.substr(0, rest.size() - gz_ext.size());
    } else if (rest.size() >= ext.size() && rest.substr(rest.size() - ext.size()) == ext) {
      stamp = rest.substr(0, rest.size() - ext.size());
    } else {
      continue;
    }
    Backup b{name, {}};
    if (!ParseBackupTime(stamp, settings_.local_time, &b.time)) continue;
    backups.push_back(std::move(b));
  }
  ::closedir(d);
  // Newest first. On equal times, name order puts the ".gz" copy right before its plain twin.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });

  std::vector<Backup> remove;
  // Example with max_backups 2: newest first, fresh, old1.gz, old1, old2, old3 give the keys
  // fresh, old1, old1, old2, old3. Entries from the third distinct key, old2, onward are removed.
  if (settings_.max_backups > 0 && static_cast<size_t>(settings_.max_backups) < backups.size()) {
    // A backup and its compressed copy count once.
    std::vector<std::string> kept;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      std::string key = b.name;
      if (key.size() > kGz.size() && key.compare(key.size() - kGz.size(), kGz.size(), kGz) == 0) {
        key.resize(key.size() - kGz.size());
      }
      if (std::find(kept.begin(), kept.end(), key) == kept.end()) kept.push_back(key);
      if (kept.size() > static_cast<size_t>(settings_.max_backups)) {
        remove.push_back(b);
      } else {
        remaining.push_back(b);
      }
    }
    backups = std::move(remaining);
  }
  if (settings_.max_age > 0) {
    // max_age counts 24-hour days back from the clock's current time. With max_age 1, a backup
    // stamped more than 24 hours earlier goes.
    const auto cutoff = clock_.Now() - std::chrono::hours(24) * settings_.max_age;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      if (b.time < cutoff) {
        remove.push_back(b);
      } else {
        remaining.push_back(b);
      }
    }
    backups = std::move(remaining);
  }
  for (const auto& b : remove) ::unlink(utils::JoinPath(dir, b.name).c_str());
  // Only backups that survived both prunes are compressed, and ones already ending in ".gz" are
  // skipped.
  if (settings_.compress) {
    for (const auto& b : backups) {
      if (b.name.size() > kGz.size() &&
          b.name.compare(b.name.size() - kGz.size(), kGz.size(), kGz) == 0) {
        continue;
      }
      std::string path = utils::JoinPath(dir, b.name);
      // A failed compression is reported on standard error, and the remaining backups are still
      // tried.
      if (auto st = CompressFile(path, path + std::string(kGz)); !st.ok()) {
        PlainLog(st.error().Text());
      }
    }
  }
}

}  // namespace vireth::common::logging
