#pragma once

// Reads an RSA private key from PEM: PKCS #1 or PKCS #8, optionally under the
// legacy PEM encryption of RFC 1423.

#include <optional>
#include <string_view>

#include "common/crypto/keys.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common::keys {

// `password` absent: an encrypted block fails with "private key password is
// required for encrypted private keys"; an empty password still counts as one.
vireth::common::utils::Result<vireth::common::crypto::PrivateKey> PrivateKeyFromBytes(
    std::string_view pem, std::optional<std::string_view> password = std::nullopt);

// The same with the password given as bytes.
vireth::common::utils::Result<vireth::common::crypto::PrivateKey> PrivateKeyFromBytesWithPassword(
    std::string_view pem, std::optional<std::string_view> password);

}  // namespace vireth::cloudsdk::common::keys
