#include "common/config/document.h"
#include "common/hocon/hocon.h"

namespace vireth::common::config {

namespace {

// The document as the HOCON reader parsed it.
class HoconDocument : public Document {
 public:
  explicit HoconDocument(hocon::Config config) : config_(std::move(config)) {}

  utils::Result<std::string> GetString(std::string_view path) const override {
    return config_.GetString(path);
  }
  utils::Result<int64_t> GetInt(std::string_view path) const override {
    return config_.GetInt(path);
  }
  utils::Result<double> GetFloat64(std::string_view path) const override {
    return config_.GetFloat64(path);
  }
  utils::Result<bool> GetBoolean(std::string_view path) const override {
    return config_.GetBoolean(path);
  }
  utils::Result<Duration> GetDuration(std::string_view path) const override {
    return config_.GetDuration(path);
  }
  utils::Result<std::optional<std::vector<std::string>>> GetStringSlice(
      std::string_view path) const override {
    auto v = config_.Get(path);
    if (!v.ok()) return v.error();
    if (*v == nullptr) return std::optional<std::vector<std::string>>();
    auto list = config_.GetStringSlice(path);
    if (!list.ok()) return list.error();
    return std::optional<std::vector<std::string>>(std::move(list).value());
  }
  utils::Result<std::map<std::string, std::string>> GetStringMapString(
      std::string_view path) const override {
    return config_.GetStringMapString(path);
  }
  utils::Result<std::vector<std::string>> GetObjectKeys(std::string_view path) const override {
    auto v = config_.Get(path);
    if (!v.ok()) return v.error();
    std::vector<std::string> keys;
    if (*v == nullptr) return keys;
    if ((*v)->kind() != hocon::Kind::kObject) {
      return utils::Error("value " + (*v)->String() + " is not an object");
    }
    for (const auto& [key, value] : (*v)->object().fields()) keys.push_back(key);
    return keys;
  }

 private:
  hocon::Config config_;
};

}  // namespace

utils::Result<std::unique_ptr<Document>> ParseDocumentFile(const std::string& path) {
  auto config = hocon::ParseResource(path);
  if (!config.ok()) return config.error();
  return std::unique_ptr<Document>(new HoconDocument(std::move(config).value()));
}

utils::Result<std::unique_ptr<Document>> ParseDocumentText(std::string_view text) {
  auto config = hocon::ParseString(text);
  if (!config.ok()) return config.error();
  return std::unique_ptr<Document>(new HoconDocument(std::move(config).value()));
}

}  // namespace vireth::common::config
