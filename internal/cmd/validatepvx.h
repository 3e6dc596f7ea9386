#pragma once

// The "validatepvx" sub-command: starts the native event monitor with the
// agent's monitor settings, polls it for process events until a read
// succeeds or fifteen minutes have passed, logs the outcome and stops the
// monitor again.

#include <chrono>

#include "internal/cmd/root.h"
#include "internal/cmd/subcommand_support.h"

namespace vireth::internal::cmd {

// The overall limit of the polling and the wait before each read.
inline constexpr std::chrono::seconds kPvxMaxDuration{900};
inline constexpr std::chrono::seconds kPvxRetryInterval{15};

// Runs the command; every outcome is reported through the logs and the exit
// status is 0.
int ValidatePvxMonitoring(const RootFlags& flags, const SubcommandDeps& deps);

}  // namespace vireth::internal::cmd
