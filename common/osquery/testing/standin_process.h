#pragma once

// Runs the osqueryd stand-in as a child process for tests: a private
// temporary directory holds its manager socket; its JSON event lines are
// collected so a test can wait for one.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vireth::common::osquery::testing {

// A private directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class StandInProcess {
 public:
  // Starts the stand-in with "--socket <socket>" followed by `args`.
  StandInProcess(const std::string& socket, std::vector<std::string> args);
  ~StandInProcess();
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  // The first event (from the start) whose "event" is `name` and that has
  // every key/value of `match`; nullopt after the timeout or once the
  // process has ended without it.
  std::optional<nlohmann::json> WaitFor(
      const std::string& name, const nlohmann::json& match = nlohmann::json::object(),
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<nlohmann::json> Events() const;

  // SIGTERM and wait; returns the exit status (-1 when killed by a signal).
  int Stop();
  // SIGKILL and wait.
  void Kill();
  // Waits for the process to end on its own.
  int Wait();

 private:
  void Reader(int fd);
  int Reap(bool block);

  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;  // guards events_, eof_
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool eof_ = false;
};

}  // namespace vireth::common::osquery::testing
