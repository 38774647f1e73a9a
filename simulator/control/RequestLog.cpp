#include "control/RequestLog.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace gatewaysim {
RequestLog::RequestLog(Format format, Sink sink, std::chrono::milliseconds gather)
    : format_(std::move(format)),
      sink_(std::move(sink)),
      gather_(gather),
      thread_([this] { Run(); }) {}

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
    // Under load (a batch of more than one line) the next lines gather
    // meanwhile, as nobody wakes the thread for them; a flush or a stop
    // cuts the pause short. A lone line is no load: the next one, as from
    // a script's requests one after another, is written as it comes.
    if (count > 1) {
      queued_.wait_for(lock, gather_, [this] { return stop_ || flushing_ > 0; });
    }
  }
}

}  // namespace gatewaysim
