#include "cloudsdk/common/auth/generic_provider.h"

#include "cloudsdk/common/regions/regions.h"
#include "cloudsdk/common/sdk_logger.h"

namespace vireth::cloudsdk::common::auth {
namespace {

constexpr const char* kDelegationAdvice =
    "Instance principals delegation token authentication can only be used on specific Kelvra "
    "services. Please confirm this code is running on the correct environment";

Error DelegationError(const Error& cause) {
  return Error::WithPayloadAndCause(cause.Text() + "\n" + kDelegationAdvice,
                                    InstancePrincipalDelegationTokenError{}, cause);
}

}  // namespace

Result<keys::AuthConfig> InstancePrincipalDelegationTokenConfigurationProvider::AuthType() {
  return keys::AuthConfig{"instance_principle_delegation_token", false, delegation_token_};
}

Result<std::string> InstancePrincipalDelegationTokenConfigurationProvider::Region() {
  if (region_) return *region_;
  Debugf(
      "Region in instance principal delegation token configuration provider is nil. "
      "Returning federation clients region: {}",
      key_provider_->RegionForFederationClient());
  return key_provider_->RegionForFederationClient();
}

Result<std::shared_ptr<keys::ConfigurationProvider>> NewInstancePrincipalDelegationTokenProvider(
    const std::optional<std::string>& token, const std::optional<std::string>& region,
    AuthDeps deps) {
  if (!token || token->empty()) {
    return DelegationError(
        Error("failed to create a delagationTokenConfigurationProvider: token is a mandatory "
              "input parameter"));
  }
  auto kp = NewInstancePrincipalKeyProvider(SdkFlavour(), SdkAddresses(), std::move(deps));
  if (!kp.ok()) {
    return DelegationError(Error::WithCause(
        "failed to create a new key provider for instance principal: " + kp.error().Text(),
        kp.error()));
  }
  std::optional<std::string> own;
  if (region && !region->empty()) own = *region;
  return std::shared_ptr<keys::ConfigurationProvider>(
      std::make_shared<InstancePrincipalDelegationTokenConfigurationProvider>(*kp, *token, own));
}

Result<std::shared_ptr<keys::ConfigurationProvider>> GetGenericConfigurationProvider(
    std::shared_ptr<keys::ConfigurationProvider> provider, AuthDeps deps) {
  auto auth = provider->AuthType();
  if (!auth.ok() || !auth->IsFromConfigFile) return provider;
  if (auth->AuthType == "instance_principal") {
    auto p = NewInstancePrincipalConfigurationProvider("", SdkFlavour(), SdkAddresses(),
                                                       std::move(deps));
    if (!p.ok()) return p.error();
    return std::shared_ptr<keys::ConfigurationProvider>(*p);
  }
  if (auth->AuthType == "instance_principle_delegation_token") {
    auto region = provider->Region();
    if (!region.ok()) {
      return NewInstancePrincipalDelegationTokenProvider(auth->OboToken, std::nullopt,
                                                         std::move(deps));
    }
    return NewInstancePrincipalDelegationTokenProvider(
        auth->OboToken, regions::StringToRegion(*region).name, std::move(deps));
  }
  return provider;
}

}  // namespace vireth::cloudsdk::common::auth
