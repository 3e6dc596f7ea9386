#pragma once

// Session keys and federation clients. A federation client holds a security
// token and the session key pair that goes with it and renews both when the
// token is missing or no longer valid. Renewal happens under the client's
// mutex, network requests and back-off sleeps included, so callers of one
// client are served one at a time and concurrent askers cause one exchange.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloudsdk/common/auth/security_token.h"
#include "cloudsdk/common/keys/configuration_provider.h"
#include "common/crypto/keys.h"
#include "common/http/transport.h"
#include "common/utils/clock.h"

namespace vireth::cloudsdk::common::auth {

using vireth::common::crypto::PrivateKey;
using vireth::common::utils::Status;

class FederationClient {
 public:
  virtual ~FederationClient() = default;
  virtual Result<JwtValue> GetClaim(std::string_view name) = 0;
  virtual Result<PrivateKey> GetPrivateKey() = 0;
  virtual Result<std::string> SecurityTokenText() = 0;
};

class SessionKeySupplier {
 public:
  virtual ~SessionKeySupplier() = default;
  virtual std::optional<PrivateKey> GetPrivateKey() const = 0;
  virtual std::optional<std::string> PublicKeyPemRaw() const = 0;
  virtual Status Refresh() = 0;
};

// "-----BEGIN PUBLIC KEY-----" PEM of the key's SubjectPublicKeyInfo.
Result<std::string> PublicKeyPem(const PrivateKey& key);

// A new RSA pair on every refresh.
class InMemorySessionKeySupplier : public SessionKeySupplier {
 public:
  explicit InMemorySessionKeySupplier(int key_size = 2048) : key_size_(key_size) {}
  std::optional<PrivateKey> GetPrivateKey() const override { return private_key_; }
  std::optional<std::string> PublicKeyPemRaw() const override { return public_key_pem_; }
  Status Refresh() override;

 private:
  int key_size_;
  std::optional<PrivateKey> private_key_;
  std::optional<std::string> public_key_pem_;
};

// The pair comes from a function.
class GenericKeySupplier : public SessionKeySupplier {
 public:
  struct Pair {
    PrivateKey key;
    std::string public_pem;
  };
  using RefreshFn = std::function<Result<Pair>()>;
  explicit GenericKeySupplier(RefreshFn fn) : refresh_fn_(std::move(fn)) {}
  std::optional<PrivateKey> GetPrivateKey() const override { return private_key_; }
  std::optional<std::string> PublicKeyPemRaw() const override { return public_key_pem_; }
  Status Refresh() override;

 private:
  RefreshFn refresh_fn_;
  std::optional<PrivateKey> private_key_;
  std::optional<std::string> public_key_pem_;
};

// Always the one pair read from `pem` (with `passphrase` when given); holds
// nothing until its first refresh.
Result<std::shared_ptr<GenericKeySupplier>> NewStaticKeySessionSupplier(
    std::string_view pem, std::optional<std::string_view> passphrase);

// Takes its token from a function.
class GenericFederationClient : public FederationClient {
 public:
  using RefreshTokenFn = std::function<Result<std::shared_ptr<const SecurityToken>>()>;
  GenericFederationClient(std::shared_ptr<SessionKeySupplier> supplier, RefreshTokenFn fn,
                          const Clock& clock = Clock::System())
      : supplier_(std::move(supplier)), refresh_fn_(std::move(fn)), clock_(clock) {}
  Result<JwtValue> GetClaim(std::string_view name) override;
  Result<PrivateKey> GetPrivateKey() override;
  Result<std::string> SecurityTokenText() override;

 private:
  Status RenewIfNotValidLocked();
  std::shared_ptr<SessionKeySupplier> supplier_;
  RefreshTokenFn refresh_fn_;
  const Clock& clock_;
  std::mutex mu_;  // guards token_ and the supplier; held over a renewal
  std::shared_ptr<const SecurityToken> token_;
};

// A client that always hands out the one token `text`.
Result<std::shared_ptr<GenericFederationClient>> NewStaticFederationClient(
    std::string_view text, std::shared_ptr<SessionKeySupplier> supplier,
    const Clock& clock = Clock::System());

}  // namespace vireth::cloudsdk::common::auth
