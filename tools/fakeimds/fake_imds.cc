/*
 * Serves one instance-metadata document on loopback. Only a GET of prefix plus "/instance" is
 * answered, optionally gated on an exact Authorization value. SetInstance can change the body and
 * status while the server runs. ClosedLoopbackUrl supplies an address with no listener behind it.
 */
#include "tools/fakeimds/fake_imds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vireth::tools::fakeimds {

FakeMetadataService::FakeMetadataService(MetadataServiceOptions options)
    : options_(std::move(options)) {
  server_ = std::make_unique<testhttp::TestServer>(
      testhttp::ServerOptions{}, [this](const testhttp::RecordedRequest& r) { return Serve(r); });
}

std::string FakeMetadataService::BaseUrl() const { return server_->BaseUrl() + options_.prefix; }

void FakeMetadataService::SetInstance(std::string body, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  body_ = std::move(body);
  status_ = status;
}

std::vector<testhttp::RecordedRequest> FakeMetadataService::InstanceRequests() const {
  std::vector<testhttp::RecordedRequest> out;
  // Only exact matches of the instance path are kept, so a request with a query string is left
  // out.
  for (auto& r : server_->Requests()) {
    if (r.target == options_.prefix + "/instance") out.push_back(std::move(r));
  }
  return out;
}

testhttp::Reply FakeMetadataService::Serve(const testhttp::RecordedRequest& req) {
  if (req.method != "GET" || req.target != options_.prefix + "/instance") {
    return testhttp::Reply{404, {}, "not found"};
  }
  if (!options_.required_authorization.empty() &&
      req.Header("Authorization") != options_.required_authorization) {
    // The authorization check comes before the lock and the set status, so a wrong header always
    // gets 401.
    return testhttp::Reply{401, {}, "{\"code\":\"NotAuthenticated\"}", "application/json"};
  }
  std::lock_guard<std::mutex> lock(mu_);
  return testhttp::Reply{status_, {}, body_, "application/json"};
}

std::string ClosedLoopbackUrl(const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back;
  // closing the socket leaves nothing of this process listening there.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  int port = ntohs(addr.sin_port);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace vireth::tools::fakeimds
