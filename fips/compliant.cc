// Binds the self-check to the crypto bridge's FIPS-provider probe. Kept apart
// from fips.cc so that a program can run the check without linking the bridge.

#include "common/crypto/fips_provider.h"
#include "fips/fips.h"

#ifndef VRK_STRICT_FIPS
#define VRK_STRICT_FIPS 0
#endif

namespace vireth::fips {

void Compliant() { CompliantWith(&common::crypto::FipsProviderActive, VRK_STRICT_FIPS != 0); }

}  // namespace vireth::fips
