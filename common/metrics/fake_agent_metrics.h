#pragma once

// A recording AgentMetrics for tests: keeps every emitted item in call order.

#include <mutex>
#include <string>
#include <vector>

#include "common/metrics/agent_metrics.h"

namespace vireth::common::metrics {

class RecordingAgentMetrics : public AgentMetrics {
 public:
  struct Item {
    std::string name;
    double value = 0;
    std::optional<Dimensions> dimensions;
  };

  void EmitMetric(std::string_view name, double value) override {
    EmitMetricWithDimension(name, value, std::nullopt);
  }
  void EmitMetricWithDimension(std::string_view name, double value,
                               const std::optional<Dimensions>& dimensions) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(Item{std::string(name), value, dimensions});
  }
  utils::Status PostMetricData(const utils::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++posts_;
    return utils::Ok();
  }

  std::vector<Item> Items() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  // The items emitted under `name`, in order.
  std::vector<Item> Named(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Item> out;
    for (const auto& i : items_) {
      if (i.name == name) out.push_back(i);
    }
    return out;
  }
  // Every item as "name=value{key:value}...;" with the value truncated to an
  // integer, in emission order: one text a test can compare whole.
  std::string Render() const {
    std::string out;
    for (const auto& i : Items()) {
      out += i.name + "=" + std::to_string(static_cast<int>(i.value));
      if (i.dimensions) {
        for (const auto& [k, v] : *i.dimensions) out += "{" + k + ":" + v + "}";
      }
      out += ";";
    }
    return out;
  }
  int Posts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards items_ and posts_
  std::vector<Item> items_;
  int posts_ = 0;
};

}  // namespace vireth::common::metrics
