/*
 * Tests the collector loops and post functions with a fake clock, a seeded random generator, a
 * recording logger and metrics, and a fake data-plane client that parses and timestamps each
 * request. Fixture wires these into CollectorDeps and runs collector tasks on threads. It waits
 * until each task has registered its ticker with the fake clock, so that a later Advance happens
 * after the ticker exists. Fake time moves only when a test advances it, while waits for posts and
 * log records are bounded in real time. The destructor cancels the context and joins the threads;
 * batches declared before the Fixture outlive the collectors that use them.
 */
#include "common/osquery/logger/collector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto/bytes.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/osquery/logger/vrk_logger.h"
#include "common/utils/rng.h"
#include "tools/fakedataplane/fake_data_plane.h"

namespace vireth::common::osquery::logger {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using utils::Error;

// A data-plane client that keeps the log requests it is handed.
class FakeDp : public vrk_dp_api::VrkDpService {
 public:
  // Keeps the fake clock so each post is stamped with fake time, which the tests compare against
  // multiples of the interval.
  explicit FakeDp(utils::Clock& clock) : clock_(clock) {}

  utils::Status PostLog(std::string log_request, const utils::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The request is recorded before the failure check, so a failed post still shows up in Posts.
    posts_.push_back({json::parse(log_request), clock_.Now()});
    cv_.notify_all();
    // FailNext affects only one post; the flag is cleared here.
    if (fail_next_) {
      fail_next_ = false;
      return Error("post failed");
    }
    return utils::Ok();
  }
  struct Post {
    json body;
    utils::WallTime at;
  };
  // Waits (in real time, bounded) for `n` posts.
  std::vector<Post> WaitPosts(size_t n, std::chrono::milliseconds timeout = seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for also returns on timeout, so the caller gets whatever has arrived and must check the
    // count itself.
    cv_.wait_for(lock, timeout, [&] { return posts_.size() >= n; });
    return posts_;
  }
  std::vector<Post> Posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  void FailNext() {
    std::lock_guard<std::mutex> lock(mu_);
    fail_next_ = true;
  }

  // The collector calls only PostLog, so the remaining methods simply return errors.
  utils::Result<vrk_dp_api::ConfigResponse> GetConfig(const utils::Context&) override {
    return Error("unused");
  }
  utils::Result<std::string> GetHealthCheckStatus(const utils::Context&) override {
    return Error("unused");
  }
  utils::Status PostMetrics(std::string, const utils::Context&) override { return Error("unused"); }
  utils::Result<std::string> GetAgentId(const utils::Context&) override { return Error("unused"); }
  utils::Result<std::string> GetAgentIdFromRpst(const ProviderFactory&) override {
    return Error("unused");
  }
  utils::Status UnregisterAgent(const std::string&, const utils::Context&) override {
    return Error("unused");
  }
  utils::Result<vrk_dp_api::models::CreateAgentResponse> CreateAgentCert(
      const vrk_dp_api::models::CreateAgentRequest&, const utils::Context&) override {
    return Error("unused");
  }
  utils::Result<vrk_dp_api::models::UpdateAgentResponse> UpdateAgent(
      const vrk_dp_api::models::UpdateAgentRequest&, const utils::Context&) override {
    return Error("unused");
  }
  void SetAgentId(std::string) override {}
  void SetIfConfigModifiedSince(std::optional<int64_t>) override {}
  void SetMetricsReporter(metrics::AgentMetrics*) override {}

