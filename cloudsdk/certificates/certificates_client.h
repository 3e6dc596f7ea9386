#pragma once

// The client of the cloud's certificates service (API version 20210224).

#include <memory>
#include <optional>
#include <string>

#include "cloudsdk/certificates/certificates.h"
#include "cloudsdk/common/client/base_client.h"
#include "cloudsdk/common/client/operation.h"
#include "cloudsdk/common/keys/configuration_provider.h"

namespace vireth::cloudsdk::certificates {

// The answer of an operation and its error. A failed call that still got an
// HTTP answer keeps it in `response.RawResponse`, with `VskRequestId` set
// (empty when the answer had no such header); the other fields stay empty.
template <typename Resp>
using Outcome = common::client::OperationOutcome<Resp>;

class CertificatesClient {
 public:
  common::client::BaseClient base;

  std::shared_ptr<common::keys::ConfigurationProvider> ConfigurationProvider() const {
    return config_;
  }
  // Points the client at the service's endpoint in `region`.
  void SetRegion(const std::string& region);

  Outcome<GetCaBundleResponse> GetCaBundle(const vireth::common::utils::Context& ctx,
                                           GetCaBundleRequest request) const;
  Outcome<GetCertificateAuthorityBundleResponse> GetCertificateAuthorityBundle(
      const vireth::common::utils::Context& ctx,
      GetCertificateAuthorityBundleRequest request) const;
  Outcome<GetCertificateBundleResponse> GetCertificateBundle(
      const vireth::common::utils::Context& ctx, GetCertificateBundleRequest request) const;
  Outcome<ListCertificateAuthorityBundleVersionsResponse> ListCertificateAuthorityBundleVersions(
      const vireth::common::utils::Context& ctx,
      ListCertificateAuthorityBundleVersionsRequest request) const;
  Outcome<ListCertificateBundleVersionsResponse> ListCertificateBundleVersions(
      const vireth::common::utils::Context& ctx,
      ListCertificateBundleVersionsRequest request) const;

 private:
  friend vireth::common::utils::Result<CertificatesClient>
      NewCertificatesClientWithConfigurationProvider(
          std::shared_ptr<common::keys::ConfigurationProvider>);
  std::shared_ptr<common::keys::ConfigurationProvider> config_;
};

vireth::common::utils::Result<CertificatesClient> NewCertificatesClientWithConfigurationProvider(
    std::shared_ptr<common::keys::ConfigurationProvider> provider);

// A bundle variant as JSON: the discriminator first, then every field in
// declaration order, an absent one as null.
vireth::common::utils::Result<std::string> MarshalJSON(const CertificateBundlePublicOnly& bundle);
vireth::common::utils::Result<std::string> MarshalJSON(
    const CertificateBundleWithPrivateKey& bundle);

// The certificate and chain texts of a decoded bundle of any variant.
std::optional<std::string> BundleCertificatePem(const common::PolyValue& bundle);
std::optional<std::string> BundleCertChainPem(const common::PolyValue& bundle);

}  // namespace vireth::cloudsdk::certificates
