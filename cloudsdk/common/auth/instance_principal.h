#pragma once

// The instance principal: the identity certificate, its key and the
// intermediate certificate read from the instance metadata service are
// traded at the federation ("auth") service for a short-lived security token.
// The same code serves the agent's package and the SDK's package; an
// `AuthFlavour` holds what differs between the two and each package keeps its
// own `MetadataAddresses`.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloudsdk/common/auth/federation.h"
#include "cloudsdk/common/client/base_client.h"
#include "common/crypto/x509.h"
#include "common/http/transport.h"
#include "common/utils/rng.h"

namespace vireth::cloudsdk::common::auth {

using vireth::common::crypto::Certificate;
using vireth::common::http::Transport;
using vireth::common::utils::Rng;

// One metadata read: body, status (0 when no answer came) and an error for
// anything but a complete 200 answer.
struct MetadataRead {
  std::string body;
  int status = 0;
  std::optional<Error> error;
};
MetadataRead HttpGet(Transport& transport, const std::string& url);

struct AuthFlavour {
  // Variable holding the metadata base, and whether it must be set.
  std::string base_env;
  bool base_required = true;
  std::string default_base;  // when not required and unset or empty
  std::string v1_base = "http://169.254.169.254/vsk/v1";
  std::string fallback_suffix = " to try again...";
  std::chrono::seconds metadata_timeout{30};  // 0: none
  int cert_attempts = 3;
  bool cert_jittered_waits = true;
  std::string cert_after_retries = " (after retries)";
  int federation_attempts = 5;
  bool federation_stop_on_4xx = false;
  // Whether the federation client gets the SDK's auth-client breaker.
  bool auth_client_breaker = false;
};
AuthFlavour AgentFlavour();
AuthFlavour SdkFlavour();

// The process-wide addresses of one package.
class MetadataAddresses {
 public:
  void SetBase(const std::string& base);
  std::string base() const;
  std::string region() const;
  std::string leaf() const;
  std::string key() const;
  std::string intermediate() const;

 private:
  void SetDerived(const std::string& base);
  mutable std::mutex mu_;  // guards the texts below
  std::string base_, region_, leaf_, key_, intermediate_;
};
MetadataAddresses& AgentAddresses();
MetadataAddresses& SdkAddresses();

// Changes a dispatcher (wraps it, replaces it) before a client uses it.
using DispatcherModifierFn =
    std::function<Result<std::shared_ptr<Transport>>(std::shared_ptr<Transport>)>;

// An ordered list of modifiers, each applied to the result of the one before.
class DispatcherModifier {
 public:
  DispatcherModifier() = default;
  explicit DispatcherModifier(std::vector<DispatcherModifierFn> modifiers)
      : modifiers_(std::move(modifiers)) {}
  // The first error stops the run and is returned with no dispatcher.
  Result<std::shared_ptr<Transport>> Modify(std::shared_ptr<Transport> dispatcher) const;

 private:
  std::vector<DispatcherModifierFn> modifiers_;
};

struct AuthDeps {
  Clock* clock = &Clock::System();
  Rng* rng = nullptr;  // jitter; the process's when null
  // Sends the metadata reads and the federation requests. When null the
  // metadata reads go through a plain client of the HTTP layer and the
  // federation requests through the SDK's default dispatcher.
  std::shared_ptr<Transport> transport;
  // Applied to the metadata dispatcher and to the federation client's
  // dispatcher; none when unset.
  DispatcherModifierFn modifier;
};

class X509CertificateRetriever {
 public:
  virtual ~X509CertificateRetriever() = default;
  virtual std::optional<Certificate> GetCertificate() = 0;
  virtual std::optional<std::string> CertificatePemRaw() = 0;
  virtual std::optional<PrivateKey> GetPrivateKey() = 0;
  virtual std::optional<std::string> PrivateKeyPemRaw() = 0;
  virtual Status Refresh() = 0;
};

class UrlBasedX509CertificateRetriever : public X509CertificateRetriever {
 public:
  UrlBasedX509CertificateRetriever(std::string cert_url, std::string key_url,
                                   const AuthFlavour& flavour, AuthDeps deps)
      : cert_url_(std::move(cert_url)),
        key_url_(std::move(key_url)),
        flavour_(flavour),
        deps_(std::move(deps)) {}
  std::optional<Certificate> GetCertificate() override;
  std::optional<std::string> CertificatePemRaw() override;
  std::optional<PrivateKey> GetPrivateKey() override;
  std::optional<std::string> PrivateKeyPemRaw() override;
  Status Refresh() override;

