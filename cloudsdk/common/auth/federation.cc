#include "cloudsdk/common/auth/federation.h"

#include "cloudsdk/common/keys/private_key.h"
#include "cloudsdk/common/sdk_logger.h"
#include "common/crypto/pem.h"

namespace vireth::cloudsdk::common::auth {

namespace crypto = vireth::common::crypto;

Result<std::string> PublicKeyPem(const PrivateKey& key) {
  auto der = key.Public().PkixDer();
  if (!der.ok()) {
    return Error::WithCause(
        "failed to marshal the public part of the new keypair: " + der.error().Text(), der.error());
  }
  crypto::PemBlock block;
  block.type = "PUBLIC KEY";
  block.bytes = crypto::SecretBytes(*der);
  return crypto::PemEncode(block);
}

Status InMemorySessionKeySupplier::Refresh() {
  Debugf("Refreshing session key");
  auto key = PrivateKey::GenerateRsa(key_size_);
  if (!key.ok()) {
    return Error::WithCause("failed to generate a new keypair: " + key.error().Text(), key.error());
  }
  auto pem = PublicKeyPem(*key);
  if (!pem.ok()) return pem.error();
  private_key_ = std::move(key).value();
  public_key_pem_ = std::move(pem).value();
  return vireth::common::utils::Ok();
}

Status GenericKeySupplier::Refresh() {
  auto pair = refresh_fn_();
  if (!pair.ok()) return pair.error();
  private_key_ = std::move(pair->key);
  public_key_pem_ = std::move(pair->public_pem);
  return vireth::common::utils::Ok();
}

Result<std::shared_ptr<GenericKeySupplier>> NewStaticKeySessionSupplier(
    std::string_view pem, std::optional<std::string_view> passphrase) {
  auto key = keys::PrivateKeyFromBytesWithPassword(pem, passphrase);
  if (!key.ok()) {
    return Error::WithCause("can not create private privateKey, due to: " + key.error().Text(),
                            key.error());
  }
  auto public_pem = PublicKeyPem(*key);
  if (!public_pem.ok()) return public_pem.error();
  GenericKeySupplier::Pair pair{std::move(key).value(), std::move(public_pem).value()};
  return std::make_shared<GenericKeySupplier>(
      [pair]() -> Result<GenericKeySupplier::Pair> { return pair; });
}

Status GenericFederationClient::RenewIfNotValidLocked() {
  if (token_ != nullptr && token_->Valid()) return vireth::common::utils::Ok();
  Status st = [&]() -> Status {
    Logf("Renewing keys for file based security token at: {}\n", TimeOfDay(clock_.Now()));
    if (Status s = supplier_->Refresh(); !s.ok()) {
      return Error::WithCause("failed to refresh session key: " + s.error().Text(), s.error());
    }
    Logf("Renewing security token at: {}\n", TimeOfDay(clock_.Now()));
    auto token = refresh_fn_();
    token_ = token.ok() ? *token : nullptr;
    if (!token.ok()) {
      return Error::WithCause("failed to refresh security token key: " + token.error().Text(),
                              token.error());
    }
    Logf("Security token renewed at: {}\n", TimeOfDay(clock_.Now()));
    return vireth::common::utils::Ok();
  }();
  if (!st.ok()) {
    return Error::WithCause("failed to renew security token: " + st.error().Text(), st.error());
  }
  return st;
}

Result<JwtValue> GenericFederationClient::GetClaim(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(); !st.ok()) return st.error();
  return token_->GetClaim(name);
}

Result<PrivateKey> GenericFederationClient::GetPrivateKey() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(); !st.ok()) return st.error();
  auto key = supplier_->GetPrivateKey();
  if (!key) return Error("the session key supplier holds no key");
  return *key;
}

Result<std::string> GenericFederationClient::SecurityTokenText() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(); !st.ok()) return st.error();
  return token_->String();
}

Result<std::shared_ptr<GenericFederationClient>> NewStaticFederationClient(
    std::string_view text, std::shared_ptr<SessionKeySupplier> supplier, const Clock& clock) {
  auto token = NewPrincipalToken(text, clock);
  if (!token.ok()) {
    return Error::WithCause("failed to read security token. Due to: " + token.error().Text(),
                            token.error());
  }
  std::shared_ptr<const SecurityToken> parsed = *token;
  return std::make_shared<GenericFederationClient>(
      std::move(supplier),
      [parsed]() -> Result<std::shared_ptr<const SecurityToken>> { return parsed; }, clock);
}

}  // namespace vireth::cloudsdk::common::auth
