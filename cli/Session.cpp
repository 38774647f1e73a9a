#include "Session.h"

#include "Output.h"

namespace cli {

Session::Session(const CommonOptions& options, const Interrupt& interrupt)
    : options_(options),
      interrupt_(interrupt),
      account_(options, interrupt),
      trace_(options, progress_) {}

UntTavrel::CallHooks Session::Hooks(bool withProgress) {
  UntTavrel::CallHooks hooks;
  if (trace_.Wanted()) hooks.observer = &trace_;
  hooks.cancel = &interrupt_.Token();
  if (withProgress && StderrIsTerminal()) {
    hooks.progress = [this](std::uint64_t sent, std::uint64_t total) {
      progress_.Update(sent, total);
    };
  }
  return hooks;
}

std::int64_t Session::ElapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

std::optional<std::string> Session::Finish() {
  progress_.End();
  return trace_.Finish();
}

}  // namespace cli
