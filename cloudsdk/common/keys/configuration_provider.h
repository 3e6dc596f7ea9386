#pragma once

// The identity vocabulary of the SDK: every client and request signer gets
// its key id, signing key and region through these interfaces; the agent's
// principals implement them. Implementations must be safe to call from many
// tasks at once.

#include <optional>
#include <string>

#include "common/crypto/keys.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common::keys {

// A text naming the kind of principal.
using AuthenticationType = std::string;

// The SDK layer's authentication record (not the agent's configuration
// section of the same name).
struct AuthConfig {
  AuthenticationType AuthType;
  bool IsFromConfigFile = false;
  // An on-behalf-of token that the base client sends and signs when present.
  // A secret: never logged.
  std::optional<std::string> OboToken;
};

// The signing identity: key id and RSA private key, asked afresh for every
// signature so that renewed keys and tokens are picked up.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual vireth::common::utils::Result<std::string> KeyID() = 0;
  virtual vireth::common::utils::Result<vireth::common::crypto::PrivateKey> PrivateRSAKey() = 0;
};

class ConfigurationProvider : public KeyProvider {
 public:
  virtual vireth::common::utils::Result<AuthConfig> AuthType() = 0;
  virtual vireth::common::utils::Result<std::string> KeyFingerprint() = 0;
  virtual vireth::common::utils::Result<std::string> Region() = 0;
  virtual vireth::common::utils::Result<std::string> TenancyKREF() = 0;
  virtual vireth::common::utils::Result<std::string> UserKREF() = 0;
};

// A key provider that answers true makes the base client repeat a call that
// got no answer or a 401, after the provider renewed its token.
class RefreshableConfigurationProvider {
 public:
  virtual ~RefreshableConfigurationProvider() = default;
  virtual bool Refreshable() = 0;
};

// Asks TenancyKREF, UserKREF, KeyFingerprint, Region, KeyID and PrivateRSAKey
// in this order; the first error ends the check and is returned.
vireth::common::utils::Result<bool> IsConfigurationProviderValid(ConfigurationProvider& provider);

}  // namespace vireth::cloudsdk::common::keys
