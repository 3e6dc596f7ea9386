#pragma once

// The "integ" sub-command: on a host whose compartment or tenancy is on the
// configured allowed list, and after a configurable delay, runs the
// self-validation of every configured table through osqueryd, logs a pass or
// failure per table and reports the outcome as metrics.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/cert/secret_provider.h"
#include "common/config/agent_config.h"
#include "common/env/environmenter.h"
#include "common/io/round_tripper.h"
#include "common/kelvra/auth/query_principals.h"
#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/osquery/extensionmanager/extension_manager.h"
#include "common/osquery/tableplugins/plugin.h"
#include "common/vrk-dp-api/vrk_dp_client.h"
#include "internal/cmd/root.h"
#include "internal/cmd/subcommand_support.h"

namespace vireth::internal::cmd {

// How long the reporter gets after the metrics are emitted.
inline constexpr std::chrono::seconds kIntegFinalWait{30};

struct IntegrationTestResult {
  bool Pass = false;
  std::string ErrorMessage;  // empty when the table passed
  bool operator==(const IntegrationTestResult&) const = default;
};
using IntegrationTestResults = std::map<std::string, IntegrationTestResult>;

// The results as one JSON object, table names in ascending order.
std::string IntegrationTestResultsJson(const IntegrationTestResults& results);

// Whether the host may run the test: its compartment id or tenancy id is on
// the list (exact comparison).
bool IsAllowedIntegrationHost(const std::vector<std::string>& allowed,
                              const std::string& compartment_id, const std::string& tenant_id);

// What setupClients builds: the data-plane client the command keeps (with
// the transports it needs), the per-query credentials and the object-store
// providers.
struct IntegClients {
  std::vector<std::shared_ptr<common::io::RoundTripper>> transports;
  std::shared_ptr<common::cert::SecretProvider> secrets;
  std::shared_ptr<cloudsdk::common::keys::ConfigurationProvider> agent_principal;
  std::unique_ptr<common::vrk_dp_api::VrkDpClient> vrk_client;
  std::shared_ptr<common::kelvra::auth::ScheduledQueryResourcePrincipalFederationClient>
      scheduled_query_tokens;
  std::shared_ptr<common::kelvra::auth::QueryRptAuthProvider> query_rpt_provider;
  std::shared_ptr<agent::ObjectStore> object_store;
  std::shared_ptr<agent::QueryResourceObjectStore> query_object_store;
};

// Builds the clients by host kind; every failure is logged with its own text
// and returned.
utils::Result<std::unique_ptr<IntegClients>> SetupClients(
    const common::config::AgentConfig& config,
    std::shared_ptr<common::env::Environmenter> environment, const common::logging::Logger& logger,
    const utils::Context& ctx, const SubcommandDeps& deps);

// Validates every table through `client`; a failing table is a result, never
// an error.
IntegrationTestResults RunIntegrationTest(
    const common::logging::Logger& logger,
    const std::map<std::string, std::shared_ptr<common::osquery::tableplugins::Plugin>>& plugins,
    common::osquery::extensionmanager::ExtensionClient& client);

// Emits "integrationtest.pass" per table (1 or 0), and for a failed table a
// metric named after its error, then starts the reporter's posting.
void EmitIntegrationTestMetrics(const IntegrationTestResults& results,
                                const common::logging::Logger& logger,
                                common::metrics::AgentMetrics& metrics,
                                common::env::Environmenter& environment, const utils::Context& ctx);

// Runs the command; every outcome is reported through the logs and the exit
// status is 0.
int IntegrationTest(const RootFlags& root, const IntegFlags& flags, const SubcommandDeps& deps);

}  // namespace vireth::internal::cmd
