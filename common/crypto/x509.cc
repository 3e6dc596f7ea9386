/*
 * Wraps parsed OpenSSL certificate and request objects together with the exact DER they came from,
 * so equality and Der() work on the input bytes and not on a re-encoding. The helpers in the
 * anonymous namespace turn OpenSSL names and times into NameEntry lists and chrono time points.
 * ToDer encodes a request after it is signed. Certificate copies share one X509 through its
 * reference count, while CertificateRequest copies duplicate the request.
 */
#include "common/crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <ctime>
#include <utility>

#include "common/crypto/openssl_error.h"

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

using utils::Error;
using utils::Result;

namespace {

// Walks the entries in the order they appear in the name; a null name gives an empty list.
std::vector<NameEntry> Entries(const X509_NAME* name) {
  std::vector<NameEntry> out;
  if (name == nullptr) return out;
  int n = X509_NAME_entry_count(name);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    NameEntry entry;
    int nid = OBJ_obj2nid(obj);
    // Known attributes get their OpenSSL short name, such as "CN"; any other attribute falls back
    // to its dotted OID.
    const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    if (sn != nullptr) {
      entry.name = sn;
    } else {
      char buf[128];
      // OBJ_obj2txt returns the full text length even when it had to truncate into buf. The length
      // is therefore capped at 127, the characters actually written before the terminator.
      int len = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
      if (len > 0)
        entry.name.assign(buf, std::min<size_t>(static_cast<size_t>(len), sizeof(buf) - 1));
    }
    unsigned char* utf8 = nullptr;
    // If the conversion fails, the value stays empty but the entry is still kept, so the list has
    // one entry per attribute.
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (len >= 0) {
      entry.value.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// An absent or unparsable time gives the default time point, the clock's epoch, and not an error.
// timegm reads the broken-down fields as UTC.
std::chrono::system_clock::time_point TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// With a null output pointer, I2d allocates the buffer itself; the buffer is freed once its bytes
// are copied into the string.
template <typename T, int (*I2d)(const T*, unsigned char**)>
Result<std::string> ToDer(const T* obj, std::string_view what) {
  unsigned char* data = nullptr;
  int len = I2d(obj, &data);
  if (len <= 0) return OpenSslError("encoding " + std::string(what) + " failed");
  std::string out(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(data);
  return out;
}

}  // namespace

// ---- Certificate

Certificate::Certificate(const Certificate& other) : x509_(other.x509_), der_(other.der_) {
  // The copy shares the same X509 and adds a reference, so each object's destructor drops exactly
  // one.
  X509_up_ref(x509_);
}
Certificate::Certificate(Certificate&& other) noexcept
    : x509_(std::exchange(other.x509_, nullptr)), der_(std::move(other.der_)) {}
// Taking the argument by value makes this both the copy and the move assignment; the old handle
// leaves with other and is freed by other's destructor.
Certificate& Certificate::operator=(Certificate other) noexcept {
  std::swap(x509_, other.x509_);
  std::swap(der_, other.der_);
  return *this;
}
Certificate::~Certificate() { X509_free(x509_); }

Result<Certificate> Certificate::FromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x509 == nullptr) return OpenSslError("failed to parse certificate");
  // d2i_X509 moves p past the bytes it parsed. Anything left over, such as a certificate followed
  // by one stray byte, is rejected.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x509);
    return Error("failed to parse certificate: trailing data");
  }
  return Certificate(x509, std::string(der));
}

std::vector<NameEntry> Certificate::Subject() const {
  return Entries(X509_get_subject_name(x509_));
}
std::vector<NameEntry> Certificate::Issuer() const { return Entries(X509_get_issuer_name(x509_)); }
std::chrono::system_clock::time_point Certificate::NotBefore() const {
  return TimeOf(X509_get0_notBefore(x509_));
}
std::chrono::system_clock::time_point Certificate::NotAfter() const {
  return TimeOf(X509_get0_notAfter(x509_));
}

PublicKey Certificate::PublicKeyOf() const {
  // X509_get0_pubkey lends the certificate's key without adding a reference, so one is added here
  // for PublicKey::Adopt.
  EVP_PKEY* pkey = X509_get0_pubkey(x509_);
  if (pkey == nullptr) std::abort();  // a parsed certificate always carries a key
  EVP_PKEY_up_ref(pkey);
  return PublicKey::Adopt(pkey);
}

// ---- CertificateRequest

CertificateRequest::CertificateRequest(const CertificateRequest& other)
    : req_(X509_REQ_dup(other.req_)), der_(other.der_) {
  if (req_ == nullptr) std::abort();
}
CertificateRequest::CertificateRequest(CertificateRequest&& other) noexcept
    : req_(std::exchange(other.req_, nullptr)), der_(std::move(other.der_)) {}
CertificateRequest& CertificateRequest::operator=(CertificateRequest other) noexcept {
  std::swap(req_, other.req_);
  std::swap(der_, other.der_);
  return *this;
}
CertificateRequest::~CertificateRequest() { X509_REQ_free(req_); }

Result<CertificateRequest> CertificateRequest::FromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (req == nullptr) return OpenSslError("failed to parse certificate request");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_REQ_free(req);
    return Error("failed to parse certificate request: trailing data");
  }
  return CertificateRequest(req, std::string(der));
}

Result<CertificateRequest> CertificateRequest::Create(const PrivateKey& key,
                                                      const std::vector<NameEntry>& subject) {
  X509_REQ* req = X509_REQ_new();
  if (req == nullptr) return OpenSslError("creating certificate request failed");
  auto fail = [req](std::string_view what) {
    X509_REQ_free(req);
    return OpenSslError(what);
  };
  // Version value 0 is the only version that PKCS #10 defines.
  if (X509_REQ_set_version(req, 0) != 1) return fail("setting request version failed");
  X509_NAME* name = X509_REQ_get_subject_name(req);
  for (const auto& e : subject) {
    // Location -1 appends and set 0 starts a new RDN, so the entries keep the caller's order.
    if (X509_NAME_add_entry_by_txt(name, e.name.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(e.value.data()),
                                   static_cast<int>(e.value.size()), -1, 0) != 1) {
      return fail("adding subject entry " + e.name + " failed");
    }
  }
  // The public key is set before signing because the signature covers it.
  if (X509_REQ_set_pubkey(req, key.native()) != 1) return fail("setting request key failed");
  // X509_REQ_sign returns the signature size on success, so any value above zero counts as
  // success.
  if (X509_REQ_sign(req, key.native(), EVP_sha256()) <= 0) {
    return fail("signing certificate request failed");
  }
  // The DER is produced once here and kept, so neither Der() nor the copy constructor re-encodes
  // it.
  auto der = ToDer<X509_REQ, i2d_X509_REQ>(req, "certificate request");
  if (!der.ok()) {
    X509_REQ_free(req);
    return der.error();
  }
  return CertificateRequest(req, std::move(der).value());
}

std::vector<NameEntry> CertificateRequest::Subject() const {
  return Entries(X509_REQ_get_subject_name(req_));
}

PublicKey CertificateRequest::PublicKeyOf() const {
  EVP_PKEY* pkey = X509_REQ_get0_pubkey(req_);
  if (pkey == nullptr) std::abort();
  EVP_PKEY_up_ref(pkey);
  return PublicKey::Adopt(pkey);
}

utils::Status CertificateRequest::VerifySignature() const {
  EVP_PKEY* pkey = X509_REQ_get0_pubkey(req_);
  if (pkey == nullptr || X509_REQ_verify(req_, pkey) != 1) {
    return OpenSslError("certificate request signature does not verify");
  }
  return utils::Ok();
}

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
