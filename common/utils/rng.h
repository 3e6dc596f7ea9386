#pragma once

// Injected randomness for jitter: tests use a seeded generator, production a
// generator seeded from the operating system's CSPRNG.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

namespace vireth::common::utils {

class Rng {
 public:
  virtual ~Rng() = default;
  virtual uint64_t Next() = 0;

  // Uniform in [0, n); n must be positive.
  int64_t Int63n(int64_t n);
  // Uniform in [0, 1).
  double Float64();
  // Uniform in [min, max); min when max <= min.
  std::chrono::nanoseconds DurationBetween(std::chrono::nanoseconds min,
                                           std::chrono::nanoseconds max);
};

// A thread-safe Mersenne Twister with a fixed seed.
class SeededRng : public Rng {
 public:
  explicit SeededRng(uint64_t seed) : engine_(seed) {}
  uint64_t Next() override;

 private:
  std::mutex mu_;  // guards engine_
  std::mt19937_64 engine_;
};

// A SeededRng whose seed comes from getrandom(2).
std::unique_ptr<Rng> NewCryptoSeededRng();

// The process-wide generator (crypto-seeded).
Rng& DefaultRng();

}  // namespace vireth::common::utils
