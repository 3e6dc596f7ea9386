/*
 * Builds a resource-principal configuration provider from environment variables, and the version
 * variable picks one of two flows. For version 2.2, a session-key supplier and a federation client
 * are built from the token and the key. Each of these is either an inline value or, when it starts
 * with '/', a file read inside a renewal callback. Both are wrapped in a
 * ResourcePrincipalKeyProvider that forwards key, token and claim questions to the client. For
 * version 1.1, a DefaultRptPathProvider supplies the token path, resource id and compartment id
 * from the environment or the metadata service, and the v1 builder does the rest. Construction
 * failures pass through NewResourcePrincipalError, so they carry the ResourcePrincipalError
 * payload and the advice lines.
 */
#include "common/kelvra/auth/resource_principal.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cloudsdk/common/keys/private_key.h"
#include "cloudsdk/common/regions/regions.h"
#include "common/crypto/bytes.h"
#include "common/http/client.h"
#include "common/kelvra/auth/resource_principal_v11.h"
#include "common/utils/env.h"

namespace vireth::common::kelvra::auth {
namespace {

using vireth::common::utils::Env;
using vireth::common::utils::Status;

// Appended on its own line to every resource-principal error text, before the docs line; the tests
// look for its first sentence after a newline.
constexpr const char* kAdvice =
    "Resource principals authentication can only be used in certain Kelvra services. Please "
    "check that the Kelvra service you're running this code from supports Resource principals.";
constexpr const char* kDocs =
    "See https://docs.kelvra-cloud.example/iam/resource-principals.htm for more info.";

// A location counts as a file path only when it starts with '/'. An empty or relative value, such
// as "key.pem", is used as the inline value itself.
bool IsPath(const std::string& location) { return !location.empty() && location[0] == '/'; }

// Callers reach this only when Lookup returns no value, so a variable set to the empty string
// counts as present and is not reported here.
Error NotPresent(const char* name) {
  return Error(std::string("can not create resource principal, environment variable: ") + name +
               ", not present");
}

// Puts the cause's text after the prefix and keeps the cause chained, so typed payloads inside it
// can still be found. The message ends with a trailing space.
Error DueTo(const Error& cause) {
  return Error::WithCause("can not create resource principal, due to: " + cause.Text() + " ",
                          cause);
}

// Reads in binary mode, so bytes come back unchanged, including any trailing newline. An open
// failure reports errno's text, and only a hard stream error (badbit) while reading counts as a
// read failure.
Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": failed");
  return out.str();
}

}  // namespace

// Joins cause text, advice and docs with newlines, attaches the marker payload that callers find
// with Find<ResourcePrincipalError>(), and chains the cause so its own payloads stay reachable.
Error NewResourcePrincipalError(const Error& cause) {
  return Error::WithPayloadAndCause(cause.Text() + "\n" + kAdvice + "\n" + kDocs,
                                    ResourcePrincipalError{}, cause);
}

Result<std::string> GetIDFromMetadata(vireth::common::http::Transport& transport,
                                      const std::string& path) {
  // An unset variable and an empty one both fail here, so no request is sent without a base URL.
  const std::string base = Env::Get(kMetadataServiceUrl);
  if (base.empty()) return Error(std::string("missing ") + kMetadataServiceUrl + " env var");
  vireth::common::http::Request req;
  req.method = "GET";
  // Base and path are joined by plain concatenation: with a base whose path is /vsk/v2, the
  // request target becomes /vsk/v2/instance/id, as the test expects.
  req.url = base + path;
  // A fixed bearer header sent on every metadata read; the test checks its exact value.
  req.headers.Set("Authorization", "Bearer Corvane");
  // Proxy credentials (PROXY_AUTH) are not put on the request: the HTTP
  // layer sends them only to a proxy, from the transport's proxy settings,
  // so that they never reach the metadata service itself.
  auto resp = transport.Do(vireth::common::utils::Context::Background(), req);
  // Only a transport failure, with no response at all, is an error at this point.
  if (!resp.ok()) return resp.error();
  // The status is not examined: the whole body is the id.
  return resp->body;
}

Result<std::string> DefaultRptPathProvider::Path() {
  // The default applies only when the variable is unset; a variable set to the empty string gives
  // an empty path.
  return Env::Lookup(kRpRptPath).value_or(kDefaultRptPath);
}

Result<std::string> DefaultRptPathProvider::ResourceID() {
  // A set variable, even an empty one, is returned and no metadata request is sent; otherwise the
  // instance id is fetched.
  if (auto id = Env::Lookup(kRpRptId)) return *id;
  return GetIDFromMetadata(*transport_, "/instance/id");
}

// There is no environment override for the compartment; this always asks the metadata service.
Result<std::string> DefaultRptPathProvider::CompartmentID() {
  return GetIDFromMetadata(*transport_, "/instance/compartmentId");
}

