#pragma once

// Unix-socket helpers of the extension SDK: path limits, a listening socket
// that only its owner can reach, and the peer check applied to every
// accepted connection.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utils/result.h"

namespace vireth::common::osquery::sdk {

// The longest manager socket path accepted: the extension socket adds "." and
// a uuid of up to five digits, and must still fit in sockaddr_un on every
// platform the agent supports.
inline constexpr size_t kMaxManagerSocketPath = 97;

utils::Status ValidateManagerSocketPath(std::string_view path);

// Creates `path` (removing a stale socket file first), restricts it to the
// owner (mode 0600) before it accepts connections, and listens on it.
utils::Result<int> ListenUnix(const std::string& path, int backlog = 64);

// Whether the process at the other end of `fd` may talk to us: root or our
// own effective user. `peer_uid` receives the peer's uid when it is known.
bool PeerAllowed(int fd, uid_t* peer_uid);

}  // namespace vireth::common::osquery::sdk
