#pragma once

// Offers a table Plugin to osqueryd through the extension server: its
// columns become the registered routes and osqueryd's generate calls reach
// the plugin's generate callback.

#include <memory>

#include "common/osquery/sdk/plugin.h"
#include "common/osquery/tableplugins/plugin.h"

namespace vireth::common::osquery::tableplugins {

std::shared_ptr<sdk::OsqueryPlugin> NewTableAdapter(std::shared_ptr<Plugin> plugin);

}  // namespace vireth::common::osquery::tableplugins
