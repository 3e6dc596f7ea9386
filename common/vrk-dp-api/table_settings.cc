/*
 * Copies each table entry of a configuration into a plain map, turning a null entry into empty
 * settings.
 */
#include "common/vrk-dp-api/table_settings.h"

namespace vireth::common::vrk_dp_api {

TableSettingsMap TableSettings(const models::ConfigResponse& config) {
  TableSettingsMap out;
  if (!config.TableConfiguration) return out;
  for (const auto& [key, settings] : *config.TableConfiguration) {
    out.emplace(key, settings.value_or(TableSettingsMap::mapped_type{}));
  }
  return out;
}

}  // namespace vireth::common::vrk_dp_api
