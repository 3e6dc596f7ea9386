#pragma once

// An Environmenter for tests whose answers are plain fields; it records how
// often each operation was asked.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "common/env/environmenter.h"

namespace vireth::common::env {

class FakeEnvironmenter : public Environmenter {
 public:
  enum class Kind { kOnPrem, kOverlay, kSubstrate };

  // Answers; an error set for an operation wins over its value.
  Kind kind = Kind::kOverlay;
  bool tolmar = false;
  std::string availability_domain = "kIXf:PHX-AD-1";
  std::string compartment_id = "ocid1.compartment.test";
  std::string host_id = "ocid1.instance.test";
  std::string hostclass = "TEST-HOSTCLASS";
  std::string hostname = "test-host";
  std::string realm = "oc1";
  std::string region = "us-phoenix-1";
  std::string tenant_id = "ocid1.tenancy.test";
  config::OnPremConfig onprem_config;
  std::shared_ptr<const overlay::InstanceMetadata> overlay_metadata =
      std::make_shared<overlay::InstanceMetadata>();
  std::shared_ptr<const substrate::InstanceMetadata> substrate_metadata =
      std::make_shared<substrate::InstanceMetadata>();
  // Operation name (as in the interface) to the error it answers.
  std::map<std::string, std::string> errors;

  utils::Result<std::string> GetAvailabilityDomain() override {
    return Answer("GetAvailabilityDomain", availability_domain);
  }
  utils::Result<std::string> GetCompartmentId() override {
    return Answer("GetCompartmentId", compartment_id);
  }
  utils::Result<std::string> GetHostId() override { return Answer("GetHostId", host_id); }
  utils::Result<std::string> GetHostclass() override { return Answer("GetHostclass", hostclass); }
  utils::Result<std::string> GetHostname() override { return Answer("GetHostname", hostname); }
  utils::Result<config::OnPremConfig> GetOnPremConfig() override {
    return Answer("GetOnPremConfig", onprem_config);
  }
  utils::Result<std::shared_ptr<const overlay::InstanceMetadata>> GetOverlayMetadata() override {
    return Answer("GetOverlayMetadata", overlay_metadata);
  }
  utils::Result<std::string> GetRealm() override { return Answer("GetRealm", realm); }
  utils::Result<std::string> GetRegion() override { return Answer("GetRegion", region); }
  utils::Result<std::shared_ptr<const substrate::InstanceMetadata>> GetSubstrateMetadata()
      override {
    return Answer("GetSubstrateMetadata", substrate_metadata);
  }
  utils::Result<std::string> GetTenantId() override { return Answer("GetTenantId", tenant_id); }
  bool IsTolmar() override { return Count("IsTolmar"), tolmar; }
  bool IsOnPrem() override { return Count("IsOnPrem"), kind == Kind::kOnPrem; }
  bool IsSubstrate() override { return Count("IsSubstrate"), kind == Kind::kSubstrate; }
  utils::Result<std::string> ResolveEndpoint(std::string_view endpoint_template) override {
    return Answer("ResolveEndpoint", std::string(endpoint_template));
  }

  int Calls(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

 private:
  void Count(const std::string& op) {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_[op];
  }
  template <typename T>
  utils::Result<T> Answer(const std::string& op, const T& value) {
    Count(op);
    auto it = errors.find(op);
    if (it != errors.end()) return utils::Error(it->second);
    return value;
  }

  mutable std::mutex mu_;  // guards calls_
  std::map<std::string, int> calls_;
};

}  // namespace vireth::common::env
