/*
 * Runs one external program for a Cmd: Output resolves the program through the safe look-up,
 * refuses to start under an already ended context, and hands the path to Run. Run spawns the
 * program in its own process group with stdin on /dev/null and stdout and stderr on pipes, then
 * polls both pipes until they close or until the context's done-callback (sharing a KillState with
 * Run) kills the group and signals an eventfd. Run then reaps the child and turns its status into
 * a RunResult. OutputErr wraps every failure with a CmdOutputErr payload, and OutputString trims
 * Unicode white space from a successful output.
 */
#include "common/safeexec/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include "common/utils/env.h"

namespace vireth::common::safeexec {

using utils::Error;
using utils::Result;

namespace {

// Keeps the first and the last kKeep bytes of a long error output.
class PrefixSuffixSaver {
 public:
  // 32 KiB, so at most 64 KiB of error output is kept in all, plus the omission note.
  static constexpr size_t kKeep = 32 << 10;

  // The prefix fills first, up to kKeep bytes; only bytes beyond it reach the suffix, and total_
  // counts every byte written so that Text can report how many were dropped.
  void Write(const char* p, size_t n) {
    total_ += n;
    size_t take = std::min(n, kKeep - prefix_.size());
    prefix_.append(p, take);
    p += take;
    n -= take;
    if (n == 0) return;
    suffix_.append(p, n);
    // The suffix may grow to twice kKeep before being cut back to its last kKeep bytes, so the
    // costly erase runs once per kKeep bytes or so rather than on every write.
    if (suffix_.size() > 2 * kKeep) suffix_.erase(0, suffix_.size() - kKeep);
  }

  std::string Text() const {
    std::string suffix = suffix_;
    if (suffix.size() > kKeep) suffix.erase(0, suffix.size() - kKeep);
    // Example: 200000 bytes written gives a 32768-byte prefix, a suffix cut to 32768, and omitted
    // = 200000 - 65536 = 134464. Output of at most kKeep bytes has omitted 0 and comes back whole.
    size_t omitted = total_ - prefix_.size() - suffix.size();
    if (omitted == 0) return prefix_ + suffix;
    return prefix_ + "\n... omitting " + std::to_string(omitted) + " bytes ...\n" + suffix;
  }

 private:
  std::string prefix_;
  std::string suffix_;
  size_t total_ = 0;
};

// Items are joined by single spaces without quoting, so {"a", "b"} gives "[a b]" and an empty list
// gives "[]".
std::string JoinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// sigdescr_np gives a description such as "Killed"; its first letter is lowercased, so the error
// reads "signal: killed". An unknown signal falls back to "signal N".
std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  std::string text = d != nullptr ? d : "signal " + std::to_string(sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Owns one descriptor and closes it on destruction; Close may be called early and leaves -1
// behind, so the destructor does not close it twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int* addr() { return &fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The state shared with the context's done-callback, which kills the child's
// process group unless the child has been reaped already (so a recycled pid is
// never hit).
struct KillState {
  std::mutex mu;  // guards everything below
  pid_t pid = 0;
  // Set by Run after waitid reports the exit but before waitpid reaps; once it is true the
  // callback no longer sends a kill, since the pid may be reused after reaping.
  bool reaped = false;
  bool killed = false;
};

// Reads what is available on fd into sink; false at the end of the stream.
template <typename Sink>
bool ReadSome(int fd, Sink&& sink) {
  // One read per call, of up to 64 KiB; the poll loop calls again on the next readiness event,
  // which keeps stdout and stderr both draining.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // The descriptors are non-blocking, so EAGAIN means "nothing yet" and the stream stays open;
    // EOF (0) or any other error reports the stream as ended.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    sink(buf, static_cast<size_t>(n));
    return true;
  }
}

struct RunResult {
  std::string stdout_data;
  std::string stderr_data;
  // Empty on success.
  std::string err;
  // True when err comes from the program's own end (exit status, signal).
  bool exit_failure = false;
  // Set only when the program exited by itself; it stays -1 for a spawn failure or a signal.
  int exit_status = -1;
};

// On any failure res.err is set; pipe and eventfd failures return before anything starts, and the
// Fd owners close whatever was opened.
RunResult Run(const utils::Context& ctx, const std::string& path,
              const std::vector<std::string>& args) {
  RunResult res;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the program; dup2 in the file actions makes fds 1 and
  // 2 copies without that flag, so only those survive exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    res.err = std::string("pipe: ") + fileio::ErrnoText(errno);
    return res;
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.err = std::string("pipe: ") + fileio::ErrnoText(errno);
    return res;
  }
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  // The done-callback writes here to break a poll that would otherwise wait forever; non-blocking
  // so that write cannot stall the callback.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    res.err = std::string("eventfd: ") + fileio::ErrnoText(errno);
    return res;
  }

