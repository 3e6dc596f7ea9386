/*
 * Implements the SDK's Unix-socket helpers: a length check on the manager path, an owner-only
 * listening socket, and a credential check on accepted peers. Failures come back only through
 * return values, with the failing call and its strerror text in the message.
 */
#include "common/osquery/sdk/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vireth::common::osquery::sdk {

using utils::Error;

namespace {
// Reads errno at the moment it is called, so it must run before a later call such as close can
// overwrite it.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

// Only the length is checked; an empty path passes here and is refused later by ListenUnix.
utils::Status ValidateManagerSocketPath(std::string_view path) {
  if (path.size() > kMaxManagerSocketPath) {
    return Error("socket path " + std::string(path) +
                 " is too long: " + std::to_string(path.size()) + " characters, at most " +
                 std::to_string(kMaxManagerSocketPath) + " allowed");
  }
  return utils::Ok();
}

utils::Result<int> ListenUnix(const std::string& path, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length must stay below sun_path's size so that the zeroed address still ends in a NUL
  // after the copy.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Error("socket path does not fit a Unix socket address: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  struct stat st {};
  // lstat does not follow links, so a symlink at the path counts as a non-socket and is refused
  // rather than removed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error("refusing to replace non-socket file " + path);
    if (::unlink(path.c_str()) != 0)
      return Error(Errno(("failed to remove stale " + path).c_str()));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(Errno("socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Error e(Errno(("failed to bind " + path).c_str()));
    ::close(fd);
    return e;
  }
  // Nobody can connect before listen(), so restricting the mode here leaves
  // no window in which another user could reach the socket.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
    Error e(Errno(("failed to listen on " + path).c_str()));
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  // The caller owns the returned descriptor and must close it.
  return fd;
}

bool PeerAllowed(int fd, uid_t* peer_uid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return false;
  }
  // peer_uid is written only after the credentials were read; on failure it is left as it was.
  if (peer_uid != nullptr) *peer_uid = cred.uid;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

}  // namespace vireth::common::osquery::sdk
