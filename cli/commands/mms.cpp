// morvix mms: a one-frame multimedia message, its parts uploaded first.
#include <algorithm>
#include <chrono>
#include <optional>

#include "CacheFolder.h"
#include "Commands.h"
#include "Multimedia.h"
#include "Preflight.h"
#include "ProgramCommands.h"
#include "Results.h"
#include "Shared.h"

namespace cli {

namespace {

// Sends a multimedia message after checking its parts. RunMms fills the job from the options, and
// Preflight either gives an exit code that stops it or lets it go on to open the journal, fetch
// the account and call SendMultimedia. That order matters: each step that can fail locally comes
// before the password is needed and before anything is sent. Step callbacks gather start times
// during the sending, from which the durations of the exchanges are worked out for the report.
struct MultimediaOptions : MmsOptions {
  bool allowOverBudget = false;
};

// The pre-flight, before any exchange (and before the password is asked
// for): a part that cannot be read ends the command with 4, a message over
// the budget with 2 unless `allowOverBudget`; the other problems are
// warnings. Gives the exit code that ends the command, or nullopt to go on;
// under --json the document gets the report either way.
std::optional<int> Preflight(Session& session, const compose::MultimediaMessage& message,
                             const MultimediaOptions& options, Json& preflight) {
  using Kind = compose::PreflightProblem::Kind;
  const std::uint64_t budget = options.budget == 0 ? compose::kDefaultSizeBudget : options.budget;
  const compose::PreflightReport report =
      compose::CheckMultimedia(message, session.Gateway().CodePage(), budget);
  AddPreflightFields(preflight, report);
  const auto has = [&](Kind kind) {
    return std::any_of(report.problems.begin(), report.problems.end(),
                       [kind](const compose::PreflightProblem& p) { return p.kind == kind; });
  };
  std::optional<int> exitCode;
  // A part that cannot be read outranks the budget, so a message with both problems ends with
  // kExitLocalFile, even under --allow-over-budget.
  if (has(Kind::Unreadable)) {
    exitCode = kExitLocalFile;
  } else if (has(Kind::OverBudget) && !options.allowOverBudget) {
    exitCode = kExitUsage;
  }
  std::string error;
  for (const compose::PreflightProblem& p : report.problems) {
    // Being over the budget stops the command only if it set the exit code. When an unreadable
    // part did, the budget problem is printed as a plain warning, without the hint about options.
    const bool stops =
        p.kind == Kind::Unreadable || (p.kind == Kind::OverBudget && exitCode == kExitUsage);
    if (!stops) {
      Complain("warning: " + p.message);
      continue;
    }
    std::string line = p.message;
    if (p.kind == Kind::OverBudget)
      line += " (--allow-over-budget sends it all the same, --budget sets another limit)";
    Complain(line);
    // Only the first stopping problem goes into the JSON; stderr gets them all.
    if (error.empty()) error = line;
  }
  if (exitCode) {
    Complain("nothing was sent");
    // Put here only to hand it to RunMms, which moves it to the top level of its document.
    preflight["error"] = JsonText(error);
  }
  return exitCode;
}

int RunMms(Session& session, const MultimediaOptions& options) {
  const Recipients recipients = ReadRecipients(options.recipients, session.Interruption());
  compose::MultimediaJob job;
  job.message.mobs = JoinNumbers(recipients.numbers);
  job.message.title = options.title;
  job.message.playTime = std::to_string(options.playTime);
  job.message.sound = options.sound;
  job.message.picture = options.picture;
  job.message.text = options.text;
  job.message.subNumber = options.subNumber;
  // Leaves before the gateway, the pre-flight and the journal are touched, so the program text can
  // be made even when the parts are missing.
  if (!session.Options().emit.empty())
    return EmitProgram(session, compose::MultimediaCommand(job.message));
  const auto& gateway = session.Gateway();

  Json preflight;
  if (const std::optional<int> stop = Preflight(session, job.message, options, preflight)) {
    if (session.Options().json) {
      Json j;
      j["command"] = "mms";
      j["ending"] = "preflight-failed";
      j["error"] = preflight["error"];
      // The error has just been copied to the top level; without this it would appear twice in the
      // document.
      preflight.erase("error");
      j["preflight"] = preflight;
      j["exit_code"] = *stop;
      PrintJson(j);
    }
    return *stop;
  }
  // The journal first: one that cannot be opened stops the command before
  // a password is asked for or anything is sent.
  session.PrepareExchangesWhileTheJournalOpens();
  job.journal = session.Journal();
  const AccountWithPassword account = session.Account();

  job.workingFiles = {CommandLineWorkingDirectory(), compose::WorkingFiles::Naming::Exclusive};
  job.hooks = session.Hooks(true);
  std::vector<std::chrono::steady_clock::time_point> starts;
  // Each call marks the start of an exchange, before its progress line appears. The function
  // refers to locals of RunMms, so the job must not be used after RunMms returns.
  job.onStep = [&](const compose::MultimediaStep& step) {
    starts.push_back(std::chrono::steady_clock::now());
    if (step.kind == compose::MultimediaStep::Kind::Submit) {
      session.Progress().Start("submitting");
    } else {
      // The second of four uploads ends in "2/4".
      session.Progress().Start("uploading " + std::string(compose::StepName(step.kind)) + " " +
                               std::to_string(step.upload) + "/" + std::to_string(step.uploads));
    }
  };
  const compose::MultimediaResult result = compose::SendMultimedia(gateway, account, job);
  session.Progress().End();

  // Each exchange from its start to the next one's (the last: to its end).
  std::vector<std::int64_t> elapsed;
  // Starts at 0, 300 and 900 ms with the last exchange ending at 1000 give 300, 600 and 100. If no
  // step was begun, the list stays empty and LastEnd is not asked.
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto end = i + 1 < starts.size() ? starts[i + 1] : session.Trace().LastEnd();
    elapsed.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - starts[i]).count());
  }
  Json j = SessionDocument(session, "mms", result.reply);
  const int exitCode = ShowMultimedia(result, elapsed, j, session.Options().json);
  // Added on this path too, so the warnings that did not stop the message are still in the JSON.
  j["preflight"] = preflight;
  return Conclude(session, j, exitCode);
}

}  // namespace

