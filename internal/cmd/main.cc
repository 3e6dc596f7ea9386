// vrk-agent: the host agent that osqueryd runs as its extension.

#include <cstdio>
#include <cstring>

#include "common/build/build.h"
#include "common/osquery/tableplugins/plugins/pvxmonitor/pvx_monitor.h"
#include "fips/fips.h"

int main(int argc, char** argv) {
  namespace build = vireth::common::build;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "version") == 0) {
      std::printf("vrk-agent version %s (%s)\n", build::DisplayVersion().c_str(),
                  std::string(build::agentSuffix).c_str());
      return 0;
    }
    // Hidden: runs only the start-up FIPS self-check (for packaging checks and
    // tests); it ends the process with status 1 when the check fails.
    if (std::strcmp(argv[i], "--fips-self-check") == 0) {
      vireth::fips::Compliant();
      return 0;
    }
  }
  // The one native monitor of the process; the daemon path hands it to the
  // plugin loader and the event tables.
  auto monitor = vireth::common::osquery::tableplugins::plugins::pvxmonitor::NewPvxMonitorLinux();
  (void)monitor;
  std::fprintf(stderr, "usage: vrk-agent --version\n");
  return 2;
}