 private:
  utils::Clock& clock_;
  std::mutex mu_;  // guards posts_ and fail_next_
  std::condition_variable cv_;
  std::vector<Post> posts_;
  bool fail_next_ = false;
};

// The snapshot holds one row, {"c": value}, stored as JSON text.
ResultLogDataItem SqItem(const std::string& id, const std::string& value) {
  ResultLogDataItem i;
  i.Action = "snapshot";
  i.ScheduledQueryID = id;
  i.Snapshot = std::vector<cloudsdk::common::JsonValue>{{json{{"c", value}}.dump()}};
  return i;
}

LogDataItem DrItem(const std::string& rule) {
  LogDataItem i;
  i.RuleName = rule;
  i.RuleHash = 7;
  i.Snapshot = std::vector<cloudsdk::common::JsonValue>{{R"({"c":"r"})"}};
  return i;
}

struct Fixture {
  // Intervals of 60 s for scheduled queries and 120 s for detector rules, a batch size of 1000, a
  // compression threshold of 500000 and a 600-second status interval; the timing assertions below
  // are computed from these.
  Fixture() {
    auto& snap = config.LogPluginBatch.SnapshotLogBatchConfig;
    snap.ScheduledQueryInterval = seconds(60);
    snap.DetectorRuleInterval = seconds(120);
    snap.Size = 1000;
    snap.CompressThreshold = 500000;
    config.LogPluginBatch.StatusLogBatchConfig = {seconds(600), 5};
    std::tie(logger, core) = logging::NewRecordingLogger();
    deps.dp = &dp;
    deps.logger = logger;
    deps.settings = {&config, &lock};
    deps.metrics = &metrics;
    deps.clock = &clock;
    deps.rng = &rng;
  }
  ~Fixture() {
    // Cancelling comes before joining because each collector loops until its context ends; without
    // the cancel, join would wait forever.
    ctx.Cancel();
    for (auto& t : tasks) t.join();
  }
  void StartSnapshot(OsqueryResultLog& batch, LoggerJitterConfig jitter = {"none", true}) {
    tasks.emplace_back([this, &batch, jitter] { CollectSnapshotLog(ctx, deps, batch, jitter); });
    // The count grows with every started task, so each start waits until all tickers so far are
    // registered.
    ASSERT_TRUE(clock.WaitForTimers(tasks.size()));
  }
  void StartStatus(OsqueryStatusLog& batch) {
    tasks.emplace_back([this, &batch] { CollectStatusLog(ctx, deps, batch); });
    ASSERT_TRUE(clock.WaitForTimers(tasks.size()));
  }
  // Waits (in real time, bounded) for `n` records with `message`.
  bool WaitLog(const std::string& message, size_t n = 1) {
    // Polls every millisecond for about ten seconds of real time.
    for (int i = 0; i < 10000; ++i) {
      if (core->WithMessage(message).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  double Metric(const std::string& name) {
    auto m = metrics.Named(name);
    // Returns -1 for a metric never emitted, so an expected 0 shows the metric was actually
    // emitted with value 0.
    return m.empty() ? -1 : m.back().value;
  }

  config::AgentConfig config;
  std::shared_mutex lock;
  logging::Logger logger;
  std::shared_ptr<logging::RecordingCore> core;
  metrics::RecordingAgentMetrics metrics;
  utils::FakeClock clock;
  // A fixed seed makes the random choice between two ready events, and any jitter draw, repeat
  // from run to run.
  utils::SeededRng rng{1};
  FakeDp dp{clock};
  CollectorDeps deps;
  utils::CancelableContext ctx = utils::WithCancel(utils::Context::Background());
  std::vector<std::thread> tasks;
};

TEST(Collector, FullBatchPostsAtOnceAndTickerPostsTheRest) {
  OsqueryResultLog batch{std::string(kScheduledQuery)};  // outlives the collector
  Fixture f;
  f.StartSnapshot(batch);
  const auto t0 = f.clock.Now();
  f.clock.Advance(seconds(30));
  batch.AddScheduledQuery(SqItem("q1", "a"), 600, 1000);
  batch.AddScheduledQuery(SqItem("q2", "b"), 600, 1000);  // full: the signal
  auto posts = f.dp.WaitPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  // The post is stamped t0 + 30 s and no further time passed, which shows the size signal, not the
  // ticker, caused it.
  EXPECT_EQ(posts[0].at, t0 + seconds(30));
  EXPECT_EQ(posts[0].body["logType"], "result");
  EXPECT_EQ(posts[0].body["data"], json::array());
  ASSERT_EQ(posts[0].body["resultData"].size(), 2u);
  EXPECT_EQ(posts[0].body["resultData"][1]["scheduledQueryId"], "q2");
  EXPECT_EQ(posts[0].body["resultData"][1]["snapshot"], json::parse(R"([{"c":"b"}])"));
  ASSERT_TRUE(f.WaitLog("batch size reached"));
  EXPECT_TRUE(f.WaitLog("successfully submitted snapshot log"));
  EXPECT_EQ(f.Metric("log.snapshot.batch.size_reached"), 1);

  // Below the size: it waits for the ticker, whose period began afresh with
  // the post.
  batch.AddScheduledQuery(SqItem("q3", "c"), 10, 1000);
  // The second interval lookup follows the first post, so by then the ticker has been reset to t0
  // + 30 s + 60 s = t0 + 90 s.
  ASSERT_TRUE(
      f.WaitLog("retrieve the osquery logger batch interval and jitter for posting logs", 2));
  // Advances 30 s at a time, up to eight steps, giving the collector a short real-time wait after
  // each step.
  for (int i = 0; i < 8 && f.dp.Posts().size() < 2; ++i) {
    f.clock.Advance(seconds(30));
    f.dp.WaitPosts(2, std::chrono::milliseconds(100));
  }
  posts = f.dp.WaitPosts(2);
  ASSERT_EQ(posts.size(), 2u);
  // Not at the old tick of second 60.
  EXPECT_GE(posts[1].at, t0 + seconds(90));
  EXPECT_EQ(posts[1].body["resultData"].size(), 1u);
  EXPECT_TRUE(f.WaitLog("batch interval reached"));
  EXPECT_EQ(f.Metric("log.snapshot.batch.interval_reached"), 1);
  EXPECT_EQ(f.Metric("log.scheduledQueries.snapshot.batch.length"), 1);
  // The size metric equals the size passed when the item was added (10), not the length of its
  // JSON.
  EXPECT_EQ(f.Metric("log.scheduledQueries.snapshot.batch.size"), 10);
  EXPECT_EQ(f.Metric("log.snapshot.post.fail"), 0);
}

TEST(Collector, EmptyTickPostsNothingButCounts) {
  OsqueryResultLog batch{std::string(kDetectorRule)};  // outlives the collector
  Fixture f;
  f.StartSnapshot(batch);
  // 120 s is the detector rule interval; the default jitter config skips jitter, so the tick falls
  // exactly here.
  f.clock.Advance(seconds(120));
  ASSERT_TRUE(f.WaitLog("no snapshot log is collected, skip posting logs to data plane"));
  EXPECT_TRUE(f.dp.Posts().empty());
  for (const char* m :
       {"log.detectorRules.snapshot.batch.length", "log.scheduledQueries.snapshot.batch.length",
        "log.detectorRules.snapshot.batch.size", "log.scheduledQueries.snapshot.batch.size"}) {
    // Zero rather than -1: the metrics are emitted even when the tick finds an empty batch.
    EXPECT_EQ(f.Metric(m), 0) << m;
  }
  EXPECT_EQ(f.Metric("log.snapshot.batch.interval_reached"), 1);
}

TEST(Collector, CompressionFromTheThreshold) {
  struct Case {
    int64_t sq_size;
    int64_t dr_size;
    bool sq_compressed;
    bool dr_compressed;
  };
  // The cases sit on both sides of the 500000 threshold, and each list is judged on its own size.
  const Case cases[] = {
      {499999, 0, false, false},
      {500000, 0, true, false},
      {0, 500000, false, true},
      {600000, 700000, true, true},
  };
  for (const auto& c : cases) {
    // A fresh Fixture per case keeps the logs and metrics of one case out of the next;
    // PostSnapshotLog is called directly, with no collector thread.
    Fixture f;
    OsqueryResultLog batch{std::string(kScheduledQuery)};
    // The very large limit keeps these adds from signalling that the batch is full.
    if (c.sq_size) batch.AddScheduledQuery(SqItem("q1", "<a>"), c.sq_size, 1 << 30);
    if (c.dr_size) batch.AddDetectorRule(DrItem("r1"), c.dr_size, 1 << 30);
    PostSnapshotLog(f.deps, f.ctx, batch, kTriggerBatchSize);
    auto posts = f.dp.Posts();
    ASSERT_EQ(posts.size(), 1u);
    const json& body = posts[0].body;
    const auto check = [&](const char* list, const char* compressed, bool is_compressed,
                           size_t items) {
      if (!is_compressed) {
        EXPECT_FALSE(body.contains(compressed)) << c.sq_size;
        EXPECT_EQ(body[list].size(), items) << c.sq_size;
        return;
      }
      EXPECT_TRUE(body[list].is_null()) << c.sq_size;
      auto raw = crypto::Base64Decode(body[compressed].get<std::string>());
      ASSERT_TRUE(raw.ok());
      auto plain = tools::fakedataplane::Gunzip(*raw);
      ASSERT_TRUE(plain.has_value());
      // Checks that the default compression writes a trailing newline and HTML-safe JSON inside
      // the compressed text.
      EXPECT_EQ(plain->back(), '\n');
      json decoded = json::parse(*plain);
      ASSERT_EQ(decoded.size(), items);
      if (c.sq_compressed && std::string(list) == "resultData") {
        EXPECT_EQ(decoded[0]["snapshot"], json::parse(R"([{"c":"<a>"}])"));
        EXPECT_EQ(plain->find('<'), std::string::npos);  // written HTML-safe
      }
    };
    check("resultData", "compressedResultData", c.sq_compressed, c.sq_size ? 1 : 0);
    check("data", "compressedData", c.dr_compressed, c.dr_size ? 1 : 0);
    if (c.sq_compressed) {
      EXPECT_EQ(f.Metric("log.scheduledQueries.snapshot.compressed.batch.size"),
                static_cast<double>(body["compressedResultData"].get<std::string>().size()));
    }
    auto created = f.core->WithMessage("creating snapshot log request");
    ASSERT_EQ(created.size(), 1u);
    const auto* is_compressed = created[0].Find("is_compressed");
    ASSERT_NE(is_compressed, nullptr);
    // is_compressed is true when either of the two lists went compressed.
    EXPECT_EQ(std::get<bool>(is_compressed->value), c.sq_compressed || c.dr_compressed);
  }
}

TEST(Collector, FailedCompressionSendsTheListAsItIs) {
  Fixture f;
  // A compress function that always fails drives both lists down the fallback path that sends them
  // as plain JSON.
  f.deps.compress = [](std::string_view, const logging::Logger&) -> utils::Result<std::string> {
    return Error("gzip: out of memory");
  };
  OsqueryResultLog batch{std::string(kScheduledQuery)};
  batch.AddScheduledQuery(SqItem("q1", "a"), 600000, 1 << 30);
  batch.AddDetectorRule(DrItem("r1"), 600000, 1 << 30);
  PostSnapshotLog(f.deps, f.ctx, batch, kTriggerBatchInterval);
  auto posts = f.dp.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body["resultData"].size(), 1u);
  EXPECT_EQ(posts[0].body["data"].size(), 1u);
  EXPECT_FALSE(posts[0].body.contains("compressedResultData"));
  EXPECT_FALSE(posts[0].body.contains("compressedData"));
  EXPECT_TRUE(f.core->Has("failed to compress scheduled queries snapshot data"));
  EXPECT_TRUE(f.core->Has("failed to compress snapshot data"));
  EXPECT_EQ(f.Metric("log.scheduledQueries.compression_error"), 1);
  EXPECT_EQ(f.Metric("log.detectorRules.snapshot.compression_error"), 1);
}

TEST(Collector, FailedPostLosesOnlyTheTakenBatch) {
  Fixture f;
  OsqueryResultLog batch{std::string(kScheduledQuery)};
  batch.AddScheduledQuery(SqItem("lost", "a"), 10, 1000);
  batch.AddDetectorRule(DrItem("lost-rule"), 10, 1000);
  f.dp.FailNext();
  PostSnapshotLog(f.deps, f.ctx, batch, kTriggerBatchInterval);
  auto failed = f.core->WithMessage("failed to submit snapshot logs");
  ASSERT_EQ(failed.size(), 1u);
  const auto* ids = failed[0].Find("scheduled_query_ids");
  ASSERT_NE(ids, nullptr);
  // The error log still names the items that were taken and lost.
  EXPECT_EQ(std::get<std::vector<std::string>>(ids->value), std::vector<std::string>{"lost"});
  EXPECT_EQ(f.Metric("log.snapshot.post.fail"), 1);

  batch.AddScheduledQuery(SqItem("next", "b"), 10, 1000);
  PostSnapshotLog(f.deps, f.ctx, batch, kTriggerBatchInterval);
  auto posts = f.dp.Posts();
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(posts[1].body["resultData"].size(), 1u);
  EXPECT_EQ(posts[1].body["resultData"][0]["scheduledQueryId"], "next");
  // The lost rule does not come back: after the failure the detector rule list is empty.
  EXPECT_EQ(posts[1].body["data"], json::array());
  EXPECT_EQ(f.Metric("log.snapshot.post.fail"), 0);
}

TEST(Collector, StatusBatchOnSignalAndTicker) {
  OsqueryStatusLog batch;  // outlives the collector
  Fixture f;
  f.StartStatus(batch);
  // The first status tick finds nothing, logs that fact and counts the interval, but does not
  // post.
  f.clock.Advance(seconds(600));
  ASSERT_TRUE(f.WaitLog("no status log will be posted"));
  EXPECT_EQ(f.Metric("log.status.batch.interval_reached"), 1);

  LogDataItem dr = DrItem("r1");
  // A status item carries a log message instead of a snapshot.
  dr.Snapshot.reset();
  dr.LogMessage = "boom";
  batch.AddDetectorRule(dr);
  ResultLogDataItem sq;
  sq.ScheduledQueryID = "q1";
  sq.LogMessage = "denied";
  batch.AddScheduledQueryAndCheck(sq, 2);  // two items of a size of 2: the signal
  auto posts = f.dp.WaitPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body["logType"], "status");
  EXPECT_EQ(posts[0].body["data"][0]["logMessage"], "boom");
  EXPECT_EQ(posts[0].body["data"][0]["ruleName"], "r1");
  EXPECT_EQ(posts[0].body["resultData"][0]["scheduledQueryId"], "q1");
  EXPECT_FALSE(posts[0].body.contains("compressedData"));
  ASSERT_TRUE(f.WaitLog("successfully submitted status log"));
  EXPECT_EQ(f.Metric("log.status.batch.size_reached"), 1);
  EXPECT_EQ(f.Metric("log.status.batch.size"), 1);
  EXPECT_EQ(f.Metric("log.scheduledQueries.status.batch.size"), 1);
  EXPECT_EQ(f.Metric("log.status.post.fail"), 0);

  f.dp.FailNext();
  batch.AddScheduledQuery(sq);
  // A direct post with a failing client checks the status failure log and metric without waiting
  // on the ticker.
  PostStatusLog(f.deps, f.ctx, batch, kTriggerBatchInterval);
  EXPECT_TRUE(f.core->Has("failed to submit status logs"));
  EXPECT_EQ(f.Metric("log.status.post.fail"), 1);
}

TEST(Collector, NewIntervalTakesEffectAfterTheNextPost) {
  OsqueryResultLog batch{std::string(kDetectorRule)};  // outlives the collector
  Fixture f;
  f.StartSnapshot(batch);
  const auto t0 = f.clock.Now();
  {
    // Exclusive lock, since the collector reads the same settings under the shared lock.
    std::unique_lock<std::shared_mutex> lock(f.lock);
    f.config.LogPluginBatch.SnapshotLogBatchConfig.DetectorRuleInterval = seconds(30);
  }
  // The old period still holds until a post.
  f.clock.Advance(seconds(120));
  ASSERT_TRUE(f.WaitLog("reset ticker with new batch interval"));
  auto reset = f.core->WithMessage("reset ticker with new batch interval")[0];
  EXPECT_EQ(std::get<std::chrono::nanoseconds>(reset.Find("current_batch_interval")->value),
            seconds(120));
  EXPECT_EQ(std::get<std::chrono::nanoseconds>(reset.Find("new_batch_interval")->value),
            seconds(30));
  EXPECT_EQ(f.core->WithMessage("batch interval reached").size(), 1u);
  // The next tick comes after the new period, well before the old one.
  batch.AddDetectorRule(DrItem("r1"), 10, 1000);
  for (int i = 0; i < 8 && f.dp.Posts().empty(); ++i) {
    f.clock.Advance(seconds(30));
    f.dp.WaitPosts(1, std::chrono::milliseconds(100));
  }
  auto posts = f.dp.WaitPosts(1);
  ASSERT_EQ(posts.size(), 1u);
  // After the reset at t0 + 120 s the next tick falls at t0 + 150 s, well before the old period
  // would end at t0 + 240 s.
  EXPECT_LE(posts[0].at, t0 + seconds(180));
}

TEST(Collector, BatchIntervalAndJitter) {
  Fixture f;
  f.config.JitterVrkCall["postScheduledQueryLog"] = {seconds(10), seconds(10)};
  // The detector rule entry is given 40 and 20 seconds, and its case below expects a jitter
  // between 20 and 40 seconds.
  f.config.JitterVrkCall["postDetectorRuleLog"] = {seconds(40), seconds(20)};
  struct Case {
    std::string type;
    LoggerJitterConfig jitter;
    utils::Duration interval, min, max;
  };
  const Case cases[] = {
      {"SCHEDULED_QUERY", {"postScheduledQueryLog", false}, seconds(60), seconds(10), seconds(10)},
      {"SCHEDULED_QUERY", {"postScheduledQueryLog", true}, seconds(60), seconds(0), seconds(0)},
      {"SCHEDULED_QUERY", {"absent", false}, seconds(60), seconds(0), seconds(0)},
      {"DETECTOR_RULE", {"postDetectorRuleLog", false}, seconds(120), seconds(20), seconds(40)},
      {"OTHER", {"absent", false}, seconds(120), seconds(0), seconds(0)},
  };
  for (const auto& c : cases) {
    BatchInterval b = GetBatchInterval(c.type, f.deps, c.jitter);
    EXPECT_EQ(b.interval, c.interval) << c.type;
    EXPECT_GE(b.jitter, c.min) << c.type << " " << c.jitter.entry;
    EXPECT_LE(b.jitter, c.max) << c.type << " " << c.jitter.entry;
  }
  EXPECT_TRUE(f.core->Has(
      "unknown query type, set the osquery logger batch interval with detector rule batch "
      "interval"));
}

TEST(VrkLoggerPlugin, CancellingEndsEveryCollectorWithoutALastPost) {
  Fixture f;
  auto agent = utils::WithCancel(utils::Context::Background());
  VrkLogger::Deps deps;
  deps.agent_ctx = agent.ctx();
  deps.dp = &f.dp;
  deps.logger = f.logger;
  deps.settings = {&f.config, &f.lock};
  deps.metrics = &f.metrics;
  deps.clock = &f.clock;
  deps.rng = &f.rng;
  VrkLogger plugin(deps);
  // The plugin starts three collectors, one each for scheduled queries, detector rules and status,
  // hence three timers.
  ASSERT_TRUE(f.clock.WaitForTimers(3));
  EXPECT_EQ(plugin.Plugin()->Name(), "vrkLogger");
  EXPECT_EQ(plugin.Plugin()->RegistryName(), "logger");
  plugin.batches().scheduled_query.AddScheduledQuery(SqItem("q1", "a"), 10, 1000);
  plugin.batches().status.AddScheduledQuery(ResultLogDataItem{});
  // Items are added just before cancelling; the test then checks that no collector posts them on
  // its way out.
  agent.Cancel();
  ASSERT_TRUE(f.WaitLog("received context done signal, stop collecting logs", 3));
  auto done = f.core->WithMessage("received context done signal, stop collecting logs");
  std::set<std::string> kinds;
  // Snapshot collectors log a query_type and the status collector logs only a log_type, so each
  // record is keyed by whichever it has.
  for (const auto& d : done) kinds.insert(d.Text("query_type").value_or(*d.Text("log_type")));
  EXPECT_EQ(kinds, (std::set<std::string>{"SCHEDULED_QUERY", "DETECTOR_RULE", "status"}));
  EXPECT_TRUE(f.dp.Posts().empty());
}

}  // namespace
}  // namespace vireth::common::osquery::logger
