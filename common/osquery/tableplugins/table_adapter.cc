#include "common/osquery/tableplugins/table_adapter.h"

namespace vireth::common::osquery::tableplugins {

std::shared_ptr<sdk::OsqueryPlugin> NewTableAdapter(std::shared_ptr<Plugin> plugin) {
  auto generate = plugin->Generate();
  // The adapter keeps the plugin alive as long as osqueryd can reach it.
  return std::make_shared<sdk::TablePluginAdapter>(
      plugin->GetName(), plugin->Columns(),
      [plugin, generate = std::move(generate)](const utils::Context& ctx, const QueryContext& qc) {
        return generate(ctx, qc);
      });
}

}  // namespace vireth::common::osquery::tableplugins
