/*
 * Collects the stacks of the process's threads as text. The dumping thread lists thread ids under
 * /proc/self/task, takes its own stack directly, and for each other thread fills the shared slot
 * with that thread's id, sends it a real-time signal with tgkill and polls for the done flag. The
 * handler runs on the target thread, checks its own id against the slot and only then records raw
 * return addresses. The dumping thread turns those addresses into text outside the handler. A
 * mutex allows one dump at a time, and every dump installs the handler first, before any signal is
 * sent.
 */
#include "internal/cmd/stack_dump.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vireth::internal::cmd {

namespace {

// Per-thread frame limit; backtrace keeps the innermost 64 return addresses of a deeper stack.
constexpr int kMaxFrames = 64;

// The one request in flight: the dumping thread fills `target`, the target's
// handler fills the frames and raises `done`.
struct Slot {
  // Kernel thread id of the thread asked to record. It is 0 while no request is open, and real
  // thread ids are positive, so a handler that arrives with no request open matches nothing.
  std::atomic<pid_t> target{0};
  // Raised by the handler after `frames` and `count` are written. Its release store pairs with the
  // dumper's acquire load, which makes those writes visible to the dumper.
  std::atomic<bool> done{false};
  void* frames[kMaxFrames];
  int count = 0;
};
Slot g_slot;
std::mutex g_dump_mu;  // one dump at a time; guards g_slot's request fields
std::once_flag g_install_once;

// SIGRTMIN may be a run-time value rather than a constant, so the signal number is computed on
// each call.
int DumpSignal() { return SIGRTMIN + 5; }

// The kernel thread id, the same id that tgkill takes and that /proc/self/task lists.
pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Runs on whichever thread receives the signal. It keeps errno as it found it, because backtrace
// may change errno under the interrupted code.
void OnDumpSignal(int) {
  const int saved = errno;
  // Only the requested thread records. Any other delivery of this signal number leaves the slot
  // untouched, including one that arrives after the request was withdrawn.
  if (g_slot.target.load(std::memory_order_acquire) == ThreadId()) {
    g_slot.count = ::backtrace(g_slot.frames, kMaxFrames);
    g_slot.done.store(true, std::memory_order_release);
  }
  errno = saved;
}

// Takes a snapshot of the thread ids. A thread started after the listing is not dumped. A thread
// that ended before its turn makes tgkill fail and is listed without a stack.
std::vector<pid_t> Threads() {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir);
  if (!dir) return out;
  while (dirent* e = ::readdir(dir.get())) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] == '.') continue;
    out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  return out;
}

// The kernel's short thread name; it is an empty string when the comm file cannot be read.
std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// backtrace_symbols returns one malloc'd array that free releases. When it returns null, each
// frame is written as a bare pointer instead, as in "  #3 0x7f...".
void AppendFrames(std::string& out, void* const* frames, int count) {
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    out += "  #" + std::to_string(i) + " ";
    if (symbols != nullptr) {
      out += symbols[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += "\n";
  }
  std::free(symbols);
}

}  // namespace

// call_once makes repeated and concurrent calls install the handler only once.
void InstallStackDumpHandler() {
  std::call_once(g_install_once, [] {
    // The first backtrace loads the unwinder; doing it here keeps the handler
    // free of that work.
    void* warm[2];
    (void)::backtrace(warm, 2);
    // SA_RESTART lets system calls interrupted on the target thread resume instead of failing with
    // EINTR.
    struct sigaction sa {};
    sa.sa_handler = OnDumpSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(DumpSignal(), &sa, nullptr);
    // Unblocks the signal only for the calling thread. Threads it creates afterwards inherit that
    // mask, which is why installation should come before other threads start.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, DumpSignal());
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  });
}

// Handles one thread per loop turn, in the order the ids were listed. Each turn writes a header
// line, then the frames, or a line saying the stack is not available.
void DumpAllThreadStacks(std::string& out, size_t limit, std::chrono::milliseconds per_thread) {
  InstallStackDumpHandler();
  // Held for the whole dump, because the single slot can carry only one request at a time.
  std::lock_guard<std::mutex> lock(g_dump_mu);
  out.clear();
  const pid_t self = ThreadId();
  const pid_t pid = ::getpid();
  for (pid_t tid : Threads()) {
    // The limit is checked only before each thread, so one thread's text can run past it. The
    // final resize cuts the text back to the limit.
    if (out.size() >= limit) break;
    out += "thread " + std::to_string(tid) + " \"" + ThreadName(tid) + "\"" +
           (tid == self ? " (dumping)" : "") + ":\n";
    // The dumping thread cannot signal itself and wait on its own handler, so it records its stack
    // directly.
    if (tid == self) {
      void* frames[kMaxFrames];
      AppendFrames(out, frames, ::backtrace(frames, kMaxFrames));
      continue;
    }
    // The flag and count are cleared before the target is published with release. A handler that
    // sees the new target therefore starts from a clean slot and cannot leave a stale done flag
    // from the previous thread.
    g_slot.done.store(false, std::memory_order_relaxed);
    g_slot.count = 0;
    g_slot.target.store(tid, std::memory_order_release);
    bool answered = false;
    // If tgkill fails, for example because the thread has ended, no wait happens and the thread is
    // listed as unanswered.
    if (::syscall(SYS_tgkill, pid, tid, DumpSignal()) == 0) {
      const auto deadline = std::chrono::steady_clock::now() + per_thread;
      // Polls every 200 µs. With the default 200 ms per thread, that is about 1000 checks before
      // the thread is given up.
      while (std::chrono::steady_clock::now() < deadline) {
        if (g_slot.done.load(std::memory_order_acquire)) {
          answered = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    // The request is withdrawn before the frames are read, so a handler that runs from here on no
    // longer writes to the slot.
    g_slot.target.store(0, std::memory_order_release);
    if (answered) {
      AppendFrames(out, g_slot.frames, g_slot.count);
    } else {
      // A late handler finds no matching target and records nothing.
      out += "  (stack not available)\n";
    }
  }
  // For example, with a limit of 4096 and 4300 bytes written, the last 204 bytes are dropped,
  // possibly in the middle of a line.
  if (out.size() > limit) out.resize(limit);
}

}  // namespace vireth::internal::cmd
