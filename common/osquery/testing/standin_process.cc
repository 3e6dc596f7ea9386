#include "common/osquery/testing/standin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace vireth::common::osquery::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the directory.
  char tmpl[] = "/tmp/vrk-ext-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

StandInProcess::StandInProcess(const std::string& socket, std::vector<std::string> args) {
  int pipefd[2];
  // O_CLOEXEC keeps both ends out of the child, except through the dup2 below, which puts the
  // write end on the child's stdout.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> argv_s = {VRK_OSQUERYD_STANDIN, "--socket", socket};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  // The parent has closed its write end, so the reader sees end of file once the child and
  // anything sharing its stdout have exited.
  reader_ = std::thread([this, fd = pipefd[0]] { Reader(fd); });
}

StandInProcess::~StandInProcess() {
  if (pid_ > 0) Kill();
  if (reader_.joinable()) reader_.join();
}

void StandInProcess::Reader(int fd) {
  std::string buf;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // A read can end mid-line, so only complete lines are taken off buf and the rest waits for the
    // next chunk; lines that are not valid JSON are dropped.
    while ((nl = buf.find('\n')) != std::string::npos) {
      auto line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(j));
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<nlohmann::json> StandInProcess::WaitFor(const std::string& name,
                                                      const nlohmann::json& match,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<nlohmann::json> found;
  // Rescans all events from the start on each wake, so an event matched by an earlier WaitFor can
  // match again. Returning eof_ ends the wait once no more events can arrive.
  auto check = [&] {
    for (const auto& e : events_) {
      if (e.value("event", "") != name) continue;
      bool ok = true;
      for (const auto& [k, v] : match.items()) {
        if (!e.contains(k) || e[k] != v) ok = false;
      }
      if (ok) {
        found = e;
        return true;
      }
    }
    return eof_;
  };
  cv_.wait_for(lock, timeout, check);
  return found;
}

std::vector<nlohmann::json> StandInProcess::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

int StandInProcess::Reap(bool block) {
  if (pid_ <= 0) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    // A child ended by a signal records -1. Setting pid_ to -1 makes later calls return the stored
    // status without waiting again.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return status_;
}

int StandInProcess::Stop() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return Reap(true);
}

void StandInProcess::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  Reap(true);
}

int StandInProcess::Wait() { return Reap(true); }

}  // namespace vireth::common::osquery::testing
