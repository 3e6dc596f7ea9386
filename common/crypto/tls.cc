/*
 * Builds the OpenSSL client context behind TlsClientContext: New configures it, the trust and
 * identity calls add to it, and native() lends it to the HTTP layer while ownership stays with
 * this object.
 */
#include "common/crypto/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

#include "common/crypto/openssl_error.h"

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

using utils::Result;
using utils::Status;

// Any failure after SSL_CTX_new frees the context before returning, so a failed New leaves nothing
// allocated.
Result<TlsClientContext> TlsClientContext::New() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return OpenSslError("creating TLS context failed");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(ctx);
    return OpenSslError("setting TLS minimum version failed");
  }
  // SSL_VERIFY_PEER with no callback makes the handshake fail on a server chain that does not
  // verify against this context's certificate store.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return TlsClientContext(ctx);
}

TlsClientContext::TlsClientContext(TlsClientContext&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}
// Swapping hands the old context to other, and other's destructor then frees it.
TlsClientContext& TlsClientContext::operator=(TlsClientContext&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}
TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

Status TlsClientContext::AddTrustedCertificate(const Certificate& cert) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
  if (store == nullptr || X509_STORE_add_cert(store, cert.native()) != 1) {
    return OpenSslError("adding trusted certificate failed");
  }
  return utils::Ok();
}

// Steps run in order and stop at the first failure, leaving the earlier ones in effect. The key
// goes last because SSL_CTX_check_private_key compares it with the certificate just set.
Status TlsClientContext::SetClientIdentity(const Certificate& leaf,
                                           const std::vector<Certificate>& intermediates,
                                           const PrivateKey& key) {
  if (SSL_CTX_use_certificate(ctx_, leaf.native()) != 1) {
    return OpenSslError("setting client certificate failed");
  }
  // Clearing first makes a repeated call replace the previous intermediates instead of appending
  // to them.
  SSL_CTX_clear_chain_certs(ctx_);
  for (const auto& c : intermediates) {
    if (SSL_CTX_add1_chain_cert(ctx_, c.native()) != 1) {
      return OpenSslError("adding client certificate chain failed");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx_, key.native()) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
    return OpenSslError("client key does not match the certificate");
  }
  return utils::Ok();
}

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
