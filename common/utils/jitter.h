#pragma once

// Random waits that spread the fleet's calls over time, and an exponential
// back-off.

#include <chrono>
#include <cstdint>

#include "common/utils/clock.h"
#include "common/utils/rng.h"

namespace vireth::common::utils {

// 0 to 59 whole seconds (drawn from `rng`) plus int(0.5 * 2^attempt) minutes:
// attempts 0, 1, 2, 3, 4 add 0, 1, 2, 4, 8 minutes.
Duration GetSleepWithJitter(int attempt, Rng& rng = DefaultRng());

// min + (max - min) * u, u uniform in [0, 1) from a fresh generator seeded
// with the nanosecond part of the clock's current time; `min` when the bounds
// are equal.
Duration GetOneTimeSleepWithJitter(Duration min, Duration max,
                                   const Clock& clock = Clock::System());
// The same draw from a given generator.
Duration GetOneTimeSleepWithJitter(Duration min, Duration max, Rng& rng);

// base * 2^attempt seconds, cut to whole seconds.
Duration GetSleepWithExponentialBackoff(int64_t base_seconds, int attempt);

}  // namespace vireth::common::utils
