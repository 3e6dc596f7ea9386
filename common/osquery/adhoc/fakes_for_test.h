/*
 * Provides in-process fakes for the ad-hoc intake's neighbours, each guarding its recorded state
 * with a mutex because the intake calls them from background tasks while the test reads them.
 * FakeReceiver queues messages for blocking reads, and FakePoster records every post. FakeFactory,
 * FakeProvider, FakeAuthService and FakeStore carry a query id through the provider's key id as
 * query/<id>, so each later step can tell which query it is handling. WaitUntil polls for a
 * condition, and NeverLogged scans a recording logger for a secret.
 */
#pragma once

// Fakes of the ad-hoc plugin's neighbours for its tests.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "common/logging/recording_logger.h"
#include "common/osquery/adhoc/channel.h"

namespace vireth::common::osquery::adhoc::testing {

// Waits in real time (bounded) until `pred` holds.
template <typename P>
bool WaitUntil(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // A steady clock keeps wall-clock changes from shortening or stretching the bound; because pred
  // runs before each deadline check, a condition that turns true during the last sleep is still
  // seen.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Hands out queued messages; a read waits for the next one.
class FakeReceiver : public QueryReceiver {
 public:
  void Push(utils::Result<std::vector<AdhocQuerySummary>> message) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(std::move(message));
    }
    // Notifying after the lock is released lets the woken reader take it at once.
    cv_.notify_all();
  }
  int Reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }
  bool KeptAlive() const {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_alive_;
  }
  std::optional<utils::Error> connect_error;

  ConnectResult ConnectAdhocServer(const utils::Context&) override {
    // A set connect_error fails the handshake and returns a canned 401 answer as the response
    // text.
    if (connect_error) return {connect_error, "HTTP/1.1 401 Unauthorized"};
    return {};
  }
  void KeepConnectionAlive(const utils::Context& ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      kept_alive_ = true;
    }
    // Blocks until the context ends, as a keep-alive loop would.
    ctx.Wait();
  }
  utils::Result<std::vector<AdhocQuerySummary>> ReadAdhocQueries(
      const utils::Context& ctx) override {
    // Cancellation must wake a waiting reader; notifying under mu_ keeps the wake from falling
    // between the reader's predicate check and its wait, where it would be lost.
    utils::Subscription wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    // Counts every call, including those that end by cancellation.
    ++reads_;
    cv_.wait(lock, [&] { return !messages_.empty() || ctx.Done(); });
    // Cancellation wins over queued messages, so a cancelled read returns an error even when a
    // message is waiting.
    if (ctx.Done()) return utils::Error("context canceled");
    auto m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<utils::Result<std::vector<AdhocQuerySummary>>> messages_;
  int reads_ = 0;
  bool kept_alive_ = false;
};

class FakePoster : public ResultPoster {
 public:
  struct Post {
    std::vector<AdhocResultItem> items;
    bool compressed;
  };
  std::vector<Post> Posts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  void FailWith(std::optional<utils::Error> e) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(e);
  }
  utils::Result<std::string> PostAdhocQueryResults(const std::vector<AdhocResultItem>& items,
                                                   const utils::Context&, bool compress) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Every call is recorded, even one that then fails, so tests can count attempts.
    posts_.push_back({items, compress});
    // FailWith(std::nullopt) restores the 200 OK answer.
    if (fail_) return *fail_;
    return std::string("200 OK");
  }

 private:
  mutable std::mutex mu_;  // guards posts_, fail_
  std::vector<Post> posts_;
  std::optional<utils::Error> fail_;
};

// A query's provider; its key id names the query it was made for.
class FakeProvider : public ConfigurationProvider {
 public:
  explicit FakeProvider(std::string query_id) : query_id_(std::move(query_id)) {}
  // Puts the query id into the key id so the auth fake and the store can recover it.
  utils::Result<std::string> KeyID() override { return "query/" + query_id_; }
  utils::Result<crypto::PrivateKey> PrivateRSAKey() override {
    return utils::Error("no key in the fake");
  }
  utils::Result<cloudsdk::common::keys::AuthConfig> AuthType() override {
    return cloudsdk::common::keys::AuthConfig{};
  }
  utils::Result<std::string> KeyFingerprint() override { return std::string(); }
  utils::Result<std::string> Region() override { return std::string("r"); }
  utils::Result<std::string> TenancyKREF() override { return std::string(); }
  utils::Result<std::string> UserKREF() override { return std::string(); }

 private:
  std::string query_id_;
};

// Grants the ids in `allowed`, fails the check for the ids in `failing`,
// refuses the rest.
class FakeAuthService : public ResourceAuthService {
 public:
  std::set<std::string> allowed;
  std::set<std::string> failing;
  std::vector<std::string> Asked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }
  utils::Result<bool> HasReadResourcePermWithAuthProvider(
      std::shared_ptr<ConfigurationProvider> provider, const utils::Context&) override {
    // Strips the six characters of the query/ prefix to get back the query id.
    std::string id = provider->KeyID().value().substr(6);
    {
      std::lock_guard<std::mutex> lock(mu_);
      asked_.push_back(id);
    }
    // failing is checked first, so an id in both sets gets an error rather than true.
    if (failing.count(id)) return utils::Error("read instance: 500 Internal Server Error");
    return allowed.count(id) > 0;
  }

 private:
  mutable std::mutex mu_;  // guards asked_
  std::vector<std::string> asked_;
};

class FakeStore : public QueryAuthProviderStore {
 public:
  std::vector<std::string> Ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_;
  }
  void AddAuthProvider(const std::string& query_id,
                       std::shared_ptr<ConfigurationProvider> provider) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Records the id only when the provider was built for this very query, so a provider stored
    // under another id is not counted.
    if (provider->KeyID().value() == "query/" + query_id) ids_.push_back(query_id);
  }

 private:
  mutable std::mutex mu_;  // guards ids_
  std::vector<std::string> ids_;
};

// Makes FakeProviders; fails for the ids in `failing`.
inline QueryProviderFactory FakeFactory(std::set<std::string> failing = {}) {
  return
      [failing](const std::string& id, const std::string& rpt,
                const std::string& spst) -> utils::Result<std::shared_ptr<ConfigurationProvider>> {
        // Ids in failing are refused before the tokens are looked at; an empty token of either
        // kind also fails.
        if (failing.count(id)) return utils::Error("cannot build the federation client");
        if (rpt.empty() || spst.empty()) return utils::Error("missing query tokens");
        return std::shared_ptr<ConfigurationProvider>(std::make_shared<FakeProvider>(id));
      };
}

// True when no recorded log field holds `secret`.
inline bool NeverLogged(const logging::RecordingCore& core, const std::string& secret) {
  // Searches each message, each string field and each raw JSON field; fields of other types are
  // not examined.
  for (const auto& e : core.Entries()) {
    if (e.message.find(secret) != std::string::npos) return false;
    for (const auto& f : e.fields) {
      if (auto* s = std::get_if<std::string>(&f.value); s && s->find(secret) != std::string::npos) {
        return false;
      }
      if (auto* j = std::get_if<logging::RawJson>(&f.value);
          j && j->text.find(secret) != std::string::npos) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace vireth::common::osquery::adhoc::testing
