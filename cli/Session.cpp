#include "Session.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "Errors.h"
#include "Output.h"
#include "Password.h"
#include "Text.h"

namespace cli {

namespace {

std::chrono::milliseconds Milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

std::string HumanBytes(double bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else if (bytes < 1024.0 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  }
  return text;
}

}  // namespace

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool ColourOn(int fd) {
  const char* noColour = std::getenv("NO_COLOR");
  return ::isatty(fd) == 1 && (noColour == nullptr || noColour[0] == '\0');
}

Session::Session(const CommonOptions& options, const Interrupt& interrupt)
    : options_(options), interrupt_(interrupt) {
  keepTrace_ = options.verbose || options.curl || !options.traceJson.empty();
  colour_ = ColourOn(STDERR_FILENO);
}

Session::~Session() = default;

const UntTavrel::Gateway& Session::Gateway() {
  if (gateway_) return *gateway_;
  UntTavrel::GatewaySettings settings;
  settings.baseAddress = options_.gateway;
  settings.codePage = options_.codePage;
  settings.connectTimeout = Milliseconds(options_.connectTimeout);
  settings.stallTimeout = Milliseconds(options_.stallTimeout);
  settings.maxTime = Milliseconds(options_.maxTime);
  settings.caFile = options_.cacert;
  settings.insecure = options_.insecure;
  settings.proxy = options_.proxy;
  std::string error;
  gateway_ = UntTavrel::Gateway::Make(settings, &error);
  if (!gateway_) throw UsageError(error);
  return *gateway_;
}

UntTavrel::Credentials Session::Account() {
  UntTavrel::Credentials account;
  account.CorpID = compose::TrimControlText(options_.corp);
  account.LoginName = compose::TrimControlText(options_.login);
  if (account.CorpID.empty()) throw UsageError("no account: give --corp ID or set MORVIX_CORP");
  if (account.LoginName.empty())
    throw UsageError("no login name: give --login NAME or set MORVIX_LOGIN");
  account.Password = ReadPassword(
      {options_.passwordFile, "Password for " + account.LoginName + " at " + account.CorpID + ": "},
      interrupt_);
  return account;
}

UntTavrel::CallHooks Session::Hooks(bool withProgress) {
  UntTavrel::CallHooks hooks;
  if (keepTrace_) hooks.observer = this;
  hooks.cancel = &interrupt_.Token();
  if (withProgress && StderrIsTerminal()) {
    hooks.progress = [this](std::uint64_t sent, std::uint64_t total) { Progress(sent, total); };
  }
  return hooks;
}

void Session::SetProgressLabel(std::string label) {
  EndProgress();
  progressLabel_ = std::move(label);
  progressStart_ = std::chrono::steady_clock::now();
  progressShown_ = {};
}

void Session::Progress(std::uint64_t sent, std::uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  if (sent < total && now - progressShown_ < std::chrono::milliseconds(100)) return;
  progressShown_ = now;
  const double seconds = std::chrono::duration<double>(now - progressStart_).count();
  const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
  constexpr int kWidth = 24;
  const double fraction = total > 0 ? static_cast<double>(sent) / static_cast<double>(total) : 1;
  const int filled = static_cast<int>(fraction * kWidth);
  std::string bar = "\r" + progressLabel_ + " [";
  for (int i = 0; i < kWidth; ++i) bar += i < filled ? '#' : (i == filled ? '>' : ' ');
  bar += "] " + HumanBytes(static_cast<double>(sent)) + " / " +
         HumanBytes(static_cast<double>(total)) + "  " + HumanBytes(rate) + "/s\x1b[K";
  std::cerr << bar << std::flush;
  progressShowing_ = true;
}

void Session::EndProgress() {
  if (progressShowing_) std::cerr << "\n" << std::flush;
  progressShowing_ = false;
}

std::int64_t Session::ElapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

void Session::Show(std::size_t from) noexcept {
  if (!options_.verbose) return;
  try {
    const auto& entries = recorder_.Entries();
    if (from >= entries.size()) return;
    if (progressShowing_) {
      std::cerr << "\r\x1b[K";
      progressShowing_ = false;
    }
    std::vector<UntTavrel::TraceEntry> fresh(entries.begin() + static_cast<std::ptrdiff_t>(from),
                                             entries.end());
    std::cerr << UntTavrel::RenderTrace(fresh, colour_) << std::flush;
  } catch (...) {
  }
}

void Session::OnDigest(const UntTavrel::DigestSteps& steps) noexcept {
  const std::size_t from = recorder_.Entries().size();
  recorder_.OnDigest(steps);
  Show(from);
}
void Session::OnRequest(const UntTavrel::TracedRequest& request) noexcept {
  const std::size_t from = recorder_.Entries().size();
  recorder_.OnRequest(request);
  Show(from);
}
void Session::OnReply(const UntTavrel::TracedReply& reply) noexcept {
  const std::size_t from = recorder_.Entries().size();
  recorder_.OnReply(reply);
  Show(from);
}
void Session::OnTimings(const UntTavrel::TracedTimings& timings) noexcept {
  const std::size_t from = recorder_.Entries().size();
  recorder_.OnTimings(timings);
  Show(from);
}
void Session::OnEnd(const UntTavrel::Reply& reply) noexcept {
  lastEnd_ = std::chrono::steady_clock::now();
  const std::size_t from = recorder_.Entries().size();
  recorder_.OnEnd(reply);
  Show(from);
}

std::optional<std::string> Session::Finish() {
  EndProgress();
  std::optional<std::string> failure;
  if (!options_.traceJson.empty()) {
    std::ofstream out(options_.traceJson, std::ios::binary | std::ios::trunc);
    out << TraceJson(recorder_.Entries()).dump(2) << "\n";
    if (!out) failure = "cannot write the trace to \"" + options_.traceJson + "\"";
  }
  if (options_.curl) {
    for (const std::string& command : UntTavrel::CopyAsCurl(recorder_.Entries()))
      std::cerr << command << "\n";
  }
  return failure;
}

}  // namespace cli
