#pragma once

// The on-prem store's first certificate bundle: a certificates client over
// the operator's user principal, asked for the stage "LATEST".

#include <functional>

#include "cloudsdk/certificates/certificates_client.h"
#include "common/cert/resource_secret_provider.h"

namespace vireth::common::kelvra::auth {

// `customize` runs on every client built (tests point it at a fake).
cert::BundleFetcher CertificatesBundleFetcher(
    std::function<void(cloudsdk::certificates::CertificatesClient&)> customize = {});

}  // namespace vireth::common::kelvra::auth
