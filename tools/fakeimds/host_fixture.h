/*
 * Bundles what an environment test needs into one object whose members are built in declaration
 * order: a temporary directory, a fake clock, scoped unsets of the proxy and side-file variables,
 * three fake metadata services, a recording logger and the HostSettings that point at them. The
 * constructor passes the v2 and substrate fakes' base URLs to SetMetadataEndpoints, gives v1's URL
 * to the settings, and ties the settings' file paths, clock and side-file hooks to the directory.
 * Tests then add side files with Write and check log output with NeverLogged.
 */
#pragma once

// A host for environment tests: a private temporary directory standing in for
// the fixed host paths, a fake clock, the proxy and side-file variables unset
// for the test's life, and the metadata services as loopback fakes.

#include <filesystem>
#include <memory>
#include <string>

#include "common/env/endpoint.h"
#include "common/env/host_settings.h"
#include "common/env/proxy_env.h"
#include "common/logging/recording_logger.h"
#include "common/utils/clock.h"
#include "common/utils/env.h"
#include "tools/fakeimds/fake_imds.h"
#include "tools/testhttp/certs.h"

namespace vireth::tools::fakeimds {

class HostFixture {
 public:
  // Only v2 is built with a required Authorization value, so a v2 request lacking exactly
  // kOverlayV2Authorization gets 401 while v1 and the substrate fake answer anyone.
  HostFixture()
      : v1(MetadataServiceOptions{"/vsk/v1", ""}),
        v2(MetadataServiceOptions{"/vsk/v2", common::env::kOverlayV2Authorization}),
        substrate_service(MetadataServiceOptions{"/vsk/se", ""}) {
    auto [log, core] = common::logging::NewRecordingLogger();
    logger = log;
    records = core;
    common::env::SetMetadataEndpoints(v2.BaseUrl(), substrate_service.BaseUrl());
    settings.clock = &clock;
    settings.overlay_v1_endpoint = v1.BaseUrl();
    settings.tolmar_marker = dir.File("tolmar-release.json");
    settings.substrate_metadata_file = dir.File("zolt-instance.json");
    settings.substrate_cert_path = dir.File("cert.pem");
    settings.request_timeout = std::chrono::seconds(10);
    // Only files of the test's own directory count as present.
    const std::string root = dir.path() + "/";
    // The prefix test rfind(root, 0) == 0 accepts only paths that start with the directory plus
    // "/", so a file that really exists elsewhere on the machine still reads as absent.
    settings.side_files.exists = [root](const std::string& p) {
      return p.rfind(root, 0) == 0 && std::filesystem::exists(p);
    };
    settings.side_files.hostname = [] {
      return common::utils::Result<std::string>(std::string("test-host"));
    };
    // A real file is written before machine_id_paths is set, so a machine-id read finds
    // "0123456789abcdef" followed by a newline.
    testhttp::WriteFile(dir.File("machine-id"), "0123456789abcdef\n");
    settings.side_files.machine_id_paths = {dir.File("machine-id")};
  }

  // Returns the full path of the written file, ready to store in a settings field.
  std::string Write(const std::string& name, const std::string& content) {
    testhttp::WriteFile(dir.File(name), content);
    return dir.File(name);
  }
  // Searches the message, string fields and RawJson fields of every recorded entry; fields of
  // other types are not searched. An empty secret matches any message, so the result is false as
  // soon as one entry exists.
  bool NeverLogged(const std::string& secret) const {
    for (const auto& e : records->Entries()) {
      if (e.message.find(secret) != std::string::npos) return false;
      for (const auto& f : e.fields) {
        if (auto* s = std::get_if<std::string>(&f.value)) {
          if (s->find(secret) != std::string::npos) return false;
        }
        if (auto* j = std::get_if<common::logging::RawJson>(&f.value)) {
          if (j->text.find(secret) != std::string::npos) return false;
        }
      }
    }
    return true;
  }

  // Declared first, so it exists before the constructor body writes into it and is destroyed after
  // everything that refers to it.
  testhttp::TempDir dir;
  common::utils::FakeClock clock;
  // Each ScopedEnv with std::nullopt removes its variable while the fixture lives; they come
  // before the fakes, so the variables are already unset when the services start.
  common::utils::ScopedEnv http_proxy{common::env::kHttpProxyKey, std::nullopt};
  common::utils::ScopedEnv https_proxy{common::env::kHttpsProxyKey, std::nullopt};
  common::utils::ScopedEnv no_proxy{common::env::kNoProxyKey, std::nullopt};
  common::utils::ScopedEnv proxy_auth{common::env::kProxyAuthKey, std::nullopt};
  common::utils::ScopedEnv onprem_path{"VRK_ON_PREM_AGENT_CONFIG_PATH", std::nullopt};
  common::utils::ScopedEnv proxy_path{"VRK_PROXY_CONFIG_PATH", std::nullopt};
  FakeMetadataService v1;
  FakeMetadataService v2;
  FakeMetadataService substrate_service;
  common::logging::Logger logger;
  std::shared_ptr<common::logging::RecordingCore> records;
  common::env::HostSettings settings;
};

}  // namespace vireth::tools::fakeimds
