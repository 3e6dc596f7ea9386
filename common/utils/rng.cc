/*
 * Draw logic shared by every generator. Int63n, Float64 and DurationBetween all derive from Next's
 * 64-bit words. SeededRng serializes its engine with a mutex, and DefaultRng holds one
 * crypto-seeded generator for the process.
 */
#include "common/utils/rng.h"

#include <sys/random.h>

#include <cstdlib>

namespace vireth::common::utils {

int64_t Rng::Int63n(int64_t n) {
  if (n <= 0) std::abort();  // a bug in the caller
  const uint64_t un = static_cast<uint64_t>(n);
  // Rejection sampling keeps the draw unbiased.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % un);
  uint64_t v;
  do {
    v = Next();
  } while (v >= limit);
  return static_cast<int64_t>(v % un);
}

// The top 53 bits scaled by 2^-53 fill a double's mantissa exactly, giving values in [0, 1).
double Rng::Float64() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

std::chrono::nanoseconds Rng::DurationBetween(std::chrono::nanoseconds min,
                                              std::chrono::nanoseconds max) {
  if (max <= min) return min;
  // With 60 s and 300 s, the offset is drawn in [0, 240 s) nanoseconds, so the result lies in [60
  // s, 300 s).
  return min + std::chrono::nanoseconds(Int63n((max - min).count()));
}

uint64_t SeededRng::Next() {
  std::lock_guard<std::mutex> lock(mu_);
  return engine_();
}

std::unique_ptr<Rng> NewCryptoSeededRng() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
    std::random_device rd;
    // Fallback when getrandom fails or returns short: two random_device draws are combined into
    // one 64-bit seed.
    seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  return std::make_unique<SeededRng>(seed);
}

Rng& DefaultRng() {
  // The function-local static is created once and never destroyed, so it stays usable by code that
  // runs during process exit.
  static Rng* rng = NewCryptoSeededRng().release();  // lives for the whole process
  return *rng;
}

}  // namespace vireth::common::utils
