// The request log: one line per request, formatted and written on a thread
// of its own, so that the I/O threads that answer requests neither format
// nor write it. Lines leave in the order their requests were added, in
// batches: a burst of requests costs one write, not one per line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gatewaysim {

// What a request's line is made from, as the front saw it.
struct RequestLogEntry {
  double at = 0;  // Unix seconds, by the simulator's clock
  std::string method, path;
  int status = 0;
  double milliseconds = 0;
  std::string note;
};

class RequestLog {
 public:
  using Format = std::function<std::string(const RequestLogEntry&)>;
  // Given each line, in order, on the log's thread; null: stderr.
  using Sink = std::function<void(const std::string& line)>;

  // After a batch of several lines the thread lets the next ones gather for
  // `gather` before it looks again: under load one wake-up and one write
  // per pause, not per line; a line waits this long at most.
  RequestLog(Format format, Sink sink,
             std::chrono::milliseconds gather = std::chrono::milliseconds(2));
  // Writes what is still queued, then stops.
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void Add(RequestLogEntry entry);
  // Returns once every line added before the call has been written.
  void Flush();

 private:
  void Run();

  const Format format_;
  const Sink sink_;
  const std::chrono::milliseconds gather_;
  std::mutex mutex_;
  std::condition_variable queued_, written_;
  std::deque<RequestLogEntry> queue_;
  std::uint64_t added_ = 0, done_ = 0;  // lines added, lines written
  bool idle_ = false;                   // the thread waits for a line: wake it
  int flushing_ = 0;                    // callers waiting in Flush
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace gatewaysim
