// A cheaper reading of the steady clock for times kept per use (last-use
// times, idle and age limits counted in seconds): on the process's own clock
// it reads the kernel's coarse monotonic clock, the same clock as
// std::chrono::steady_clock at tick resolution (a few milliseconds), which
// costs a fraction of a full reading. Any other clock (a test's virtual
// clock) is read as it is.
#pragma once

#include <time.h>

#include <chrono>

#include "lib/async/clock.hpp"

namespace corvel::infra {

class CoarseSteadyClock {
 public:
  explicit CoarseSteadyClock(const tavo::async::Clock& clock)
      : clock_(clock), coarse_(&clock == &tavo::async::system_clock()) {}

  tavo::async::Clock::steady_time now() const {
#if defined(CLOCK_MONOTONIC_COARSE)
    if (coarse_) {
      timespec ts;
      if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
        return tavo::async::Clock::steady_time(std::chrono::duration_cast<tavo::async::Clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    }
#endif
    return clock_.now();
  }

 private:
  const tavo::async::Clock& clock_;
  const bool coarse_;
};

}  // namespace corvel::infra
