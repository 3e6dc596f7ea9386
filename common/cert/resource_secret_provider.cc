#include "common/cert/resource_secret_provider.h"

#include <fcntl.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "certutil/certutil.h"
#include "common/crypto/bytes.h"
#include "common/crypto/openssl_error.h"
#include "common/crypto/pem.h"
#include "common/fileio/file_io.h"
#include "common/utils/env.h"

#ifndef VRK_CSR_EMAIL_ADDRESS
#define VRK_CSR_EMAIL_ADDRESS "vrk-agent@corvane.invalid"
#endif

namespace vireth::common::cert {

namespace lg = logging;
using utils::Error;
using utils::Result;
using utils::Status;

const char* const kCsrEmailAddress = VRK_CSR_EMAIL_ADDRESS;

namespace {

bool IsPrintable(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0) continue;
    switch (c) {
      case ' ':
      case '\'':
      case '(':
      case ')':
      case '+':
      case ',':
      case '-':
      case '.':
      case '/':
      case ':':
      case '=':
      case '?':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string CommonName(X509_NAME* name) {
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

Result<std::string> CreateAgentCsr(const crypto::PrivateKey& key,
                                   const config::OnPremConfig& config) {
  std::string ou = "vsk-instance:" + config.HostId + ",vsk-compartment:" + config.CompartmentId +
                   ",vsk-tenant:" + config.TenantId;
  struct Rdn {
    int nid;
    std::string value;
    int type;  // 0: PrintableString when possible, else UTF8String
  };
  const Rdn rdns[] = {{NID_countryName, "US", 0},
                      {NID_organizationName, "Corvane", 0},
                      {NID_organizationalUnitName, ou, 0},
                      {NID_commonName, "vrk", 0},
                      {NID_pkcs9_emailAddress, kCsrEmailAddress, V_ASN1_IA5STRING}};
  X509_REQ* req = X509_REQ_new();
  if (req == nullptr) return crypto::OpenSslError("creating certificate request failed");
  auto fail = [req](std::string_view what) {
    X509_REQ_free(req);
    return crypto::OpenSslError(what);
  };
  if (X509_REQ_set_version(req, 0) != 1) return fail("setting request version failed");
  X509_NAME* name = X509_REQ_get_subject_name(req);
  for (const auto& r : rdns) {
    int type = r.type;
    if (type == 0) type = IsPrintable(r.value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    // A new set for every attribute: one attribute per relative name.
    if (X509_NAME_add_entry_by_NID(name, r.nid, type,
                                   reinterpret_cast<const unsigned char*>(r.value.data()),
                                   static_cast<int>(r.value.size()), -1, 0) != 1) {
      return fail("adding a subject attribute failed");
    }
  }
  if (X509_REQ_set_pubkey(req, key.native()) != 1) return fail("setting request key failed");
  if (X509_REQ_sign(req, key.native(), EVP_sha256()) <= 0) {
    return fail("signing certificate request failed");
  }
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req, &der);
  if (n <= 0) return fail("encoding certificate request failed");
  crypto::PemBlock block;
  block.type = "CERTIFICATE REQUEST";
  block.bytes = crypto::SecretBytes(std::string(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  X509_REQ_free(req);
  return crypto::PemEncode(block);
}

Result<std::string> ExcludeSelfSignedCA(const std::string& chain, const lg::Logger& logger) {
  auto fail = [&](const Error& e) {
    return Error("failed to exclude self signed CA from certchain " + chain + " due to " +
                 e.Text());
  };
  auto items = certutil::DecodePEM(chain, "CERTIFICATE");
  if (!items.ok()) return fail(items.error());
  std::string out;
  for (const auto& item : items.value()) {
    const auto* cert = std::get_if<crypto::Certificate>(&item);
    if (cert == nullptr) continue;
    X509* x = cert->native();
    X509_NAME* subject = X509_get_subject_name(x);
    bool same_name = X509_NAME_cmp(subject, X509_get_issuer_name(x)) == 0;
    // Only a certificate its own key vouches for is a root; an intermediate
    // may well share its issuer's common name.
    if (same_name) {
      EVP_PKEY* pub = X509_get0_pubkey(x);
      bool self_signed = pub != nullptr && X509_verify(x, pub) == 1;
      crypto::ClearOpenSslErrors();
      if (self_signed) {
        logger.Warn("found a self-signed CA", {lg::String("subject_name", CommonName(subject))});
        continue;
      }
    }
    auto pem = certutil::EncodePEM(*cert);
    if (!pem.ok()) return fail(pem.error());
    out += pem.value();
  }
  return out;
}

std::string GetVskRequestId() {
  auto bytes = crypto::RandomBytes(16);
  std::string b = bytes.ok() ? bytes.value() : std::string(16, '\0');
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = crypto::HexEncode(b);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmpl.data());  // created 0600
  if (fd < 0) return fileio::MakeSysError("open", tmpl, errno);
  auto fail = [&](const char* op) {
    int e = errno;
    close(fd);
    unlink(tmpl.c_str());
    return fileio::MakeSysError(op, tmpl, e);
  };
  if (fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("fsync");
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmpl.c_str());
    return fileio::MakeSysError("close", tmpl, e);
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmpl.c_str());
    return fileio::MakeSysError("rename", path, e);
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return utils::Ok();
}

ResourceSecretProvider::ResourceSecretProvider(std::string key_dir, const fileio::FileSystem& fs,
                                               std::shared_ptr<env::Environmenter> environment,
                                               lg::Logger logger, BundleFetcher fetcher)
    : key_dir_(std::move(key_dir)),
      path_(JoinPath(key_dir_, kKeyDataFileName)),
      fs_(fs),
      environment_(std::move(environment)),
      logger_(std::move(logger)),
      fetcher_(std::move(fetcher)) {}

std::pair<std::shared_ptr<ResourceSecretProvider>, Status> ResourceSecretProvider::New(
    std::string key_dir, const fileio::FileSystem& fs,
    std::shared_ptr<env::Environmenter> environment, lg::Logger logger, BundleFetcher fetcher) {
  std::shared_ptr<ResourceSecretProvider> p(new ResourceSecretProvider(
      std::move(key_dir), fs, std::move(environment), std::move(logger), std::move(fetcher)));
  Status loaded = p->LoadData();
  if (loaded.ok()) return {p, utils::Ok()};
  p->logger_.Error("failed to load the cert & key, generate a new key pair instead",
                   {lg::Err(loaded.error())});
  // Only a missing file is simply replaced; anything else held an identity
  // that someone may want back, so it is kept under another name.
  if (!fileio::IsNotExist(loaded.error())) p->KeepAside();
  auto key = crypto::PrivateKey::GenerateRsa(2048);
  if (!key.ok()) {
    p->logger_.Error("failed to generate the key", {lg::Err(key.error())});
    return {p, key.error()};
  }
  p->logger_.Info("generated resource key successfully", {lg::Int("key_size", 2048)});
  p->key_ = std::move(key).value();
  Status written = p->WriteInitialKeyData();
  return {p, written};
}

void ResourceSecretProvider::KeepAside() {
  std::string aside;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto suffix = crypto::RandomBytes(4);
    aside = path_ + ".unusable-" + crypto::HexEncode(suffix.ok() ? suffix.value() : "");
    struct stat st;
    if (lstat(aside.c_str(), &st) != 0 && errno == ENOENT) break;
  }
  if (rename(path_.c_str(), aside.c_str()) != 0) {
    logger_.Error("failed to keep the unusable cert data file aside",
                  {lg::String("cert_data_path", path_),
                   lg::Err(fileio::MakeSysError("rename", path_, errno))});
    return;
  }
  logger_.Warn("kept the unusable cert data file aside",
               {lg::String("cert_data_path", path_), lg::String("kept_path", aside)});
}

Status ResourceSecretProvider::LoadData() {
  auto text = fs_.ReadFile(path_);
  if (!text.ok()) {
    logger_.Warn("failed to read the cert data file",
                 {lg::String("cert_data_path", path_), lg::Err(text.error())});
    return text.error();
  }
  auto data = DecodeCertData(text.value());
  if (!data.ok()) {
    logger_.Warn("failed to deserialize the cert data",
                 {lg::String("cert_data_path", path_), lg::Err(data.error())});
    return data.error();
  }
  if (Status s = LoadKey(data.value().PrivateKey); !s.ok()) {
    logger_.Warn("failed to load the private key",
                 {lg::String("cert_data_path", path_), lg::Err(s.error())});
    return s;
  }
  cert_data_ = std::move(data).value();
  logger_.Info("successfully loaded the cert & key data",
               {lg::String("cert_key_data_path", path_)});
  logger_.Debug(
      "certificate & key information",
      {lg::String("cert_id", cert_data_->CertId), lg::String("cert_pem", cert_data_->Cert),
       lg::String("cert_chain_pem", cert_data_->CertChain)});
  return utils::Ok();
}

Status ResourceSecretProvider::LoadKey(std::string_view text) {
  logger_.Info("try load the private key from input...");
  auto key = DeserializeKey(text, logger_);
  if (!key.ok()) {
    logger_.Info("Failed to deserialize the RSA private key", {lg::Err(key.error())});
    return key.error();
  }
  key_ = std::move(key).value();
  logger_.Info("successfully loaded the RSA private key");
  return utils::Ok();
}

Status ResourceSecretProvider::WriteInitialKeyData() {
  auto fail = [&](const Error& e) {
    logger_.Error("failed to write the initial private key data to the local file",
                  {lg::String("key_path", path_), lg::Err(e)});
    return Status(e);
  };
  auto pem = SerializeRsaKey(key_, logger_);
  if (!pem.ok()) return fail(pem.error());
  CertData data;
  data.PrivateKey = pem.value();
  if (Status s = WriteFileAtomic(path_, EncodeCertData(data)); !s.ok()) return fail(s.error());
  logger_.Info("successfully wrote the initial private key data to the local file",
               {lg::String("key_path", path_)});
  return utils::Ok();
}

Status ResourceSecretProvider::WriteData(const CertData& data) {
  if (Status s = WriteFileAtomic(path_, EncodeCertData(data)); !s.ok()) {
    logger_.Error("failed to write cert & key data to the local file",
                  {lg::String("cert_key_data_path", path_), lg::Err(s.error())});
    return s;
  }
  logger_.Info("successfully wrote the cert & key data to the local file",
               {lg::String("cert_key_data_path", path_)});
  return utils::Ok();
}

Result<std::string> ResourceSecretProvider::CreateCertificateSignedRequest() {
  return CreateCertificateSignedRequestWithKey(GetKey());
}

Result<std::string> ResourceSecretProvider::CreateCertificateSignedRequestWithKey(
    const std::optional<crypto::PrivateKey>& key) {
  if (!key.has_value()) return Error("fail to create csr due to empty private key given");
  auto config = environment_->GetOnPremConfig();
  if (!config.ok()) return config.error();
  auto csr = CreateAgentCsr(*key, config.value());
  if (!csr.ok()) return csr;
  logger_.Info("created certificate signed request",
               {lg::String("host_id", config.value().HostId),
                lg::String("compartment_id", config.value().CompartmentId),
                lg::String("tenant_id", config.value().TenantId)});
  return csr;
}

std::string ResourceSecretProvider::GetCert() {
  std::lock_guard<std::mutex> lock(mu_);
  return cert_data_ ? cert_data_->Cert : "";
}

std::string ResourceSecretProvider::GetCertChain() {
  std::lock_guard<std::mutex> lock(mu_);
  return cert_data_ ? cert_data_->CertChain : "";
}

std::string ResourceSecretProvider::GetCertId() {
  std::lock_guard<std::mutex> lock(mu_);
  return cert_data_ ? cert_data_->CertId : "";
}

std::optional<crypto::PrivateKey> ResourceSecretProvider::GetKey() {
  std::lock_guard<std::mutex> lock(mu_);
  return key_;
}

Result<std::string> ResourceSecretProvider::SerializeKey(
    const std::optional<crypto::PrivateKey>& key) {
  return SerializeRsaKey(key, logger_);
}

Status ResourceSecretProvider::GetInitialCertBundle(const utils::Context& ctx,
                                                    const std::string& cert_id) {
  if (!fetcher_) return Error("no certificate bundle client is configured");
  Result<BundleClient> client = Error("");
  {
    // The variable exists only while the client is built, under the
    // environment's lock, so no other task sees it.
    auto env_lock = utils::Env::Lock();
    utils::Env::Set(kDefaultRetryEnabledVar, "true");
    client = fetcher_(*environment_);
    utils::Env::Unset(kDefaultRetryEnabledVar);
  }
  if (!client.ok()) return client.error();
  std::string request_id = GetVskRequestId();
  Result<CertBundle> bundle = client.value()(ctx, cert_id, request_id);
  if (!bundle.ok()) {
    logger_.Error("failed to get certificate bundle",
                  {lg::Err(bundle.error()), lg::String("vsk_request_id", request_id)});
    return bundle.error();
  }
  logger_.Debug("retrieved cert bundle from Kelvra Certificate",
                {lg::String("cert_pem", bundle.value().CertificatePem),
                 lg::String("cert_chain_pem", bundle.value().CertChainPem)});
  CertData data;
  data.CertId = cert_id;
  data.Cert = bundle.value().CertificatePem;
  data.CertChain = bundle.value().CertChainPem;
  return UpdateCertAndKey(data);
}

Status ResourceSecretProvider::UpdateCertAndKey(const std::optional<CertData>& in) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!in.has_value()) return Error("the cert data is empty");
  CertData data = *in;
  if (data.CertId.empty() || data.Cert.empty() || data.CertChain.empty()) {
    return Error("either the cert id or cert or cert chain is empty");
  }
  auto chain = ExcludeSelfSignedCA(data.CertChain, logger_);
  if (!chain.ok()) return chain.error();
  data.CertChain = chain.value();
  std::optional<crypto::PrivateKey> key;
  if (!data.PrivateKey.empty()) {
    auto parsed = DeserializeKey(data.PrivateKey, logger_);
    if (!parsed.ok()) return parsed.error();
    key = std::move(parsed).value();
  } else {
    if (!key_.has_value()) {
      return Error("either the cert id or cert or cert chain or private key is empty");
    }
    auto pem = SerializeRsaKey(key_, logger_);
    if (!pem.ok()) return pem.error();
    data.PrivateKey = pem.value();
    key = key_;
  }
  if (Status s = WriteData(data); !s.ok()) return s;
  cert_data_ = std::move(data);
  key_ = std::move(key);
  return utils::Ok();
}

}  // namespace vireth::common::cert
