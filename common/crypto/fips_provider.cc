/*
 * Reports whether the default library context has an available provider named "fips".
 */
#include "common/crypto/fips_provider.h"

#include <openssl/provider.h>

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

bool FipsProviderActive() { return OSSL_PROVIDER_available(nullptr, "fips") == 1; }

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
