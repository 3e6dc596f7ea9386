#pragma once

// Shared between the bridge's own sources only.

#include <openssl/evp.h>

#include "common/crypto/digest.h"

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

const EVP_MD* DigestMethod(HashAlgorithm algorithm);

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
