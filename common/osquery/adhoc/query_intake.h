#pragma once

// The intake half of the distributed plugin: queries pushed by the ad-hoc
// service are checked (bound to their own query id where they read
// kelvra_file_collection; their principal's read permission when query
// authorisation is on), held, and handed to osqueryd at its next getQueries
// call, each named by the text of its AdhocQueryKey. A refused query never
// reaches osqueryd: the service gets a failed result for it at once.
//
// Tasks, all owned and joined by the intake: the keep-alive of the
// connection, the collector that reads one message at a time, one worker that
// checks the received batches in arrival order, and one worker that posts the
// refused results.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logger.h"
#include "common/osquery/adhoc/channel.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"

namespace vireth::common::osquery::adhoc {

inline constexpr const char* kNotAuthorizedMessage =
    "failed to exeucte the adhoc query due to NotAuthorizedOrNotFound exception.";
inline constexpr utils::Duration kReadRetryWait = std::chrono::seconds(15);

struct IntakeDeps {
  QueryReceiver* receiver = nullptr;  // required
  ResultPoster* poster = nullptr;     // required
  logging::Logger logger;
  // Query authorisation (the authentication section's switch).
  bool query_auth_enabled = false;
  // Used only with query authorisation on; a missing one refuses every query.
  ResourceAuthService* auth_service = nullptr;
  QueryProviderFactory make_provider;
  QueryAuthProviderStore* provider_store = nullptr;
  // Times the wait after a failed read; the system clock when null.
  utils::Clock* clock = nullptr;
};

class AdhocQueryIntake {
 public:
  // Connects (a failure is only logged; the keep-alive redials), starts the
  // tasks under `agent_ctx` and returns at once. The receiver, poster and
  // the other dependencies must outlive the intake.
  static std::unique_ptr<AdhocQueryIntake> Start(const utils::Context& agent_ctx, IntakeDeps deps);
  ~AdhocQueryIntake();
  AdhocQueryIntake(const AdhocQueryIntake&) = delete;
  AdhocQueryIntake& operator=(const AdhocQueryIntake&) = delete;

  // The getQueries answer: {"queries":{<key text>:<sql>,…}} with every held
  // query, which leaves the collection; the text null when none is held.
  utils::Result<std::string> GetQueries(const utils::Context& ctx);

  // The number of held queries.
  size_t Held() const;

  // Allowed (true) or refused (false or an error) for the query's own
  // principal; an allowed query's provider is kept in the store.
  static utils::Result<bool> CheckQueryPermission(const AdhocQuerySummary& query,
                                                  const IntakeDeps& deps,
                                                  const utils::Context& ctx);

 private:
  AdhocQueryIntake(const utils::Context& agent_ctx, IntakeDeps deps);
  void Collect();
  void CheckBatches();
  void PostRefused();
  void ProcessBatch(std::vector<AdhocQuerySummary> batch);

  template <typename T>
  class WorkQueue {
   public:
    void Push(T v) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        items_.push_back(std::move(v));
      }
      cv_.notify_one();
    }
    // The next item, or none once `ctx` has ended.
    std::optional<T> Pop(const utils::Context& ctx) {
      utils::Subscription wake = ctx.OnDone([this] {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !items_.empty() || ctx.Done(); });
      if (ctx.Done()) return std::nullopt;
      T v = std::move(items_.front());
      items_.pop_front();
      return v;
    }

   private:
    std::mutex mu_;  // guards items_
    std::condition_variable cv_;
    std::deque<T> items_;
  };

  IntakeDeps deps_;
  utils::Clock& clock_;
  utils::CancelableContext ctx_;
  mutable std::mutex mutex_;  // guards held_
  std::vector<AdhocQuerySummary> held_;
  WorkQueue<std::vector<AdhocQuerySummary>> batches_;
  WorkQueue<std::vector<AdhocResultItem>> refused_;
  std::vector<std::jthread> tasks_;
};

}  // namespace vireth::common::osquery::adhoc