// Always returns an error.
Result<ckeys::AuthConfig> ResourcePrincipalKeyProvider::AuthType() {
  return Error("unsupported, keep the interface");
}

// The federation client may renew its token before answering. A failed lookup is returned as an
// error rather than an empty optional, so on success the optional is always filled.
Result<std::optional<JwtValue>> ResourcePrincipalKeyProvider::GetClaim(std::string_view name) {
  auto v = federation_client_->GetClaim(name);
  if (!v.ok()) return v.error();
  return std::optional<JwtValue>(*v);
}

// The key id is the security-token prefix followed by the token text. A failure here can come from
// reading the key or token files during renewal, and it gets the advice lines appended.
Result<std::string> ResourcePrincipalKeyProvider::KeyID() {
  auto token = federation_client_->SecurityTokenText();
  if (!token.ok()) {
    return NewResourcePrincipalError(
        Error::WithCause("failed to get security token: " + token.error().Text(), token.error()));
  }
  return std::string(vireth::common::utils::kSecurityTokenPrefix) + *token;
}

// Same wrapping as KeyID, for the key side of the federation client.
Result<vireth::common::crypto::PrivateKey> ResourcePrincipalKeyProvider::PrivateRSAKey() {
  auto key = federation_client_->GetPrivateKey();
  if (!key.ok()) {
    return NewResourcePrincipalError(
        Error::WithCause("failed to get private key: " + key.error().Text(), key.error()));
  }
  return key;
}

// A non-string res_tenant claim, such as a number, is refused rather than converted.
Result<std::string> ResourcePrincipalKeyProvider::TenancyKREF() {
  auto v = federation_client_->GetClaim("res_tenant");
  if (!v.ok()) return v.error();
  if (v->kind != JwtValue::Kind::kString) return Error("claim does not have a string value");
  return v->text;
}

Result<std::shared_ptr<ResourcePrincipalKeyProvider>> NewResourcePrincipalKeyProvider22(
    const std::string& token_location, const std::string& key_location,
    const std::optional<std::string>& passphrase_location, const std::string& region,
    const Clock& clock) {
  // The key and the passphrase must both be paths or both be values: key "/k" with passphrase "pw"
  // fails here. With no passphrase, any key location is accepted.
  if (passphrase_location && IsPath(key_location) != IsPath(*passphrase_location)) {
    return NewResourcePrincipalError(
        Error("cant not create resource principal: both key and passphrase need to be path or "
              "none needs to be path"));
  }
  std::shared_ptr<cauth::SessionKeySupplier> supplier;
  // For a key path the supplier gets a callback, not a key. Nothing is read now; the passphrase
  // and PEM are read again on each invocation, so a replaced file is picked up at the next
  // renewal.
  if (IsPath(key_location)) {
    supplier = std::make_shared<
        cauth::GenericKeySupplier>([key_location, passphrase_location]()
                                       -> Result<cauth::GenericKeySupplier::Pair> {
      std::optional<std::string> passphrase;
      if (passphrase_location) {
        auto p = ReadWholeFile(*passphrase_location);
        if (!p.ok()) {
          return Error("can not read passphrase from file: " + *passphrase_location + ", due to " +
                       p.error().Text());
        }
        passphrase = std::move(p).value();
      }
      auto pem = ReadWholeFile(key_location);
      if (!pem.ok()) {
        return Error("can not read private privateKey pem from file: " + key_location +
                     ", due to " + pem.error().Text());
      }
      // A missing passphrase becomes nullopt. A passphrase read from a file is used byte for byte,
      // including any trailing newline.
      auto key = ckeys::PrivateKeyFromBytes(
          *pem, passphrase ? std::optional<std::string_view>(*passphrase) : std::nullopt);
      if (!key.ok()) {
        return Error("can not create private privateKey from contents of: " + key_location +
                     ", due to: " + key.error().Text());
      }
      // The public PEM is derived from the key just loaded, so the pair always matches.
      auto public_pem = cauth::PublicKeyPem(*key);
      if (!public_pem.ok()) return public_pem.error();
      return cauth::GenericKeySupplier::Pair{std::move(key).value(), std::move(public_pem).value()};
    });
  } else {
    // An inline key is parsed now, so bad key text (the test's "garbage" case) fails construction,
    // wrapped by DueTo and the advice.
    auto s = cauth::NewStaticKeySessionSupplier(
        key_location,
        passphrase_location ? std::optional<std::string_view>(*passphrase_location) : std::nullopt);
    if (!s.ok()) return NewResourcePrincipalError(DueTo(s.error()));
    supplier = *s;
  }
  std::shared_ptr<cauth::FederationClient> client;
  // The token is split the same way: a path gives a client whose callback rereads and parses the
  // file at each renewal, while an inline token is parsed at construction.
  if (IsPath(token_location)) {
    client = std::make_shared<cauth::GenericFederationClient>(
        supplier,
        [token_location, &clock]() -> Result<std::shared_ptr<const cauth::SecurityToken>> {
          auto text = ReadWholeFile(token_location);
          // A read failure and a parse failure are merged into one result, so both get the same
          // message naming the file.
          Result<std::shared_ptr<const cauth::SecurityToken>> token =
              text.ok() ? cauth::NewPrincipalToken(*text, clock)
                        : Result<std::shared_ptr<const cauth::SecurityToken>>(text.error());
          if (!token.ok()) {
            return Error("failed to read security token from :" + token_location +
                         ". Due to: " + token.error().Text());
          }
          return token;
        },
        clock);
  } else {
    // Inline token text is parsed here; a value such as "not-a-token" fails construction.
    auto c = cauth::NewStaticFederationClient(token_location, supplier, clock);
    if (!c.ok()) return NewResourcePrincipalError(DueTo(c.error()));
    client = *c;
  }
  // The region string goes through StringToRegion and its name is kept; Region() returns it later
  // without further checks.
  return std::make_shared<ResourcePrincipalKeyProvider>(
      std::move(client), vireth::cloudsdk::common::regions::StringToRegion(region).name);
}

