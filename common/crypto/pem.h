#pragma once

// PEM text (RFC 7468 with the optional RFC 1421 header lines) and the legacy
// PEM block encryption of RFC 1423 ("Proc-Type: 4,ENCRYPTED" with "DEK-Info").

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto/bytes.h"
#include "common/utils/result.h"

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

struct PemBlock {
  // The word or words after BEGIN.
  std::string type;
  // Header lines, in the order first seen; a repeated name keeps its last value.
  std::vector<std::pair<std::string, std::string>> headers;
  // The decoded body. Private-key blocks hold key material, so it wipes itself.
  SecretBytes bytes;

  // The value of header `name` (exact match), if present.
  std::optional<std::string_view> Header(std::string_view name) const;
  // Sets or replaces header `name`.
  void SetHeader(std::string_view name, std::string_view value);
};

struct PemDecodeResult {
  PemBlock block;
  // The input after the block's END line.
  std::string_view rest;
};

// Finds the next well-formed PEM block, skipping any text before it (and any
// malformed block); nullopt when there is none.
std::optional<PemDecodeResult> PemDecode(std::string_view data);

// BEGIN line, header lines (Proc-Type first, the others sorted by name) and a
// blank line when there are headers, the body as base64 in lines of 64, END line.
std::string PemEncode(const PemBlock& block);

// True when the block carries a "DEK-Info" header (of any value).
bool IsEncryptedPemBlock(const PemBlock& block);

// Decrypts an RFC 1423 block with `password`. The key is derived from the
// password and the first 8 bytes of the IV as OpenSSL does (MD5, one round).
// A wrong password almost always shows as bad padding: "decryption password
// incorrect".
utils::Result<SecretBytes> DecryptPemBlock(const PemBlock& block, std::string_view password);

enum class PemCipher { kDes3Cbc, kAes128Cbc, kAes192Cbc, kAes256Cbc };

// The counterpart of DecryptPemBlock with a random IV.
utils::Result<PemBlock> EncryptPemBlock(std::string_view type, std::string_view data,
                                        std::string_view password, PemCipher cipher);

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
