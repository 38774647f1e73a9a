#include "control/RequestLog.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace gatewaysim {
namespace {

// After a batch, the thread lets the next lines gather this long before it
// looks again: under load one wake-up and one write per pause, not per
// line; a line waits this long at most beyond its request.
constexpr auto kGather = std::chrono::milliseconds(2);

}  // namespace

RequestLog::RequestLog(Format format, Sink sink)
    : format_(std::move(format)), sink_(std::move(sink)), thread_([this] { Run(); }) {}

RequestLog::~RequestLog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  queued_.notify_all();
  thread_.join();
}

void RequestLog::Add(RequestLogEntry entry) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(entry));
    ++added_;
    wake = idle_;
    idle_ = false;
  }
  if (wake) queued_.notify_one();
}

void RequestLog::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = added_;
  ++flushing_;
  queued_.notify_one();
  written_.wait(lock, [&] { return done_ >= target; });
  --flushing_;
}

void RequestLog::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::deque<RequestLogEntry> batch;
  std::string text;
  for (;;) {
    idle_ = true;
    queued_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    idle_ = false;
    if (queue_.empty()) return;  // stopping, and nothing left
    batch.swap(queue_);
    lock.unlock();
    text.clear();
    for (const RequestLogEntry& entry : batch) {
      try {
        std::string line = format_(entry);
        if (sink_) {
          sink_(line);
        } else {
          text.append(line).push_back('\n');
        }
      } catch (...) {
        // A line that could not be made (out of memory): the others still go.
      }
    }
    // stderr is unbuffered: one write for the whole batch.
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
    const std::size_t count = batch.size();
    batch.clear();
    lock.lock();
    done_ += count;
    written_.notify_all();
    // Under load the next lines gather meanwhile (nobody wakes the thread
    // for them); a flush or a stop cuts the pause short.
    queued_.wait_for(lock, kGather, [this] { return stop_ || flushing_ > 0; });
  }
}

}  // namespace gatewaysim
