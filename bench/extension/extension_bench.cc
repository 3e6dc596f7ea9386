// Generate throughput and query latency of an agent table served to the
// osqueryd stand-in, beside a bare Thrift server of the same IDL that answers
// `query` with the same rows (the limit the transport sets).

#include <benchmark/benchmark.h>

#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/config/extension_server_config.h"
#include "common/osquery/extensionmanager/extension_manager.h"
#include "common/osquery/sdk/manager_client.h"
#include "common/osquery/testing/standin_process.h"
#include "common/osquery/thrift/ExtensionManager.h"

namespace {

namespace gen = ::vireth::common::osquery::thrift;
namespace em = ::vireth::common::osquery::extensionmanager;
namespace sdk = ::vireth::common::osquery::sdk;
namespace testing = ::vireth::common::osquery::testing;
using vireth::common::utils::Context;

// The row count of every query. RunQueries rejects any result that holds a different number of
// rows.
constexpr int kRows = 10000;
constexpr const char* kSql = "SELECT * FROM bench_rows";

// Five columns per row. path cycles over 97 values, and to_string prints score with six decimals,
// so i = 1 gives "0.250000".
sdk::Rows MakeRows() {
  sdk::Rows rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    rows.push_back({{"id", std::to_string(i)},
                    {"name", "process-" + std::to_string(i)},
                    {"path", "/usr/lib/vireth/bin/worker-" + std::to_string(i % 97)},
                    {"pid", std::to_string(1000 + i)},
                    {"score", std::to_string(i * 0.25)}});
  }
  return rows;
}

// The agent side: an extension serving a 10,000-row table to the stand-in.
struct StandInSetup {
  // Members are built in declaration order. dir must therefore come before socket, which is built
  // from dir.path().
  testing::TempDir dir;
  std::string socket = dir.path() + "/osquery.em";
  std::unique_ptr<testing::StandInProcess> standin;
  std::unique_ptr<em::ExtensionServer> server;
  // Built once and returned by the table callback through this. Every query gets a copy of these
  // rows.
  sdk::Rows rows = MakeRows();

  StandInSetup() {
    standin = std::make_unique<testing::StandInProcess>(
        socket, std::vector<std::string>{"--serve", "--interval", "0.2"});
    if (!standin->WaitFor("listening")) std::abort();
    vireth::common::config::ExtensionServerConfig cfg;
    cfg.Name = "bench";
    cfg.Socket = socket;
    cfg.Timeout = std::chrono::seconds(30);
    cfg.ServerOpts = {{vireth::common::config::ExtensionServerOption::Kind::kServerTimeout,
                       std::chrono::seconds(30)}};
    auto s = em::NewServer(cfg, vireth::common::logging::Logger());
    if (!s.ok()) std::abort();
    server = std::move(s).value();
    // The callback ignores the query context and returns the full table. No filtering happens on
    // this side.
    server->RegisterPlugin({std::make_shared<sdk::TablePluginAdapter>(
        "bench_rows",
        std::vector<sdk::ColumnDefinition>{{"id", "BIGINT", 0},
                                           {"name", "TEXT", 0},
                                           {"path", "TEXT", 0},
                                           {"pid", "INTEGER", 0},
                                           {"score", "DOUBLE", 0}},
        [this](const Context&, const sdk::QueryContext&)
            -> vireth::common::utils::Result<sdk::Rows> { return rows; })});
    if (!server->Run(Context::Background()).ok()) std::abort();
    if (!standin->WaitFor("healthy")) std::abort();
  }
};

// The limit: a plain Thrift server whose `query` returns the rows at once.
class EchoHandler : public gen::ExtensionManagerNull {
 public:
  // Keeps a reference, so the rows must outlive the handler. EchoSetup passes its own rows member.
  explicit EchoHandler(const sdk::Rows& rows) : rows_(rows) {}
  void query(gen::ExtensionResponse& out, const std::string&) override {
    out.status.code = 0;
    out.status.message = "OK";
    // Copies every row into each response without evaluating the SQL. This leaves only the Thrift
    // transport and serialization cost.
    out.response = rows_;
  }

 private:
  const sdk::Rows& rows_;
};

// rows is declared before server, so it is built before the handler refers to it and destroyed
// after the server is gone.
struct EchoSetup {
  testing::TempDir dir;
  std::string socket = dir.path() + "/echo.em";
  sdk::Rows rows = MakeRows();
  std::unique_ptr<apache::thrift::server::TThreadedServer> server;
  std::thread thread;

