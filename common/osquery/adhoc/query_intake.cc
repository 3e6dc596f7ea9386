/*
 * Takes ad-hoc queries pushed over the receiver, screens each one, and holds the admitted ones
 * until osqueryd asks for them. Start connects, then launches four tasks sharing the cancelable
 * ctx_: a keep-alive loop, Collect reading messages into batches_, CheckBatches running
 * ProcessBatch on each batch, and PostRefused posting items from refused_. ProcessBatch binds each
 * query to its id and checks permission when authorisation is on. It adds admitted queries to
 * held_ under mutex_ and queues the rest as FAILED items. GetQueries drains held_ into JSON keyed
 * by encoded query key.
 */
#include "common/osquery/adhoc/query_intake.h"

#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "common/osquery/query/append_query_id.h"
#include "common/osquery/query/query_key.h"
#include "common/utils/panic_guard.h"

namespace vireth::common::osquery::adhoc {

namespace {

using logging::Bool;
using logging::Err;
using logging::Int;
using logging::String;

// Decimal megabytes: 1 MB counts as 1,000,000 bytes.
constexpr int64_t kBytesPerMegabyte = 1000000;

// Megabytes to bytes; a limit too large to count in bytes is saturated.
int64_t SizeLimitBytes(int64_t megabytes) {
  // Checked before multiplying so the product cannot overflow: 10 gives 10,000,000, 0 (not given)
  // stays 0, and anything above max / 1,000,000 becomes the int64 maximum.
  if (megabytes > std::numeric_limits<int64_t>::max() / kBytesPerMegabyte) {
    return std::numeric_limits<int64_t>::max();
  }
  // Negative limits saturate at the int64 minimum in the same way.
  if (megabytes < std::numeric_limits<int64_t>::min() / kBytesPerMegabyte) {
    return std::numeric_limits<int64_t>::min();
  }
  return megabytes * kBytesPerMegabyte;
}

// A refused query's answer: its id and region, the given message, no rows and FAILED.
AdhocResultItem FailedItem(const AdhocQuerySummary& q, std::string message) {
  return AdhocResultItem{
      q.adhoc_query_id, std::move(message), q.monitoring_region, {}, kStateFailed};
}

}  // namespace

std::unique_ptr<AdhocQueryIntake> AdhocQueryIntake::Start(const utils::Context& agent_ctx,
                                                          IntakeDeps deps) {
  std::unique_ptr<AdhocQueryIntake> intake(new AdhocQueryIntake(agent_ctx, std::move(deps)));
  // The tasks capture this raw pointer; the destructor cancels and joins them before the object
  // goes away, so no task outlives it.
  AdhocQueryIntake* self = intake.get();
  const utils::Context& ctx = self->ctx_.ctx();

  QueryReceiver::ConnectResult connected = self->deps_.receiver->ConnectAdhocServer(ctx);
  // A failed handshake is only logged; the tasks still start, leaving the keep-alive task to keep
  // the connection up.
  if (connected.error) {
    self->deps_.logger.Error(
        "failed to establish a websocket connection to vrk adhoc server when getting adhoc "
        "queries",
        {Err(*connected.error), String("resp", connected.response)});
  }
  self->tasks_.emplace_back([self] {
    utils::RecoverAndLogPanic(self->deps_.logger,
                              [self] { self->deps_.receiver->KeepConnectionAlive(self->ctx_); });
  });
  self->tasks_.emplace_back([self] { self->Collect(); });
  self->tasks_.emplace_back([self] { self->CheckBatches(); });
  self->tasks_.emplace_back([self] { self->PostRefused(); });
  return intake;
}

AdhocQueryIntake::AdhocQueryIntake(const utils::Context& agent_ctx, IntakeDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : utils::Clock::System()),
      ctx_(utils::WithCancel(agent_ctx)) {}

AdhocQueryIntake::~AdhocQueryIntake() {
  // Cancelling first makes each task's blocking read, pop, sleep or keep-alive return; without it
  // the joins below could block indefinitely.
  ctx_.Cancel();
  tasks_.clear();  // joins
}

void AdhocQueryIntake::Collect() {
  utils::RecoverAndLogPanic(deps_.logger, [&] {
    const utils::Context& ctx = ctx_.ctx();
    while (!ctx.Done()) {
      deps_.logger.Info("collecting adhoc queries from server");
      // Blocks until a message arrives, the connection fails or ctx ends.
      utils::Result<std::vector<AdhocQuerySummary>> read = deps_.receiver->ReadAdhocQueries(ctx);
      std::vector<AdhocQuerySummary> batch;
      if (read.ok()) {
        batch = std::move(*read);
      } else if (!ctx.Done()) {
        deps_.logger.Error("failed to collect adhoc queries from the adhoc server",
                           {Err(read.error())});
        deps_.logger.Info("wait the connection to be reestablished",
                          {logging::Dur("wait_reconnect_time", kReadRetryWait)});
        clock_.Sleep(ctx, kReadRetryWait);
      }
      // Once ctx ends nothing more is pushed, including when it ends during the read or the wait.
      if (ctx.Done()) break;
      // The batch is checked on its own task while the next message is read.
      batches_.Push(std::move(batch));
    }
    deps_.logger.Info("received context done signal, stop collecting adhoc queries");
  });
}

void AdhocQueryIntake::CheckBatches() {
  utils::RecoverAndLogPanic(deps_.logger, [&] {
    while (std::optional<std::vector<AdhocQuerySummary>> batch = batches_.Pop(ctx_)) {
      ProcessBatch(std::move(*batch));
    }
  });
}

void AdhocQueryIntake::ProcessBatch(std::vector<AdhocQuerySummary> batch) {
  // An empty batch comes from an empty message or from a failed read in Collect.
  if (batch.empty()) {
    deps_.logger.Info(
        "no adhoc query is collected, skip appending adhoc queries to the collection set");
    return;
  }
  const utils::Context& ctx = ctx_.ctx();
  std::vector<AdhocQuerySummary> admitted;
  std::vector<AdhocResultItem> refused;
  for (AdhocQuerySummary& q : batch) {
    // Bound to its own id first: a query that could steer the principal of
    // kelvra_file_collection is refused before any credential is made for it.
    utils::Result<std::string> bound =
        query::AppendQueryId(q.adhoc_query_id, q.query, deps_.logger);
    // A query that cannot be bound is refused with the binding error as its message, and no
    // provider is ever built for it.
    if (!bound.ok()) {
      deps_.logger.Error("dropped the adhoc query which cannot be bound to its query id",
                         {Err(bound.error()), String("adhoc_query_id", q.adhoc_query_id),
                          String("adhoc_query", q.query)});
      refused.push_back(FailedItem(q, bound.error().Text()));
      continue;
    }
    // With authorisation off, every bound query is admitted without a permission check.
    if (!deps_.query_auth_enabled) {
      // The bound text replaces the SQL only for admitted queries.
      q.query = std::move(*bound);
      deps_.logger.Info("appended adhoc queries to the collection set",
                        {String("adhoc_query_id", q.adhoc_query_id), String("adhoc_query", q.query),
                         Bool("query_auth_enabled", false)});
      admitted.push_back(std::move(q));
      continue;
    }
    utils::Result<bool> allowed = CheckQueryPermission(q, deps_, ctx);
    // Only a successful true admits; false and an error are both refused with
    // kNotAuthorizedMessage, and the error is logged when there is one.
    if (allowed.ok() && *allowed) {
      q.query = std::move(*bound);
      deps_.logger.Info(
          "the adhoc query has the read instance permission, appended adhoc query to the "
          "collection set",
          {String("adhoc_query_id", q.adhoc_query_id), String("adhoc_query", q.query)});
      admitted.push_back(std::move(q));
      continue;
    }
    std::vector<logging::Field> fields;
    if (!allowed.ok()) fields.push_back(Err(allowed.error()));
    // Only the id is logged here, never the tokens.
    fields.push_back(String("adhoc_query_id", q.adhoc_query_id));
    deps_.logger.Error("dropped the adhoc query which is not authorized", std::move(fields));
    refused.push_back(FailedItem(q, kNotAuthorizedMessage));
  }
  {
    // Each batch joins the collection as a whole.
    std::lock_guard<std::mutex> lock(mutex_);
    for (AdhocQuerySummary& q : admitted) held_.push_back(std::move(q));
  }
  // Refusals go to their own queue, so posting them does not hold up checking the next batch.
  if (!refused.empty()) refused_.Push(std::move(refused));
}

void AdhocQueryIntake::PostRefused() {
  utils::RecoverAndLogPanic(deps_.logger, [&] {
    while (std::optional<std::vector<AdhocResultItem>> items = refused_.Pop(ctx_)) {
      // Refused items are posted uncompressed, one post per batch; a failed post is only logged,
      // and the items are not retried.
      const auto n = static_cast<int64_t>(items->size());
      utils::Result<std::string> posted =
          deps_.poster->PostAdhocQueryResults(*items, ctx_, /*compress=*/false);
      if (!posted.ok()) {
        deps_.logger.Error("failed in posting NotAuthorized query results to vrk dp adhoc service",
                           {Err(posted.error()), Int("adhoc_results_num", n)});
      } else {
        deps_.logger.Info("posted NotAuthorized query results successfully",
                          {Int("adhoc_results_num", n), String("response", *posted)});
      }
    }
  });
}

utils::Result<bool> AdhocQueryIntake::CheckQueryPermission(const AdhocQuerySummary& query,
                                                           const IntakeDeps& deps,
                                                           const utils::Context& ctx) {
  // Authorisation is on but cannot be checked; returning an error makes ProcessBatch refuse the
  // query rather than admit it unchecked.
  if (!deps.make_provider || deps.auth_service == nullptr) {
    return utils::Error("query authorisation is on but no permission check is available");
  }
  utils::Result<std::shared_ptr<ConfigurationProvider>> provider = deps.make_provider(
      query.adhoc_query_id, query.resource_principal_token, query.service_principal_session_token);
  // A factory error becomes the result, so the query is refused.
  if (!provider.ok()) return provider.error();
  utils::Result<bool> allowed =
      deps.auth_service->HasReadResourcePermWithAuthProvider(*provider, ctx);
  // The provider is stored only for permitted queries, so query-scoped tables find credentials
  // only for queries that passed; without a store nothing is kept, but the query is still
  // admitted.
  if (allowed.ok() && *allowed && deps.provider_store != nullptr) {
    deps.provider_store->AddAuthProvider(query.adhoc_query_id, *provider);
  }
  return allowed;
}

utils::Result<std::string> AdhocQueryIntake::GetQueries(const utils::Context&) {
  return utils::RecoverAndLogPanic(deps_.logger, [&]() -> utils::Result<std::string> {
    deps_.logger.Info("get adhoc queries for the osquery daemon to execute");
    std::lock_guard<std::mutex> lock(mutex_);
    // With nothing held the daemon gets the JSON literal null rather than an empty queries object.
    if (held_.empty()) {
      deps_.logger.Info("no adhoc queries were collected from server");
      return std::string("null");
    }
    deps_.logger.Info("number of adhoc queries retrieved form adhoc server",
                      {Int("adhoc_query_length", static_cast<int64_t>(held_.size()))});
    // A std::map orders the queries by key text and collapses queries whose keys are equal.
    std::map<std::string, std::string> named;
    for (const AdhocQuerySummary& q : held_) {
      deps_.logger.Info("adhoc query id and monitoring region",
                        {String("adhoc_query_id", q.adhoc_query_id),
                         String("monitoring_region", q.monitoring_region)});
      deps_.logger.Debug("adhoc query raw data", {String("adhoc_query", q.query)});
      // The key carries id, region and the limit in bytes, so a sizeLimit of 1 becomes 1000000.
      std::string key = query::EncodeAdhocQueryKey(
          {q.adhoc_query_id, q.monitoring_region, SizeLimitBytes(q.size_limit)});
      deps_.logger.Debug("adhoc query key string", {String("adhoc_query_key", key)});
      named[key] = q.query;  // the later of two equal keys wins
    }
    // Clearing hands each query to the daemon once; later calls return null until new queries are
    // admitted.
    held_.clear();
    nlohmann::json doc = {{"queries", named}};
    // Compact output with non-ASCII characters kept as they are; invalid UTF-8 in a query is
    // replaced rather than making dump throw.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
}

// Counts the queries admitted but not yet handed out.
size_t AdhocQueryIntake::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

}  // namespace vireth::common::osquery::adhoc
