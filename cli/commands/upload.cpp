// morvix upload: one file stored on the gateway; its reference printed.
#include "Commands.h"
#include "Jobs.h"
#include "Results.h"
#include "Shared.h"

namespace cli {

namespace {

// Uploads one file, or writes a program that would. With --emit set it returns before the gateway
// or the account is obtained. Otherwise the progress display is ended before ShowUpload prints the
// reply and fills the JSON document, which Conclude finishes with the exit code.
int RunUpload(Session& session, const std::string& file) {
  if (!session.Options().emit.empty()) return EmitProgram(session, codegen::Upload{file});
  const auto& gateway = session.Gateway();
  const AccountWithPassword account = session.Account();
  session.Progress().Start("uploading");
  compose::UploadJob job;
  job.file = file;
  job.hooks = session.Hooks(true);
  const compose::UploadResult result = compose::UploadOne(gateway, account, job);
  session.Progress().End();
  Json j = SessionDocument(session, "upload", result.reply);
  const int exitCode = ShowUpload(result, j, session.Options().json);
  return Conclude(session, j, exitCode);
}

}  // namespace

void RegisterUpload(CLI::App& app, Program& program) {
  // Shared with the callback, because the parser writes the path into this string after
  // RegisterUpload has returned.
  auto uploadFile = std::make_shared<std::string>();
  auto* uploadCommand = app.add_subcommand("upload", "Upload one file; print its reference");
  uploadCommand->add_option("file", *uploadFile, "The file")->required()->type_name("FILE");
  uploadCommand->footer(R"(
Example:
  ref=$(morvix upload photo.png) && echo "$ref")");
  uploadCommand->callback([&program, uploadFile] {
    program.SetExitCode(RunUpload(program.StartSession(), *uploadFile));
  });
}

}  // namespace cli
