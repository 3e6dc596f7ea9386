#include "common/config/onprem_files.h"

#include <gtest/gtest.h>

#include "common/config/test_support.h"
#include "common/logging/recording_logger.h"
#include "common/utils/env.h"
#include "common/utils/paths.h"

namespace vireth::common::config {
namespace {

using logging::Logger;
using logging::RecordingCore;
using testing::TempDir;

struct Fixture {
  std::shared_ptr<RecordingCore> core = std::make_shared<RecordingCore>();
  Logger log{core};
  TempDir dir;
  SideFileOptions options;
  Fixture() {
    options.platform = Platform{HostOs::kLinux, "PROD"};
    options.hostname = [] { return utils::Result<std::string>(std::string("h1")); };
    options.machine_id_paths = {dir.path() + "/no-such-id", dir.Write("machine-id", "abc\n")};
  }
  // True when no record holds `secret` in its message or any text field.
  bool NeverLogged(const std::string& secret) const {
    for (const auto& e : core->Entries()) {
      if (e.message.find(secret) != std::string::npos) return false;
      for (const auto& f : e.fields) {
        if (auto* s = std::get_if<std::string>(&f.value);
            s && s->find(secret) != std::string::npos) {
          return false;
        }
        if (auto* l = std::get_if<std::vector<std::string>>(&f.value)) {
          for (const auto& x : *l) {
            if (x.find(secret) != std::string::npos) return false;
          }
        }
      }
    }
    return true;
  }
};

TEST(OnPremFilesTest, CandidatePaths) {
  Fixture f;
  {
    utils::ScopedEnv env("VRK_ON_PREM_AGENT_CONFIG_PATH", std::nullopt);
    EXPECT_EQ(GetOnPremConfigPaths(f.log, f.options), std::vector<std::string>{"/etc/vrk/config"});
    auto logged = f.core->WithMessage("get on-prem agent config from the listed config paths");
    ASSERT_EQ(logged.size(), 1u);
    ASSERT_NE(logged[0].Find("config_paths"), nullptr);
  }
  {
    utils::ScopedEnv env("VRK_PROXY_CONFIG_PATH", "~/proxy.conf");
    EXPECT_EQ(GetProxyConfigPaths(f.log, f.options),
              (std::vector<std::string>{utils::GetHomeFolder() + "/proxy.conf", "/etc/vrk/proxy"}));
  }
  {
    utils::ScopedEnv env("VRK_PROXY_CONFIG_PATH", std::nullopt);
    SideFileOptions darwin = f.options;
    darwin.platform.os = HostOs::kDarwin;
    EXPECT_EQ(GetProxyConfigPaths(f.log, darwin),
              (std::vector<std::string>{"/etc/vrk/proxy", "buildout/configs/proxy.conf"}));
  }
  EXPECT_EQ(ConfigOnPremEnvKey(Platform{HostOs::kWindows, "STABLE"}),
            "vrk_on_prem_agent_STABLE_config_path");
  EXPECT_EQ(ConfigProxyEnvKey(Platform{HostOs::kWindows, "PROD"}), "vrk_proxy_PROD_config_path");
}

TEST(OnPremFilesTest, ProvidedWhenAnyCandidateExists) {
  Fixture f;
  utils::ScopedEnv env("VRK_ON_PREM_AGENT_CONFIG_PATH", f.dir.path() + "/missing");
  SideFileOptions none = f.options;
  none.exists = [](const std::string&) { return false; };
  EXPECT_FALSE(IsOnPremConfigProvided(f.log, none));
  std::string file = f.dir.Write("config", "region = r1\n");
  utils::ScopedEnv real("VRK_ON_PREM_AGENT_CONFIG_PATH", file);
  EXPECT_TRUE(IsOnPremConfigProvided(f.log, f.options));
  EXPECT_TRUE(f.core->Has(file));
}

TEST(OnPremFilesTest, HostIdIsSha256OfHostnameAndMachineId) {
  Fixture f;
  auto id = GenerateHostId(f.options);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, "cc1d804b742c45c5636c155dce65745bb377b53a1dc93b54edd45644489ffdb2");

  SideFileOptions no_id = f.options;
  no_id.machine_id_paths = {f.dir.path() + "/none"};
  auto failed = GenerateHostId(no_id);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("failed to construct the host id ", 0), 0u);
}

TEST(OnPremFilesTest, ProxyUrls) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
    std::string proxy_url = "", user = "", password = "";
  };
  const std::vector<Case> cases = {
      {"http://alice:s3cr%40t@proxy.example:3128", "", "http://proxy.example:3128", "alice",
       "s3cr@t"},
      {"http://proxy.example:3128/", "", "http://proxy.example:3128/", "", ""},
      {"https://bob@proxy.example", "", "https://proxy.example", "bob", ""},
      {"/relative/proxy", "", "/relative/proxy", "", ""},
      {"", "invalid proxyEndpoint: parse \"\": empty url"},
      {"proxy.example", "invalid proxyEndpoint: parse \"proxy.example\": invalid URI for request"},
      {"http://proxy.example:31x8",
       "invalid proxyEndpoint: parse \"http://proxy.example:31x8\": invalid port \":31x8\" after "
       "host"},
      {"http://u:p%zw@proxy", "invalid proxyEndpoint: invalid URL escape in user information"},
      {"http://u:pw@proxy\n",
       "invalid proxyEndpoint: parse \"http://u:xxxxx@proxy\\n\": net/url: "
       "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = GetProxyConfigWithUrl(c.url, f.log);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().Text(), c.error);
      auto warn = f.core->WithMessage("failed to load proxy config");
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0].Text("proxy_url"), MaskProxyUrl(c.url));
      EXPECT_TRUE(f.NeverLogged("pw@"));
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().Text();
    EXPECT_EQ(r->ProxyEndpoint, c.url);
    EXPECT_EQ(r->ProxyUrl, c.proxy_url);
    EXPECT_EQ(r->ProxyUserInfo.Username, c.user);
    EXPECT_EQ(r->ProxyUserInfo.Password, c.password);
    EXPECT_TRUE(r->ProxyUserInfo.PasswordSet);
    EXPECT_TRUE(f.core->Entries().empty());
  }
}

