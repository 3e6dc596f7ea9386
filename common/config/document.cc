/*
 * KindError puts "path: expected kind" in front of a wrapped cause. Unquoted reads a string and
 * removes the quote characters at both ends.
 */
#include "common/config/document.h"

#include <fmt/format.h>

#include "common/config/reader.h"

namespace vireth::common::config {

utils::Error KindError(std::string_view path, std::string_view expected, utils::Error cause) {
  return utils::Error::Wrap(fmt::format("{}: expected {}", path, expected), std::move(cause));
}

// Strips every leading and trailing quote, so "\"\"a\"" gives "a" and text made only of quotes
// gives "".
std::string SectionReader::Unquoted(std::string_view path) {
  std::string s = String(path);
  size_t begin = s.find_first_not_of('"');
  if (begin == std::string::npos) return std::string();
  size_t end = s.find_last_not_of('"');
  return s.substr(begin, end - begin + 1);
}

}  // namespace vireth::common::config
