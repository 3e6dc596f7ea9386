#pragma once

// Parts of the agent whose real implementations come from components built
// separately. Each is named as the agent core calls it; the implementations
// here report that the part is not available in this build, so that a
// configuration that does not use the part runs without it.

#include <memory>
#include <string>

#include "cloudsdk/common/keys/configuration_provider.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::internal::agent {

namespace utils = common::utils;

inline constexpr const char* kNotAvailable = "not available in this build";

// The read-permission check of query authorisation (zolt on substrate hosts,
// a compartment read on on-prem hosts, an instance read on overlay hosts).
class ResourceAuthService {
 public:
  virtual ~ResourceAuthService() = default;
  virtual utils::Result<bool> HasReadResourcePerm(const utils::Context& ctx) = 0;
  virtual utils::Result<bool> HasReadResourcePermWithAuthProvider(
      std::shared_ptr<cloudsdk::common::keys::ConfigurationProvider> provider,
      const utils::Context& ctx) = 0;
};

// The agent's object store (the OpenSCAP table uploads through it).
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual utils::Status PutObject(const utils::Context& ctx, const std::string& bucket,
                                  const std::string& object, const std::string& body) = 0;
};

// Object stores per query id (the file-collection table).
class QueryResourceObjectStore {
 public:
  virtual ~QueryResourceObjectStore() = default;
  virtual utils::Result<std::shared_ptr<ObjectStore>> GetOrCreateObjectStore(
      const std::string& query_id) = 0;
};

// What a host kind uses for query authorisation, for the error texts.
class UnavailableResourceAuth : public ResourceAuthService {
 public:
  explicit UnavailableResourceAuth(std::string kind) : kind_(std::move(kind)) {}
  utils::Result<bool> HasReadResourcePerm(const utils::Context&) override { return Fail(); }
  utils::Result<bool> HasReadResourcePermWithAuthProvider(
      std::shared_ptr<cloudsdk::common::keys::ConfigurationProvider>,
      const utils::Context&) override {
    return Fail();
  }

 private:
  utils::Error Fail() const {
    return utils::Error("query authorisation through the " + kind_ + " is " + kNotAvailable);
  }
  std::string kind_;
};

class UnavailableObjectStore : public ObjectStore, public QueryResourceObjectStore {
 public:
  utils::Status PutObject(const utils::Context&, const std::string&, const std::string&,
                          const std::string&) override {
    return utils::Error(std::string("object storage is ") + kNotAvailable);
  }
  utils::Result<std::shared_ptr<ObjectStore>> GetOrCreateObjectStore(const std::string&) override {
    return utils::Error(std::string("object storage is ") + kNotAvailable);
  }
};

}  // namespace vireth::internal::agent