TEST(OnPremFilesTest, MaskingHidesOnlyThePassword) {
  EXPECT_EQ(MaskProxyUrl("http://alice:s3cret@proxy:3128/x"), "http://alice:xxxxx@proxy:3128/x");
  EXPECT_EQ(MaskProxyUrl("alice:s3cret@proxy:3128"), "alice:xxxxx@proxy:3128");
  EXPECT_EQ(MaskProxyUrl("http://alice@proxy:3128"), "http://alice@proxy:3128");
  EXPECT_EQ(MaskProxyUrl("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
  OnPremConfig c;
  auto proxy = GetProxyConfigWithUrl("http://alice:s3cret@proxy:3128", Logger());
  ASSERT_TRUE(proxy.ok());
  c.ProxyConfig = *proxy;
  for (const auto& field : OnPremConfigLogFields(c)) {
    auto* s = std::get_if<std::string>(&field.value);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->find("s3cret"), std::string::npos) << field.key;
  }
}

constexpr const char* kOnPremFile = R"(region = "us-test-1"
compartmentId = "ocid1.compartment.x"
tenantId = "ocid1.tenancy.x"
privateKeyPath = "/etc/vrk/user_key.pem"
securityTokenPath = "/etc/vrk/token"
)";

TEST(OnPremFilesTest, OnPremFileLoadsWithHostId) {
  VRK_REQUIRE_PARSER();
  Fixture f;
  std::string path = f.dir.Write(
      "config", std::string(kOnPremFile) + "proxyEndpoint = \"http://op:hunter2@proxy:3128\"\n");
  utils::ScopedEnv env("VRK_ON_PREM_AGENT_CONFIG_PATH", path);
  auto r = GetOnPremConfig(f.log, f.options);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Region, "us-test-1");
  EXPECT_EQ(r->TenantId, "ocid1.tenancy.x");
  EXPECT_EQ(r->HostId, "cc1d804b742c45c5636c155dce65745bb377b53a1dc93b54edd45644489ffdb2");
  ASSERT_TRUE(r->ProxyConfig);
  EXPECT_EQ(r->ProxyConfig->ProxyUrl, "http://proxy:3128");
  EXPECT_EQ(r->ProxyConfig->ProxyUserInfo.Password, "hunter2");
  EXPECT_TRUE(f.NeverLogged("hunter2"));
}

TEST(OnPremFilesTest, OnPremFileRulesAndProxyWarning) {
  VRK_REQUIRE_PARSER();
  struct Case {
    std::string drop, message;
  };
  const std::vector<Case> cases = {
      {"region", "the region is not provided"},
      {"compartmentId", "the compartment Id is not provided"},
      {"tenantId", "the tenant Id is not provided"},
      {"privateKeyPath", "the user private key path is not provided"},
      {"securityTokenPath", "the user security token path is not provided"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string text = kOnPremFile;
    text.replace(text.find(c.drop + " ="), c.drop.size(), c.drop + "Unused");
    utils::ScopedEnv env("VRK_ON_PREM_AGENT_CONFIG_PATH", f.dir.Write("config", text));
    auto r = GetOnPremConfig(f.log, f.options);
    ASSERT_FALSE(r.ok());
    // /etc/vrk/config is tried after the env path; on a test host it is absent,
    // so the last error is its read failure, and the env file's own rule is logged.
    auto warnings = f.core->WithMessage("failed to load the on prem agent config");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].Text("error"), c.message);
    EXPECT_EQ(warnings[1].Text("config_path"), "/etc/vrk/config");
  }
  // Without a proxy endpoint the file loads and one warning with an empty URL is logged.
  Fixture f;
  utils::ScopedEnv env("VRK_ON_PREM_AGENT_CONFIG_PATH", f.dir.Write("config", kOnPremFile));
  auto r = GetOnPremConfig(f.log, f.options);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->ProxyConfig);
  auto warn = f.core->WithMessage("failed to load proxy config");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Text("proxy_url"), "");
}

TEST(OnPremFilesTest, ProxyFileFromEnvPath) {
  VRK_REQUIRE_PARSER();
  Fixture f;
  std::string path = f.dir.Write("proxy.conf", "proxyEndpoint = \"http://u:pw@proxy:8080\"\n");
  utils::ScopedEnv env("VRK_PROXY_CONFIG_PATH", path);
  auto r = GetProxyConfig(f.log, f.options);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ProxyUrl, "http://proxy:8080");
  EXPECT_EQ(r->ProxyUserInfo.Username, "u");

  utils::ScopedEnv missing("VRK_PROXY_CONFIG_PATH", f.dir.path() + "/none.conf");
  auto failed = GetProxyConfig(f.log, f.options);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("failed to read proxy config from path /etc/vrk/proxy", 0),
            0u);
}

}  // namespace
}  // namespace vireth::common::config
