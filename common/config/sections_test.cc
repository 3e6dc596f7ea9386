/*
 * Tests the section readers declared in sections.h against FakeDocument trees, one section at a
 * time. Most tests start from ValidDoc, change one key with Set or Erase, and compare the reader's
 * error text or parsed record with a fixed expectation. Readers that return a Result are wrapped
 * by Text, so every case compares plain strings and an empty string means success. Other tests
 * read documents that omit whole sections and check the defaults each reader fills in. They also
 * check how out-of-range values are clamped or rejected, and how build suffixes choose the default
 * log paths.
 */
#include "common/config/sections.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/config/fake_document.h"
#include "common/config/service_sections.h"

namespace vireth::common::config {
namespace {

using namespace std::chrono_literals;
using Leaf = FakeDocument::Leaf;

// The sections every loadable file carries, with valid values.
FakeDocument ValidDoc() {
  // Every BrokenCase first runs its reader on this document and expects no error, so each key set
  // here must satisfy the check that some case later breaks. The monitoring interval is given as
  // the string "60" because query sections keep their fields as text.
  FakeDocument d;
  d.Set("logging.lumberjackLogger.filename", std::string("/var/log/vrk-agent/agent.log"))
      .Set("logging.lumberjackLogger.maxsize", int64_t{20})
      .Set("pellixlogging.lumberjackLogger.filename", std::string("/var/log/vrk-agent/ev.log"))
      .Set("extensionServer.name", std::string("vrk-agent"))
      .Set("extensionServer.socket", std::string("/var/osquery/osquery.em"))
      .Set("authConfig.rpVersion", std::string("1.1"))
      .Set("authConfig.rpTokenEndpoint", std::string("https://auth.{region}.{domain_name}"))
      .Set("authConfig.rpTokenPath", std::string("/20180711/resourcePrincipalToken"))
      .Set("authConfig.rpSessionTokenPath", std::string("/v1/resourcePrincipalSessionToken"))
      .Set("authConfig.queryRpTokenPath", std::string("/20230505/queryToken"))
      .Set("certificateConfig.certExpiresAfter", Leaf(std::chrono::nanoseconds(720h)))
      .Set("circuitBreaker.vrkDp.name", std::string("vrkDp"))
      .Set("jitterVrkCall.getConfig.max", Leaf(std::chrono::nanoseconds(10s)))
      .Set("monitoringQueries.q1.query", std::string("select 1"))
      .Set("monitoringQueries.q1.interval", std::string("60"));
  return d;
}

// Runs one section reader and gives its error text, or "" on success.
using ReaderFn = std::function<std::string(const Document&)>;
// Adapts any reader whose result has ok(), error() and Text() into a ReaderFn. GetAuthConfig and
// GetCertConfig return a struct with an optional error instead, so they are wrapped by hand
// further down.
template <typename F>
ReaderFn Text(F f) {
  return [f](const Document& d) {
    auto r = f(d);
    // Success maps to the empty string, so every expected message in the tables must be non-empty
    // to stay distinguishable from a pass.
    return r.ok() ? std::string() : r.error().Text();
  };
}

// One row of the broken-rule table: a label for failure output, an edit applied to a fresh
// ValidDoc, the reader to run, and the exact error text expected after the edit.
struct BrokenCase {
  std::string name;
  std::function<void(FakeDocument&)> edit;
  ReaderFn reader;
  std::string message;
};

// Each row breaks exactly one rule, so the message shows which check fires first for that edit.
TEST(SectionsTest, EachBrokenRuleGivesItsMessage) {
  auto logging = Text(GetLogConfig);
  auto pellix = Text(GetLogPellixConfig);
  auto ext = Text(GetExtensionServerConfig);
  auto jitter = Text(GetJitterConfig);
  // The same GetRetryConfig reads two sections. The flag false selects the retry keys and true the
  // healthcheckRetry keys, as the healthcheck row below edits only healthcheckRetry.* and still
  // expects the error.
  auto retry = Text([](const Document& d) { return GetRetryConfig(d, false); });
  auto health = Text([](const Document& d) { return GetRetryConfig(d, true); });
  auto breakers = Text(GetCircuitBreakerConfig);
  auto calls = Text(GetJitterVrkCallConfig);
  // The auth and cert readers hand back their record together with an optional error, so the error
  // text is taken from r.error directly rather than through Text.
  auto auth = ReaderFn([](const Document& d) {
    auto r = GetAuthConfig(d);
    return r.error ? r.error->Text() : std::string();
  });
  auto cert = ReaderFn([](const Document& d) {
    auto r = GetCertConfig(d);
    return r.error ? r.error->Text() : std::string();
  });
  auto queries = Text(GetQueryConfig);
  // The path and value are captured by value, so each returned edit owns its own copy after the
  // vector is built and can run on any document later.
  auto set = [](std::string path, Leaf v) {
    return [path, v](FakeDocument& d) { d.Set(path, v); };
  };
  auto erase = [](std::string path) { return [path](FakeDocument& d) { d.Erase(path); }; };

  // Notable rows: with both extension name and socket erased, the name message wins, so name is
  // checked before socket. "\"\"" as the endpoint counts as not set once its quotes are stripped.
  // An erased certExpiresAfter gives the same error as zero, so an absent duration reads as zero.
  // A monitoring query missing its interval reports the entry name q1 inside the message.
  // Thresholds 1.5 and -0.2 fail, while CircuitBreakerDefaultsKeyedByEntryName accepts exactly
  // 1.0.
  const std::vector<BrokenCase> cases = {
      {"no log file", erase("logging.lumberjackLogger.filename"), logging,
       "log file path is not configured"},
      {"no pellix file", erase("pellixlogging.lumberjackLogger.filename"), pellix,
       "log file path is not configured"},
      {"empty log file", set("logging.lumberjackLogger.filename", std::string()), logging,
       "log file path is not configured"},
      {"no extension name or socket",
       [](FakeDocument& d) { d.Erase("extensionServer.name").Erase("extensionServer.socket"); },
       ext, "extension manager server name is not set"},
      {"no extension socket", erase("extensionServer.socket"), ext,
       "extension socket path is not set"},
      {"jitter max 16m", set("jitter.max", Leaf(std::chrono::nanoseconds(16min))), jitter,
       "jitter max should not be greater than 15 minutes"},
      {"jitter max below min",
       [](FakeDocument& d) {
         // Max 2s with min 3s fails the ordering rule. The next row sets only min to 40s and fails
         // the same way, so the default jitter max lies below 40s.
         d.Set("jitter.max", Leaf(std::chrono::nanoseconds(2s)))
             .Set("jitter.min", Leaf(std::chrono::nanoseconds(3s)));
       },
       jitter, "jitter max should be greater than jitter min"},
      {"jitter min above default max", set("jitter.min", Leaf(std::chrono::nanoseconds(40s))),
       jitter, "jitter max should be greater than jitter min"},
      {"jitterVrkCall entry broken",
       set("jitterVrkCall.getConfig.max", Leaf(std::chrono::nanoseconds(20min))), calls,
       "jitter max should not be greater than 15 minutes"},
      {"retry waitMin above default waitMax",
       set("retry.waitMin", Leaf(std::chrono::nanoseconds(90s))), retry,
       "waitMax should be greater than waitMin"},
      {"healthcheck waitMax below waitMin",
       [](FakeDocument& d) {
         // A waitMin of 30s with a waitMax of 20s is out of order. The retry row above shows the
         // default side of this rule: a waitMin of 90s exceeds the default waitMax of 60s checked
         // in JitterAndRetryBoundaries.
         d.Set("healthcheckRetry.waitMin", Leaf(std::chrono::nanoseconds(30s)))
             .Set("healthcheckRetry.waitMax", Leaf(std::chrono::nanoseconds(20s)));
       },
       health, "waitMax should be greater than waitMin"},
      {"breaker without name", set("circuitBreaker.vrkDp.name", std::string()), breakers,
       "the service name is not defined for the circuit breaker"},
      {"breaker threshold 1.5", set("circuitBreaker.vrkDp.failureRateThreshold", 1.5), breakers,
       "the failure rate threshold should less than 1 and greater than 0"},
      {"breaker threshold negative", set("circuitBreaker.vrkDp.failureRateThreshold", -0.2),
       breakers, "the failure rate threshold should less than 1 and greater than 0"},
      {"no rpVersion", erase("authConfig.rpVersion"), auth,
       "resource principal version is not set"},
      {"rpVersion 2.2", set("authConfig.rpVersion", std::string("2.2")), auth,
       "resource principal version 2.2 is not support, vireth uses the resource principal 1.1"},
      {"no rpTokenEndpoint", erase("authConfig.rpTokenEndpoint"), auth,
       "resourcePrincipalToken endpoint is not set"},
      {"rpTokenEndpoint only quotes", set("authConfig.rpTokenEndpoint", std::string("\"\"")), auth,
       "resourcePrincipalToken endpoint is not set"},
      {"no rpTokenPath", erase("authConfig.rpTokenPath"), auth,
       "resourcePrincipalToken path is not set"},
      {"no rpSessionTokenPath", erase("authConfig.rpSessionTokenPath"), auth,
       "resourcePrincipalSessionToken path is not set"},
      {"no queryRpTokenPath", erase("authConfig.queryRpTokenPath"), auth,
       "queryResourcePrincipalToken path is not set"},
      {"no certExpiresAfter", erase("certificateConfig.certExpiresAfter"), cert,
       "invalid cert renew duration specified"},
      {"zero certExpiresAfter",
       set("certificateConfig.certExpiresAfter", Leaf(std::chrono::nanoseconds(0))), cert,
       "invalid cert renew duration specified"},
      {"monitoring query without interval", erase("monitoringQueries.q1.interval"), queries,
       "failed to get queryConfig for q1 due to the interval is missing"},
      {"monitoring query without query", erase("monitoringQueries.q1.query"), queries,
       "failed to get queryConfig for q1 due to the query is missing"},
  };
  // Two fresh documents are used per row. The first proves the reader passes on the untouched
  // base, so a mismatch on the second can only come from that row's edit and not from something
  // left over by another row.
  for (const auto& c : cases) {
    FakeDocument valid = ValidDoc();
    EXPECT_EQ(c.reader(valid), "") << c.name << " (valid base)";
    FakeDocument d = ValidDoc();
    c.edit(d);
    EXPECT_EQ(c.reader(d), c.message) << c.name;
  }
}

// A value of the wrong kind must yield an error whose text begins with the full key path, a colon,
// and the expected kind. Only this prefix is compared, because any text after it is not pinned.
TEST(SectionsTest, ValueOfWrongKindNamesKeyAndKind) {
  struct Case {
    std::string path;
    Leaf value;
    ReaderFn reader;
    std::string prefix;
  };
  // The integer 30 is rejected where a duration is expected, and the integer 1 where a number is
  // expected, so these readers do not convert an int64 leaf into those kinds.
  const std::vector<Case> cases = {
      {"jitter.max", std::string("soon"), Text(GetJitterConfig), "jitter.max: expected a duration"},
      {"jitter.max", int64_t{30}, Text(GetJitterConfig), "jitter.max: expected a duration"},
      {"retry.max", std::string("many"),
       Text([](const Document& d) { return GetRetryConfig(d, false); }),
       "retry.max: expected an integer"},
      {"logging.debug", std::string("maybe"), Text(GetLogConfig),
       "logging.debug: expected a boolean"},
      {"circuitBreaker", std::vector<std::string>{"a"}, Text(GetCircuitBreakerConfig),
       "circuitBreaker: expected an object"},
      {"circuitBreaker.vrkDp.failureRateThreshold", int64_t{1}, Text(GetCircuitBreakerConfig),
       "circuitBreaker.vrkDp.failureRateThreshold: expected a number"},
  };
  for (const auto& c : cases) {
    FakeDocument d = ValidDoc();
    // Removes the only child ValidDoc puts under circuitBreaker, so the list set next is the key's
    // whole content.
    if (c.path == "circuitBreaker") d.Erase("circuitBreaker.vrkDp.name");
    d.Set(c.path, c.value);
    std::string text = c.reader(d);
    // rfind with start position 0 only matches at the beginning of the string, so this is a prefix
    // test that returns 0 on a match.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.path << ": " << text;
  }
}

// Checks the bounds the compute-limit reader applies to cpu and mem. memPercent is passed through
// unchanged.
TEST(SectionsTest, ComputeResourceLimitsAreBounded) {
  struct Case {
    int64_t cpu, mem;
    uint32_t want_cpu;
    uint64_t want_mem;
  };
  // Expected results per row: cpu 11 is capped to 10 and mem 300000000 to 262144000. A cpu of 0
  // becomes 10 while a mem of 1 is kept. A mem of 0 becomes 262144000. Both -1 values take the
  // caps. The caps themselves, 10 and 262144000, pass unchanged. So any value outside 1 through
  // the cap becomes the cap.
  for (const Case& c : std::vector<Case>{{11, 300000000, 10, 262144000},
                                         {0, 1, 10, 1},
                                         {5, 0, 5, 262144000},
                                         {-1, -1, 10, 262144000},
                                         {10, 262144000, 10, 262144000}}) {
    FakeDocument d;
    d.Set("computeResourceLimit.cpu", c.cpu)
        .Set("computeResourceLimit.mem", c.mem)
        .Set("computeResourceLimit.memPercent", int64_t{40});
    auto r = GetComputeResourceLimitConfig(d);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Cpu, c.want_cpu) << c.cpu;
    EXPECT_EQ(r->Mem, c.want_mem) << c.mem;
    EXPECT_EQ(r->MemPercent, 40u);
  }
}

// With nothing but name and socket set, the reader gives a 3s timeout and two server options in a
// fixed order: server timeout first, then ping interval at 5s. The option values follow the
// configured timeout and interval rather than staying at these defaults.
TEST(SectionsTest, ExtensionServerDefaultsAndOptionOrder) {
  FakeDocument d = ValidDoc();
  auto r = GetExtensionServerConfig(d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Timeout, 3s);
  ASSERT_EQ(r->ServerOpts.size(), 2u);
  EXPECT_EQ(r->ServerOpts[0].kind, ExtensionServerOption::Kind::kServerTimeout);
  EXPECT_EQ(r->ServerOpts[0].value, 3s);
  EXPECT_EQ(r->ServerOpts[1].kind, ExtensionServerOption::Kind::kPingInterval);
  EXPECT_EQ(r->ServerOpts[1].value, 5s);

  // Sets 7s and 2s. Both option values are expected to change with them, and perfTestSocket is
  // carried through as given.
  d.Set("extensionServer.timeout", Leaf(std::chrono::nanoseconds(7s)))
      .Set("extensionServer.interval", Leaf(std::chrono::nanoseconds(2s)))
      .Set("extensionServer.perfTestSocket", std::string("/tmp/perf.em"));
  r = GetExtensionServerConfig(d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Timeout, 7s);
  EXPECT_EQ(r->ServerOpts[0].value, 7s);
  EXPECT_EQ(r->ServerOpts[1].value, 2s);
  EXPECT_EQ(r->PerfTestSocket, "/tmp/perf.em");
}

// Checks the batch defaults read from an empty document. It also checks that one snapshot interval
// key feeds both the scheduled-query and the detector-rule interval.
TEST(SectionsTest, BatchDefaultsAndTheSharedSnapshotInterval) {
  FakeDocument empty;
  auto r = GetLogBatchConfig(empty);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->SnapshotLogBatchConfig.ScheduledQueryInterval, 5min);
  EXPECT_EQ(r->SnapshotLogBatchConfig.DetectorRuleInterval, 5min);
  EXPECT_EQ(r->SnapshotLogBatchConfig.Size, 500000);
  EXPECT_EQ(r->SnapshotLogBatchConfig.CompressThreshold, 500000);
  EXPECT_EQ(r->StatusLogBatchConfig.Interval, 10min);
  EXPECT_EQ(r->StatusLogBatchConfig.Size, 5);

