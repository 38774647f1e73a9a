/*
 * Records what each exchange does on the wire and turns the record into live text, JSON, HAR or
 * curl commands. The callbacks share one pattern: note how many entries the recorder holds, hand
 * it the event, then show what was added past that count. The entries stay in the recorder, so
 * Finish writes from the whole command's record.
 */
#include "TraceSink.h"

#include <unistd.h>

#include <fstream>
#include <iostream>

#include "Output.h"
#include "Session.h"
#include "TraceHar.h"

namespace cli {

TraceSink::TraceSink(const CommonOptions& options, ProgressBar& progress)
    : options_(options), progress_(progress) {
  wanted_ =
      options.verbose || options.curl || !options.traceJson.empty() || !options.traceHar.empty();
  colour_ = ColourOn(STDERR_FILENO);
}

void TraceSink::Show(std::size_t from) noexcept {
  if (!options_.verbose) return;
  // The callbacks are noexcept, so an exception leaving here would end the program. A failed copy
  // or rendering costs only the live lines; the recorded entries remain for Finish.
  try {
    const auto& entries = recorder_.Entries();
    if (from >= entries.size()) return;
    progress_.Clear();
    // With from at 3 and five entries recorded, this copies those at indexes 3 and 4.
    std::vector<UntTavrel::TraceEntry> fresh(entries.begin() + static_cast<std::ptrdiff_t>(from),
                                             entries.end());
    std::cerr << UntTavrel::RenderTrace(fresh, colour_) << std::flush;
  } catch (...) {
  }
}

void TraceSink::OnDigest(const UntTavrel::DigestSteps& steps) noexcept {
  const std::size_t from = recorder_.Entries().size();
  recorder_.OnDigest(steps);
  Show(from);
}
void TraceSink::OnRequest(const UntTavrel::TracedRequest& request) noexcept {
  const std::size_t from = recorder_.Entries().size();
  recorder_.OnRequest(request);
  Show(from);
}
void TraceSink::OnReply(const UntTavrel::TracedReply& reply) noexcept {
  const std::size_t from = recorder_.Entries().size();
  recorder_.OnReply(reply);
  Show(from);
}
void TraceSink::OnTimings(const UntTavrel::TracedTimings& timings) noexcept {
  const std::size_t from = recorder_.Entries().size();
  recorder_.OnTimings(timings);
  Show(from);
}
void TraceSink::OnEnd(const UntTavrel::Reply& reply) noexcept {
  // Taken before the recording and printing, so their time is not counted in it.
  lastEnd_ = std::chrono::steady_clock::now();
  const std::size_t from = recorder_.Entries().size();
  recorder_.OnEnd(reply);
  Show(from);
}

std::optional<std::string> TraceSink::Finish() {
  std::optional<std::string> failure;
  if (!options_.traceJson.empty()) {
    std::ofstream out(options_.traceJson, std::ios::binary | std::ios::trunc);
    out << TraceJson(recorder_.Entries()).dump(2) << "\n";
    // A file that could not be opened leaves the stream failed, so this test covers that too.
    if (!out) failure = "cannot write the trace to \"" + options_.traceJson + "\"";
  }
  if (!options_.traceHar.empty()) {
    // The fields' values shown in the code page they were sent in.
    const auto codePage = UntTavrel::CodePage::Open(
        options_.codePage.empty() ? UntTavrel::CodePage::BuildDefault().Name() : options_.codePage);
    std::ofstream out(options_.traceHar, std::ios::binary | std::ios::trunc);
    // When Open gives no code page for the name, the build's default stands in and the HAR is
    // still written.
    out << compose::TraceAsHar(recorder_.Entries(),
                               codePage ? *codePage : UntTavrel::CodePage::BuildDefault(), "morvix",
                               MORVIX_VERSION);
    // The HAR is tried even after the JSON failed, but the first failure is the one reported.
    if (!out && !failure) failure = "cannot write the trace to \"" + options_.traceHar + "\"";
  }
  if (options_.curl) {
    for (const std::string& command : UntTavrel::CopyAsCurl(recorder_.Entries()))
      std::cerr << command << "\n";
  }
  return failure;
}

}  // namespace cli
