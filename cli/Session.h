// What every command shares: the common options, and the three things made
// from them for the command's run: the gateway and account
// (GatewayAccount), the upload progress bar on a terminal (ProgressBar),
// and the wire trace (TraceSink); with the hooks each exchange is given
// (the trace, the progress, Ctrl+C as a cancel).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "Gateway.h"
#include "GatewayAccount.h"
#include "Interrupt.h"
#include "Journal.h"
#include "ProgressBar.h"
#include "TraceSink.h"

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
  std::string traceHar;  // --trace-har FILE
  bool curl = false;
  std::string emit;        // --emit LANG: print the command as a program instead
  std::string journal;     // --journal FILE
  bool noJournal = false;  // --no-journal
};

// The journal file a command uses: none with --no-journal; --journal FILE;
// MORVIX_JOURNAL (`environment`: a file, or "off" for none; "" when unset);
// else journal::DefaultFile(). nullopt: the journal is off.
std::optional<std::filesystem::path> ChooseJournal(const CommonOptions& options,
                                                   const std::string& environment);

class Session {
 public:
  Session(const CommonOptions& options, const Interrupt& interrupt);

  const CommonOptions& Options() const { return options_; }
  const Interrupt& Interruption() const { return interrupt_; }

  // See GatewayAccount.
  const UntTavrel::Gateway& Gateway() { return account_.Gateway(); }
  AccountWithPassword Account() { return account_.Account(); }
  UntTavrel::Credentials Names() const { return account_.Names(); }

  // The journal the command writes and reads (ChooseJournal with
  // MORVIX_JOURNAL), opened on the first call; null when it is off. Throws
  // LocalFileError naming the file and the cause when it cannot be opened,
  // so that nothing is sent.
  journal::Journal* Journal();
  // For a command that exchanges with the gateway once the journal is open
  // (send, mms): when the journal is on, starts the HTTP client's set-up
  // (UntTavrel::PrepareExchanges) on a thread of its own, so that it runs
  // while Journal() opens the file instead of after it. Both are start-up
  // costs of their own, about a millisecond each; with the journal off there
  // is nothing to run beside it, and the first exchange sets the client up
  // as it always did. Call before Journal().
  void PrepareExchangesWhileTheJournalOpens();
  // The same for a command that is nothing without it (history, status,
  // report --wait): UsageError when it is off.
  journal::Journal& RequireJournal(const std::string& command);
  // The account as the journal keys it: the gateway's address, --corp and
  // --login (no password is read).
  journal::Account JournalAccount();

  ProgressBar& Progress() { return progress_; }
  TraceSink& Trace() { return trace_; }

  // The hooks for the exchanges; `withProgress` shows the upload bar on a
  // terminal (named by Progress().Start()).
  UntTavrel::CallHooks Hooks(bool withProgress = false);

  // Milliseconds since the session started.
  std::int64_t ElapsedMs() const;

  // Ends the progress bar, then writes --trace-json and prints --curl (see
  // TraceSink::Finish); call once the command is done.
  [[nodiscard]] std::optional<std::string> Finish();

 private:
  std::optional<std::filesystem::path> JournalFile() const;

  const CommonOptions& options_;
  const Interrupt& interrupt_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  GatewayAccount account_;
  ProgressBar progress_;
  TraceSink trace_;
  bool journalOpened_ = false;
  std::optional<journal::Journal> journal_;
  // Last: joined before anything above is destroyed.
  std::jthread preparingExchanges_;
};

}  // namespace cli
