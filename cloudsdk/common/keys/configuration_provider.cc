#include "cloudsdk/common/keys/configuration_provider.h"

namespace vireth::cloudsdk::common::keys {

vireth::common::utils::Result<bool> IsConfigurationProviderValid(ConfigurationProvider& provider) {
  if (auto r = provider.TenancyKREF(); !r.ok()) return r.error();
  if (auto r = provider.UserKREF(); !r.ok()) return r.error();
  if (auto r = provider.KeyFingerprint(); !r.ok()) return r.error();
  if (auto r = provider.Region(); !r.ok()) return r.error();
  if (auto r = provider.KeyID(); !r.ok()) return r.error();
  if (auto r = provider.PrivateRSAKey(); !r.ok()) return r.error();
  return true;
}

}  // namespace vireth::cloudsdk::common::keys
