/*
 * Agent-side client for the ad-hoc service, built on AdhocApi. New resolves the endpoint and reads
 * the compartment and host ids from the environment. The client then fetches this agent's queries,
 * checks health, and posts results either as plain items or as one compressed, base64 JSON array.
 * The agent id is shared state behind a mutex and is read afresh for each request, so SetAgentId
 * affects later calls. Each post's outcome is recorded as metrics under the
 * "adhoc.postAdhocQueryResults" names.
 */
#include "common/vrk-dp-adhoc/vrk_dp_adhoc_client.h"

#include <fmt/format.h>

#include "cloudsdk/common/binding.h"
#include "common/compress/compress.h"
#include "common/crypto/bytes.h"
#include "common/vrk-dp-api/vrk_dp_client.h"

namespace vireth::common::vrk_dp_adhoc {

using utils::Error;
using utils::Result;

namespace {

constexpr std::string_view kPostPrefix = "adhoc.postAdhocQueryResults.response";
constexpr std::string_view kPostError = "adhoc.postAdhocQueryResults.error";

metrics::Dimensions GetMetricDimOfHttpCode(const std::string& value) {
  return metrics::Dimensions{{"http_code", value}};
}

// The JSON array of the items' objects.
Result<std::string> EncodeItems(const std::vector<models::AdhocResultItem>& items) {
  // Stops at the first item that fails to encode and returns that error; an empty vector gives
  // "[]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    auto one = cloudsdk::common::EncodeJson(items[i]);
    if (!one.ok()) return one.error();
    if (i > 0) out += ",";
    out += *one;
  }
  return out + "]";
}

}  // namespace

std::unique_ptr<VrkDPAdhoc> VrkDPAdhoc::New(const config::VrkDpClientConfig& config,
                                            const logging::Logger& logger,
                                            http::Transport* round_tripper,
                                            env::Environmenter& environment, std::string agent_id,
                                            metrics::AgentMetrics& metrics) {
  // A failed endpoint lookup is the only case that returns nullptr. Failing compartment or host
  // ids are only logged, and those fields are left unset.
  Result<std::string> host = environment.ResolveEndpoint(config.Endpoint);
  if (!host.ok()) {
    logger.Error("failed to resolve vrk-dp-adhoc endpoint", {logging::Err(host.error())});
    return nullptr;
  }
  logger.Info("resolved vrk-dp-adhoc host",
              {logging::Strings("schemes", config.Schemes), logging::String("host", *host),
               logging::String("base_path", config.Basepath)});
  TransportConfig tc = DefaultTransportConfig();
  tc.WithHost(*host).WithBasePath(config.Basepath).WithSchemes(config.Schemes);
  std::unique_ptr<VrkDPAdhoc> c(new VrkDPAdhoc(AdhocApi(tc, round_tripper), logger, metrics));
  if (auto id = environment.GetCompartmentId(); !id.ok()) {
    logger.Error("failed to set compartmentId",
                 {logging::String("client", "vrk-dp-adhoc"), logging::Err(id.error())});
  } else {
    c->compartment_id_ = *id;
    logger.Debug("set compartmentId", {logging::String("client", "vrk-dp-adhoc"),
                                       logging::String("compartmentId", *id)});
  }
  if (auto id = environment.GetHostId(); !id.ok()) {
    logger.Error("failed to set hostId",
                 {logging::String("client", "vrk-dp-adhoc"), logging::Err(id.error())});
  } else {
    c->host_id_ = *id;
    logger.Debug("set hostId",
                 {logging::String("client", "vrk-dp-adhoc"), logging::String("hostId", *id)});
  }
  // No lock is taken here, because `c` is not yet visible to any other thread.
  c->agent_id_ = std::move(agent_id);
  return c;
}

std::string VrkDPAdhoc::RetrieveAgentId() const {
  // The lock is taken in a const method, so `mutex_` must be declared mutable.
  std::lock_guard<std::mutex> lock(mutex_);
  return agent_id_;
}

void VrkDPAdhoc::SetAgentId(std::string agent_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  agent_id_ = std::move(agent_id);
}

Result<models::AdhocQueryCollection> VrkDPAdhoc::GetAdhocQueries(const utils::Context& ctx) {
  ListAgentAdhocQueriesParams p;
  // WithDefaults resets every field, so AgentID is set after it. No Page is set, so only the first
  // page of up to 100 queries is fetched.
  p.WithDefaults();
  p.AgentID = RetrieveAgentId();
  auto r = api_.ListAgentAdhocQueries(p, ctx);
  if (!r.ok()) {
    logger_.Error("failed to get adhoc queries",
                  {logging::Err(r.error()), logging::Null("get_adhoc_queries_response")});
    return r.error();
  }
  // A success without a payload becomes an empty collection, not an error.
  return r->payload.value_or(models::AdhocQueryCollection{});
}

