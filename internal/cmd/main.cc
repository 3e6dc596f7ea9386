// vrk-agent: the host agent that osqueryd runs as its extension.

#include <cstdio>
#include <cstring>

#include "common/build/build.h"

int main(int argc, char** argv) {
  namespace build = vireth::common::build;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "version") == 0) {
      std::printf("vrk-agent version %s (%s)\n", build::DisplayVersion().c_str(),
                  std::string(build::agentSuffix).c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "usage: vrk-agent --version\n");
  return 2;
}
