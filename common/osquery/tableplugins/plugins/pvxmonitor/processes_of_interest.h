#pragma once

// The processes that the event tables attribute socket and file events to:
// a decimal process id to the text "auid,uid,cmd". One per plugin loader,
// shared by the process table (writer) and the socket and file tables
// (readers).

#include <map>
#include <mutex>
#include <string>

namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor {

struct ProcessesOfInterest {
  std::mutex processesOfInterestLock;  // guards processes
  std::map<std::string, std::string> processes;
};

}  // namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor
