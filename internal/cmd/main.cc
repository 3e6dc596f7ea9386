// vrk-agent: the host agent that osqueryd runs as its extension.

#include <cstring>

#include "fips/fips.h"
#include "internal/cmd/daemon.h"
#include "internal/cmd/root.h"
#include "internal/cmd/subcommand_support.h"

int main(int argc, char** argv) {
  // Signals the daemon waits for are blocked before any thread exists, so
  // that every thread inherits the mask and only the signal loop takes them.
  vireth::internal::cmd::BlockDaemonSignals();
  for (int i = 1; i < argc; ++i) {
    // Hidden: runs only the start-up FIPS self-check (for packaging checks and
    // tests); it ends the process with status 1 when the check fails.
    if (std::strcmp(argv[i], "--fips-self-check") == 0) {
      vireth::fips::Compliant();
      return 0;
    }
  }
  vireth::internal::cmd::Commands commands;
  commands.daemon = [] { return vireth::internal::cmd::RunOSQueryExtension(); };
  namespace cmd = vireth::internal::cmd;
  cmd::SetSubcommands(commands, [] {
    cmd::UnblockDaemonSignalsForSubcommand();
    return cmd::ProcessSubcommandDeps();
  });
  return vireth::internal::cmd::RunCommandLine(argc, argv, commands);
}
