/*
 * Implements the user principal by reading the session token and the private key from the paths in
 * the on-prem configuration on every call, with nothing cached. KeyID trims trailing whitespace
 * and prefixes ST$ to the token. IsValid parses that same string as a JWT, asks it with the
 * injected clock whether it has expired, and puts the expiry time into its error. Tenancy comes
 * from the configuration and region from the environment; the key fingerprint, user and auth type
 * are empty or default.
 */
#include "common/kelvra/auth/user_principal.h"

#include <ctime>

#include "certutil/certutil.h"
#include "common/utils/jwt.h"
#include "common/utils/paths.h"

namespace vireth::common::kelvra::auth {

using utils::Error;
using utils::Result;

namespace {

// hh:mm:ss.mmm in local time.
std::string LocalClockTime(std::chrono::system_clock::time_point t) {
  // to_time_t drops the fraction of a second, so the milliseconds are taken separately from the
  // epoch count.
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // Before the epoch the remainder is negative: a count ending in -250 ms gives -250, which
  // becomes 750.
  if (ms < 0) ms += 1000;
  std::tm tm{};
  // localtime_r writes into this local tm, so concurrent calls share no static buffer.
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}

}  // namespace

UserPrincipalConfigurationProvider::UserPrincipalConfigurationProvider(
    std::shared_ptr<const config::OnPremConfig> config, const fileio::FileSystem& fs,
    std::shared_ptr<env::Environmenter> environment, const utils::Clock& clock)
    : user_config_(std::move(config)),
      fs_(fs),
      environment_(std::move(environment)),
      clock_(clock) {}

Result<cloudsdk::common::keys::AuthConfig> UserPrincipalConfigurationProvider::AuthType() {
  return cloudsdk::common::keys::AuthConfig{};
}

Result<std::string> UserPrincipalConfigurationProvider::KeyFingerprint() { return std::string(); }

Result<std::string> UserPrincipalConfigurationProvider::KeyID() {
  // An empty path is refused before any file is touched, with the exact message the tests compare.
  if (user_config_->SecurityTokenPath.empty()) {
    return Error("the user security token path is not provided");
  }
  auto content = fs_.ReadFile(utils::ExpandPath(user_config_->SecurityTokenPath));
  if (!content.ok()) {
    return Error("can not read security token content due to: " + content.error().Text());
  }
  // Editors leave a final line break; inside the Authorization header it
  // would end the header early.
  std::string token = std::move(content).value();
  // Only newline, carriage return and space are trimmed, and only at the end; for example "abc\r\n
  // \n" becomes "abc".
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
    token.pop_back();
  }
  return "ST$" + token;
}

Result<crypto::PrivateKey> UserPrincipalConfigurationProvider::PrivateRSAKey() {
  auto content = fs_.ReadFile(utils::ExpandPath(user_config_->PrivateKeyPath));
  if (!content.ok()) {
    return Error("could not read private key file due to " + content.error().Text());
  }
  auto key = certutil::LoadKey(content.value());
  if (!key.ok()) return Error("could not decode private key pem due to " + key.error().Text());
  // LoadKey also returns non-RSA keys, such as the EC key in the tests, so the kind is checked
  // here.
  if (key.value().Kind() != crypto::KeyKind::kRsa) {
    return Error("failed to parse private key in this path " + user_config_->PrivateKeyPath +
                 " to RSA key type");
  }
  return key;
}

Result<std::string> UserPrincipalConfigurationProvider::Region() {
  return environment_->GetRegion();
}

Result<std::string> UserPrincipalConfigurationProvider::TenancyKREF() {
  return user_config_->TenantId;
}

Result<std::string> UserPrincipalConfigurationProvider::UserKREF() { return std::string(); }

std::pair<bool, utils::Status> UserPrincipalConfigurationProvider::IsValid() {
  // KeyID reads the file again, so the result reflects the token file as it is now.
  auto id = KeyID();
  if (!id.ok()) return {false, id.error()};
  auto token = utils::ParseJwt(id.value());
  if (!token.ok()) return {false, token.error()};
  // A token without a numeric expiry cannot be judged: it is not valid.
  auto expiry = token.value().IsExpired(clock_);
  if (!expiry.ok()) return {false, expiry.error()};
  // IsExpired applies a buffer: in the tests a token 6 minutes from expiry is valid and one 4
  // minutes from expiry counts as expired.
  if (!expiry.value().expired) return {true, utils::Ok()};
  return {false, Error("user principal session token expires at: " +
                       LocalClockTime(expiry.value().expires_at) +
                       ", currently expired due to bufferTime: true")};
}

Result<std::shared_ptr<UserPrincipalConfigurationProvider>> NewUserPrincipalConfigurationProvider(
    std::shared_ptr<env::Environmenter> environment, const utils::Clock& clock) {
  // If the on-prem config cannot be read, its error is returned unchanged and no provider is
  // built.
  auto config = environment->GetOnPremConfig();
  if (!config.ok()) return config.error();
  // The provider holds its own const copy of the config, so later changes to the environment's
  // configuration do not reach it.
  return std::make_shared<UserPrincipalConfigurationProvider>(
      std::make_shared<const config::OnPremConfig>(std::move(config).value()), fileio::CurrentFs(),
      std::move(environment), clock);
}

}  // namespace vireth::common::kelvra::auth
