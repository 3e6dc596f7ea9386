/*
 * Reads the agent id file from a directory, either through a given file layer or through a shared
 * default one.
 */
#include "common/utils/agent_id.h"

#include "common/utils/paths.h"

namespace vireth::common::utils {

Result<std::string> LoadAgentId(std::string_view dir, const fileio::FileIo& io) {
  return io.AbsReadFile(JoinPath(dir, kAgentIdFileName));
}

Result<std::string> LoadAgentId(std::string_view dir) {
  // Built on the first call and shared by every later call.
  static const fileio::PluginFileIo io;
  return LoadAgentId(dir, io);
}

}  // namespace vireth::common::utils
