#pragma once

// The host facts the configuration readers branch on. The agent ships for
// Linux; the Windows and Darwin forms of paths and names are kept so that the
// readers can be checked for them.

#include <string>
#include <string_view>

#include "common/build/build.h"

namespace vireth::common::config {

enum class HostOs { kLinux, kWindows, kDarwin };

struct Platform {
  HostOs os = HostOs::kLinux;
  std::string suffix = std::string(build::agentSuffix);

  // The platform this program was built for, with the build's suffix.
  static Platform Current() {
    Platform p;
#if defined(_WIN32)
    p.os = HostOs::kWindows;
#elif defined(__APPLE__)
    p.os = HostOs::kDarwin;
#endif
    return p;
  }
  bool windows() const { return os == HostOs::kWindows; }
  bool darwin() const { return os == HostOs::kDarwin; }
};

}  // namespace vireth::common::config
