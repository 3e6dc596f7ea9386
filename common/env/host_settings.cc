#include "common/env/host_settings.h"

#include "common/http/client.h"

namespace vireth::common::env {

utils::Clock& HostSettings::Clock() const {
  return clock != nullptr ? *clock : utils::Clock::System();
}

const fileio::FileIo& HostSettings::FileIo() const {
  static const fileio::PluginFileIo host;
  return file_io != nullptr ? *file_io : host;
}

std::shared_ptr<http::Transport> HostSettings::Transport() const {
  if (transport) return transport;
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.default_timeout = request_timeout;
  return std::make_shared<http::Client>(std::move(options));
}

bool IsTolmarMarkerPresent(const fileio::FileIo& file_io, const std::string& marker_path) {
  return file_io.AbsStatFile(marker_path).ok();
}

}  // namespace vireth::common::env
