#pragma once

// The agent id that the agent persists in its key directory.

#include <string>
#include <string_view>

#include "common/fileio/file_io.h"
#include "common/utils/result.h"

namespace vireth::common::utils {

inline constexpr std::string_view kAgentIdFileName = "vrk-agent-id";

// The content of "vrk-agent-id" in `dir`, unchanged (not trimmed), or the
// file-system error of a missing or unreadable file.
Result<std::string> LoadAgentId(std::string_view dir);
Result<std::string> LoadAgentId(std::string_view dir, const fileio::FileIo& io);

}  // namespace vireth::common::utils