Result<models::HealthCheck> VrkDPAdhoc::GetHealthCheckStatus(const utils::Context& ctx) {
  auto r = api_.GetHealthCheck(ctx);
  if (!r.ok()) return r.error();
  return r->payload.value_or(models::HealthCheck{});
}

Result<PostAdhocQueryResultsOK> VrkDPAdhoc::PostAdhocQueryResults(
    const std::vector<models::AdhocResultItem>& items, const utils::Context& ctx,
    bool is_compression_required) {
  // The batch length is emitted before anything can fail, so it also counts attempts that fail
  // during compression.
  mtrcs_.EmitMetric(fmt::format("{}.batch.length", kPostPrefix), static_cast<double>(items.size()));
  std::string compressed;
  if (is_compression_required) {
    Result<std::string> packed = EncodeItems(items);
    // Compression runs only if encoding succeeded. Either failure takes the same log-and-return
    // path, and no outcome metric is emitted for it.
    if (packed.ok()) packed = compress::Compress(*packed, logger_);
    if (!packed.ok()) {
      logger_.Error("failed to compress snapshot data", {logging::Err(packed.error())});
      return packed.error();
    }
    compressed = crypto::Base64Encode(*packed);
    mtrcs_.EmitMetric(fmt::format("{}.compressed.size", kPostPrefix),
                      static_cast<double>(compressed.size()));
  }
  // The count is logged as 0 when compressing, because the items then travel only inside the
  // compressed field.
  logger_.Info(
      "creating PostAdhocQueryResults request",
      {logging::Int("adhoc_results_count",
                    is_compression_required ? 0 : static_cast<int64_t>(items.size())),
       logging::Int("compressed_adhoc_results_size", static_cast<int64_t>(compressed.size())),
       logging::Bool("is_compressed", is_compression_required)});
  models::PostAdhocQueryResultsDetails body;
  // When compressing, AdhocResultItems is left unset. CompressedAdhocData is set either way, so an
  // uncompressed post carries it as an empty string.
  if (!is_compression_required) body.AdhocResultItems = items;
  body.AgentID = RetrieveAgentId();
  body.CompressedAdhocData = compressed;
  PostAdhocQueryResultsParams params;
  params.PostAdhocQueryResultsDetails = std::move(body);
  auto r = api_.PostAdhocQueryResults(params, ctx);
  // Metrics are recorded from the result, which is then returned unchanged.
  EmitOutcome(r);
  return r;
}

void VrkDPAdhoc::EmitOutcome(const Result<PostAdhocQueryResultsOK>& r) {
  if (r.ok()) {
    mtrcs_.EmitMetricWithDimension(kPostError, 0, GetMetricDimOfHttpCode("2XX"));
    mtrcs_.EmitMetric(fmt::format("{}.2xx.Count", kPostPrefix), 1);
    return;
  }
  const Error& e = r.error();
  if (const restruntime::ApiError* api = restruntime::FindApiError(e)) {
    // An ApiError here is an undocumented 2xx answer. For example, 202 / 100 = 2 counts
    // "adhoc.postAdhocQueryResults.response.2xx.Count" and the error metric is 1 with the "2XX"
    // dimension.
    mtrcs_.EmitMetric(fmt::format("{}.{}xx.Count", kPostPrefix, api->code / 100), 1);
    mtrcs_.EmitMetricWithDimension(kPostError, 1, GetMetricDimOfHttpCode("2XX"));
    return;
  }
  const vrk_dp_api::ResultError* re = vrk_dp_api::FindResultError(e);
  // Only non-default typed 401, 404 and 409 count as 4XX. A typed 412, Default results and errors
  // without a code all fall through to "Fail" and 5XX.
  if (re != nullptr && !re->is_default && (re->code == 401 || re->code == 404 || re->code == 409)) {
    mtrcs_.EmitMetricWithDimension(kPostError, 1, GetMetricDimOfHttpCode("4XX"));
    return;
  }
  mtrcs_.EmitMetric(fmt::format("{}.Fail", kPostPrefix), 1);
  mtrcs_.EmitMetricWithDimension(kPostError, 1, GetMetricDimOfHttpCode("5XX"));
}

}  // namespace vireth::common::vrk_dp_adhoc
