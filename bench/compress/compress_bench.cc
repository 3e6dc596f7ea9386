// Throughput of the in-memory JSON payload compression beside zlib at level 9
// alone, and the peak memory of streaming a 100 MB file through the
// streaming compressor.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/compress/compress.h"
#include "common/compress/compressor.h"
#include "common/fileio/file_io.h"

namespace {

using vireth::common::compress::Compress;
using vireth::common::compress::Compressor;

// A 500 KB batch of result rows as JSON, like a logger batch.
std::string Batch() {
  // Appends rows until the text reaches 512000 bytes. The last row overshoots, so the batch ends
  // slightly larger.
  std::string s = "[";
  for (int i = 0; s.size() < 500 * 1024; ++i) {
    if (i) s += ",";
    // The fields cycle with periods 17, 50 and 301, and pid and unixTime grow with i. This makes
    // rows repeat in part but never in full.
    s += "{\"name\":\"pack_processes_" + std::to_string(i % 17) +
         "\",\"hostIdentifier\":\"host-0042\",\"calendarTime\":\"Tue Dec 15 04:42:" +
         std::to_string(10 + i % 50) +
         " 2026 UTC\",\"unixTime\":" + std::to_string(1797475320 + i) + ",\"columns\":{\"pid\":\"" +
         std::to_string(1000 + i) + "\",\"path\":\"/usr/bin/proc" + std::to_string(i % 301) +
         "\",\"cmdline\":\"<arg & value>\"},\"action\":\"added\"}";
  }
  return s + "]";
}

// Times the one-shot Compress on the same batch in every iteration.
void BM_Compress(benchmark::State& state) {
  std::string batch = Batch();
  vireth::common::logging::Logger logger;
  for (auto _ : state) {
    auto out = Compress(batch, logger);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
  // kIsIterationInvariantRate multiplies the per-iteration size by the iteration count and divides
  // by elapsed time. The result is decimal megabytes per second.
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(batch.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond);

void BM_ZlibLevel9(benchmark::State& state) {
  std::string batch = Batch();
  // Sized once to compressBound, the worst case for this input, so compress2 always has room. The
  // allocation also stays out of the timed loop.
  std::string out(compressBound(batch.size()), '\0');
  for (auto _ : state) {
    // Must be reset each iteration, because compress2 overwrites it with the compressed length.
    uLongf n = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &n,
              reinterpret_cast<const Bytef*>(batch.data()), batch.size(), 9);
    benchmark::DoNotOptimize(n);
  }
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(batch.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ZlibLevel9)->Unit(benchmark::kMillisecond);

// The current resident set in KB.
long RssKb() {
  long pages_total = 0, pages_resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  // The second statm field is resident pages. If it cannot be read, the result is 0.
  if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(f);
  // Pages times kilobytes per page: 1000 pages of 4096 bytes give 4000 KB.
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Streams a 100 MB file; reports how far the resident set rose above its
// level before the run, sampled after every read of the stream (the file
// pages read stay out of it: they are page cache, not process memory).
void BM_StreamPeakMemory(benchmark::State& state, const char* type) {
  // mkdtemp fills in the XXXXXX of tmpl in place and returns it. The file lives in this fresh
  // directory, which is removed at the end.
  char tmpl[] = "/tmp/compress_bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/big.bin";
  {
    std::ofstream f(path, std::ios::binary);
    // 100 chunks of 1 MiB give 104857600 bytes.
    std::string chunk(1 << 20, '\0');
    uint32_t x = 7;
    for (int i = 0; i < 100; ++i) {
      for (size_t j = 0; j < chunk.size(); ++j) {
        // Every fourth byte is the top byte of a linear congruential sequence, and the rest cycle
        // through 23 letters. The seed is fixed at 7, so the file is partly compressible and the
        // same on every run.
        x = x * 1103515245u + 12345u;
        chunk[j] = j % 4 == 0 ? static_cast<char>(x >> 24) : static_cast<char>('a' + j % 23);
      }
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  vireth::common::fileio::PluginFileIo io;
  // Taken after the file is written and the chunk buffer is freed, so only the streaming run
  // counts toward the growth.
  long before = RssKb();
  long peak = before;
  int64_t compressed = 0;
  for (auto _ : state) {
    Compressor c(type, io);
    auto stream = c.Compress(path);
    // Allocated after the baseline, so its 32 KiB is part of the reported growth.
    std::string buf(32 * 1024, '\0');
    while (true) {
      auto n = (*stream)->Read(buf.data(), buf.size());
      // A read error ends the loop the same way as the end of the stream (0 bytes).
      if (!n.ok() || *n == 0) break;
      // Sampled after each read, while the compressor's buffers are live.
      peak = std::max(peak, RssKb());
    }
    // Read once the stream has been drained.
    compressed = c.CompressedSize();
  }
  state.counters["peak_rss_growth_KB"] = static_cast<double>(peak - before);
  state.counters["compressed_MB"] = static_cast<double>(compressed) / 1e6;
  state.SetBytesProcessed(state.iterations() * 100 * (1 << 20));
  std::filesystem::remove_all(dir);
}
// One iteration per format, in wall-clock time. The captured string is the type passed to
// Compressor.
BENCHMARK_CAPTURE(BM_StreamPeakMemory, tar_zstd, "tar-zstd")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamPeakMemory, tgz, "tgz")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamPeakMemory, zip, "zip")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamPeakMemory, snappy, "snappy")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamPeakMemory, lz4, "lz4")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
