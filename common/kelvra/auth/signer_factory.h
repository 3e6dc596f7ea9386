#pragma once

// Turns the agent's configuration and host kind into request signers and
// principals. Every call builds a new, independent principal.

#include <memory>

#include "cloudsdk/common/auth/instance_principal.h"
#include "cloudsdk/common/signer/signer.h"
#include "common/cert/secret_provider.h"
#include "common/config/service_sections.h"
#include "common/env/environmenter.h"
#include "common/kelvra/auth/resource_principal.h"

namespace vireth::common::kelvra::auth {

using SignerPtr = std::shared_ptr<vireth::cloudsdk::common::signer::HTTPRequestSigner>;

// Points the metadata readers at the substrate or the overlay endpoint.
utils::Status SetMetadataBaseUrlEnv(const config::AuthConfig& auth,
                                    env::Environmenter& environment);

utils::Result<SignerPtr> GetInstancePrincipalSigner(const cauth::AuthDeps& deps = {});

utils::Result<SignerPtr> GetResourcePrincipalSigner(const config::AuthConfig& auth,
                                                    env::Environmenter& environment,
                                                    const ResourcePrincipalDeps& deps = {});

utils::Result<SignerPtr> GetCertBasedResourcePrincipalSigner(
    std::shared_ptr<cert::SecretProvider> secrets, const config::AuthConfig& auth,
    std::shared_ptr<env::Environmenter> environment, const cauth::AuthDeps& deps = {});

// Exports the resource-principal variables, builds the principal, removes
// them again, under one process-wide mutex: no other build sees these values
// and they never outlive the call.
utils::Result<std::shared_ptr<ConfigurationProviderWithClaimAccess>>
NewResourcePrincipalConfigurationProvider(const config::AuthConfig& auth,
                                          env::Environmenter& environment,
                                          const ResourcePrincipalDeps& deps = {});

}  // namespace vireth::common::kelvra::auth
