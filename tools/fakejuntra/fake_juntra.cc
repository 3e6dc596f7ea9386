/*
 * Implements the fake Juntra registry and fake zolt server plus two certificate-minting helpers.
 * Each server's Handle first records the request and checks its HTTP signature, then serves queued
 * scripted replies, and only then the built-in routes. Juntra's create (POST) and renew (PUT) both
 * go through Issue, which turns the body's CSR into a certificate signed by the fake cloud's CA,
 * publishes it to the fake cloud under a new "cert-N" id and points the agent at it. Handle takes
 * mu_ and keeps it while calling Issue, so Issue touches fields without locking again.
 */
#include "tools/fakejuntra/fake_juntra.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

namespace vireth::tools::fakejuntra {

using testhttp::RecordedRequest;
using testhttp::Reply;
using json = nlohmann::json;

namespace {

// Deleter that calls the OpenSSL free function F, letting unique_ptr own OpenSSL objects.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Req = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;

Bio MemBio(const std::string& s) {
  return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// Writes the certificate to a memory BIO and copies the bytes out before the BIO is freed.
std::string PemOf(X509* x) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Tries a private key first, then a public key; the buffer is rebuilt because the first read
// consumed it. Empty when neither parses.
Key ReadAnyKey(const std::string& pem) {
  Bio b = MemBio(pem);
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (k) return k;
  b = MemBio(pem);
  k.reset(PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr));
  return k;
}

// Signs a certificate for `pub` with `subject` (copied) by the CA.
std::string Sign(const fakecloud::Identity& ca, EVP_PKEY* pub, const X509_NAME* subject,
                 std::chrono::system_clock::time_point not_before,
                 std::chrono::system_clock::time_point not_after) {
  // Returns an empty string when the CA certificate or key cannot be read or signing fails.
  Bio cb = MemBio(ca.cert_pem);
  Cert ca_cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Key ca_key = ReadAnyKey(ca.key_pem);
  if (!ca_cert || !ca_key) return "";
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  // One counter for the whole process, so serials go 1000, 1001 and so on across all fakes and
  // helpers.
  static std::atomic<long> serial{1000};
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), std::chrono::system_clock::to_time_t(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), std::chrono::system_clock::to_time_t(not_after));
  X509_set_pubkey(x.get(), pub);
  X509_set_subject_name(x.get(), subject);
  X509_set_issuer_name(x.get(), X509_get_subject_name(ca_cert.get()));
  if (X509_sign(x.get(), ca_key.get(), EVP_sha256()) <= 0) return "";
  return PemOf(x.get());
}

Reply JsonReply(int status, const json& j) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = j.dump();
  r.headers = {{"vsk-request-id", "juntra-rid"}};
  return r;
}

Reply ErrorReply(int status, const std::string& code, const std::string& message) {
  return JsonReply(status, {{"code", code}, {"message", message}});
}

// With no key configured the request counts as signed; otherwise an empty error string from
// VerifySignature means it verified.
Received Check(const RecordedRequest& req, const std::string& key_pem) {
  Received rec{req, true, ""};
  if (!key_pem.empty()) {
    rec.signature_error = fakecloud::VerifySignature(req, key_pem, nullptr);
    rec.signature_ok = rec.signature_error.empty();
  }
  return rec;
}

}  // namespace

std::string IssueFromCsr(const fakecloud::Identity& ca, const std::string& csr_pem,
                         std::chrono::system_clock::time_point not_before,
                         std::chrono::system_clock::time_point not_after) {
  Bio b = MemBio(csr_pem);
  Req req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
  if (!req) return "";
  Key pub(X509_REQ_get_pubkey(req.get()));
  // X509_REQ_verify returns 1 only when the CSR's own signature matches its embedded key; anything
  // else makes the result empty.
  if (!pub || X509_REQ_verify(req.get(), pub.get()) != 1) return "";
  return Sign(ca, pub.get(), X509_REQ_get_subject_name(req.get()), not_before, not_after);
}

