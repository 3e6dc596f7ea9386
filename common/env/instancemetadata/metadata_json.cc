#include "common/env/instancemetadata/metadata_json.h"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "common/utils/format.h"
#include "common/utils/json_member.h"

namespace vireth::common::env::instancemetadata {

using nlohmann::json;
using utils::Error;
using utils::Result;
using utils::Status;

namespace {

// The member for `key`, or null when absent or JSON null (both leave the
// field as it is).
const json* Member(const json& obj, std::string_view key) {
  return utils::FindMemberFold(obj, key);
}

Error WrongKind(const json& v, std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", v.type_name(),
                           key, want));
}

// Decoding into one record: the first failure is kept, later reads are no-ops.
class Reader {
 public:
  explicit Reader(const json& obj) : obj_(obj) {}

  void Text(std::string_view key, std::string& out) {
    const json* v = Get(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(WrongKind(*v, key, "string"));
    out = v->get<std::string>();
  }
  void Bool(std::string_view key, bool& out) {
    const json* v = Get(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Fail(WrongKind(*v, key, "bool"));
    out = v->get<bool>();
  }
  // The member when it is an object; null when absent.
  const json* Object(std::string_view key) {
    const json* v = Get(key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      Fail(WrongKind(*v, key, "object"));
      return nullptr;
    }
    return v;
  }
  const json* Array(std::string_view key) {
    const json* v = Get(key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      Fail(WrongKind(*v, key, "array"));
      return nullptr;
    }
    return v;
  }
  void Fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  const json* Get(std::string_view key) { return error_ ? nullptr : Member(obj_, key); }
  const json& obj_;
  std::optional<Error> error_;
};

Result<json> ParseObject(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Error(std::string("invalid instance metadata JSON: ") + e.what());
  }
  if (doc.is_null()) return json::object();
  if (!doc.is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into instance metadata", doc.type_name()));
  }
  return doc;
}

template <typename RegionInfoT>
void ReadRegionInfo(Reader& r, std::optional<RegionInfoT>& out) {
  const json* obj = r.Object("regionInfo");
  if (obj == nullptr) return;
  Reader ri(*obj);
  RegionInfoT info;
  ri.Text("realmKey", info.RealmKey);
  ri.Text("realmDomainComponent", info.RealmDomainComponent);
  ri.Text("regionKey", info.RegionKey);
  ri.Text("regionIdentifier", info.RegionIdentifier);
  if (ri.error()) return r.Fail(*ri.error());
  out = std::move(info);
}

template <typename RegionInfoT>
void PutRegionInfo(json& j, const std::optional<RegionInfoT>& info) {
  if (!info) return;
  j["regionInfo"] = {{"realmKey", info->RealmKey},
                     {"realmDomainComponent", info->RealmDomainComponent},
                     {"regionKey", info->RegionKey},
                     {"regionIdentifier", info->RegionIdentifier}};
}

}  // namespace

Result<overlay::InstanceMetadata> DecodeOverlayMetadata(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc.ok()) return doc.error();
  overlay::InstanceMetadata m;
  Reader r(*doc);
  r.Text("availabilityDomain", m.AvailabilityDomain);
  r.Text("faultDomain", m.FaultDomain);
  r.Text("compartmentId", m.CompartmentId);
  r.Text("tenantId", m.TenantId);
  r.Text("id", m.Id);
  r.Text("image", m.Image);
  if (const json* md = r.Object("metadata")) {
    Reader mr(*md);
    overlay::Metadata meta;
    mr.Text("hostclass", meta.Hostclass);
    if (mr.error()) r.Fail(*mr.error());
    m.Metadata = std::move(meta);
  }
  r.Text("region", m.Region);
  r.Text("canonicalRegionName", m.CanonicalRegionName);
  r.Text("shape", m.Shape);
  r.Text("state", m.State);
  r.Text("instancePoolId", m.InstancePoolId);
  r.Text("displayName", m.DisplayName);
  r.Text("hostname", m.HostName);
  if (const json* ac = r.Object("agentConfig")) {
    Reader ar(*ac);
    overlay::AgentConfig cfg;
    ar.Bool("monitoringDisabled", cfg.MonitoringDisabled);
    ar.Bool("managementDisabled", cfg.ManagementDisabled);
    ar.Bool("allPluginsDisabled", cfg.AllPluginsDisabled);
    if (const json* plugins = ar.Array("pluginsConfig")) {
      for (const auto& p : *plugins) {
        if (p.is_null()) {
          cfg.PluginsConfig.emplace_back();
          continue;
        }
        if (!p.is_object()) {
          ar.Fail(WrongKind(p, "pluginsConfig", "object"));
          break;
        }
        Reader pr(p);
        overlay::PluginsConfig pc;
        pr.Text("name", pc.Name);
        pr.Text("desiredState", pc.DesiredState);
        if (pr.error()) ar.Fail(*pr.error());
        cfg.PluginsConfig.push_back(std::move(pc));
      }
    }
    if (ar.error()) r.Fail(*ar.error());
    m.AgentConfig = std::move(cfg);
  }
  ReadRegionInfo(r, m.RegionInfo);
  if (const json* tags = r.Object("freeformTags")) {
    for (auto it = tags->begin(); it != tags->end(); ++it) {
      if (!it.value().is_string()) {
        r.Fail(WrongKind(it.value(), "freeformTags", "string"));
        break;
      }
      m.FreeformTags[it.key()] = it.value().get<std::string>();
    }
  }
  r.Text("kelvraAdName", m.KelvraAdName);
  r.Text("imdsVersion", m.ImdsVersion);
  if (r.error()) return *r.error();
  return m;
}

