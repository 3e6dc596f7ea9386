/*
 * Loads TLS roots and an optional client key pair from files named by environment variables, and
 * serves requests through a transport that is rebuilt when those files change. A provider reads
 * the files in NewOrDefault and records each file's size and modification time.
 * WatchedFilesModified compares fresh stat results with that record. The wrapper builds its
 * delegate on first use. After that, once per refresh period, it rebuilds the delegate only when
 * the provider reports a change.
 */
#include "cloudsdk/common/tls/tls_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/utils/env.h"

namespace vireth::cloudsdk::common::tls {

namespace {

utils::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return utils::Error("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// A file version is its size plus its modification time in nanoseconds. For example, 2 s and 500
// ns give 2000000500. A rewrite that keeps both the size and the time stamp goes unseen.
utils::Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return utils::Error("stat " + path + ": " + std::strerror(errno));
  }
  return FileInfo{st.st_size,
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Each certificate OpenSSL parses is written back to a memory buffer, so only re-encoded
// certificates are returned. The loop stops at the first read that yields no certificate, and a
// file with none gives the error below.
utils::Result<std::string> CertPoolFrom(const std::string& path) {
  auto data = ReadWhole(path);
  if (!data.ok()) return data.error();
  BIO* in = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  BIO* out = BIO_new(BIO_s_mem());
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    if (PEM_write_bio_X509(out, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the file reads as an error
  char* p = nullptr;
  // The pointer refers into out's own buffer, so the copy must be made before out is freed.
  const long n = BIO_get_mem_data(out, &p);
  std::string pem(p, static_cast<size_t>(n));
  BIO_free(in);
  BIO_free(out);
  if (added == 0) {
    return utils::Error("failed to create a new certificate pool from " + path +
                        ": no certificates were added");
  }
  return pem;
}

utils::Result<http::TlsConfig> DefaultTLSConfigProvider::NewOrDefault() {
  // An empty path gives a config without CA PEM, which means the system roots, and leaves nothing
  // to watch.
  if (ca_bundle_path_.empty()) return http::TlsConfig{};
  logger_.Debug("Getting Initial Stats for file: " + ca_bundle_path_);
  // Stat runs before the read. A write that lands between them leaves a record that no longer
  // matches the file, so the next check reloads.
  auto info = Stat(ca_bundle_path_);
  if (!info.ok()) return info.error();
  std::lock_guard<std::mutex> lock(mu_);
  current_ = *info;
  auto pool = CertPoolFrom(ca_bundle_path_);
  if (!pool.ok()) return pool.error();
  http::TlsConfig tls;
  tls.ca_pem = std::move(*pool);
  return tls;
}

bool DefaultTLSConfigProvider::WatchedFilesModified() {
  if (ca_bundle_path_.empty()) return false;
  auto info = Stat(ca_bundle_path_);
  if (!info.ok()) return false;  // a file missing for a moment breaks nothing
  std::lock_guard<std::mutex> lock(mu_);
  // Storing the new info means each change is reported once. A failed stat keeps the old record,
  // so a file that vanishes and comes back changed still counts.
  if (*info == current_) return false;
  logger_.Info("Modification detected in cert/ca-bundle file: " + ca_bundle_path_);
  current_ = *info;
  return true;
}

// File info is recorded only after the certificate and key are found to pair up, so a rejected set
// leaves the previous records untouched.
utils::Result<http::TlsConfig> DefaultMTLSConfigProvider::NewOrDefault() {
  auto pool = CertPoolFrom(ca_bundle_path_);
  if (!pool.ok()) return pool.error();
  auto cert = ReadWhole(cert_path_);
  if (!cert.ok()) return cert.error();
  auto key = ReadWhole(key_path_);
  if (!key.ok()) return key.error();
  // The key must belong to the certificate.
  BIO* cb = BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size()));
  BIO* kb = BIO_new_mem_buf(key->data(), static_cast<int>(key->size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  const bool ok = x != nullptr && k != nullptr && X509_check_private_key(x, k) == 1;
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  // Failed parses and a failed key check leave errors on OpenSSL's queue. Clearing the queue keeps
  // them out of later, unrelated calls.
  ERR_clear_error();
  if (!ok) {
    return utils::Error("tls: failed to load the client key pair from " + cert_path_ + " and " +
                        key_path_);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Equal paths share one map entry. An empty CA path is stored too, but the change check skips
    // it.
    for (const auto& p : {ca_bundle_path_, cert_path_, key_path_}) {
      auto info = Stat(p);
      watched_[p] = info.ok() ? *info : FileInfo{};
    }
  }
  http::TlsConfig tls;
  tls.ca_pem = std::move(*pool);
  tls.client_cert_pem = std::move(*cert);
  tls.client_key_pem = std::move(*key);
  return tls;
}

bool DefaultMTLSConfigProvider::WatchedFilesModified() {
  std::lock_guard<std::mutex> lock(mu_);
  bool modified = false;
  // Every entry is visited even after a change is found, so each changed file's record is updated
  // in this one pass.
  for (auto& [path, seen] : watched_) {
    if (path.empty()) continue;
    auto info = Stat(path);
    if (!info.ok() || *info == seen) continue;
    logger_.Info("Modification detected in cert/ca-bundle file: " + path);
    seen = *info;
    modified = true;
  }
  return modified;
}

std::unique_ptr<TLSConfigProvider> GetTLSConfigTemplateForTransport(Logger logger) {
  const std::string cert = utils::Env::Get(kClientCertsPathEnv);
  const std::string key = utils::Env::Get(kClientKeyPathEnv);
  const std::string ca = utils::Env::Get(kCaBundlePathEnv);
  // When only one client path is set, the plain provider is used and that path is ignored.
  if (!cert.empty() && !key.empty()) {
    return std::make_unique<DefaultMTLSConfigProvider>(ca, cert, key, std::move(logger));
  }
  return std::make_unique<DefaultTLSConfigProvider>(ca, std::move(logger));
}

http::ClientOptions DefaultTransportOptions(const http::TlsConfig& tls) {
  http::ClientOptions o;
  o.tls = tls;
  // The value is compared case-insensitively, so "FALSE" also selects these options.
  if (Lower(utils::Env::Get(kUsingExpectHeaderEnv)) == "false") {
    // The HTTP layer's own defaults, and no proxy.
    http::ClientOptions base;
    base.tls = tls;
    base.connect_timeout = std::chrono::seconds(300);
    base.expect_continue_timeout = std::chrono::seconds(1);
    base.tcp_keepalive = std::chrono::seconds(60);
    base.idle_timeout = std::chrono::seconds(118);
    base.max_idle_connections = 5;
    return base;
  }
  // The upper-case name wins whenever Lookup finds it; the lower-case name is read only otherwise.
  auto first = [](const char* a, const char* b) {
    auto v = utils::Env::Lookup(a);
    return v ? *v : utils::Env::Get(b);
  };
  o.proxy.url = first("HTTPS_PROXY", "https_proxy");
  o.proxy.no_proxy = first("NO_PROXY", "no_proxy");
  o.connect_timeout = std::chrono::seconds(30);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.max_idle_connections = 100;
  o.idle_timeout = std::chrono::seconds(90);
  o.expect_continue_timeout = std::chrono::seconds(3);
  return o;
}

utils::Result<std::shared_ptr<http::Transport>> DefaultTransport(const http::TlsConfig& tls) {
  return std::shared_ptr<http::Transport>(
      std::make_shared<http::Client>(DefaultTransportOptions(tls)));
}

// The clock is held by reference and must outlive the wrapper.
KelvraHTTPTransportWrapper::KelvraHTTPTransportWrapper(std::chrono::nanoseconds refresh_rate,
                                                       std::unique_ptr<TLSConfigProvider> provider,
                                                       TransportTemplateProvider transport_template,
                                                       utils::Clock& clock, Logger logger)
    : refresh_rate_(refresh_rate),
      provider_(std::move(provider)),
      template_(std::move(transport_template)),
      clock_(clock),
      logger_(std::move(logger)) {}

// Needs mu_ held. Force or a missing delegate always asks for a refresh, and a rate of zero or
// less turns off the periodic check. Otherwise the elapsed time must exceed the rate: with a
// 30-minute rate, exactly 30 minutes waits and 31 refreshes.
bool KelvraHTTPTransportWrapper::ShouldRefreshLocked(bool force) const {
  if (force || delegate_ == nullptr) return true;
  if (refresh_rate_.count() <= 0) return false;
  return clock_.SteadyNow() - last_refreshed_at_ > refresh_rate_;
}

utils::Result<std::shared_ptr<http::Transport>> KelvraHTTPTransportWrapper::RefreshDelegate(
    bool force) {
  {
    // Most calls stop here under the shared lock. A due refresh takes the exclusive lock and tests
    // again, because another thread may have refreshed in between.
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (!ShouldRefreshLocked(force)) return delegate_;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (!ShouldRefreshLocked(force)) return delegate_;
  // Even a forced refresh rebuilds only when there is no delegate or the provider reports a
  // change. Otherwise it only restarts the period.
  if (delegate_ != nullptr && !provider_->WatchedFilesModified()) {
    logger_.Debug("No modification in custom certs or ca bundle skipping refresh");
    last_refreshed_at_ = clock_.SteadyNow();
    return delegate_;
  }
  logger_.Info("Loading tls config from TLSConfigProvider");
  auto tls = provider_->NewOrDefault();
  // A load failure leaves the delegate and the refresh time as they were, so a missing delegate is
  // tried again on the next call.
  if (!tls.ok()) {
    return utils::Error::Wrap("unable to refresh the TLS configuration from the template",
                              tls.error());
  }
  auto t = template_ ? template_(*tls) : DefaultTransport(*tls);
  if (!t.ok()) {
    delegate_ = nullptr;  // the next request builds again
    return utils::Error::Wrap("unable to refresh the HTTP transport from the template", t.error());
  }
  delegate_ = *t;
  last_refreshed_at_ = clock_.SteadyNow();
  return delegate_;
}

utils::Result<http::Response> KelvraHTTPTransportWrapper::Do(const utils::Context& ctx,
                                                             http::Request& req) {
  auto d = RefreshDelegate(false);
  if (!d.ok()) return d.error();
  // The copy keeps an old transport alive until its last request ends.
  std::shared_ptr<http::Transport> t = *d;
  // No lock is held during the request, so a refresh can replace the delegate while requests are
  // running.
  return t->Do(ctx, req);
}

utils::Status KelvraHTTPTransportWrapper::Refresh(bool force) {
  auto d = RefreshDelegate(force);
  if (!d.ok()) return d.error();
  return utils::Ok();
}

// Null before the first build and after a failed template build.
std::shared_ptr<http::Transport> KelvraHTTPTransportWrapper::Delegate() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return delegate_;
}

}  // namespace vireth::cloudsdk::common::tls
