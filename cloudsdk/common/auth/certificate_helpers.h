#pragma once

// Certificate helpers shared by the principals: the SHA-1 fingerprint that
// goes into the x509 key id, and the bare base64 form of PEM certificates and
// public keys that the federation services expect in their JSON bodies.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto/x509.h"

namespace vireth::cloudsdk::common::auth {

// SHA-1 of the certificate's DER encoding as 20 lower-case hex pairs joined
// by ":" (59 characters).
std::string Fingerprint(const vireth::common::crypto::Certificate& cert);

// The same text form for a 20-byte digest.
std::string ColonSeparatedString(const std::array<uint8_t, 20>& digest);

// Removes the BEGIN/END lines of certificates and public keys and every line
// feed; carriage returns, blanks and other PEM markers stay.
std::string SanitizeCertificateString(std::string_view pem);

}  // namespace vireth::cloudsdk::common::auth