std::string IssueForKey(const fakecloud::Identity& ca, const std::string& key_pem,
                        const std::string& common_name,
                        std::chrono::system_clock::time_point not_before,
                        std::chrono::system_clock::time_point not_after) {
  Key k = ReadAnyKey(key_pem);
  if (!k) return "";
  std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>> name(X509_NAME_new());
  // Length -1 lets OpenSSL take the string up to its terminator.
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return Sign(ca, k.get(), name.get(), not_before, not_after);
}

FakeJuntra::FakeJuntra(const common::utils::Clock& clock, fakecloud::FakeCloud& cloud,
                       FakeJuntraOptions options)
    : clock_(clock),
      cloud_(cloud),
      options_(std::move(options)),
      server_({}, [this](const RecordedRequest& req) { return Handle(req); }) {}

// Replies queue per (method, prefix) pair and are taken front first.
void FakeJuntra::Script(const std::string& method, const std::string& path_prefix, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[{method, path_prefix}].push_back(std::move(reply));
}

void FakeJuntra::IssueForOtherKeyNext() {
  std::lock_guard<std::mutex> lock(mu_);
  other_key_next_ = true;
}

void FakeJuntra::SetPublicKey(const std::string& pem) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.public_key_pem = pem;
}

std::vector<Received> FakeJuntra::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::map<std::string, std::string> FakeJuntra::Agents() const {
  std::lock_guard<std::mutex> lock(mu_);
  return agents_;
}

std::vector<std::string> FakeJuntra::Issued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return issued_;
}

