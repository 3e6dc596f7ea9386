/*
 * Builds request signers and resource-principal providers from the agent's auth configuration and
 * host environment. Each Get*Signer call builds a provider, returns the builder's error unchanged
 * if it fails, and otherwise wraps the provider in the SDK's default request signer.
 * NewResourcePrincipalConfigurationProvider passes its settings to the SDK builder through process
 * environment variables, which it sets and then removes while holding the Env lock.
 */
#include "common/kelvra/auth/signer_factory.h"

#include <mutex>
#include "common/kelvra/auth/cert_based_resource_principal.h"
#include "common/kelvra/auth/instance_principal.h"

#include "common/utils/env.h"

namespace vireth::common::kelvra::auth {

namespace sdk = vireth::cloudsdk::common;
using utils::Env;
using utils::Status;

Status SetMetadataBaseUrlEnv(const config::AuthConfig& auth, env::Environmenter& environment) {
  // Only the host kind chooses the URL, and the function always returns Ok, so a caller's status
  // check never fails here.
  Env::Set(kMetadataServiceUrl, environment.IsSubstrate() ? auth.MetadataSubstrateEndpoint
                                                          : auth.MetadataOverlayEndpoint);
  return utils::Ok();
}

Result<SignerPtr> GetInstancePrincipalSigner(const cauth::AuthDeps& deps) {
  auto p = NewInstancePrincipalConfigurationProvider("", deps);
  if (!p.ok()) return p.error();
  return sdk::signer::DefaultRequestSigner(p.value());
}

Result<SignerPtr> GetResourcePrincipalSigner(const config::AuthConfig& auth,
                                             env::Environmenter& environment,
                                             const ResourcePrincipalDeps& deps) {
  auto p = NewResourcePrincipalConfigurationProvider(auth, environment, deps);
  if (!p.ok()) return p.error();
  return sdk::signer::DefaultRequestSigner(p.value());
}

Result<SignerPtr> GetCertBasedResourcePrincipalSigner(
    std::shared_ptr<cert::SecretProvider> secrets, const config::AuthConfig& auth,
    std::shared_ptr<env::Environmenter> environment, const cauth::AuthDeps& deps) {
  auto p = NewCertBasedResourcePrincipalConfigurationProvider(std::move(secrets), auth,
                                                              std::move(environment), deps);
  if (!p.ok()) return p.error();
  return sdk::signer::DefaultRequestSigner(p.value());
}

Result<std::shared_ptr<ConfigurationProviderWithClaimAccess>>
NewResourcePrincipalConfigurationProvider(const config::AuthConfig& auth,
                                          env::Environmenter& environment,
                                          const ResourcePrincipalDeps& deps) {
  // The token endpoint is resolved before the lock is taken, so a resolution failure returns early
  // and no variable is ever set.
  auto endpoint = environment.ResolveEndpoint(auth.RpTokenEndpoint);
  if (!endpoint.ok()) return endpoint.error();
  const std::pair<const char*, std::string> vars[] = {{kRpVersion, auth.RpVersion},
                                                      {kRpRptEndpoint, endpoint.value()},
                                                      {kRpRptPath, auth.RpTokenPath}};
  // The variables exist only while this build holds the environment's lock,
  // so no other task (or child process) ever sees them.
  auto env_lock = Env::Lock();
  for (const auto& [name, value] : vars) Env::Set(name, value);
  // The builder's result is kept whether it succeeded or failed, so the variables below are
  // removed on both paths before the function returns.
  auto provider = ResourcePrincipalConfigurationProvider(deps);
  // Unset runs before env_lock is destroyed at return, so the variables are gone before any other
  // holder of the lock can look.
  for (const auto& [name, value] : vars) Env::Unset(name);
  return provider;
}

}  // namespace vireth::common::kelvra::auth
