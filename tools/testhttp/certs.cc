/*
 * Mints a self-signed CA and CA-signed leaf certificates with OpenSSL entirely in memory and
 * returns them as PEM text, plus helpers that put such PEM on disk. Each minting call makes a
 * fresh P-256 key, builds the certificate skeleton with NewCert, adds X.509v3 extensions through
 * AddExt, signs with SHA-256, then serialises certificate and key and frees every OpenSSL object
 * it made. MintLeaf gets the CA only as PEM, so it parses key and certificate back before signing.
 * Any OpenSSL or file-system failure aborts the process through Check instead of returning an
 * error.
 */
#include "tools/testhttp/certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vireth::tools::testhttp {

namespace {

// Turns every failure in this file into a message naming the step followed by an abort, so no
// caller ever receives a partial result.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "testhttp: %s failed\n", what);
    std::abort();
  }
}

EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  Check(k != nullptr, "key generation");
  return k;
}

// Writes the key unencrypted (no cipher, no passphrase) into a memory BIO and copies the bytes out
// before freeing it, because the pointer from BIO_get_mem_data points into the BIO's own buffer.
std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  return out;
}

std::string CertPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(b, c) == 1, "certificate PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  return out;
}

// Reads the PEM through a read-only memory BIO over the string; the caller owns the returned key
// and must free it.
EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  Check(k != nullptr, "key parse");
  return k;
}

X509* ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  Check(c != nullptr, "certificate parse");
  return c;
}

// Builds one extension from its text form, such as "critical,CA:TRUE"; the context names issuer
// and subject so values like "hash" and "keyid:always" can be computed from their keys. The
// extension is appended at the end (-1) and freed afterwards because X509_add_ext stores a copy.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Shared counter giving each certificate minted in this process its own serial number, starting at
// 1000; atomic, so concurrent minting still yields distinct values.
std::atomic<long> serial{1000};

X509* NewCert(const std::string& cn, EVP_PKEY* key) {
  X509* c = X509_new();
  // Version value 2 means X.509 v3, which the extensions added later require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Valid from a day ago (clock skew) for ten years.
  X509_gmtime_adj(X509_getm_notBefore(c), -86400);
  // Ten years counted as 10 * 365 days, 315,360,000 seconds, ignoring leap days.
  X509_gmtime_adj(X509_getm_notAfter(c), 10L * 365 * 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  // Length -1 takes the length from the NUL-terminated string; location -1 appends the entry and
  // set 0 starts a new RDN.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

}  // namespace

KeyPair MintCa(const std::string& common_name) {
  EVP_PKEY* key = NewKey();
  X509* c = NewCert(common_name, key);
  // Issuer name equal to subject name, with the certificate also passed as its own issuer to
  // AddExt, makes it self-signed.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(c, c, NID_subject_key_identifier, "hash");
  Check(X509_sign(c, key, EVP_sha256()) > 0, "CA signing");
  KeyPair out{CertPem(c), KeyPem(key)};
  X509_free(c);
  EVP_PKEY_free(key);
  return out;
}

KeyPair MintLeaf(const KeyPair& ca, const std::string& common_name,
                 const std::vector<std::string>& names, bool client) {
  // The CA arrives as PEM, so its key and certificate are parsed back here; both are freed at the
  // end together with the new leaf objects.
  EVP_PKEY* ca_key = ReadKey(ca.key_pem);
  X509* ca_cert = ReadCert(ca.cert_pem);
  EVP_PKEY* key = NewKey();
  X509* c = NewCert(common_name, key);
  X509_set_issuer_name(c, X509_get_subject_name(ca_cert));
  AddExt(c, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(c, ca_cert, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
  // Points the leaf at the CA's key identifier, which MintCa sets with "hash".
  AddExt(c, ca_cert, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& n : names) {
    in_addr a{};
    if (!san.empty()) san += ",";
    san += (inet_pton(AF_INET, n.c_str(), &a) == 1 ? "IP:" : "DNS:") + n;
  }
  // An empty names list adds no subjectAltName, leaving only the common name.
  if (!san.empty()) AddExt(c, ca_cert, NID_subject_alt_name, san);
  Check(X509_sign(c, ca_key, EVP_sha256()) > 0, "leaf signing");
  KeyPair out{CertPem(c), KeyPem(key)};
  X509_free(c);
  X509_free(ca_cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

// Writes to path + ".tmp" and then renames over the target, so the target never holds a
// half-written file; the loop repeats write because write may accept fewer bytes than asked.
void WriteFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "open");
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    // A zero or negative return aborts, so the loop cannot spin on a write that makes no progress.
    Check(n > 0, "write");
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  Check(::rename(tmp.c_str(), path.c_str()) == 0, "rename");
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // Uses a non-empty TMPDIR, otherwise /tmp; mkdtemp replaces the six X's in place, which is why
  // the string's own buffer is passed and then kept as path_.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vrkXXXXXX";
  Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

// Walks the tree depth-first (FTW_DEPTH) so files go before their directories, and with FTW_PHYS
// so symbolic links are removed rather than followed; 16 caps the descriptors nftw keeps open. A
// nonzero remove result stops the walk.
TempDir::~TempDir() {
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace vireth::tools::testhttp
