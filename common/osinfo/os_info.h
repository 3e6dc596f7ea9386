#pragma once

// What operating system the agent runs on, detected once from the host's
// release files (or, failing those, from the kernel version sysctl reports)
// and kept for the life of the process.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/result.h"

namespace vireth::common::osinfo {

struct OSInfo {
  std::string os_name;
  std::string os_version;
  std::string os_major;
  std::string os_minor;
  std::string os_platform;
  std::string os_arch;
  std::string os_id;
  std::string os_id_like;

  bool operator==(const OSInfo&) const = default;
};

// Where detection looks. The defaults are the host's own.
struct OsSources {
  std::string os_release = "/etc/os-release";
  std::string centos_release = "/etc/centos-release";
  // Absolute candidates only: sysctl is never looked up through PATH.
  std::vector<std::string> sysctl = {"/usr/sbin/sysctl", "/sbin/sysctl"};
  // The plain process log; standard error with a date and time when empty.
  std::function<void(std::string_view)> log;
};

// One full detection; every field is filled afterwards (not found reads
// "Unknown").
OSInfo DetectOsInfo(const OsSources& sources);

// The major and minor number of the first version in `text` ("0" for a
// missing minor); "Invalid version string format: <text>" without one.
utils::Result<std::pair<std::string, std::string>> ParseVersion(std::string_view text);

// Detects once, on first use, and keeps the record.
class OsDetector {
 public:
  explicit OsDetector(OsSources sources = {}) : sources_(std::move(sources)) {}

  const OSInfo& Get();
  // True unless the detected name is "windows" (any case); true before
  // detection.
  bool IsLinux() const;
  // True when the detected name is "windows" (any case); false before
  // detection.
  bool IsWindows() const;
  // "<name>_<version>_amd64", detecting first when needed.
  std::string AgentOsInfo();

 private:
  OsSources sources_;
  std::once_flag once_;
  std::atomic<bool> detected_{false};
  OSInfo info_;  // written once under once_, read-only after detected_
};

// The process-wide detector over the host's own sources.
OSInfo GetOsNameVersion();
bool IsLinux();
bool IsWindows();
std::string GetAgentOsInfo();

}  // namespace vireth::common::osinfo