 private:
  Result<std::string> Fetch(const std::string& url, const char* what);
  std::string cert_url_, key_url_;
  AuthFlavour flavour_;
  AuthDeps deps_;
  std::mutex mu_;  // guards the four stored values; held over a refresh
  std::optional<std::string> cert_raw_;
  std::optional<Certificate> cert_;
  std::optional<std::string> key_raw_;
  std::optional<PrivateKey> key_;
};

// The tenancy of a leaf certificate: the first subject value beginning
// "vsk-tenant:", without the prefix; empty when none.
std::string TenancyOf(const Certificate& cert);

class X509FederationClient : public FederationClient {
 public:
  // Stores the retrievers and builds the auth client; nothing is sent yet.
  static Result<std::shared_ptr<X509FederationClient>> New(
      std::string region, std::string tenancy, std::shared_ptr<X509CertificateRetriever> leaf,
      std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
      const DispatcherModifier& modifiers, const AuthFlavour& flavour, AuthDeps deps);
  Result<JwtValue> GetClaim(std::string_view name) override;
  Result<PrivateKey> GetPrivateKey() override;
  Result<std::string> SecurityTokenText() override;
  // Renews when the token is missing or not valid; the caller holds mutex().
  Status RenewSecurityTokenIfNotValid();
  std::mutex& mutex() { return mu_; }

  // The key id and key that sign the federation request itself.
  Result<std::string> CertificateKeyID();
  Result<PrivateKey> CertificatePrivateKey();

  // The client of the federation service (host, base path, breaker).
  const client::BaseClient& auth_client() const { return auth_client_; }

 private:
  X509FederationClient(std::string region, std::string tenancy,
                       std::shared_ptr<X509CertificateRetriever> leaf,
                       std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
                       const AuthFlavour& flavour, AuthDeps deps);
  Status RenewSecurityToken();
  Result<std::shared_ptr<const SecurityToken>> GetSecurityToken();
  std::string region_;
  std::string tenancy_;
  std::shared_ptr<X509CertificateRetriever> leaf_;
  std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates_;
  AuthFlavour flavour_;
  AuthDeps deps_;
  InMemorySessionKeySupplier supplier_{2048};
  client::BaseClient auth_client_;
  std::mutex mu_;  // guards token_ and supplier_; held over a whole renewal
  std::shared_ptr<const SecurityToken> token_;
};

// Marks an instance-principal error; its text ends with the advice lines.
struct InstancePrincipalError {};

class InstancePrincipalKeyProvider : public keys::KeyProvider {
 public:
  InstancePrincipalKeyProvider(std::string region, std::shared_ptr<X509FederationClient> client,
                               std::string tenancy)
      : region_(std::move(region)), client_(std::move(client)), tenancy_(std::move(tenancy)) {}
  Result<std::string> KeyID() override;
  Result<PrivateKey> PrivateRSAKey() override;
  const std::string& TenancyID() const { return tenancy_; }
  const std::string& RegionForFederationClient() const { return region_; }
  const std::shared_ptr<X509FederationClient>& federation_client() const { return client_; }

 private:
  std::string region_;
  std::shared_ptr<X509FederationClient> client_;
  std::string tenancy_;
};

Result<std::shared_ptr<InstancePrincipalKeyProvider>> NewInstancePrincipalKeyProvider(
    const AuthFlavour& flavour, MetadataAddresses& addresses, AuthDeps deps);

class InstancePrincipalConfigurationProvider : public keys::ConfigurationProvider,
                                               public keys::RefreshableConfigurationProvider {
 public:
  InstancePrincipalConfigurationProvider(std::shared_ptr<InstancePrincipalKeyProvider> kp,
                                         std::optional<std::string> region)
      : key_provider_(std::move(kp)), region_(std::move(region)) {}
  Result<keys::AuthConfig> AuthType() override;
  Result<std::string> KeyFingerprint() override { return std::string(); }
  Result<std::string> KeyID() override { return key_provider_->KeyID(); }
  Result<PrivateKey> PrivateRSAKey() override { return key_provider_->PrivateRSAKey(); }
  Result<std::string> Region() override;
  Result<std::string> TenancyKREF() override { return key_provider_->TenancyID(); }
  Result<std::string> UserKREF() override { return std::string(); }
  bool Refreshable() override { return true; }
  const std::shared_ptr<InstancePrincipalKeyProvider>& key_provider() const {
    return key_provider_;
  }

 private:
  std::shared_ptr<InstancePrincipalKeyProvider> key_provider_;
  std::optional<std::string> region_;
};

Result<std::shared_ptr<InstancePrincipalConfigurationProvider>>
NewInstancePrincipalConfigurationProvider(const std::string& region, const AuthFlavour& flavour,
                                          MetadataAddresses& addresses, AuthDeps deps);

}  // namespace vireth::cloudsdk::common::auth
