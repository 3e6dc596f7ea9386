#pragma once

// TLS client contexts of the crypto bridge: peer verification is always on,
// TLS 1.2 is the lowest version offered, trust comes only from the
// certificates added.

#include <vector>

#include "common/crypto/keys.h"
#include "common/crypto/x509.h"
#include "common/utils/result.h"

struct ssl_ctx_st;

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

class TlsClientContext {
 public:
  static utils::Result<TlsClientContext> New();

  TlsClientContext(TlsClientContext&& other) noexcept;
  TlsClientContext& operator=(TlsClientContext&& other) noexcept;
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;
  ~TlsClientContext();

  // Adds a trust anchor.
  utils::Status AddTrustedCertificate(const Certificate& cert);
  // The client certificate, its intermediates and the matching key.
  utils::Status SetClientIdentity(const Certificate& leaf,
                                  const std::vector<Certificate>& intermediates,
                                  const PrivateKey& key);

  // For the HTTP layer's TLS set-up hook; stays owned by this object.
  ssl_ctx_st* native() const { return ctx_; }

 private:
  explicit TlsClientContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
