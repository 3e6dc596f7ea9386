/*
 * Mints a throwaway self-signed certificate: it generates a P-256 key, builds an X.509 v3
 * certificate whose subject is assembled entry by entry from the caller's list, copies that
 * subject into the issuer, signs with SHA-256 and returns the PEM text. Each step it checks aborts
 * the process through Check on failure instead of returning an error.
 */
#include "tools/fakeimds/node_cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

namespace vireth::tools::fakeimds {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fakeimds: %s failed\n", what);
    std::abort();
  }
}

}  // namespace

std::string MintCertificatePem(const std::vector<SubjectEntry>& subject) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  X509* cert = X509_new();
  Check(cert != nullptr, "certificate");
  // Version value 2 is the encoding for X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity runs from 60 seconds before now to 24 hours after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& e : subject) {
    // The last argument -1 joins the entry to the previous relative distinguished name and 0
    // starts a new one; -1 before the field position appends at the end.
    Check(
        X509_NAME_add_entry_by_txt(name, e.name.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(e.value.c_str()),
                                   static_cast<int>(e.value.size()), -1, e.same_rdn ? -1 : 0) == 1,
        "subject entry");
  }
  // Issuer equal to subject, signed by the certificate's own key, makes it self-signed.
  X509_set_issuer_name(cert, name);
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "signing");
  BIO* b = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(b, cert) == 1, "certificate PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace vireth::tools::fakeimds