  FakeDocument d;
  // A single interval of 2min is expected in both ScheduledQueryInterval and DetectorRuleInterval.
  d.Set("logPluginBatch.snapshotLogPluginBatch.interval", Leaf(std::chrono::nanoseconds(2min)))
      .Set("logPluginBatch.snapshotLogPluginBatch.size", int64_t{0})
      .Set("logPluginBatch.statusLogPluginBatch.size", int64_t{50});
  r = GetLogBatchConfig(d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->SnapshotLogBatchConfig.ScheduledQueryInterval, 2min);
  EXPECT_EQ(r->SnapshotLogBatchConfig.DetectorRuleInterval, 2min);
  EXPECT_EQ(r->SnapshotLogBatchConfig.Size, 500000);  // an explicit 0 takes the default
  EXPECT_EQ(r->StatusLogBatchConfig.Size, 50);

  auto m = GetMetricsBatchConfig(empty);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Interval, 5min);
  // The metrics batch defaults to a 5min interval with size 0, unlike the log batches, where a
  // size of 0 is replaced.
  EXPECT_EQ(m->Size, 0);
}

// Jitter max of exactly 15min passes while 16min fails in the broken-rule table, so the 15-minute
// limit is inclusive. Min defaults to 1s when unset.
TEST(SectionsTest, JitterAndRetryBoundaries) {
  FakeDocument d;
  d.Set("jitter.max", Leaf(std::chrono::nanoseconds(15min)));
  auto j = GetJitterConfig(d);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->Max, 15min);
  EXPECT_EQ(j->Min, 1s);
  d.Set("jitter.max", Leaf(std::chrono::nanoseconds(5s)))
      .Set("jitter.min", Leaf(std::chrono::nanoseconds(5s)));
  EXPECT_TRUE(GetJitterConfig(d).ok());  // equal ends pass

  FakeDocument retry;
  retry.Set("retry.max", int64_t{3});
  auto r = GetRetryConfig(retry, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Max, 3);
  EXPECT_EQ(r->WaitMin, 10s);
  EXPECT_EQ(r->WaitMax, 60s);
  auto h = GetRetryConfig(retry, true);
  ASSERT_TRUE(h.ok());
  // retry.max of 3 does not reach the healthcheck reader, which keeps its own default of 10.
  EXPECT_EQ(h->Max, 10);  // not taken from retry
  retry.Set("adhocRetry.waitMin", Leaf(std::chrono::nanoseconds(60s)));
  EXPECT_TRUE(GetAdhocRetry(retry).ok());
  // The delete-agent retry reader defaults Max to 10 even though the document only sets retry and
  // adhocRetry keys.
  EXPECT_EQ(GetDeleteAgentRetry(retry)->Max, 10);
}

