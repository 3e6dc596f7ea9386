#pragma once

// Stacks of every thread of the process, for the SIGQUIT dump: each thread is
// interrupted in turn by a signal of its own kind, records its return
// addresses in its handler, and the dumping thread symbolises them.

#include <chrono>
#include <cstddef>
#include <string>

namespace vireth::internal::cmd {

// Installs the handler that threads record their stack in. Idempotent; call
// it before other threads start so none blocks the signal.
void InstallStackDumpHandler();

// Writes, for every thread of the process, its id, its name and its current
// stack into `out` (replacing its content), cutting the text at `limit`
// bytes. A thread that does not answer within `per_thread` is listed without
// its stack.
void DumpAllThreadStacks(std::string& out, size_t limit,
                         std::chrono::milliseconds per_thread = std::chrono::milliseconds(200));

}  // namespace vireth::internal::cmd
