#pragma once

// Lexical path helpers and the expansion of a leading "~".

#include <string>
#include <string_view>

namespace vireth::common::utils {

// The shortest lexically equal path: repeated slashes collapsed, "." elements
// dropped, ".." resolved where possible, no trailing slash; "." for an empty
// result.
std::string CleanPath(std::string_view path);

// The elements joined with "/" and cleaned; empty elements are skipped and an
// all-empty join is "".
std::string JoinPath(std::string_view a, std::string_view b);

// The home directory of the user that runs the process, or HOME when the
// user's record cannot be read.
std::string GetHomeFolder();

// The cleaned path, with a leading "~" alone or "~/" replaced by the home
// directory. "~user/..." is left as it is.
std::string ExpandPath(std::string_view path);

}  // namespace vireth::common::utils
