/*
 * Detects the host OS and keeps the answer. Detection reads key=value lines from the os-release
 * path when it is a usable file, else the centos_release file, else the output of sysctl
 * kern.version, and names the OS "linux" when none gave a name. DetectOsInfo then splits the
 * version into major and minor, fills each empty field with "Unknown" and sets arch and platform.
 * OsDetector runs that once under call_once and publishes it through an atomic flag, and the free
 * functions at the end share one process-wide detector.
 */
#include "common/osinfo/os_info.h"

#include <re2/re2.h>
#include <strings.h>

#include <cstdio>

#include "common/fileio/file_io.h"
#include "common/logging/plain_log.h"
#include "common/safeexec/cmd.h"

namespace vireth::common::osinfo {

namespace {

// A longer line aborts the whole os-release parse with an empty record.
constexpr size_t kMaxLine = 64 * 1024;

// Takes the first run of letters, digits, underscores, whitespace or slashes, which drops
// surrounding quotes: a quoted Example Linux yields Example Linux. The object is never freed, so
// it stays usable during static destruction.
const RE2& NameRe() {
  static const RE2* re = new RE2(R"([A-Za-z0-9_\s/]+)");
  return *re;
}
// First number with at most one dotted part: 20.04.3 yields 20.04.
const RE2& VersionRe() {
  static const RE2* re = new RE2(R"(\d+(\.\d+)?)");
  return *re;
}

// An empty result means no match, which callers treat as not found.
std::string FirstMatch(const RE2& re, std::string_view text) {
  re2::StringPiece match;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match,
                1)) {
    return "";
  }
  return std::string(match.data(), match.size());
}

// The text between the first "=" of the line and the next one (or the end).
std::string_view ValueOf(std::string_view line) {
  // "A=b=c" gives "b"; a line with no "=" gives "".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  std::string_view rest = line.substr(eq + 1);
  size_t next = rest.find('=');
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits on newlines and strips one trailing carriage return; a final newline adds no empty line,
// but blank lines inside are kept.
std::vector<std::string_view> Lines(std::string_view data) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    std::string_view line =
        data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A missing path, a failed stat and a directory all count as absent, so detection moves to the
// next source.
bool UsableFile(const std::string& path) {
  auto info = fileio::CurrentFs().Stat(path);
  return info.ok() && !info->IsDir();
}

// Case-insensitive: "Windows" and "WINDOWS" both match.
bool IsWindowsName(const std::string& name) { return strcasecmp(name.c_str(), "windows") == 0; }

std::string Describe(const OSInfo& i) {
  return "{" + i.os_name + " " + i.os_version + " " + i.os_major + " " + i.os_minor + " " +
         i.os_platform + " " + i.os_arch + " " + i.os_id + " " + i.os_id_like + "}";
}

class Detection {
 public:
  explicit Detection(const OsSources& s) : s_(s) {}

  void Log(const std::string& text) const {
    if (s_.log) {
      s_.log(text);
    } else {
      logging::PlainLog(text);
    }
  }

  OSInfo ParseOsRelease() const {
    auto data = fileio::CurrentFs().ReadFile(s_.os_release);
    if (!data.ok()) {
      // A read failure is printed to standard output and logged; the empty record then gets the
      // name "linux" in FromSources.
      std::string line = data.error().Text() + ": " + s_.os_release + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      Log(data.error().Text());
      return {};
    }
    OSInfo info;
    for (std::string_view line : Lines(*data)) {
      if (line.size() > kMaxLine) {
        Log("bufio.Scanner: token too long");
        return {};
      }
      // Each prefix includes "=", so "VERSION_ID=" and "ID_LIKE=" lines never match "VERSION=" or
      // "ID="; a repeated key overwrites the earlier value.
      if (StartsWith(line, "NAME=")) {
        info.os_name = FirstMatch(NameRe(), ValueOf(line));
      } else if (StartsWith(line, "VERSION=")) {
        info.os_version = FirstMatch(VersionRe(), ValueOf(line));
      } else if (StartsWith(line, "ID=")) {
        info.os_id = FirstMatch(NameRe(), ValueOf(line));
      } else if (StartsWith(line, "ID_LIKE=")) {
        info.os_id_like = FirstMatch(NameRe(), ValueOf(line));
      }
    }
    return info;
  }

  // The name is fixed and the version is the first number anywhere in the file; a read failure
  // still returns the fixed name.
  OSInfo ParseCentosRelease() const {
    OSInfo info;
    info.os_name = "CentOS";
    auto data = fileio::CurrentFs().ReadFile(s_.centos_release);
    if (!data.ok()) {
      Log(data.error().Text());
      return info;
    }
    info.os_version = FirstMatch(VersionRe(), *data);
    for (std::string_view line : Lines(*data)) {
      if (StartsWith(line, "ID=")) {
        info.os_id = FirstMatch(NameRe(), ValueOf(line));
      } else if (StartsWith(line, "ID_LIKE=")) {
        info.os_id_like = FirstMatch(NameRe(), ValueOf(line));
      }
    }
    return info;
  }

  OSInfo ParseKernelVersion() const {
    // Runs the candidates in s_.sysctl; a failed run leaves an empty record.
    auto out = safeexec::CommandContext(utils::Context::Background(), s_.sysctl, {"kern.version"})
                   .Output();
    if (!out.ok()) {
      Log(out.error().Text());
      return {};
    }
    OSInfo info;
    std::string_view text = *out;
    size_t first = text.find(':');
    if (first == std::string_view::npos) return info;
    // Keeps the text between the first and second colons and splits it on single spaces. For
    // "kern.version: A B C D E: rest" the pieces are "", A, B, C, D, E, giving name A and version
    // D.
    std::string_view between = text.substr(first + 1);
    between = between.substr(0, between.find(':'));
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
      size_t sp = between.find(' ', start);
      pieces.push_back(between.substr(start, sp == std::string_view::npos ? sp : sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    // Fewer than five pieces leave both fields empty.
    if (pieces.size() >= 5) {
      info.os_name = std::string(pieces[1]);
      info.os_version = std::string(pieces[4]);
    }
    return info;
  }

  OSInfo FromSources() const {
    OSInfo info;
    if (UsableFile(s_.os_release)) {
      info = ParseOsRelease();
    } else if (UsableFile(s_.centos_release)) {
      info = ParseCentosRelease();
    } else {
      info = ParseKernelVersion();
    }
    // The name is never empty from here on, which the Windows check below relies on.
    if (info.os_name.empty()) info.os_name = "linux";
    return info;
  }

 private:
  const OsSources& s_;
};

}  // namespace

utils::Result<std::pair<std::string, std::string>> ParseVersion(std::string_view text) {
  // "20.04.3" gives ("20", "04") and "7" gives ("7", "0"); text with no digit, such as an empty
  // version, is an error.
  static const RE2* re = new RE2(R"((\d+)(?:\.(\d+))?(?:\.(\d+))?)");
  std::string major, minor;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re, &major, &minor)) {
    return utils::Error("Invalid version string format: " + std::string(text));
  }
  if (minor.empty()) minor = "0";
  return std::make_pair(major, minor);
}

