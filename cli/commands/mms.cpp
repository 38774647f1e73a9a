// morvix mms: a one-frame multimedia message, its parts uploaded first.
#include <chrono>

#include "CacheFolder.h"
#include "Commands.h"
#include "Multimedia.h"
#include "ProgramCommands.h"
#include "Results.h"
#include "Shared.h"

namespace cli {

namespace {

int RunMms(Session& session, const MmsOptions& options) {
  const Recipients recipients = ReadRecipients(options.recipients, session.Interruption());
  compose::MultimediaJob job;
  job.message.mobs = JoinNumbers(recipients.numbers);
  job.message.title = options.title;
  job.message.playTime = std::to_string(options.playTime);
  job.message.sound = options.sound;
  job.message.picture = options.picture;
  job.message.text = options.text;
  job.message.subNumber = options.subNumber;
  if (!session.Options().emit.empty())
    return EmitProgram(session, compose::MultimediaCommand(job.message));
  const auto& gateway = session.Gateway();
  const UntTavrel::Credentials account = session.Account();
  job.workingFiles = {CommandLineWorkingDirectory(), compose::WorkingFiles::Naming::Exclusive};
  job.hooks = session.Hooks(true);
  std::vector<std::chrono::steady_clock::time_point> starts;
  job.onStep = [&](const compose::MultimediaStep& step) {
    starts.push_back(std::chrono::steady_clock::now());
    if (step.kind == compose::MultimediaStep::Kind::Submit) {
      session.Progress().Start("submitting");
    } else {
      session.Progress().Start("uploading " + std::string(compose::StepName(step.kind)) + " " +
                               std::to_string(step.upload) + "/" + std::to_string(step.uploads));
    }
  };
  const compose::MultimediaResult result = compose::SendMultimedia(gateway, account, job);
  session.Progress().End();

  // Each exchange from its start to the next one's (the last: to its end).
  std::vector<std::int64_t> elapsed;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto end = i + 1 < starts.size() ? starts[i + 1] : session.Trace().LastEnd();
    elapsed.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - starts[i]).count());
  }
  Json j = SessionDocument(session, "mms", result.reply);
  const int exitCode = ShowMultimedia(result, elapsed, j, session.Options().json);
  return Conclude(session, j, exitCode);
}

}  // namespace

void RegisterMms(CLI::App& app, Program& program) {
  auto mms = std::make_shared<MmsOptions>();
  auto* mmsCommand = app.add_subcommand("mms", "Upload the parts and send a multimedia message");
  AddRecipients(mmsCommand, mms->recipients);
  AddMmsParts(mmsCommand, *mms, true);
  mmsCommand->add_option("--text", mms->text, "The frame's text")->type_name("TEXT");
  mmsCommand->add_option("--sub-number", mms->subNumber, "Sub-number sent from")->type_name("N");
  mmsCommand->footer(R"(
Uploads the sound, the picture, the text and the frame description, in that
order, then submits. Working files go to $XDG_CACHE_HOME/morvix/.

Example:
  morvix mms --to 13800138000 --title 'Hello' --picture photo.png \
      --sound http://example.com/ring.mid --text '早上好')");
  mmsCommand->callback(
      [&program, mms] { program.SetExitCode(RunMms(program.StartSession(), *mms)); });
}

}  // namespace cli
