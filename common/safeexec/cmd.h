#pragma once

// Commands run without a shell and without a PATH search: the program is the
// first of the caller's absolute candidate paths that the safe look-up
// accepts, started directly with the caller's arguments under the caller's
// context. The child gets the agent's environment without the proxy
// credentials.

#include <memory>
#include <string>
#include <vector>

#include "common/fileio/file_io.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::safeexec {

// The one operation through which tables hold their commands.
class Commander {
 public:
  virtual ~Commander() = default;
  // The program's standard output, or a failure.
  virtual utils::Result<std::string> Output() const = 0;
};

// Payload of a failed run. The error's text is
// "command [c1 c2] [a1 a2] failed with error <err> output: <output>".
struct CmdOutputErr {
  std::vector<std::string> candidates;
  std::vector<std::string> args;
  // The captured standard error when the program ran and failed, else the
  // standard output collected so far.
  std::string output;
  // The underlying failure ("exit status 2", "signal: killed", ...).
  std::string err;
  // The exit status, or -1 when the program did not exit by itself.
  int exit_status = -1;
};

class Cmd : public Commander {
 public:
  Cmd(utils::Context ctx, std::vector<std::string> candidates, std::vector<std::string> args);

  // Looks the program up, runs it to the end and returns its standard output.
  // Each call starts a new process; a Cmd may run on several tasks at once.
  utils::Result<std::string> Output() const override;

  std::vector<std::string> GetCandidates() const { return candidates_; }
  std::vector<std::string> GetArgs() const { return args_; }
  // Replaces the file system used for the look-up; `fs` must outlive the Cmd.
  Cmd& WithFs(const fileio::FileSystem& fs) {
    fs_ = &fs;
    return *this;
  }

 private:
  const fileio::FileSystem* fs_;
  utils::Context ctx_;
  std::vector<std::string> candidates_;
  std::vector<std::string> args_;
};

// A Cmd over the process's file system.
Cmd CommandContext(utils::Context ctx, std::vector<std::string> candidates,
                   std::vector<std::string> args = {});

// The Commander's output without leading and trailing white space, or its
// failure unchanged.
utils::Result<std::string> OutputString(const Commander& cmd);

// The name of the environment variable that holds the proxy credentials; it
// never reaches a child process.
inline constexpr const char* kProxyAuthEnv = "PROXY_AUTH";

}  // namespace vireth::common::safeexec
