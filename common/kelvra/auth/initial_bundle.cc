/*
 * Builds the fetcher that gets an on-prem store's first certificate bundle. Each call wraps the
 * given environment, builds a certificates client signed by the operator's user principal, lets
 * `customize` adjust it, and returns a closure that asks for a bundle by certificate id and
 * request id at stage LATEST, using the default retry policy.
 */
#include "common/kelvra/auth/initial_bundle.h"

#include "cloudsdk/common/retry/retry.h"
#include "common/kelvra/auth/user_principal.h"

namespace vireth::common::kelvra::auth {

namespace certs = vireth::cloudsdk::certificates;
using utils::Result;

cert::BundleFetcher CertificatesBundleFetcher(
    std::function<void(certs::CertificatesClient&)> customize) {
  return [customize](env::Environmenter& environment) -> Result<cert::BundleClient> {
    // The store owns the environment for longer than any fetch it makes.
    std::shared_ptr<env::Environmenter> shared(&environment, [](env::Environmenter*) {});
    // An error building the principal or the client is returned by the fetcher itself, before any
    // bundle request is made.
    auto user = NewUserPrincipalConfigurationProvider(shared);
    if (!user.ok()) return user.error();
    auto client = certs::NewCertificatesClientWithConfigurationProvider(user.value());
    if (!client.ok()) return client.error();
    if (customize) customize(client.value());
    // The customized client is captured by the returned closure, so every bundle request made
    // through it uses that same client.
    certs::CertificatesClient c = std::move(client).value();
    return cert::BundleClient([c](const utils::Context& ctx, const std::string& cert_id,
                                  const std::string& request_id) -> Result<cert::CertBundle> {
      certs::GetCertificateBundleRequest req;
      req.CertificateId = cert_id;
      req.VskRequestId = request_id;
      req.Stage = "LATEST";
      req.RequestMetadata.RetryPolicy =
          std::make_shared<const cloudsdk::common::retry::RetryPolicy>(
              cloudsdk::common::retry::KelvraDefaultRetryPolicy());
      auto resp = c.GetCertificateBundle(ctx, req);
      if (resp.error) return *resp.error;
      // A bundle missing its certificate or chain gives an empty string for that part, not an
      // error.
      return cert::CertBundle{
          certs::BundleCertificatePem(resp.response.CertificateBundle).value_or(""),
          certs::BundleCertChainPem(resp.response.CertificateBundle).value_or("")};
    });
  };
}

}  // namespace vireth::common::kelvra::auth
