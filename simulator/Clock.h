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

// The simulator's one clock: another clock (the system's) moved forward by
// an offset that only grows, so a test can make a report due in 30 s, or a
// challenge's lifetime, pass at once; real time goes on from the moved point.
class MovableClock final : public Clock {
 public:
  explicit MovableClock(std::shared_ptr<const Clock> base) : base_(std::move(base)) {}
  double Now() const override { return base_->Now() + offset_.load(); }
  // Moves the clock forward; a negative or non-finite amount is the caller's
  // to refuse.
  void Advance(double seconds) {
    double current = offset_.load();
    while (!offset_.compare_exchange_weak(current, current + seconds)) {
    }
  }
  // How far the clock has been moved, in seconds.
  double Offset() const { return offset_.load(); }

 private:
  std::shared_ptr<const Clock> base_;
  std::atomic<double> offset_{0};
};

}  // namespace gatewaysim