OSInfo DetectOsInfo(const OsSources& sources) {
  Detection d(sources);
  OSInfo info = d.FromSources();
  // In the Windows branch detection runs once more and major and minor are never parsed, so they
  // end as "Unknown".
  if (!IsWindowsName(info.os_name)) {
    if (auto v = ParseVersion(info.os_version); v.ok()) {
      info.os_major = v->first;
      info.os_minor = v->second;
    }
  } else {
    d.Log("os name " + info.os_name + " is windows, use fall back os version");
    info = d.FromSources();
    d.Log("fall back os version: " + Describe(info));
    d.Log("in " + info.os_name + " " + info.os_version +
          ", windows name and version found with fallback");
  }
  // Runs after version parsing, so a missing version gives "Unknown" for version, major and minor
  // alike rather than an error.
  for (std::string* f :
       {&info.os_version, &info.os_major, &info.os_minor, &info.os_id, &info.os_id_like}) {
    if (f->empty()) *f = "Unknown";
  }
  info.os_arch = "amd64";
  info.os_platform = info.os_name;
  d.Log("osName:" + info.os_name + ", osVersion:" + info.os_version + ", osMajor:" + info.os_major +
        ", osMinor:" + info.os_minor + ", osArch:" + info.os_arch +
        ", osPlatform:" + info.os_platform);
  return info;
}

const OSInfo& OsDetector::Get() {
  // Concurrent first callers block until detection ends; the release store pairs with the acquire
  // loads in IsLinux and IsWindows so they read a complete info_.
  std::call_once(once_, [this] {
    info_ = DetectOsInfo(sources_);
    detected_.store(true, std::memory_order_release);
  });
  return info_;
}

bool OsDetector::IsLinux() const {
  // Before detection this answers Linux without starting detection.
  if (!detected_.load(std::memory_order_acquire)) return true;
  return !IsWindowsName(info_.os_name);
}

bool OsDetector::IsWindows() const {
  if (!detected_.load(std::memory_order_acquire)) return false;
  return IsWindowsName(info_.os_name);
}

std::string OsDetector::AgentOsInfo() {
  const OSInfo& i = Get();
  // For example "linux_Unknown_amd64" when no version was found.
  return i.os_name + "_" + i.os_version + "_amd64";
}

namespace {
OsDetector& ProcessDetector() {
  // Never freed, so it outlives any static destructor that calls these functions.
  static OsDetector* d = new OsDetector();  // lives for the whole process
  return *d;
}
}  // namespace

OSInfo GetOsNameVersion() { return ProcessDetector().Get(); }
bool IsLinux() { return ProcessDetector().IsLinux(); }
bool IsWindows() { return ProcessDetector().IsWindows(); }
std::string GetAgentOsInfo() { return ProcessDetector().AgentOsInfo(); }

}  // namespace vireth::common::osinfo
