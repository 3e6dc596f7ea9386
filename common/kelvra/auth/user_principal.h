#pragma once

// The on-prem user principal: an operator's user session token and its key,
// named by the on-prem configuration, as an SDK configuration provider. It
// signs the agent's registration before the agent holds its own certificate.

#include <memory>
#include <string>
#include <utility>

#include "cloudsdk/common/keys/configuration_provider.h"
#include "common/config/onprem_config.h"
#include "common/env/environmenter.h"
#include "common/fileio/file_io.h"
#include "common/utils/clock.h"
#include "common/utils/result.h"

namespace vireth::common::kelvra::auth {

class UserPrincipalConfigurationProvider : public cloudsdk::common::keys::ConfigurationProvider {
 public:
  UserPrincipalConfigurationProvider(std::shared_ptr<const config::OnPremConfig> config,
                                     const fileio::FileSystem& fs,
                                     std::shared_ptr<env::Environmenter> environment,
                                     const utils::Clock& clock = utils::Clock::System());

  utils::Result<cloudsdk::common::keys::AuthConfig> AuthType() override;
  utils::Result<std::string> KeyFingerprint() override;
  utils::Result<std::string> KeyID() override;
  utils::Result<crypto::PrivateKey> PrivateRSAKey() override;
  utils::Result<std::string> Region() override;
  utils::Result<std::string> TenancyKREF() override;
  utils::Result<std::string> UserKREF() override;

  // True while the token is more than five minutes from its expiry.
  std::pair<bool, utils::Status> IsValid();

 private:
  const std::shared_ptr<const config::OnPremConfig> user_config_;
  const fileio::FileSystem& fs_;
  const std::shared_ptr<env::Environmenter> environment_;
  const utils::Clock& clock_;
};

utils::Result<std::shared_ptr<UserPrincipalConfigurationProvider>>
NewUserPrincipalConfigurationProvider(std::shared_ptr<env::Environmenter> environment,
                                      const utils::Clock& clock = utils::Clock::System());

}  // namespace vireth::common::kelvra::auth
