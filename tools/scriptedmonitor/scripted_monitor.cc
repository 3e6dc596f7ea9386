/*
 * Implements the scripted test monitor. One process-wide State holds the log callback, the
 * scripted result codes, a call counter per function and the last settings text. ScriptedRun and
 * ScriptedRunWithLog record the settings and answer the stored codes. ScriptedEmit starts threads
 * that call whichever callback is current, and ScriptedStop and ScriptedJoin join those threads.
 */
#include "tools/scriptedmonitor/scripted_monitor.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct State {
  std::mutex mu;  // guards threads and settings
  std::vector<std::thread> threads;
  std::string settings;
  std::atomic<PvxNativeLogCallback> callback{nullptr};
  std::atomic<int32_t> run_result{0};
  std::atomic<int32_t> run_with_log_result{0};
  std::atomic<int32_t> stop_result{0};
  std::atomic<int32_t> calls[3] = {0, 0, 0};
};

// State is allocated once and never deleted, so static destruction at exit never tears it down.
State& S() {
  static State* s = new State;
  return *s;
}

// Swaps the list out under the lock and joins outside it, so ScriptedEmit can still add threads
// meanwhile; threads added after the swap wait for the next join.
void JoinAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    threads.swap(S().threads);
  }
  for (auto& t : threads) t.join();
}

void KeepSettings(const char* settings) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().settings = settings != nullptr ? settings : "";
}

}  // namespace

extern "C" {

int32_t ScriptedRun(const char* settings) {
  ++S().calls[0];
  KeepSettings(settings);
  return S().run_result.load();
}

int32_t ScriptedRunWithLog(const char* settings, PvxNativeLogCallback callback) {
  ++S().calls[1];
  KeepSettings(settings);
  S().callback.store(callback);
  return S().run_with_log_result.load();
}

int32_t ScriptedStop(void) {
  ++S().calls[2];
  JoinAll();
  return S().stop_result.load();
}

int32_t ScriptedGetData(int32_t, char*, uint64_t, uint64_t*) { return 1; }

void ScriptedEmit(int32_t threads, int32_t lines, int32_t level, const char* text) {
  std::string line = text;
  std::lock_guard<std::mutex> lock(S().mu);
  for (int32_t t = 0; t < threads; ++t) {
    // Each thread gets its own copy of the text. It loads the callback afresh for every line, and
    // the size it passes counts the NUL, so "abc" is sent as 4.
    S().threads.emplace_back([line, lines, level] {
      for (int32_t i = 0; i < lines; ++i) {
        // A buffer of the thread's own, reused for every line.
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        PvxNativeLogCallback cb = S().callback.load();
        if (cb != nullptr) cb(level, buf.data(), static_cast<int32_t>(buf.size()));
      }
    });
  }
}

void ScriptedJoin(void) { JoinAll(); }

void ScriptedSetResults(int32_t run, int32_t runWithLog, int32_t stop) {
  S().run_result.store(run);
  S().run_with_log_result.store(runWithLog);
  S().stop_result.store(stop);
}

int32_t ScriptedCalls(int32_t which) {
  // An index outside 0 to 2 answers 0 rather than reading past the array.
  return which >= 0 && which < 3 ? S().calls[which].load() : 0;
}

const char* ScriptedLastSettings(void) {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().settings.c_str();
}

}  // extern "C"
