#pragma once

// The table settings of a remote configuration in the form the plugin map and
// the table-plugin loader take them.

#include <map>
#include <string>

#include "common/vrk-dp-api/vrk_dp.h"

namespace vireth::common::vrk_dp_api {

using TableSettingsMap = std::map<std::string, std::map<std::string, std::string>>;

// Table key to its settings; an entry that came as null holds no settings,
// and an absent table configuration gives no entries.
TableSettingsMap TableSettings(const models::ConfigResponse& config);

}  // namespace vireth::common::vrk_dp_api
