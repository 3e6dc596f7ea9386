#pragma once

// An RSA key of the test and the agent's real request signer over it, with
// the public key in PEM for the fake's verifier.

#include <memory>
#include <string>

#include "cloudsdk/common/signer/signer.h"

namespace vireth::tools::fakeadhoc {

struct SigningKey {
  SigningKey();
  std::shared_ptr<cloudsdk::common::signer::HTTPRequestSigner> signer;
  std::string public_pem;
};

}  // namespace vireth::tools::fakeadhoc
