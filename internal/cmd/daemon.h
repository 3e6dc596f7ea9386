#pragma once

// The daemon path of vrk-agent: the start-up sequence that osqueryd's
// extension launch runs, the signal loop and the jittered exit.

#include <string>

namespace vireth::internal::cmd {

// Blocks SIGINT, SIGTERM, SIGQUIT and SIGHUP in the calling thread (and so in
// every thread it starts later), for the signal loop to take with sigwait;
// ignores SIGPIPE; installs the stack-dump handler.
void BlockDaemonSignals();

// Runs the daemon until a stop signal (returns an empty text) or a failed
// start-up step (returns that step's error text).
std::string RunOSQueryExtension();

}  // namespace vireth::internal::cmd
