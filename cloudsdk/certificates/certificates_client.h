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

class CertificatesClient {
 public:
  common::client::BaseClient base;

  std::shared_ptr<common::keys::ConfigurationProvider> ConfigurationProvider() const {
    return config_;
  }
  // Points the client at the service's endpoint in `region`.
  void SetRegion(const std::string& region);

  vireth::common::utils::Result<GetCaBundleResponse> GetCaBundle(
      const vireth::common::utils::Context& ctx, GetCaBundleRequest request) const;
  vireth::common::utils::Result<GetCertificateAuthorityBundleResponse>
  GetCertificateAuthorityBundle(const vireth::common::utils::Context& ctx,
                                GetCertificateAuthorityBundleRequest request) const;
  vireth::common::utils::Result<GetCertificateBundleResponse> GetCertificateBundle(
      const vireth::common::utils::Context& ctx, GetCertificateBundleRequest request) const;
  vireth::common::utils::Result<ListCertificateAuthorityBundleVersionsResponse>
  ListCertificateAuthorityBundleVersions(
      const vireth::common::utils::Context& ctx,
      ListCertificateAuthorityBundleVersionsRequest request) const;
  vireth::common::utils::Result<ListCertificateBundleVersionsResponse>
  ListCertificateBundleVersions(const vireth::common::utils::Context& ctx,
                                ListCertificateBundleVersionsRequest request) const;

 private:
  friend vireth::common::utils::Result<CertificatesClient>
      NewCertificatesClientWithConfigurationProvider(
          std::shared_ptr<common::keys::ConfigurationProvider>);
  std::shared_ptr<common::keys::ConfigurationProvider> config_;
};

vireth::common::utils::Result<CertificatesClient> NewCertificatesClientWithConfigurationProvider(
    std::shared_ptr<common::keys::ConfigurationProvider> provider);

// The certificate and chain texts of a decoded bundle of any variant.
std::optional<std::string> BundleCertificatePem(const common::PolyValue& bundle);
std::optional<std::string> BundleCertChainPem(const common::PolyValue& bundle);

}  // namespace vireth::cloudsdk::certificates
