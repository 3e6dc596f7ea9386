#pragma once

// A Commander for tests of code that runs host programs which the test host
// does not have: it answers with a canned output or failure and counts runs.

#include <atomic>
#include <string>

#include "common/safeexec/cmd.h"

namespace vireth::common::safeexec {

class FakeCommander : public Commander {
 public:
  explicit FakeCommander(utils::Result<std::string> answer) : answer_(std::move(answer)) {}

  utils::Result<std::string> Output() const override {
    ++runs_;
    return answer_;
  }
  int Runs() const { return runs_.load(); }

 private:
  utils::Result<std::string> answer_;
  mutable std::atomic<int> runs_{0};
};

}  // namespace vireth::common::safeexec
