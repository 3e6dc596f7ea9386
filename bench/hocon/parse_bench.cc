// Parse time and peak heap of the HOCON reader on generated agent-style
// documents of 1 MB and 10 MB. Peak heap is measured by counting every
// allocation made while one parse runs (the input text excluded).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "common/hocon/hocon.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void Track(size_t n) {
  size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Every allocation carries its size in a header so frees can be counted.
void* operator new(size_t n) {
  auto* p = static_cast<size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (p == nullptr) throw std::bad_alloc();
  *p = n;
  Track(n);
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* base = reinterpret_cast<size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  g_live.fetch_sub(*base, std::memory_order_relaxed);
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using vireth::common::hocon::ParseResource;
using vireth::common::hocon::ParseString;

// An agent-style document: sections of nested objects, texts, paths,
// numbers, durations, lists, comments and substitutions.
std::string Generate(size_t target) {
  std::string out = "defaults { owner = vireth, region = \"us-east-1\" }\n";
  char buf[1024];
  for (int i = 0; out.size() < target; ++i) {
    std::snprintf(buf, sizeof buf,
                  "# section %d\n"
                  "section_%d {\n"
                  "  name = \"service-%d\"\n"
                  "  endpoint = \"https://svc-%d.{region}.example.com/api\"\n"
                  "  path = /var/lib/vireth/data/%d\n"
                  "  timeout = 30 seconds\n"
                  "  retries = %d\n"
                  "  ratio = 0.75\n"
                  "  enabled = true\n"
                  "  tags = [\"alpha\", \"beta\", %d]\n"
                  "  limits { cpu = 2, memory = 512, interval = 5m } // resource limits\n"
                  "  owner = ${defaults.owner}\n"
                  "}\n",
                  i, i, i, i, i, i % 7, i);
    out += buf;
  }
  return out;
}

const std::string& Document(size_t mb) {
  static std::string one = Generate(1 << 20);
  static std::string ten = Generate(10 << 20);
  return mb == 1 ? one : ten;
}

// `peak` is taken before the counters are filled in: that allocates too.
void Report(benchmark::State& state, size_t input, size_t peak) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input));
  state.counters["input_MB"] = static_cast<double>(input) / (1 << 20);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_per_input"] = static_cast<double>(peak) / static_cast<double>(input);
}

void BM_ParseString(benchmark::State& state) {
  const std::string& text = Document(static_cast<size_t>(state.range(0)));
  size_t baseline = g_live.load();
  size_t peak = 0;
  for (auto _ : state) {
    g_peak.store(g_live.load());
    auto config = ParseString(text);
    if (!config.ok()) {
      state.SkipWithError(config.error().Text().c_str());
      return;
    }
    peak = std::max(peak, g_peak.load() - baseline);
    benchmark::DoNotOptimize(config);
    // Freeing the tree is not part of the parse.
    state.PauseTiming();
    { auto drop = std::move(config); }
    state.ResumeTiming();
  }
  Report(state, text.size(), peak);
}

void BM_ParseResource(benchmark::State& state) {
  const std::string& text = Document(static_cast<size_t>(state.range(0)));
  auto path = std::filesystem::temp_directory_path() /
              ("hocon_bench_" + std::to_string(::getpid()) + ".conf");
  std::ofstream(path, std::ios::binary) << text;
  size_t baseline = g_live.load();
  size_t peak = 0;
  for (auto _ : state) {
    g_peak.store(g_live.load());
    auto config = ParseResource(path.string());
    if (!config.ok()) {
      state.SkipWithError(config.error().Text().c_str());
      break;
    }
    peak = std::max(peak, g_peak.load() - baseline);
    benchmark::DoNotOptimize(config);
    // Freeing the tree is not part of the parse.
    state.PauseTiming();
    { auto drop = std::move(config); }
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
  Report(state, text.size(), peak);
}

BENCHMARK(BM_ParseString)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseResource)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
