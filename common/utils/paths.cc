/*
 * Lexical path cleanup plus "~" expansion. CleanPath splits on slashes and rebuilds the path, and
 * JoinPath joins with a slash and cleans the result. ExpandPath cleans first, so every "~/" form
 * reaches it already collapsed, then puts GetHomeFolder's result in place of the tilde.
 */
#include "common/utils/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "common/utils/env.h"

namespace vireth::common::utils {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    // A ".." cancels the last real element. In a relative path with nothing to cancel, or only
    // ".." before it, the ".." is kept; at the root it is dropped. So "a/../../b" gives "../b" and
    // "/../a" gives "/a".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // An empty side adds no slash, so "" joined with "id" is just "id" rather than "/id".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string GetHomeFolder() {
  // sysconf can return -1 when no bound is known; a 16384-byte buffer is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  // getpwuid_r fills the caller's buffer, so concurrent callers don't share a static record.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return result->pw_dir;
  }
  // Reached when the lookup fails, no record exists or the record's directory is empty.
  return Env::Get("HOME");
}

std::string ExpandPath(std::string_view path) {
  std::string cleaned = CleanPath(path);
  if (cleaned == "~") return GetHomeFolder();
  // "~x" and "~user/x" fail this test and come back only cleaned.
  if (cleaned.size() >= 2 && cleaned[0] == '~' && cleaned[1] == '/') {
    return JoinPath(GetHomeFolder(), cleaned.substr(2));
  }
  return cleaned;
}

}  // namespace vireth::common::utils
