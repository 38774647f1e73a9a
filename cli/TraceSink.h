// Where the wire trace goes: shown live on stderr (-v), kept and written as
// JSON (--trace-json FILE), as HAR (--trace-har FILE) and as curl commands
// (--curl) once the command is done. It watches every exchange of the command.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Gateway.h"
#include "ProgressBar.h"
#include "Trace.h"

namespace cli {

struct CommonOptions;

class TraceSink : public UntTavrel::WireObserver {
 public:
  // `progress`: the bar that a live trace line wipes first.
  TraceSink(const CommonOptions& options, ProgressBar& progress);

  // Whether any of -v, --trace-json, --trace-har and --curl wants the trace: only then
  // are the exchanges watched.
  bool Wanted() const { return wanted_; }
  // The time the last exchange ended (its OnEnd).
  std::chrono::steady_clock::time_point LastEnd() const { return lastEnd_; }

  // Writes --trace-json and --trace-har and prints --curl; call once the
  // command is done.
  // Returns what went wrong writing the trace file, if anything: the
  // command's own result is printed first, whatever happens here.
  [[nodiscard]] std::optional<std::string> Finish();

  void OnDigest(const UntTavrel::DigestSteps& steps) noexcept override;
  void OnRequest(const UntTavrel::TracedRequest& request) noexcept override;
  void OnReply(const UntTavrel::TracedReply& reply) noexcept override;
  void OnTimings(const UntTavrel::TracedTimings& timings) noexcept override;
  void OnEnd(const UntTavrel::Reply& reply) noexcept override;

 private:
  // The entries from `from` on, on stderr when -v.
  void Show(std::size_t from) noexcept;

  const CommonOptions& options_;
  ProgressBar& progress_;
  UntTavrel::TraceRecorder recorder_;
  bool wanted_ = false;
  bool colour_ = false;
  std::chrono::steady_clock::time_point lastEnd_ = std::chrono::steady_clock::now();
};

}  // namespace cli
