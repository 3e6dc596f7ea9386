/*
 * Reads the service client, authentication, certificate and query sections from a Document through
 * SectionReader. Each getter first reads every field of its section, then checks r.error() once
 * for a failed read, and only after that runs the record's Validate. Client sections are found by
 * mapping a ClientType to its top-level key. Auth and cert return the record together with an
 * optional error. The query getters build maps keyed by entry name, with validation failures or
 * defaults applied per entry.
 */
#include "common/config/service_sections.h"

#include <fmt/format.h>

#include "common/config/reader.h"

namespace vireth::common::config {

using utils::Error;
using utils::Result;
using utils::Status;

namespace {

// Maps each client type to the top-level key of its section. A value cast from outside the enum
// matches no case and falls through to nullptr.
const char* SectionOf(ClientType type) {
  switch (type) {
    case ClientType::VrkDpClient:
      return "vrkClient";
    case ClientType::VrkAdhocClient:
      return "vrkAdhoc";
    case ClientType::VrkWebsocketClient:
      return "vrkWebsocket";
    case ClientType::JuntraAgentClient:
      return "jtAgentClient";
    case ClientType::ZoltClient:
      return "zoltClient";
  }
  return nullptr;
}

// All five fields are read before r.error() is checked, so any failed read among them turns the
// whole result into that error. The endpoint goes through Unquoted, so surrounding quote
// characters are stripped, while the other strings are taken as written.
Result<VrkDpClientConfig> getClientConfig(const Document& doc, const std::string& section) {
  SectionReader r(doc);
  VrkDpClientConfig c;
  c.Endpoint = r.Unquoted(section + ".endpoint");
  // An absent schemes list becomes an empty vector rather than an error.
  c.Schemes = r.List(section + ".schemes").value_or(std::vector<std::string>{});
  c.Basepath = r.String(section + ".basepath");
  c.Overrides.CompartmentId = r.String(section + ".overrides.compartmentId");
  c.Overrides.InstanceId = r.String(section + ".overrides.instanceId");
  if (r.error()) return *r.error();
  return c;
}

}  // namespace

Result<std::optional<VrkDpClientConfig>> GetVrkDpClientConfig(const Document& doc,
                                                              ClientType type) {
  const char* section = SectionOf(type);
  // An unknown client type is a success holding no record, not an error. A known type whose
  // section is absent still yields a record, with empty fields.
  if (section == nullptr) return std::optional<VrkDpClientConfig>();
  auto c = getClientConfig(doc, section);
  if (!c.ok()) return c.error();
  return std::optional<VrkDpClientConfig>(std::move(c).value());
}

// The checks run in a fixed order and return the first failure, so for example an empty RpVersion
// hides every later problem. The metadata endpoint defaults are filled only after all required
// fields pass, which makes this method non-const.
Status AuthConfig::Validate() {
  if (RpVersion.empty()) return Error("resource principal version is not set");
  // Only the exact string "1.1" is accepted. A value such as "2.2" is echoed into the message.
  if (RpVersion != "1.1") {
    return Error(fmt::format(
        "resource principal version {} is not support, vireth uses the resource principal 1.1",
        RpVersion));
  }
  if (RpTokenEndpoint.empty()) return Error("resourcePrincipalToken endpoint is not set");
  if (RpTokenPath.empty()) return Error("resourcePrincipalToken path is not set");
  if (RpSessionTokenPath.empty()) return Error("resourcePrincipalSessionToken path is not set");
  if (QueryRpTokenPath.empty()) return Error("queryResourcePrincipalToken path is not set");
  if (MetadataOverlayEndpoint.empty()) MetadataOverlayEndpoint = DefaultMetadataOverlayEndpoint;
  if (MetadataSubstrateEndpoint.empty()) {
    MetadataSubstrateEndpoint = DefaultMetadataSubstrateEndpoint;
  }
  return utils::Ok();
}

AuthConfigResult GetAuthConfig(const Document& doc) {
  SectionReader r(doc);
  AuthConfigResult out;
  AuthConfig& c = out.config;
  c.RpVersion = r.String("authConfig.rpVersion");
  c.RpTokenEndpoint = r.Unquoted("authConfig.rpTokenEndpoint");
  c.RpTokenPath = r.String("authConfig.rpTokenPath");
  c.RpSessionTokenPath = r.String("authConfig.rpSessionTokenPath");
  c.QueryRpTokenPath = r.String("authConfig.queryRpTokenPath");
  c.MetadataOverlayEndpoint = r.Unquoted("authConfig.metadataOverlayEndpoint");
  c.MetadataSubstrateEndpoint = r.Unquoted("authConfig.metadataSubstrateEndpoint");
  c.IsQueryAuthEnabled = r.Bool("authConfig.isQueryAuthEnabled");
  // A read error is returned with the partly filled record, and Validate is skipped, so the
  // metadata endpoints keep whatever was read.
  if (r.error()) {
    out.error = *r.error();
    return out;
  }
  // On a validation failure the record is still returned with the error, including any defaults
  // set before the failing check.
  if (auto s = c.Validate(); !s.ok()) out.error = s.error();
  return out;
}

Status CertConfig::Validate() const {
  // Only a duration equal to zero is rejected. An absent key reaches this check as zero too, since
  // reading it records no error.
  if (CertExpiresAfter == Duration(0)) return Error("invalid cert renew duration specified");
  return utils::Ok();
}

CertConfigResult GetCertConfig(const Document& doc) {
  SectionReader r(doc);
  CertConfigResult out;
  out.config.CertExpiresAfter = r.Dur("certificateConfig.certExpiresAfter");
  if (r.error()) {
    out.error = *r.error();
    return out;
  }
  if (auto s = out.config.Validate(); !s.ok()) out.error = s.error();
  return out;
}

Status QueryConfig::Validate() const {
  if (Query.empty()) return Error("the query is missing");
  if (Interval.empty()) return Error("the interval is missing");
  return utils::Ok();
}

Result<std::map<std::string, QueryConfig>> GetQueryConfig(const Document& doc) {
  SectionReader r(doc);
  std::map<std::string, QueryConfig> out;
  // Each entry is checked as soon as it is read, so the first bad entry in key order stops the
  // loop.
  for (const auto& name : r.Keys("monitoringQueries")) {
    const std::string p = "monitoringQueries." + name + ".";
    QueryConfig q;
    q.Query = r.String(p + "query");
    q.Interval = r.String(p + "interval");
    q.Removed = r.String(p + "removed");
    q.Snapshot = r.String(p + "snapshot");
    q.Platform = r.String(p + "platform");
    q.Denylist = r.String(p + "denylist");
    if (r.error()) return *r.error();
    // Query is checked before Interval, so an entry missing both reports the query. The message
    // names the entry, e.g. "failed to get queryConfig for q1 due to the interval is missing", and
    // keeps the inner error as its cause.
    if (auto s = q.Validate(); !s.ok()) {
      return Error::WithCause(
          fmt::format("failed to get queryConfig for {} due to {}", name, s.error().Text()),
          s.error());
    }
    out[name] = std::move(q);
  }
  // When Keys finds no entries the loop body never runs, so an error recorded while listing keys
  // is only seen here.
  if (r.error()) return *r.error();
  return out;
}

Result<std::map<std::string, ScheduledQueryConfigData>> GetScheduledQueryConfig(
    const Document& doc) {
  SectionReader r(doc);
  std::map<std::string, ScheduledQueryConfigData> out;
  for (const auto& id : r.Keys("scheduledQueries")) {
    const std::string p = "scheduledQueries." + id + ".";
    ScheduledQueryConfigData d;
    d.SizeLimit = r.Int(p + "sizeLimit");
    d.Interval = r.Int(p + "interval");
    // Only zero is replaced, and an absent key reads as zero. So an entry with no sizeLimit gets
    // 1000000 bytes, and one with no interval gets 900 seconds.
    if (d.SizeLimit == 0) d.SizeLimit = DefaultSizeLimit;
    if (d.Interval == 0) d.Interval = DefaultScheduledQueryInterval;
    out[id] = d;
  }
  // Read errors are checked once after every entry is visited, so one bad field in any entry fails
  // the whole map.
  if (r.error()) return *r.error();
  return out;
}

}  // namespace vireth::common::config
