/*
 * Builds the ad-hoc distributed plugin by wiring the intake's GetQueries and the writer's
 * WriteResults in as its two callbacks; both are captured by reference, so neither may be
 * destroyed while the plugin can still call them.
 */
#include "common/osquery/adhoc/adhoc_plugin.h"

namespace vireth::common::osquery::adhoc {

std::shared_ptr<sdk::DistributedPluginAdapter> NewAdhocPlugin(AdhocQueryIntake& intake,
                                                              AdhocResultWriter& writer) {
  return std::make_shared<sdk::DistributedPluginAdapter>(
      kAdhocPluginName, [&intake](const utils::Context& ctx) { return intake.GetQueries(ctx); },
      [&writer](const utils::Context& ctx, const std::string& results) {
        return writer.WriteResults(ctx, results);
      });
}

}  // namespace vireth::common::osquery::adhoc
