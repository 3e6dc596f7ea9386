/*
 * Runs a background task that periodically checks the agent's on-premises certificate and, when it
 * nears expiry, replaces it with one issued for a newly generated key. Each tick runs ShouldRenew
 * and then RenewCert. RenewCert builds a CSR, asks the agent service to update the certificate,
 * waits, and fetches the issued bundle through GetCertKeyData. HandleRenewFailure then keeps a
 * failure count in a JSON file and emits a repeated-failure metric. The new key is passed from
 * RenewCert to GetCertKeyData through renew_private_key_, so they must run in that order within
 * one attempt.
 */
#include "common/cert/renewal/renew_cert_worker.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cloudsdk/common/retry/retry.h"
#include "cloudsdk/common/sdk_values.h"
#include "common/cert/resource_secret_provider.h"
#include "common/crypto/pem.h"
#include "common/crypto/x509.h"
#include "common/utils/format.h"

namespace vireth::common::cert::renewal {

namespace certs = cloudsdk::certificates;
using utils::Error;
using utils::Ok;
using utils::Result;
using utils::Status;

namespace {

// Tries each bundle variant the response may hold, in order, and the first match decides. A match
// without Validity gives nullptr, just like no match at all.
const certs::Validity* BundleValidity(const cloudsdk::common::PolyValue& bundle) {
  auto of = [](const auto* p) -> const certs::Validity* {
    return p != nullptr && p->Validity ? &*p->Validity : nullptr;
  };
  if (auto* p = bundle.As<certs::CertificateBundlePublicOnly>()) return of(p);
  if (auto* p = bundle.As<certs::CertificateBundleWithPrivateKey>()) return of(p);
  if (auto* p = bundle.As<certs::CertificateBundle>()) return of(p);
  return nullptr;
}

}  // namespace

// Every dependency except metrics is required; with null metrics, Emit does nothing. Without
// get_cert_wait, the member's default wait stays in place. The file system and clock are kept as
// pointers and must outlive the worker.
Result<std::unique_ptr<RenewCertWorker>> RenewCertWorker::New(
    std::shared_ptr<SecretProvider> cert_provider, const config::CertConfig* cert_config,
    std::shared_ptr<juntra_cp_api::JuntraAgentService> jt_agent_client,
    const logging::Logger* logger, std::shared_ptr<KelvraCertClient> kelvra_cert_client,
    std::optional<utils::Duration> get_cert_wait, std::string key_dir, const fileio::FileSystem& fs,
    metrics::AgentMetrics* metrics, utils::Clock& clock) {
  if (!cert_provider) return Error("failed to create RenewCertWorker due to empty certProvider");
  if (cert_config == nullptr) {
    return Error("failed to create RenewCertWorker due to empty certificate config");
  }
  if (!jt_agent_client) return Error("failed to create RenewCertWorker due to empty VrkDpService");
  if (!kelvra_cert_client) {
    return Error("failed to create RenewCertWorker due to empty KelvraCertClient");
  }
  if (logger == nullptr) return Error("failed to create RenewCertWorker due to empty logger");
  if (key_dir.empty()) {
    return Error("failed to create RenewCertWorker due to empty dir to record renew failure count");
  }
  std::unique_ptr<RenewCertWorker> w(new RenewCertWorker());
  w->cert_provider_ = std::move(cert_provider);
  w->cert_config_ = *cert_config;
  w->jt_agent_client_ = std::move(jt_agent_client);
  w->logger_ = *logger;
  w->kelvra_cert_client_ = std::move(kelvra_cert_client);
  if (get_cert_wait) w->get_cert_wait_ = *get_cert_wait;
  w->metrics_ = metrics;
  w->key_dir_ = std::move(key_dir);
  w->count_path_ = w->key_dir_ + "/" + std::string(kFailureCountFileName);
  w->fs_ = &fs;
  w->clock_ = &clock;
  // stop_ comes from a background context, not the agent's, so only the worker's own destruction
  // cancels it.
  w->stop_ = utils::WithCancel(utils::Context::Background(clock));
  return w;
}

// Both contexts are cancelled before the join, so a ticker wait or the post-update sleep ends
// instead of blocking destruction.
RenewCertWorker::~RenewCertWorker() {
  if (run_) run_->Cancel();
  if (stop_) stop_->Cancel();
  if (task_.joinable()) task_.join();
}

Status RenewCertWorker::Run(const utils::Context& ctx) {
  // The thread stays joinable until the destructor joins it, so a second Run fails even after the
  // first loop has ended.
  if (task_.joinable()) return Error("the certificate renewal worker is already running");
  // The task ends with the agent's context, or with the worker.
  run_ = utils::WithCancel(ctx);
  // run_ is assigned before the thread starts, because the lambda reads it.
  task_ = std::jthread([this] { Loop(run_->ctx()); });
  return Ok();
}

void RenewCertWorker::Loop(const utils::Context& ctx) {
  utils::Ticker ticker(*clock_, kCheckPeriod);
  while (ticker.Wait(ctx)) CheckAndRenewCert(ctx);
  logger_->Info("received context done signal, stop checking expired cert");
  ticker.Stop();
}

void RenewCertWorker::CheckAndRenewCert(const utils::Context& ctx) {
  logger_->Info("Start one run of checking on-prem cert expiry and renew if needed...");
  // When no decision can be made, the check returns before renewing and leaves the failure count
  // untouched.
  Result<bool> renew = ShouldRenew();
  if (!renew.ok()) {
    logger_->Error("Unable to decide if on-prem cert renew should be done due to runtime error",
                   {logging::Err(renew.error())});
    return;
  }
  if (!*renew) {
    logger_->Error("Cert will not expire 30 days from now on, stop and wait for the next run");
    return;
  }
  // Both success and failure of the renewal go through HandleRenewFailure, whose status reflects
  // only the count file update.
  Status result = RenewCert(ctx);
  if (Status s = HandleRenewFailure(result); !s.ok()) {
    logger_->Error("there is error when handling onprem cert renew error",
                   {logging::Err(s.error())});
    return;
  }
  logger_->Info("onprem cert renew is done successfully");
}

Result<bool> RenewCertWorker::ShouldRenew() {
  std::string pem = cert_provider_->GetCert();
  if (pem.empty()) return Error("unable to get cert, stop renew check and wait for the next run");
  // Only the first PEM block is decoded, so the leaf must come first in the stored certificate.
  std::optional<crypto::PemDecodeResult> block = crypto::PemDecode(pem);
  if (!block) {
    return Error(
        "unable to parse cert due to bad format, stop renew check and wait for the next run");
  }
  Result<crypto::Certificate> cert = crypto::Certificate::FromDer(block->block.bytes.view());
  if (!cert.ok()) {
    return Error(fmt::format(
        "unable to parse string due to error: {}, stop renew check and wait for the next run",
        cert.error().Text()));
  }
  auto not_after = cert->NotAfter();
  logger_->Info("checked on-prem cert expiry time...",
                {logging::String("cert expiry datetime", utils::FormatRFC3339(not_after))});
  // Renews when the certificate expires inside the configured window. With CertExpiresAfter at 30
  // days, a certificate ending in 20 days gives 20 < 30 and renews, while one ending in 40 days
  // waits.
  return not_after < clock_->Now() + cert_config_.CertExpiresAfter;
}

Status RenewCertWorker::RenewCert(const utils::Context& ctx) {
  logger_->Info("Starting to renew on-prem cert...");
  auto fail = [this](std::string_view message, const Error& e) -> Status {
    logger_->Error(message, {logging::Err(e)});
    return e;
  };
  // Dropping the old key first means that if generation fails no key remains. It also means a key
  // from an earlier attempt is never matched against a new certificate.
  renew_private_key_.reset();
  Result<crypto::PrivateKey> key = crypto::PrivateKey::GenerateRsa(2048);
  if (!key.ok())
    return fail("Failed to create new key pair, stop and will retry in the next run", key.error());
  renew_private_key_ = *key;

  Result<std::string> csr =
      cert_provider_->CreateCertificateSignedRequestWithKey(renew_private_key_);
  if (!csr.ok()) return fail("Failed to create agent.UpdateAgentCertRequest", csr.error());
  juntra_cp_api::models::UpdateVrkAgentDetails details;
  details.CertificateSignedRequest = *csr;

  Result<juntra_cp_api::models::VrkAgent> agent = jt_agent_client_->UpdateAgentCert(details, ctx);
  if (!agent.ok()) return fail("There is a failure when calling  UpdateAgentCert.", agent.error());
  logger_->Info("There is NO failure when calling UpdateAgentCert.");

  std::string wait = utils::FormatDuration(get_cert_wait_);
  logger_->Info(fmt::format(
      "Wait {} for cert update complete before fetching cert to save it locally...", wait));
  // The wait outlasts the agent's context: the registry is already issuing.
  clock_->Sleep(stop_->ctx(), get_cert_wait_);
  logger_->Info(fmt::format("Wait {} is done...", wait));

  // A missing certificate id becomes an empty string, which GetCertKeyData rejects.
  Result<CertData> data = GetCertKeyData(ctx, agent->CertificateID.value_or(""));
  if (!data.ok()) return fail("Failed to get cert & key data", data.error());
  logger_->Info("There is NO failure when calling Kelvra-cert to get data.");

  // The provider is updated only after the fetched certificate has been checked against the new
  // key.
  if (Status s = cert_provider_->UpdateCertAndKey(*data); !s.ok()) {
    return fail("Failed to refresh cert & key data", s.error());
  }
  logger_->Info("Successfully renewed certificate & key");
  return Ok();
}

Result<CertData> RenewCertWorker::GetCertKeyData(const utils::Context& ctx,
                                                 const std::string& cert_id) {
  if (cert_id.empty()) return Error("invalid input of empty cert kref");
  certs::GetCertificateBundleRequest req;
  req.CertificateId = cert_id;
  req.VskRequestId = GetVskRequestId();
  // Asks for the newest version of the bundle, using the default retry policy.
  req.Stage = "LATEST";
  req.RequestMetadata.RetryPolicy = std::make_shared<const cloudsdk::common::retry::RetryPolicy>(
      cloudsdk::common::retry::KelvraDefaultRetryPolicy());
  Result<certs::GetCertificateBundleResponse> resp =
      kelvra_cert_client_->GetCertificateBundle(ctx, std::move(req));
  if (!resp.ok()) {
    // The error gauge is set to 1 on failure and back to 0 on success, so it reflects the latest
    // fetch.
    Emit("kelvraCert.getCert.error", 1);
    return resp.error();
  }
  Emit("kelvraCert.getCert.error", 0);
  const cloudsdk::common::PolyValue& bundle = resp->CertificateBundle;
  const certs::Validity* validity = BundleValidity(bundle);
  if (validity == nullptr || !validity->TimeOfValidityNotAfter) {
    return Error("the certificate has no InvalidAfter date");
  }
  const cloudsdk::common::SDKTime& not_after = *validity->TimeOfValidityNotAfter;
  // A bundle whose end date has already passed is refused before any key material is prepared.
  if (not_after.time < clock_->Now()) {
    return Error(fmt::format("the certificate is invalid already: {}",
                             cloudsdk::common::SDKTimeText(not_after)));
  }
  std::string cert_pem = certs::BundleCertificatePem(bundle).value_or("");
  // A certificate for another key would leave the agent unable to sign.
  std::optional<crypto::PemDecodeResult> block = crypto::PemDecode(cert_pem);
  if (!block) return Error("the renewed certificate cannot be read");
  Result<crypto::Certificate> cert = crypto::Certificate::FromDer(block->block.bytes.view());
  if (!cert.ok()) return Error::Wrap("the renewed certificate cannot be read", cert.error());
  if (!renew_private_key_ || !(cert->PublicKeyOf() == renew_private_key_->Public())) {
    return Error("the renewed certificate does not carry the new public key");
  }
  Result<std::string> key = cert_provider_->SerializeKey(renew_private_key_);
  if (!key.ok()) return key.error();
  CertData data;
  data.CertId = cert_id;
  data.Cert = std::move(cert_pem);
  // The chain is empty when the bundle carries none.
  data.CertChain = certs::BundleCertChainPem(bundle).value_or("");
  data.PrivateKey = std::move(*key);
  return data;
}

Status RenewCertWorker::HandleRenewFailure(const Status& renewal) {
  if (renewal.ok()) {
    logger_->Info("successfully renewed onprem cert, reset renew failure count");
    ResetRenewFailureCount();
    return Ok();
  }
  // A missing or unreadable count counts as zero. For example, a stored Count of 2 becomes 3 on
  // this failure.
  uint64_t count = LoadRenewFailureCount() + 1;
  logger_->Info("write cert renew failure count to file",
                {logging::Uint("renew-failure-count", count), logging::Err(renewal.error())});
  Status written = WriteRenewFailureCount(count);
  // The metric is 1 once the count reaches the threshold and 0 below it, and it is emitted on
  // every failure.
  double value = count >= kRepeatedFailureThreshold ? 1 : 0;
  logger_->Info("post repeated cert renew failure metrics",
                {logging::Float("repeated-renew-failure-metric-val", value),
                 logging::Bool("metrics not empty", metrics_ != nullptr)});
  Emit("onprem.certrenew.repeated.failure", value);
  // Only the file write decides the status. The renewal error itself is logged above, not
  // returned.
  return written;
}

uint64_t RenewCertWorker::LoadRenewFailureCount() {
  Result<bool> exists = fs_->Exists(count_path_);
  if (!exists.ok() || !*exists) {
    std::vector<logging::Field> fields;
    if (!exists.ok()) fields.push_back(logging::Err(exists.error()));
    logger_->Error(
        "fail to check if renew failure count file exists or the fail count file does not "
        "exist, default to failure count zero",
        std::move(fields));
    return 0;
  }
  Result<std::string> text = fs_->ReadFile(count_path_);
  if (!text.ok()) {
    logger_->Error("fail to read failure count file, default to failure count is zero",
                   {logging::Err(text.error())});
    return 0;
  }
  try {
    nlohmann::json j = nlohmann::json::parse(*text);
    RenewCertFailure f;
    // A document that is not an object, or that lacks Count, keeps RenewCertFailure's default
    // Count. A Count that is not an unsigned number throws a JSON type error, which the catch
    // below handles.
    if (j.is_object() && j.contains("Count")) f.Count = j.at("Count").get<uint64_t>();
    return f.Count;
  } catch (const nlohmann::json::exception& e) {
    logger_->Error("fail to unmarshal content of failure count file, default to failure count zero",
                   {logging::String("error", e.what())});
    return 0;
  }
}

Status RenewCertWorker::WriteRenewFailureCount(uint64_t count) {
  nlohmann::json j = {{"Count", count}};
  // Mode 0600 makes the file readable and writable only by its owner.
  if (Status s = fs_->WriteFile(count_path_, j.dump(), 0600); !s.ok()) {
    return Error::WithCause(
        fmt::format("fail to write RenewCertFailure, due to error {}", s.error().Text()),
        s.error());
  }
  return Ok();
}

void RenewCertWorker::ResetRenewFailureCount() {
  // A removal error is only logged, and the renewal still counts as successful.
  if (Status s = fs_->Remove(count_path_); !s.ok()) {
    logger_->Error("fail to remove onprem cert renew failure count file",
                   {logging::Err(s.error())});
  }
}

void RenewCertWorker::Emit(const std::string& name, double value) {
  // A null metrics sink turns every emission into a no-op.
  if (metrics_ != nullptr) metrics_->EmitMetric(name, value);
}

}  // namespace vireth::common::cert::renewal