Result<substrate::InstanceMetadata> DecodeSubstrateMetadata(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc.ok()) return doc.error();
  substrate::InstanceMetadata m;
  Reader r(*doc);
  r.Text("availabilityDomain", m.AvailabilityDomain);
  r.Text("compartmentId", m.CompartmentId);
  r.Text("displayName", m.DisplayName);
  r.Text("id", m.Id);
  r.Text("imageId", m.ImageId);
  r.Text("ipAddress", m.IpAddress);
  r.Text("fleetId", m.FleetId);
  r.Text("lifecycleState", m.LifecycleState);
  r.Text("firstBootStatus", m.FirstBootStatus);
  if (const json* md = r.Object("metadata")) {
    Reader mr(*md);
    substrate::Metadata meta;
    mr.Text("hostclass", meta.Hostclass);
    mr.Text("pkiHostKey", meta.PkiHostKey);
    if (mr.error()) r.Fail(*mr.error());
    m.Metadata = std::move(meta);
  }
  r.Text("region", m.Region);
  ReadRegionInfo(r, m.RegionInfo);
  r.Text("shape", m.Shape);
  std::string created;
  r.Text("timeCreated", created);
  if (r.error()) return *r.error();
  if (!created.empty()) {
    auto t = utils::ParseRFC3339(created);
    if (!t.ok()) return Error::Wrap("invalid timeCreated", t.error());
    m.TimeCreated = *t;
  }
  return m;
}

std::string OverlayMetadataJson(const overlay::InstanceMetadata& m) {
  json j = {{"availabilityDomain", m.AvailabilityDomain},
            {"faultDomain", m.FaultDomain},
            {"compartmentId", m.CompartmentId},
            {"tenantId", m.TenantId},
            {"id", m.Id},
            {"image", m.Image}};
  if (m.Metadata) j["metadata"] = {{"hostclass", m.Metadata->Hostclass}};
  j["region"] = m.Region;
  j["canonicalRegionName"] = m.CanonicalRegionName;
  j["shape"] = m.Shape;
  j["state"] = m.State;
  j["instancePoolId"] = m.InstancePoolId;
  j["displayName"] = m.DisplayName;
  j["hostname"] = m.HostName;
  if (m.AgentConfig) {
    json plugins = json::array();
    for (const auto& p : m.AgentConfig->PluginsConfig) {
      plugins.push_back({{"name", p.Name}, {"desiredState", p.DesiredState}});
    }
    j["agentConfig"] = {{"monitoringDisabled", m.AgentConfig->MonitoringDisabled},
                        {"managementDisabled", m.AgentConfig->ManagementDisabled},
                        {"allPluginsDisabled", m.AgentConfig->AllPluginsDisabled},
                        {"pluginsConfig", std::move(plugins)}};
  }
  PutRegionInfo(j, m.RegionInfo);
  j["freeformTags"] = m.FreeformTags;
  j["kelvraAdName"] = m.KelvraAdName;
  j["imdsVersion"] = m.ImdsVersion;
  return j.dump();
}

std::string SubstrateMetadataJson(const substrate::InstanceMetadata& m) {
  json j = {{"availabilityDomain", m.AvailabilityDomain},
            {"compartmentId", m.CompartmentId},
            {"displayName", m.DisplayName},
            {"id", m.Id},
            {"imageId", m.ImageId},
            {"ipAddress", m.IpAddress},
            {"fleetId", m.FleetId},
            {"lifecycleState", m.LifecycleState},
            {"firstBootStatus", m.FirstBootStatus}};
  if (m.Metadata) {
    j["metadata"] = {{"hostclass", m.Metadata->Hostclass}, {"pkiHostKey", m.Metadata->PkiHostKey}};
  }
  j["region"] = m.Region;
  PutRegionInfo(j, m.RegionInfo);
  j["shape"] = m.Shape;
  j["timeCreated"] = utils::FormatRFC3339Nano(m.TimeCreated, utils::TimeZone::kUtc);
  return j.dump();
}

}  // namespace vireth::common::env::instancemetadata
