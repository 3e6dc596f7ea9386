/*
 * Builds the agent's zolt client from configuration and wraps GetInstance with logging and
 * metrics. NewZoltClient resolves the configured endpoint through the environment, warns when
 * plain HTTP is in use, and lays host, schemes and base path over the defaults. GetInstance sorts
 * every failure into an http_code class and emits the error metric with 1, or 0 on success. While
 * no reporter is set, no metric is emitted at all.
 */
#include "common/zolt-api/zolt_client.h"

#include <fmt/format.h>

#include "common/juntra-cp-api/juntra_agent_client.h"

namespace vireth::common::zolt_api {

using utils::Result;

namespace {

constexpr const char* kBase = "zolt.getInstance";

// The single dimension attached to the zolt.getInstance.error metric.
metrics::Dimensions HttpCode(std::string cls) {
  return metrics::Dimensions{{"http_code", std::move(cls)}};
}

}  // namespace

std::unique_ptr<ZoltClient> ZoltClient::NewZoltClient(const config::VrkDpClientConfig& cfg,
                                                      const logging::Logger& logger,
                                                      http::Transport* round_tripper,
                                                      env::Environmenter& environment) {
  Result<std::string> host = environment.ResolveEndpoint(cfg.Endpoint);
  if (!host.ok()) {
    logger.Error("failed to resolve zolt endpoint", {logging::Err(host.error())});
    return nullptr;
  }
  logger.Info("resolved zolt host",
              {logging::Strings("schemes", cfg.Schemes), logging::String("host", *host),
               logging::String("base_path", cfg.Basepath)});
  juntra_cp_api::WarnIfPlainHttp(logger, "zolt", *host, cfg.Schemes, kGetInstance.schemes);
  // Starts from the defaults so unset fields keep their default values; the With calls below
  // modify tc itself.
  TransportConfig tc = DefaultTransportConfig();
  tc.WithHost(*host).WithSchemes(cfg.Schemes).WithBasePath(cfg.Basepath);
  return std::unique_ptr<ZoltClient>(
      new ZoltClient(NewHTTPClientWithRoundTripper(tc, round_tripper), logger));
}

Result<GetInstanceOK> ZoltClient::GetInstance(const utils::Context& ctx,
                                              const std::string& id) const {
  GetInstanceParams p;
  p.InstanceID = id;
  p.Context = &ctx;
  Result<GetInstanceOK> r = client_->ServiceEnclave->GetInstance(&p);
  if (!r.ok()) {
    // The default class: transport errors, decoding errors, 500 and default results all count as
    // 5XX.
    std::string cls = "5XX";
    const ResultError* re = FindResultError(r.error());
    const restruntime::ApiError* api = restruntime::FindApiError(r.error());
    // An undocumented 2xx answer comes back as an API error; e.g. status 204 / 100 = 2 emits
    // zolt.getInstance.2xx.count, and the class becomes 2XX.
    if (api != nullptr) {
      if (metric_ != nullptr) {
        metric_->EmitMetric(fmt::format("{}.{}xx.count", kBase, api->code / 100), 1);
      }
      cls = "2XX";
    } else if (re != nullptr && !re->is_default && (re->code == 401 || re->code == 404)) {
      cls = "4XX";
    } else if (metric_ != nullptr) {
      metric_->EmitMetric(fmt::format("{}.fail", kBase), 1);
    }
    if (metric_ != nullptr) {
      metric_->EmitMetricWithDimension("zolt.getInstance.error", 1, HttpCode(cls));
    }
    return r.error();
  }
  // Success emits the error metric with 0, so every call adds one sample to the series.
  if (metric_ != nullptr) {
    metric_->EmitMetricWithDimension("zolt.getInstance.error", 0, HttpCode("2XX"));
  }
  logger_.Debug("successful read instance from zolt", {logging::Int("status", 200)});
  return r;
}

}  // namespace vireth::common::zolt_api
