/*
 * Computes retry waits: seconds of jitter from a given generator or from one seeded by the clock,
 * on top of exponential growth in minutes or seconds.
 */
#include "common/utils/jitter.h"

#include <cmath>

namespace vireth::common::utils {

Duration GetSleepWithJitter(int attempt, Rng& rng) {
  const auto seconds = std::chrono::seconds(rng.Int63n(60));
  // Attempt 0 gives 0.5, which is cut to 0; each further attempt doubles the minutes.
  const auto minutes = static_cast<int64_t>(0.5 * std::pow(2.0, attempt));
  return seconds + std::chrono::minutes(minutes);
}

Duration GetOneTimeSleepWithJitter(Duration min, Duration max, Rng& rng) {
  const double u = rng.Float64();
  return min + Duration(static_cast<int64_t>(static_cast<double>((max - min).count()) * u));
}

Duration GetOneTimeSleepWithJitter(Duration min, Duration max, const Clock& clock) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count() %
      1000000000;
  // % can go negative for times before the epoch, so the remainder is shifted into 0 to 999999999.
  SeededRng rng(static_cast<uint64_t>(ns < 0 ? ns + 1000000000 : ns));
  return GetOneTimeSleepWithJitter(min, max, rng);
}

Duration GetSleepWithExponentialBackoff(int64_t base_seconds, int attempt) {
  const double secs = static_cast<double>(base_seconds) * std::pow(2.0, attempt);
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

}  // namespace vireth::common::utils
