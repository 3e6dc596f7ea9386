#include "common/cert/resource_secret_provider.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "certutil/certutil.h"
#include "common/crypto/test_support.h"
#include "common/env/fake_environmenter.h"
#include "common/logging/recording_logger.h"
#include "common/utils/env.h"

namespace vireth::common::cert {
namespace {

namespace ct = crypto::testing;
using utils::Result;

void Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), ct::kOpenssl);
  auto r = ct::RunCommand(args);
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

// A root, an intermediate that shares the root's name (so only its signature
// tells it apart) and a helper that signs requests with the intermediate.
class TestCa {
 public:
  explicit TestCa(const ct::TempDir& dir) : dir_(dir) {
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("ca.key"), "-out",
             dir.File("ca.pem"), "-subj", "/CN=Test Root", "-days", "2"});
    Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("int.key"), "-out",
             dir.File("int.csr"), "-subj", "/CN=Test Root"});
    Openssl({"x509", "-req", "-in", dir.File("int.csr"), "-CA", dir.File("ca.pem"), "-CAkey",
             dir.File("ca.key"), "-set_serial", "2", "-days", "2", "-out", dir.File("int.pem")});
  }
  std::string Root() const { return ct::ReadFile(dir_.File("ca.pem")); }
  std::string Intermediate() const { return ct::ReadFile(dir_.File("int.pem")); }
  std::string Sign(const std::string& csr_pem) const {
    ct::WriteFile(dir_.File("agent.csr"), csr_pem);
    Openssl({"x509", "-req", "-in", dir_.File("agent.csr"), "-CA", dir_.File("int.pem"), "-CAkey",
             dir_.File("int.key"), "-set_serial", "3", "-days", "2", "-out",
             dir_.File("agent.pem")});
    return ct::ReadFile(dir_.File("agent.pem"));
  }

 private:
  const ct::TempDir& dir_;
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    env_ = std::make_shared<env::FakeEnvironmenter>();
    env_->onprem_config.HostId = "host-1";
    env_->onprem_config.CompartmentId = "comp_1";
    env_->onprem_config.TenantId = "tenant-1";
    auto [logger, core] = logging::NewRecordingLogger();
    logger_ = logger;
    core_ = core;
  }
  std::string KeyDir() const { return dir_.path() + "/keys"; }
  std::string DataPath() const { return KeyDir() + "/vrk-cert-key-data"; }
  void SetUp() override { std::filesystem::create_directory(KeyDir()); }

  std::pair<std::shared_ptr<ResourceSecretProvider>, utils::Status> NewStore(
      BundleFetcher fetcher = {}) {
    return ResourceSecretProvider::New(KeyDir(), fileio::CurrentFs(), env_, logger_,
                                       std::move(fetcher));
  }
  // Files of the key directory other than the key data file.
  std::vector<std::string> Others() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(KeyDir())) {
      if (e.path().filename() != "vrk-cert-key-data") out.push_back(e.path().string());
    }
    return out;
  }

  ct::TempDir dir_;
  std::string cert_csr_;
  std::shared_ptr<env::FakeEnvironmenter> env_;
  logging::Logger logger_;
  std::shared_ptr<logging::RecordingCore> core_;
};

TEST_F(StoreTest, EmptyDirectoryGetsInitialFileAndCsrWithAgentSubject) {
  auto [store, status] = NewStore();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  struct stat st;
  ASSERT_EQ(stat(DataPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Others().empty()) << "temporary file left behind";

  std::string text = ct::ReadFile(DataPath());
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"CertId", "Cert", "CertChain", "PrivateKey"}));
  EXPECT_EQ(j["CertId"], "");
  EXPECT_EQ(j["Cert"], "");
  EXPECT_EQ(j["CertChain"], "");
  EXPECT_NE(j["PrivateKey"].get<std::string>().find("-----BEGIN RSA PRIVATE KEY-----"),
            std::string::npos);
  ASSERT_TRUE(store->GetKey().has_value());
  EXPECT_EQ(store->GetKey()->Bits(), 2048);
  EXPECT_EQ(store->GetCertId(), "");
  EXPECT_TRUE(core_->Has("generated resource key successfully"));

  auto csr = store->CreateCertificateSignedRequest();
  ASSERT_TRUE(csr.ok()) << csr.error().Text();
  ASSERT_EQ(csr.value().rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  auto items = certutil::DecodePEM(csr.value(), "CERTIFICATE REQUEST");
  ASSERT_TRUE(items.ok());
  const auto& req = std::get<crypto::CertificateRequest>(items.value().at(0));
  EXPECT_TRUE(req.VerifySignature().ok());
  EXPECT_TRUE(req.PublicKeyOf() == store->GetKey()->Public());

  X509_NAME* name = X509_REQ_get_subject_name(req.native());
  struct Want {
    int nid;
    std::string value;
    int type;
  };
  const Want want[] = {
      {NID_countryName, "US", V_ASN1_PRINTABLESTRING},
      {NID_organizationName, "Corvane", V_ASN1_PRINTABLESTRING},
      // '_' is not printable, so the whole value is UTF-8.
      {NID_organizationalUnitName, "vsk-instance:host-1,vsk-compartment:comp_1,vsk-tenant:tenant-1",
       V_ASN1_UTF8STRING},
      {NID_commonName, "vrk", V_ASN1_PRINTABLESTRING},
      {NID_pkcs9_emailAddress, kCsrEmailAddress, V_ASN1_IA5STRING},
  };
  ASSERT_EQ(X509_NAME_entry_count(name), 5);
  for (int i = 0; i < 5; ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), want[i].nid) << i;
    EXPECT_EQ(X509_NAME_ENTRY_set(e), i) << "one attribute per relative name";
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(ASN1_STRING_type(s), want[i].type) << i;
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)),
        want[i].value);
  }

  // The initial form loads back with the same key and no certificate.
  auto [again, status2] = NewStore();
  ASSERT_TRUE(status2.ok());
  EXPECT_TRUE(*again->GetKey() == *store->GetKey());
  EXPECT_EQ(again->GetCertId(), "");
}

