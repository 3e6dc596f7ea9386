#pragma once

// The metrics sink every client and plugin reports through. Emitting never
// blocks the caller.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::metrics {

using Dimensions = std::map<std::string, std::string>;

class AgentMetrics {
 public:
  virtual ~AgentMetrics() = default;
  virtual void EmitMetric(std::string_view name, double value) = 0;
  virtual void EmitMetricWithDimension(std::string_view name, double value,
                                       const std::optional<Dimensions>& dimensions) = 0;
  virtual utils::Status PostMetricData(const utils::Context& ctx) = 0;
};

}  // namespace vireth::common::metrics