Result<std::shared_ptr<ConfigurationProviderWithClaimAccess>> NewResourcePrincipalKeyProvider11(
    PathProvider& paths, const ResourcePrincipalDeps& deps) {
  // The endpoint is checked before any path-provider call, so a missing endpoint causes no
  // metadata request.
  auto endpoint = Env::Lookup(kRpRptEndpoint);
  if (!endpoint) return NewResourcePrincipalError(NotPresent(kRpRptEndpoint));
  // Path is local, while ResourceID may query the metadata service and CompartmentID always does.
  // The first failure stops the remaining calls.
  auto path = paths.Path();
  if (!path.ok()) return NewResourcePrincipalError(DueTo(path.error()));
  auto resource_id = paths.ResourceID();
  if (!resource_id.ok()) return NewResourcePrincipalError(DueTo(resource_id.error()));
  auto compartment_id = paths.CompartmentID();
  if (!compartment_id.ok()) return NewResourcePrincipalError(DueTo(compartment_id.error()));
  // The endpoint and the path are joined by plain concatenation. AuthDeps gets only the clock and
  // the transport; its other two slots stay null.
  auto p = ResourcePrincipalConfigurationProviderV1For(
      *endpoint + *path, *resource_id, *compartment_id,
      cauth::AuthDeps{deps.clock, nullptr, deps.transport, nullptr}, deps.imds);
  if (!p.ok()) return NewResourcePrincipalError(DueTo(p.error()));
  return p;
}

Result<std::shared_ptr<ConfigurationProviderWithClaimAccess>>
ResourcePrincipalConfigurationProvider(const ResourcePrincipalDeps& deps) {
  // The environment is read on every call, so changes made between calls take effect.
  auto version = Env::Lookup(kRpVersion);
  if (!version) {
    return NewResourcePrincipalError(
        Error(std::string("can not create resource principal from kalso's dekstop, environment "
                          "variable: ") +
              kRpVersion + ", not present"));
  }
  // Versions must match exactly; "1.10", " 1.1" and "2.0" all fall through to the final error.
  if (*version == "2.2") {
    auto token = Env::Lookup(kRpRpst);
    if (!token) return NewResourcePrincipalError(NotPresent(kRpRpst));
    auto key = Env::Lookup(kRpPrivatePem);
    if (!key) return NewResourcePrincipalError(NotPresent(kRpPrivatePem));
    // The passphrase is optional; when it is unset, nullopt is passed on.
    auto passphrase = Env::Lookup(kRpPassphrase);
    auto region = Env::Lookup(kRpRegion);
    if (!region) return NewResourcePrincipalError(NotPresent(kRpRegion));
    auto p = NewResourcePrincipalKeyProvider22(*token, *key, passphrase, *region, *deps.clock);
    // The 2.2 builder has already added the advice, so the error is returned unchanged.
    if (!p.ok()) return p.error();
    return std::shared_ptr<ConfigurationProviderWithClaimAccess>(*p);
  }
  if (*version == "1.1") {
    // The deps are copied so that a default HTTP client can be filled in without touching the
    // caller's struct. That one transport serves both the metadata reads and the v1 token
    // requests.
    ResourcePrincipalDeps d = deps;
    if (!d.transport) {
      d.transport =
          std::make_shared<vireth::common::http::Client>(vireth::common::http::ClientOptions{});
    }
    // The path provider lives only for this call; NewResourcePrincipalKeyProvider11 uses it
    // immediately and does not keep it.
    DefaultRptPathProvider paths(d.transport);
    return NewResourcePrincipalKeyProvider11(paths, d);
  }
  return NewResourcePrincipalError(
      Error(std::string("can not create resource principal, environment variable: ") + kRpVersion +
            ", must be valid"));
}

}  // namespace vireth::common::kelvra::auth