  EchoSetup() {
    using namespace apache::thrift;
    // Serves the same ExtensionManager IDL on a Unix socket path, with a buffered transport and
    // the binary protocol.
    server = std::make_unique<server::TThreadedServer>(
        std::make_shared<gen::ExtensionManagerProcessor>(std::make_shared<EchoHandler>(rows)),
        std::make_shared<transport::TServerSocket>(socket),
        std::make_shared<transport::TBufferedTransportFactory>(),
        std::make_shared<protocol::TBinaryProtocolFactory>());
    // serve() blocks, so it runs on its own thread. WaitForSocket then polls for up to 5 s until
    // the socket accepts connections.
    thread = std::thread([this] { server->serve(); });
    vireth::common::utils::Status st =
        sdk::WaitForSocket(socket, std::chrono::seconds(5), vireth::common::utils::Clock::System());
    if (!st.ok()) std::abort();
  }
  // stop() makes serve() return. Joining first would wait forever.
  ~EchoSetup() {
    server->stop();
    thread.join();
  }
};

// Built on first use and torn down at exit (which also stops the stand-in).
StandInSetup& StandIn() {
  static StandInSetup s;
  return s;
}
EchoSetup& Echo() {
  static EchoSetup s;
  return s;
}

// Each client gets a 30-second timeout. A failed open aborts the process.
std::unique_ptr<sdk::ManagerClient> Client(const std::string& socket) {
  sdk::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  auto c = sdk::ManagerClient::Open(socket, o);
  if (!c.ok()) std::abort();
  return std::move(c).value();
}

// One client is reused for every iteration, and each iteration is one full 10,000-row query.
void RunQueries(benchmark::State& state, const std::string& socket) {
  auto client = Client(socket);
  size_t rows = 0;
  for (auto _ : state) {
    auto r = client->QueryRows(kSql);
    // A short or failed result stops the run instead of counting toward the row rate.
    if (!r.ok() || r->size() != static_cast<size_t>(kRows)) {
      state.SkipWithError("query failed");
      break;
    }
    rows += r->size();
  }
  // kIsRate divides the row total by elapsed time, giving rows per second.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_Generate10kStandIn(benchmark::State& state) { RunQueries(state, StandIn().socket); }
void BM_Generate10kThriftEcho(benchmark::State& state) { RunQueries(state, Echo().socket); }

// Latency of queries with 8 running at once; each thread has its own client.
std::mutex g_lat_mu;  // guards g_latencies
// Samples from all threads of one run. Thread 0 clears it at the start of each run, since both
// latency benchmarks share it.
std::vector<double> g_latencies;
// Counts threads that have merged their samples. Thread 0 waits until it equals the thread count.
std::atomic<int> g_finished{0};

void Latency(benchmark::State& state, const std::string& socket) {
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lock(g_lat_mu);
    g_latencies.clear();
    g_finished = 0;
  }
  auto client = Client(socket);
  // Samples are kept per thread and merged once under the lock. The mutex is never taken inside
  // the timed loop.
  std::vector<double> mine;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = client->QueryRows(kSql);
    auto end = std::chrono::steady_clock::now();
    if (!r.ok()) {
      state.SkipWithError("query failed");
      break;
    }
    mine.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  {
    std::lock_guard<std::mutex> lock(g_lat_mu);
    g_latencies.insert(g_latencies.end(), mine.begin(), mine.end());
  }
  // Incremented only after the merge, so once it reaches the thread count every sample is in
  // g_latencies.
  ++g_finished;
  // Google Benchmark sums thread counters; report from one thread only,
  // once every thread has added its samples.
  if (state.thread_index() == 0) {
    while (g_finished.load() < state.threads()) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(g_lat_mu);
    auto v = g_latencies;
    std::sort(v.begin(), v.end());
    if (!v.empty()) {
      // With 8 threads × 25 iterations there are 200 samples, so p50 is the sorted value at index
      // 100.
      state.counters["p50_ms"] = v[v.size() / 2];
      // 200 × 99 / 100 gives index 198. The min keeps the index within bounds when there are few
      // samples.
      state.counters["p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
      state.counters["samples"] = static_cast<double>(v.size());
    }
  }
}

void BM_Latency8StandIn(benchmark::State& state) { Latency(state, StandIn().socket); }
void BM_Latency8ThriftEcho(benchmark::State& state) { Latency(state, Echo().socket); }

BENCHMARK(BM_Generate10kStandIn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Generate10kThriftEcho)->Unit(benchmark::kMillisecond)->UseRealTime();
// Eight threads of 25 queries each: 200 latency samples per run.
BENCHMARK(BM_Latency8StandIn)
    ->Threads(8)
    ->Iterations(25)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Latency8ThriftEcho)
    ->Threads(8)
    ->Iterations(25)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
