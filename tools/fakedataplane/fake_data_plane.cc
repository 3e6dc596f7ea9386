#include "tools/fakedataplane/fake_data_plane.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vireth::tools::fakedataplane {

namespace {

using json = nlohmann::json;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::string> B64Decode(const std::string& in) {
  if (in.empty()) return std::string();
  std::string out(3 * in.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (in.size() >= 1 && in[in.size() - 1] == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock counts padded groups as three full bytes, so the '=' characters are taken off:
  // "QQ==" decodes to 3 bytes, minus 2, leaving 1.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string B64Encode(const std::string& in) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte that the resize drops: 5
  // input bytes need 8 characters plus 1.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Parses `k="v",k2="v2"` after "Signature ".
std::map<std::string, std::string> ParseParams(const std::string& s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    // Parsing stops at the first pair that is not key="value" and keeps what came before. Keys are
    // taken verbatim, so a space after a comma stays in the next key. For
    // version="1",headers="date host" the result is {version: 1, headers: "date host"}.
    if (eq == std::string::npos || eq + 1 >= s.size() || s[eq + 1] != '"') break;
    size_t end = s.find('"', eq + 2);
    if (end == std::string::npos) break;
    out[s.substr(i, eq - i)] = s.substr(eq + 2, end - eq - 2);
    i = end + 1;
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

std::optional<int64_t> ParseHttpDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must match the format, and timegm reads the fields as UTC.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

std::optional<std::string> Gunzip(const std::string& in) {
  z_stream zs{};
  // Window bits 15 plus 16 accept only a gzip wrapper, not a raw zlib stream.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // Only a complete stream counts; errors and truncated input give nullopt even though some output
  // was produced.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string VerifySignature(const testhttp::RecordedRequest& req, const std::string& public_pem) {
  std::string auth = req.Header("Authorization");
  if (auth.rfind("Signature ", 0) != 0) return "no signature";
  // Skips the 10 characters of "Signature ". The p[...] lookups below insert empty values for
  // missing parameters, so an absent algorithm or version gets those messages.
  auto p = ParseParams(auth.substr(10));
  if (p["algorithm"] != "rsa-sha256") return "unexpected algorithm";
  if (p["version"] != "1") return "unexpected version";
  // The listed names are split on whitespace and rebuilt in listed order as "name: value" lines
  // joined by newlines, with no trailing newline; an empty list yields an empty signing string.
  std::istringstream names(p["headers"]);
  std::string name, signing;
  bool first = true;
  while (names >> name) {
    std::string value;
    if (name == "(request-target)") {
      // The method is lowercased, and the target is the raw one, query string included.
      value = Lower(req.method) + " " + req.target;
    } else {
      if (!req.HasHeader(name)) return "signed header missing: " + name;
      value = req.Header(name);
    }
    // The body hash is checked only when the signer listed it.
    if (name == "x-content-sha256" && value != B64Encode(Sha256(req.body))) {
      return "body hash mismatch";
    }
    if (!first) signing += "\n";
    first = false;
    signing += name + ": " + value;
  }
  auto sig = B64Decode(p["signature"]);
  if (!sig) return "signature is not Base64";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return "bad public key";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return "verify init failed";
  }
  int ok =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
  return ok == 1 ? "" : "signature does not verify";
}

// server_ is the last member, so the fields Handle uses are built before it and destroyed after
// it.
FakeDataPlane::FakeDataPlane(Options options)
    : options_(std::move(options)),
      server_({}, [this](const testhttp::RecordedRequest& r) { return Handle(r); }) {}

void FakeDataPlane::Script(const std::string& path, testhttp::Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path].push_back(std::move(reply));
}

std::vector<Received> FakeDataPlane::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

testhttp::Reply FakeDataPlane::Handle(const testhttp::RecordedRequest& req) {
  Received rec;
  rec.request = req;
  if (!options_.public_key_pem.empty()) {
    rec.signature_error = VerifySignature(req, options_.public_key_pem);
    rec.signature_ok = rec.signature_error.empty();
  }
  // The query string is cut, then the first path segment: "/20230505/agents/x?y" gives
  // "/agents/x". A path with one segment, such as "/config", is used whole.
  std::string path = req.target.substr(0, req.target.find('?'));
  size_t second = path.find('/', 1);
  std::string op_path = second == std::string::npos ? path : path.substr(second);

  auto reply_json = [](int status, std::string body) {
    testhttp::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "application/json";
    r.headers = {{"vsk-request-id", "fake-request-id"}};
    return r;
  };

  std::optional<testhttp::Reply> scripted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scripts_.find(op_path);
    // Scripts are keyed by this stripped path and consumed one per request, whatever the method; a
    // scripted reply wins even over a bad signature.
    if (it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (req.method == "POST" && op_path == "/log") {
    json body = json::parse(req.body, nullptr, false);
    for (const char* key : {"compressedData", "compressedResultData"}) {
      if (body.is_object() && body.contains(key) && body[key].is_string()) {
        auto raw = B64Decode(body[key].get<std::string>());
        auto plain = raw ? Gunzip(*raw) : std::nullopt;
        // A field that fails Base64 or gzip is recorded as "<undecodable>" rather than dropped.
        rec.decoded[key] = plain ? *plain : "<undecodable>";
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the reply is picked, so scripted, refused and unknown requests all show up
    // in Requests.
    received_.push_back(rec);
  }
  if (scripted) return *scripted;
  if (!options_.public_key_pem.empty() && !rec.signature_ok) {
    return reply_json(401,
                      R"({"code":"NotAuthenticated","message":")" + rec.signature_error + R"("})");
  }
  if (req.method == "GET" && op_path == "/config") {
    auto since = ParseHttpDate(req.Header("If-Modified-Since"));
    // Compares whole seconds: the configuration time is truncated to seconds and the header date
    // is scaled to milliseconds. With the default 1700000000000, a header naming second 1700000000
    // gives 1700000000000 >= 1700000000000, and so "notModified".
    if (since && *since * 1000 >= options_.config_last_updated_ms / 1000 * 1000) {
      return reply_json(200, R"({"notModified":true})");
    }
    return reply_json(200, options_.config_json);
  }
  if (req.method == "POST" && op_path == "/log") {
    testhttp::Reply r;
    r.status = 204;
    r.headers = {{"vsk-request-id", "fake-request-id"}};
    return r;
  }
  if (req.method == "POST" && op_path == "/metrics") return reply_json(200, "{}");
  if (req.method == "GET" && op_path == "/healthcheck") {
    return reply_json(200, R"({"status":"OK"})");
  }
  // Only the exact path matches here; "/resourceprincipaltoken/query" falls through to the echo
  // loop below.
  if (req.method == "POST" && op_path == "/resourceprincipaltoken") {
    return reply_json(200,
                      json{{"resourcePrincipalToken", options_.resource_principal_token}}.dump());
  }
  bool agent_path = op_path.rfind("/agents/", 0) == 0;
  if (req.method == "DELETE" && agent_path) {
    testhttp::Reply r;
    r.status = 204;
    r.headers = {{"vsk-request-id", "fake-request-id"}};
    return r;
  }
  if ((req.method == "POST" && op_path == "/agents") || (req.method == "PUT" && agent_path)) {
    return reply_json(
        200,
        json{{"agentId", options_.registered_agent_id}, {"certificateId", "fake-cert"}}.dump());
  }
  // The operations the agent does not call: a delete answers 204, every
  // other call echoes its JSON body (or "{}") with the answer headers the
  // operation reads.
  for (const char* prefix :
       {"/bom", "/20190909/logging", "/resourceprincipaltoken/query", "/scheduledquery"}) {
    if (op_path.rfind(prefix, 0) != 0) continue;
    if (req.method == "DELETE") {
      testhttp::Reply r;
      r.status = 204;
      r.headers = {{"vsk-request-id", "fake-request-id"}};
      return r;
    }
    json body = json::parse(req.body, nullptr, false);
    // A body that is not a JSON object, including empty or malformed text, is answered with "{}".
    testhttp::Reply r = reply_json(200, body.is_object() ? body.dump() : "{}");
    r.headers.emplace_back("etag", "fake-etag");
    r.headers.emplace_back("vsk-next-page", "fake-page");
    return r;
  }
  return reply_json(404, R"({"code":"NotFound","message":"no such operation"})");
}

}  // namespace vireth::tools::fakedataplane