// MultimediaOptions extends MmsOptions, so the helpers shared with the check command write
// straight into it; --text, --sub-number and --allow-over-budget are added here.
void RegisterMms(CLI::App& app, Program& program) {
  auto mms = std::make_shared<MultimediaOptions>();
  auto* mmsCommand = app.add_subcommand("mms", "Upload the parts and send a multimedia message");
  AddRecipients(mmsCommand, mms->recipients);
  AddMmsParts(mmsCommand, *mms, true);
  mmsCommand->add_option("--text", mms->text, "The frame's text")->type_name("TEXT");
  mmsCommand->add_option("--sub-number", mms->subNumber, "Sub-number sent from")->type_name("N");
  AddBudget(mmsCommand, *mms, "Size limit of the message (default 300KiB)");
  mmsCommand->add_flag("--allow-over-budget", mms->allowOverBudget,
                       "Send a message larger than the budget");
  mmsCommand->footer(R"(
First checks the parts, as `morvix check --mms` does, before any exchange: a
part that cannot be read ends the command (exit 4), a message over the budget
is refused (exit 2) unless --allow-over-budget. Then uploads the sound, the
picture, the text and the frame description, in that order, and submits.
Working files go to $XDG_CACHE_HOME/morvix/.

Example:
  morvix mms --to 13800138000 --title 'Hello' --picture photo.png \
      --sound http://example.com/ring.mid --text '早上好')");
  // There is no RefuseEmit here, unlike in check, digest and history, because RunMms carries out
  // --emit itself.
  mmsCommand->callback(
      [&program, mms] { program.SetExitCode(RunMms(program.StartSession(), *mms)); });
}

}  // namespace cli
