/*
 * Builds the command line by passing the same app and program to each registration in turn; no
 * command runs here.
 */
#include "Commands.h"

namespace cli {

void RegisterCommands(CLI::App& app, Program& program) {
  RegisterSend(app, program);
  RegisterMms(app, program);
  RegisterMo(app, program);
  RegisterReport(app, program);
  RegisterUpload(app, program);
  RegisterDigest(app, program);
  RegisterCheck(app, program);
  RegisterHistory(app, program);
  RegisterStatus(app, program);
  RegisterBulk(app, program);
}

}  // namespace cli