  // Everything the child needs is built before the spawn: nothing allocates
  // between fork and exec.
  std::vector<std::string> env;
  for (auto& e : utils::Env::Environ()) {
    // Only the exact variable is removed: the test is a prefix match on the name followed by '=',
    // so a variable named PROXY_AUTHX is kept.
    if (e.rfind(std::string(kProxyAuthEnv) + "=", 0) == 0) continue;
    env.push_back(std::move(e));
  }
  std::vector<char*> envp;
  // These pointers point into env and argv_s, which must stay alive and unchanged until
  // posix_spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s;
  argv_s.push_back(path);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The program reads an empty stdin rather than the agent's own.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  // Closes every descriptor from 3 up in the child, so no other descriptor of the agent reaches
  // the program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a kill reaches whatever it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // The child starts with default dispositions for these signals and an empty mask, whatever the
  // agent has set for itself.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must close, or the read ends never see EOF after the program exits and
  // the poll loop waits on.
  out_w.Close();
  err_w.Close();
  // posix_spawn returns the error number rather than setting errno; an exec failure such as "exec
  // format error" is reported here with no child left to reap.
  if (rc != 0) {
    res.err = "fork/exec " + path + ": " + fileio::ErrnoText(rc);
    return res;
  }

  auto kill_state = std::make_shared<KillState>();
  kill_state->pid = pid;
  const int wake_fd = wake.get();
  // May run on another thread at any time until sub.Reset; the negative pid sends SIGKILL to the
  // whole group that setpgroup(0) created.
  utils::Subscription sub = ctx.OnDone([kill_state, wake_fd] {
    {
      std::lock_guard<std::mutex> lock(kill_state->mu);
      if (!kill_state->reaped) {
        ::kill(-kill_state->pid, SIGKILL);
        kill_state->killed = true;
      }
    }
    // Any non-zero count makes the eventfd readable and ends Run's poll loop.
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof(one));
  });

  PrefixSuffixSaver stderr_saver;
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true, done = false;
  auto to_stdout = [&](const char* p, size_t n) { res.stdout_data.append(p, n); };
  auto to_stderr = [&](const char* p, size_t n) { stderr_saver.Write(p, n); };
  while ((out_open || err_open) && !done) {
    // poll ignores entries whose fd is negative, so a stream that reached EOF drops out of the set
    // without reshaping the array.
    struct pollfd fds[3] = {{out_open ? out_r.get() : -1, POLLIN, 0},
                            {err_open ? err_r.get() : -1, POLLIN, 0},
                            {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    // Any other poll failure stops reading and goes straight to waiting for the child.
    if (n < 0) break;
    if (fds[0].revents != 0) out_open = ReadSome(out_r.get(), to_stdout);
    if (fds[1].revents != 0) err_open = ReadSome(err_r.get(), to_stderr);
    if (fds[2].revents != 0) done = true;
  }
  if (done) {
    // The child was killed; take what is already in the pipes, but do not
    // wait for a descendant that left the group and still holds them.
    while (out_open && ReadSome(out_r.get(), to_stdout)) {
      struct pollfd p = {out_r.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
    }
    while (err_open && ReadSome(err_r.get(), to_stderr)) {
      struct pollfd p = {err_r.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
    }
  }

  // Wait for the end without reaping, so the kill above can still be sent
  // safely, then reap.
  siginfo_t info;
  // WNOWAIT leaves the child a zombie, so its pid cannot be reused while the callback may still
  // kill the group.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  bool killed;
  {
    std::lock_guard<std::mutex> lock(kill_state->mu);
    // From here the callback sends no kill; killed records whether one was sent before this point.
    kill_state->reaped = true;
    killed = kill_state->killed;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Dropping the subscription after reaping keeps kill_state and the wake descriptor valid for any
  // callback still running.
  sub.Reset();

  res.stderr_data = stderr_saver.Text();
  // A non-zero exit or a signal counts as the program's own failure, so the caller reports its
  // stderr; a clean exit after a kill reports the context's error instead.
  if (WIFEXITED(status)) {
    res.exit_status = WEXITSTATUS(status);
    if (res.exit_status != 0) {
      res.err = "exit status " + std::to_string(res.exit_status);
      res.exit_failure = true;
    } else if (killed) {
      // Ended by itself after the kill was sent: still a run the context cut.
      res.err = ctx.Err() ? ctx.Err()->Text() : "context canceled";
    }
  } else if (WIFSIGNALED(status)) {
    // For example a SIGKILL sent by the done-callback yields "signal: killed".
    res.err = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) res.err += " (core dumped)";
    res.exit_failure = true;
  }
  return res;
}

// Builds the text in the format documented on CmdOutputErr; the payload keeps the same pieces
// separately, with exit_status -1 unless the program exited by itself.
Error OutputErr(const std::vector<std::string>& candidates, const std::vector<std::string>& args,
                std::string output, std::string err, int exit_status) {
  std::string text = "command " + JoinList(candidates) + " " + JoinList(args) +
                     " failed with error " + err + " output: " + output;
  return Error::WithPayload(std::move(text), CmdOutputErr{candidates, args, std::move(output),
                                                          std::move(err), exit_status});
}

// Unicode white space, as a decoded character.
bool IsSpaceRune(uint32_t r) {
  // Also covers the block from U+2000 to U+200A, such as en, em and thin spaces.
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space character at the front of s, or 0.
size_t LeadingSpace(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  // ASCII bytes are checked directly; two- and three-byte UTF-8 sequences are decoded without
  // checking their continuation bytes, and four-byte sequences are never white space here, since
  // every listed character fits in three bytes.
  if (b(0) < 0x80) return IsSpaceRune(b(0)) ? 1 : 0;
  if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2) {
    // Example: bytes C2 A0 decode to (0x02 << 6) | 0x20 = 0xA0, the no-break space, so 2 is
    // returned.
    return IsSpaceRune(((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu)) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3) {
    return IsSpaceRune(((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the end of s, or 0.
size_t TrailingSpace(std::string_view s) {
  // Walks back over up to three continuation bytes to find where the last character starts.
  // Example: "x" E2 80 83 gives n = 3, and LeadingSpace on E2 80 83 decodes U+2003, so 3 is
  // returned.
  size_t n = 1;
  while (n < 4 && n < s.size() && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) {
    ++n;
  }
  // Reached for an empty string; a malformed tail whose decoded length differs from n also returns
  // 0 below.
  if (n > s.size()) return 0;
  return LeadingSpace(s.substr(s.size() - n)) == n ? n : 0;
}

}  // namespace

// Starts with the process's current file system for the look-up; WithFs can replace it.
Cmd::Cmd(utils::Context ctx, std::vector<std::string> candidates, std::vector<std::string> args)
    : fs_(&fileio::CurrentFs()),
      ctx_(std::move(ctx)),
      candidates_(std::move(candidates)),
      args_(std::move(args)) {}

Result<std::string> Cmd::Output() const {
  // Look-up failures return unchanged and without a payload; the context check that follows keeps
  // an already ended context from starting any process.
  auto path = fileio::SafeLookPathsFs(*fs_, candidates_);
  if (!path.ok()) return path.error();
  if (auto err = ctx_.Err()) return OutputErr(candidates_, args_, "", err->Text(), -1);
  RunResult r = Run(ctx_, *path, args_);
  if (r.err.empty()) return std::move(r.stdout_data);
  if (r.exit_failure) {
    return OutputErr(candidates_, args_, std::move(r.stderr_data), r.err, r.exit_status);
  }
  // Spawn failures and runs ended by the context come here, so the payload carries whatever stdout
  // was collected.
  return OutputErr(candidates_, args_, std::move(r.stdout_data), r.err, r.exit_status);
}

Cmd CommandContext(utils::Context ctx, std::vector<std::string> candidates,
                   std::vector<std::string> args) {
  return Cmd(std::move(ctx), std::move(candidates), std::move(args));
}

Result<std::string> OutputString(const Commander& cmd) {
  auto out = cmd.Output();
  if (!out.ok()) return out.error();
  std::string_view s = *out;
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  // Trimming repeats character by character from both ends; an output made only of white space
  // becomes empty.
  return std::string(s);
}

}  // namespace vireth::common::safeexec
