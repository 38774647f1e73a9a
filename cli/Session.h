// What every command shares: the common options, the gateway made from
// them, the credentials, and the hooks each exchange is given (the live
// trace on stderr, the trace kept for --trace-json and --curl, upload
// progress on a terminal, Ctrl+C as a cancel).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Gateway.h"
#include "Interrupt.h"
#include "Trace.h"

namespace cli {

struct CommonOptions {
  std::string gateway;   // --gateway / MORVIX_GATEWAY
  std::string corp;      // --corp / MORVIX_CORP
  std::string login;     // --login / MORVIX_LOGIN
  std::string codePage;  // --code-page
  double connectTimeout = 15;
  double stallTimeout = 30;
  double maxTime = 0;
  std::string cacert;
  bool insecure = false;
  std::string proxy;
  std::string passwordFile;
  bool json = false;
  bool verbose = false;
  std::string traceJson;
  bool curl = false;
};

// Whether stderr is a terminal; whether colour may be used on a descriptor
// (a terminal, and NO_COLOR unset or empty).
bool StderrIsTerminal();
bool ColourOn(int fd);

class Session : public UntTavrel::WireObserver {
 public:
  Session(const CommonOptions& options, const Interrupt& interrupt);
  ~Session() override;

  const CommonOptions& Options() const { return options_; }
  const Interrupt& Interruption() const { return interrupt_; }

  // The gateway of --gateway and the other settings; throws UsageError
  // naming a refused setting.
  const UntTavrel::Gateway& Gateway();
  // --corp, --login and the password; throws UsageError when one is missing.
  UntTavrel::Credentials Account();

  // The hooks for the exchanges; `withProgress` shows an upload bar on a
  // terminal, named by SetProgressLabel.
  UntTavrel::CallHooks Hooks(bool withProgress = false);
  // Starts a new bar (the one before it ends).
  void SetProgressLabel(std::string label);
  // Ends a progress bar line if one is showing.
  void EndProgress();

  // Milliseconds since the session started.
  std::int64_t ElapsedMs() const;
  // The time the last exchange ended (its OnEnd).
  std::chrono::steady_clock::time_point LastEnd() const { return lastEnd_; }

  // Writes --trace-json and prints --curl; call once the command is done.
  // Returns what went wrong writing the trace file, if anything: the
  // command's own result is printed first, whatever happens here.
  [[nodiscard]] std::optional<std::string> Finish();

  void OnDigest(const UntTavrel::DigestSteps& steps) noexcept override;
  void OnRequest(const UntTavrel::TracedRequest& request) noexcept override;
  void OnReply(const UntTavrel::TracedReply& reply) noexcept override;
  void OnTimings(const UntTavrel::TracedTimings& timings) noexcept override;
  void OnEnd(const UntTavrel::Reply& reply) noexcept override;

 private:
  void Show(std::size_t from) noexcept;
  void Progress(std::uint64_t sent, std::uint64_t total);

  const CommonOptions& options_;
  const Interrupt& interrupt_;
  std::optional<UntTavrel::Gateway> gateway_;
  UntTavrel::TraceRecorder recorder_;
  bool keepTrace_ = false;
  bool colour_ = false;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastEnd_ = start_;
  // The progress bar.
  std::string progressLabel_;
  bool progressShowing_ = false;
  std::chrono::steady_clock::time_point progressStart_{}, progressShown_{};
};

}  // namespace cli