TEST_F(StoreTest, UnusableFilesAreKeptAsideAndReplaced) {
  ct::TempDir tmp;
  Openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", tmp.File("ec.pem")});
  std::string ec_pem = ct::ReadFile(tmp.File("ec.pem"));
  struct Case {
    std::string name;
    std::string content;  // empty: the path is a directory, so it cannot be read
  };
  const Case cases[] = {
      {"not json", "{not json"},
      {"no pem key", R"({"PrivateKey":"nothing here"})"},
      {"ec key", nlohmann::json({{"privatekey", ec_pem}}).dump()},
      {"unreadable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(KeyDir());
    std::filesystem::create_directory(KeyDir());
    core_->Clear();
    if (c.content.empty()) {
      std::filesystem::create_directory(DataPath());
    } else {
      ct::WriteFile(DataPath(), c.content);
    }
    auto [store, status] = NewStore();
    ASSERT_TRUE(status.ok()) << status.error().Text();
    EXPECT_TRUE(core_->Has("failed to load the cert & key, generate a new key pair instead"));
    EXPECT_TRUE(core_->Has("kept the unusable cert data file aside"));
    auto others = Others();
    ASSERT_EQ(others.size(), 1u);
    if (c.content.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(others[0]));
    } else {
      EXPECT_EQ(ct::ReadFile(others[0]), c.content);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(DataPath()));
    EXPECT_EQ(store->GetKey()->Kind(), crypto::KeyKind::kRsa);
  }
}

TEST_F(StoreTest, CertifiedByBundleWithSelfSignedRootDropped) {
  TestCa ca(dir_);
  bool var_seen = false;
  std::string sent_id;
  BundleFetcher fetcher = [&](env::Environmenter&) -> Result<BundleClient> {
    var_seen = utils::Env::Lookup(kDefaultRetryEnabledVar) == std::optional<std::string>("true");
    return BundleClient([&](const utils::Context&, const std::string& cert_id,
                            const std::string& request_id) -> Result<CertBundle> {
      EXPECT_EQ(cert_id, "cert-1");
      sent_id = request_id;
      return CertBundle{ca.Sign(cert_csr_), ca.Intermediate() + ca.Root()};
    });
  };
  auto [store, status] = NewStore(fetcher);
  ASSERT_TRUE(status.ok());
  cert_csr_ = store->CreateCertificateSignedRequest().value();
  auto key = *store->GetKey();

  ASSERT_TRUE(store->GetInitialCertBundle(utils::Context::Background(), "cert-1").ok());
  EXPECT_TRUE(var_seen);
  EXPECT_FALSE(utils::Env::Lookup(kDefaultRetryEnabledVar).has_value());
  EXPECT_EQ(sent_id.size(), 32u);
  EXPECT_EQ(store->GetCertId(), "cert-1");
  // The intermediate shares the root's name but is not signed by itself.
  EXPECT_EQ(store->GetCertChain(), ca.Intermediate());
  EXPECT_TRUE(core_->Has("found a self-signed CA"));
  EXPECT_TRUE(*store->GetKey() == key);

  auto [again, s2] = NewStore();
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(again->GetCertId(), "cert-1");
  EXPECT_EQ(again->GetCert(), store->GetCert());
  EXPECT_EQ(again->GetCertChain(), ca.Intermediate());
  EXPECT_TRUE(*again->GetKey() == key);
}

TEST_F(StoreTest, UpdateFailuresChangeNothing) {
  TestCa ca(dir_);
  auto [store, status] = NewStore();
  ASSERT_TRUE(status.ok());
  std::string cert = ca.Sign(store->CreateCertificateSignedRequest().value());
  struct Case {
    std::optional<CertData> data;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "the cert data is empty"},
      {CertData{"", cert, ca.Root(), ""}, "either the cert id or cert or cert chain is empty"},
      {CertData{"id", cert, "no pem", ""},
       "failed to exclude self signed CA from certchain no pem due to failed to decode PEM"},
      {CertData{"id", cert, ca.Root(), "garbage"}, ""},
  };
  std::string before = ct::ReadFile(DataPath());
  for (const auto& c : cases) {
    auto s = store->UpdateCertAndKey(c.data);
    ASSERT_FALSE(s.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().Text(), c.error);
    }
    EXPECT_EQ(store->GetCertId(), "");
    EXPECT_EQ(ct::ReadFile(DataPath()), before);
  }

  // A root-only chain is stored as empty text.
  auto key = *store->GetKey();
  ASSERT_TRUE(store->UpdateCertAndKey(CertData{"id", cert, ca.Root(), ""}).ok());
  EXPECT_EQ(store->GetCertChain(), "");

  // A failed write keeps memory as it was.
  std::filesystem::remove_all(KeyDir());
  auto other = crypto::PrivateKey::GenerateRsa(2048).value();
  auto s = store->UpdateCertAndKey(
      CertData{"id2", "new cert", ca.Intermediate(), certutil::EncodePEM(other).value()});
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(core_->Has("failed to write cert & key data to the local file"));
  EXPECT_EQ(store->GetCert(), cert);
  EXPECT_TRUE(*store->GetKey() == key);
}

TEST(RequestId, Is32UpperHexDigits) {
  for (int i = 0; i < 50; ++i) {
    auto id = GetVskRequestId();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
    EXPECT_EQ(id[12], '4');
  }
}

}  // namespace
}  // namespace vireth::common::cert
