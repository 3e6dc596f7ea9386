#pragma once

// The agent's HOCON reader. ParseResource reads a configuration file,
// ParseString a text held in memory; both give a Config whose substitutions
// are resolved (first against the document, then the process environment).
//
// While ParseResource runs, VRK_CONFIG_PATH holds the path of the file being
// read and include statements are placed relative to its directory. A text
// given to ParseString can include files only while that variable is set.
//
// Bad input ends in an error, never a crash: objects and arrays nest at most
// kMaxNesting levels (the root counts as one), include statements at most
// kMaxIncludeDepth levels.

#include <string_view>

#include "common/hocon/config.h"
#include "common/hocon/value.h"
#include "common/utils/result.h"

namespace vireth::common::hocon {

inline constexpr int kMaxNesting = 1000;
inline constexpr int kMaxIncludeDepth = 64;

// The variable that names the file being parsed.
inline constexpr std::string_view kConfigPathEnv = "VRK_CONFIG_PATH";

utils::Result<Config> ParseString(std::string_view text);
utils::Result<Config> ParseResource(std::string_view path);

}  // namespace vireth::common::hocon
