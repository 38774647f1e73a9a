// Pace: submits spaced by their parts, the unit the gateway charges and
// limits by, on a clock that is given (so tests move time themselves).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace compose::bulk {

// A token bucket of one submit's depth (the "virtual scheduling" form): a
// submit of p parts may go once the previous ones' parts have been paid for
// at `partsPerSecond`, and then takes p / partsPerSecond seconds of the
// bucket. Over any stretch of time the parts sent stay within the rate
// times the stretch plus one submit.
class PartsPace {
 public:
  using Clock = std::chrono::steady_clock;

  // `partsPerSecond` <= 0: no limit.
  explicit PartsPace(double partsPerSecond) : rate_(partsPerSecond) {}

  // When a submit of `parts` may go, asked at `now`; its parts are taken at
  // once, so the next caller is scheduled behind it.
  Clock::time_point Take(std::size_t parts, Clock::time_point now) {
    if (rate_ <= 0) return now;
    const Clock::time_point start = std::max(now, next_);
    next_ = start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(parts) / rate_));
    return start;
  }

 private:
  double rate_;
  Clock::time_point next_{};
};

}  // namespace compose::bulk
