/*
 * Settles which journal a command uses, opens it on first demand, and bundles the trace, the
 * cancel token and the progress bar into the hooks an exchange runs with. Choosing the file is
 * kept apart from opening it, so the client's set-up can start on a thread while the open is still
 * to come. The options and the interrupt are held by reference, so both must outlive the session.
 */
#include "Session.h"

#include <cstdlib>
#include <system_error>

#include "Errors.h"
#include "Output.h"

namespace cli {

std::optional<std::filesystem::path> ChooseJournal(const CommonOptions& options,
                                                   const std::string& environment) {
  // The first match wins, so --no-journal beats a --journal given with it. The word "off" is
  // special only in the environment: --journal off names a file called off.
  if (options.noJournal) return std::nullopt;
  if (!options.journal.empty()) return std::filesystem::path(options.journal);
  if (environment == "off") return std::nullopt;
  if (!environment.empty()) return std::filesystem::path(environment);
  return journal::DefaultFile();
}

std::optional<std::filesystem::path> Session::JournalFile() const {
  const char* environment = std::getenv("MORVIX_JOURNAL");
  return ChooseJournal(options_, environment ? environment : "");
}

void Session::PrepareExchangesWhileTheJournalOpens() {
  // joinable() stays true after the thread's work has ended, until it is joined, so a second call
  // starts nothing.
  if (journalOpened_ || preparingExchanges_.joinable() || !JournalFile()) return;
  try {
    preparingExchanges_ = std::jthread([] { UntTavrel::PrepareExchanges(); });
  } catch (const std::system_error&) {
    // No thread to be had: the first exchange sets the client up itself.
  }
}

journal::Journal* Session::Journal() {
  if (!journalOpened_) {
    // Set whatever comes of it, so a journal that is off is not looked up again on each call.
    journalOpened_ = true;
    const auto file = JournalFile();
    if (file) {
      auto opened = journal::Journal::Open(*file);
      if (!opened) throw LocalFileError(opened.error());
      journal_.emplace(std::move(*opened));
    }
  }
  return journal_ ? &*journal_ : nullptr;
}

journal::Journal& Session::RequireJournal(const std::string& command) {
  journal::Journal* journal = Journal();
  if (journal == nullptr) {
    throw UsageError(command +
                     " reads the journal, which is off (--no-journal or MORVIX_JOURNAL=off)");
  }
  return *journal;
}

journal::Account Session::JournalAccount() {
  const UntTavrel::Credentials names = Names();
  return {Gateway().BaseAddress(), names.CorpID, names.LoginName};
}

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
    // The callback captures this, so the hooks must not be used once the session is gone.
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
