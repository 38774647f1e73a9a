// The time the simulator goes by: challenge lifetimes, report delays and
// the times it stores all read one clock, so a test can move it instead of
// waiting or shortening a lifetime.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace gatewaysim {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in seconds.
  virtual double Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  double Now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
};

// A clock that moves only when told; shareable between threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = SystemClock().Now()) : now_(start) {}
  double Now() const override { return now_.load(); }
  void Advance(double seconds) {
    double current = now_.load();
    while (!now_.compare_exchange_weak(current, current + seconds)) {
    }
  }

 private:
  std::atomic<double> now_;
};

}  // namespace gatewaysim