Reply FakeJuntra::Handle(const RecordedRequest& req) {
  // Query string dropped, so "/20200131/vrkAgents?limit=5" routes as "/20200131/vrkAgents".
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string key_pem;
  {
    std::lock_guard<std::mutex> lock(mu_);
    key_pem = options_.public_key_pem;
  }
  Received rec = Check(req, key_pem);
  std::lock_guard<std::mutex> lock(mu_);
  // Every request is recorded, including ones refused below.
  received_.push_back(rec);
  if (!rec.signature_ok) return ErrorReply(401, "NotAuthenticated", rec.signature_error);
  if (path.rfind(options_.base_path, 0) != 0) return ErrorReply(404, "NotFound", "no such path");
  std::string op_path = path.substr(options_.base_path.size());
  // Scripts are only reached by signed requests under the base path. The map is walked in key
  // order, so when several keys match, the smallest (method, prefix) pair with a non-empty queue
  // answers, not the earliest scripted.
  for (auto& [k, queue] : scripts_) {
    if (k.first == req.method && op_path.rfind(k.second, 0) == 0 && !queue.empty()) {
      Reply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
  }
  const std::string collection = "/vrkAgents";
  if (op_path == collection && req.method == "POST") {
    // The id counter rises even if Issue then refuses the body, so a failed create uses up an id.
    return Issue("agent-" + std::to_string(next_id_++), req.body, true);
  }
  if (op_path == collection && req.method == "GET") {
    json items = json::array();
    // Listed in map order, which is string order: "agent-10" comes before "agent-2".
    for (const auto& [id, cert] : agents_) items.push_back({{"id", id}, {"certificateId", cert}});
    return JsonReply(200, {{"items", items}});
  }
  if (op_path.rfind(collection + "/", 0) != 0) return ErrorReply(404, "NotFound", "no such path");
  // "/vrkAgents/agent-1" gives "agent-1"; a deeper path such as "/vrkAgents/agent-1/x" yields an
  // id that is never stored, hence 404.
  std::string id = op_path.substr(collection.size() + 1);
  auto it = agents_.find(id);
  if (it == agents_.end()) return ErrorReply(404, "NotFound", "Agent not found");
  if (req.method == "GET") return JsonReply(200, {{"id", id}, {"certificateId", it->second}});
  if (req.method == "DELETE") {
    agents_.erase(it);
    Reply r;
    r.status = 204;
    r.headers = {{"vsk-request-id", "juntra-rid"}};
    return r;
  }
  if (req.method == "PUT") return Issue(id, req.body, false);
  return ErrorReply(404, "NotFound", "no such operation");
}

Reply FakeJuntra::Issue(const std::string& agent_id, const std::string& body, bool create) {
  // Parsing without exceptions turns malformed JSON into a non-object value, which the next check
  // answers with 400.
  json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("certificateSignedRequest") ||
      !j["certificateSignedRequest"].is_string()) {
    return ErrorReply(400, "InvalidParameter", "certificateSignedRequest is required");
  }
  auto now = clock_.Now();
  // With the clock at T and the default lifetime, validity is T minus one hour to T plus 8760
  // hours.
  auto not_before = now - std::chrono::hours(1);
  auto not_after = now + options_.cert_lifetime;
  std::string cert;
  if (other_key_next_) {
    // Cleared before issuing, so it affects exactly one issuance; the CSR field must still be
    // present, but its contents are ignored on this path.
    other_key_next_ = false;
    // A fresh 2048-bit RSA key whose public half alone goes into the certificate, so it cannot
    // match the requester's key.
    Key other(EVP_RSA_gen(2048));
    Bio b(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(b.get(), other.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    cert = IssueForKey(cloud_.ca(), std::string(data, static_cast<size_t>(n)), "vrk", not_before,
                       not_after);
  } else {
    cert = IssueFromCsr(cloud_.ca(), j["certificateSignedRequest"].get<std::string>(), not_before,
                        not_after);
  }
  if (cert.empty()) return ErrorReply(400, "InvalidParameter", "the CSR cannot be used");
  // Ids follow issued_, so the first successful certificate is "cert-1"; refused requests do not
  // advance the number.
  std::string cert_id = "cert-" + std::to_string(issued_.size() + 1);
  cloud_.AddCertificateBundle(cert_id, cert, cloud_.ca().cert_pem);
  issued_.push_back(cert);
  // A renewal overwrites the agent's previous certificate id.
  agents_[agent_id] = cert_id;
  json answer = {{"id", agent_id}, {"certificateId", cert_id}};
  // compartmentId is echoed only on create, never on renewal.
  if (create && j.contains("compartmentId")) answer["compartmentId"] = j["compartmentId"];
  return JsonReply(200, answer);
}

FakeZolt::FakeZolt(std::string base_path, std::string public_key_pem)
    : base_path_(std::move(base_path)),
      public_key_pem_(std::move(public_key_pem)),
      server_({}, [this](const RecordedRequest& req) { return Handle(req); }) {}

void FakeZolt::AddInstance(const std::string& id, std::string json_text) {
  std::lock_guard<std::mutex> lock(mu_);
  instances_[id] = std::move(json_text);
}

void FakeZolt::Script(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(std::move(reply));
}

std::vector<Received> FakeZolt::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

Reply FakeZolt::Handle(const RecordedRequest& req) {
  // The key is const after construction, so verification needs no lock.
  Received rec = Check(req, public_key_pem_);
  std::lock_guard<std::mutex> lock(mu_);
  received_.push_back(rec);
  if (!rec.signature_ok) return ErrorReply(401, "NotAuthenticated", rec.signature_error);
  // A scripted reply answers the next signed request whatever its method or path.
  if (!scripts_.empty()) {
    Reply r = std::move(scripts_.front());
    scripts_.pop_front();
    return r;
  }
  std::string path = req.target.substr(0, req.target.find('?'));
  const std::string prefix = base_path_ + "/instances/";
  if (req.method != "GET" || path.rfind(prefix, 0) != 0) {
    return ErrorReply(404, "NotFound", "no such operation");
  }
  // "/se20170311/instances/inst-1" looks up "inst-1".
  auto it = instances_.find(path.substr(prefix.size()));
  if (it == instances_.end()) return ErrorReply(404, "NotFound", "no such instance");
  Reply r;
  r.content_type = "application/json";
  r.body = it->second;
  r.headers = {{"vsk-request-id", "zolt-rid"}, {"etag", "zolt-etag"}};
  return r;
}

}  // namespace vireth::tools::fakejuntra
