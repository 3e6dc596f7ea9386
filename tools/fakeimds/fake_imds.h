#pragma once

// A stand-in for the instance metadata services on loopback (port 0): it
// serves "<prefix>/instance" with a settable body and status, can insist on
// an "Authorization" value, and records what it was asked.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/testhttp/server.h"

namespace vireth::tools::fakeimds {

struct MetadataServiceOptions {
  // Path before "/instance", e.g. "/vsk/v1".
  std::string prefix = "/vsk/v1";
  // When set, requests without exactly this "Authorization" get 401.
  std::string required_authorization;
};

class FakeMetadataService {
 public:
  explicit FakeMetadataService(MetadataServiceOptions options = {});

  // "http://127.0.0.1:<port><prefix>": what a client is configured with.
  std::string BaseUrl() const;
  void SetInstance(std::string body, int status = 200);
  // Requests of "<prefix>/instance" received so far.
  std::vector<testhttp::RecordedRequest> InstanceRequests() const;

 private:
  testhttp::Reply Serve(const testhttp::RecordedRequest& req);

  const MetadataServiceOptions options_;
  mutable std::mutex mu_;  // guards body_ and status_
  std::string body_ = "{}";
  int status_ = 200;
  std::unique_ptr<testhttp::TestServer> server_;
};

// A loopback URL on which nothing listens (a port bound and released), for
// an endpoint that is down.
std::string ClosedLoopbackUrl(const std::string& path = "");

}  // namespace vireth::tools::fakeimds