// The returned map is keyed by the entry's path segment ("dp"), not by its name field ("vrkDp").
// Fields an entry leaves unset take defaults such as the 0.8 threshold and the 2h timeout.
TEST(SectionsTest, CircuitBreakerDefaultsKeyedByEntryName) {
  FakeDocument d;
  d.Set("circuitBreaker.dp.name", std::string("vrkDp"))
      .Set("circuitBreaker.adhoc.name", std::string("vrkAdhoc"))
      .Set("circuitBreaker.adhoc.failureRateThreshold", 1.0)
      .Set("circuitBreaker.adhoc.minimumRequests", int64_t{4})
      .Set("circuitBreaker.adhoc.timeout", Leaf(std::chrono::nanoseconds(1min)));
  auto r = GetCircuitBreakerConfig(d);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  const auto& dp = r->at("dp");
  EXPECT_EQ(dp.Name, "vrkDp");
  EXPECT_EQ(dp.MaxRequestsInHalfOpen, 2u);
  EXPECT_EQ(dp.CountResetInterval, 5h);
  EXPECT_EQ(dp.Timeout, 2h);
  EXPECT_EQ(dp.MinimumRequests, 10u);
  EXPECT_DOUBLE_EQ(dp.FailureRateThreshold, 0.8);
  const auto& adhoc = r->at("adhoc");
  EXPECT_DOUBLE_EQ(adhoc.FailureRateThreshold, 1.0);
  EXPECT_EQ(adhoc.MinimumRequests, 4u);
  EXPECT_EQ(adhoc.Timeout, 1min);

  FakeDocument none;
  // A document with no circuitBreaker section is not an error and yields an empty map.
  auto empty = GetCircuitBreakerConfig(none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The build suffix is matched without regard to case ("Prod", "PROD", "STABLE"), and "dev" shares
// the unstable paths. Only the prod suffix turns debug off. The Windows paths split the start log
// and the events log between two different roots.
TEST(SectionsTest, DefaultLogFilesFollowTheBuildSuffix) {
  struct Case {
    std::string suffix;
    bool windows;
    std::string start, events;
    bool debug;
  };
  const std::vector<Case> cases = {
      {"Prod", false, "/var/log/vrk-agent/vrk-agent-start.log",
       "/var/log/vrk-agent/audit/vrk-events.log", false},
      {"STABLE", false, "/var/log/vrk-agent-stable/vrk-agent-start.log",
       "/var/log/vrk-agent-stable/audit/vrk-events.log", true},
      {"unstable", false, "/var/log/vrk-agent-unstable/vrk-agent-start.log",
       "/var/log/vrk-agent-unstable/audit/vrk-events.log", true},
      {"dev", false, "/var/log/vrk-agent-unstable/vrk-agent-start.log",
       "/var/log/vrk-agent-unstable/audit/vrk-events.log", true},
      {"PROD", true, "C:\\Program Files\\vrkagent\\logs\\vrkagent-start.log",
       "C:\\ProgramData\\vrkagent\\audit\\vrk-events.log", false},
      {"stable", true, "C:\\Program Files\\vrkagent-stable\\logs\\vrkagent-start.log",
       "C:\\ProgramData\\vrkagent-stable\\audit\\vrk-events.log", true},
  };
  for (const auto& c : cases) {
    LogConfig log = GetDefaultLogConfig(c.suffix, c.windows);
    LogPellixConfig ev = GetDefaultLogPellixConfig(c.suffix, c.windows);
    ASSERT_TRUE(log.rotating_file && ev.rotating_file);
    EXPECT_EQ(log.rotating_file->filename, c.start) << c.suffix;
    EXPECT_EQ(ev.rotating_file->filename, c.events) << c.suffix;
    EXPECT_EQ(log.debug, c.debug) << c.suffix;
    EXPECT_EQ(log.rotating_file->max_size, 20);
    EXPECT_EQ(log.rotating_file->max_age, 30);
    EXPECT_EQ(log.rotating_file->max_backups, 10);
    EXPECT_FALSE(log.rotating_file->local_time);
    EXPECT_TRUE(ev.rotating_file->compress);
  }
  // A LogConfig with no rotating file fails validation with "nil logger".
  EXPECT_EQ(logging::Validate(LogConfig{}).error().Text(), "nil logger");
}

// Sizes the document leaves out come back as zero, e.g. max_backups 0 here, rather than the 10
// that GetDefaultLogConfig uses.
TEST(SectionsTest, LogSectionPassesSizesAsRead) {
  FakeDocument d = ValidDoc();
  d.Set("logging.lumberjackLogger.maxage", int64_t{7})
      .Set("logging.lumberjackLogger.compress", true)
      .Set("logging.debug", true);
  auto r = GetLogConfig(d);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->debug);
  EXPECT_EQ(r->rotating_file->max_size, 20);
  EXPECT_EQ(r->rotating_file->max_age, 7);
  EXPECT_EQ(r->rotating_file->max_backups, 0);
  EXPECT_TRUE(r->rotating_file->compress);
  EXPECT_FALSE(r->rotating_file->local_time);
}

}  // namespace
}  // namespace vireth::common::config
