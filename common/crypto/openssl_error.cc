#include "common/crypto/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

utils::Error OpenSslError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();  // the first one says what went wrong
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    if (reason != nullptr) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof(buf));
      text += buf;
    }
  }
  ERR_clear_error();
  return utils::Error(std::move(text));
}

void ClearOpenSslErrors() { ERR_clear_error(); }

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
