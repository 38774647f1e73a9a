/*
 * Turns message fields into codegen command values without sending anything, using the same
 * preparation helpers for each field so that a generated program carries the values a job would.
 */
#include "ProgramCommands.h"

namespace compose {

namespace {

codegen::Element ElementOf(const std::string& box) { return {box, IsWebAddress(box)}; }

}  // namespace

codegen::Command IncomingCommand() { return codegen::Incoming{kIncomingFormat}; }

codegen::Command TextCommand(const TextMessage& message) {
  return codegen::Submit{PrepareTextSubmission(message)};
}

codegen::Command MultimediaCommand(const MultimediaMessage& message) {
  codegen::Multimedia m;
  m.submission.Mobs = PrepareLines(message.mobs);
  m.submission.MmsTitle = TrimControlText(message.title);
  m.submission.SubNumber = TrimControlText(message.subNumber);
  // Msg is not filled here: it is to hold the description's reference, which exists only after
  // that upload.
  m.submission.LinkID = kMultimediaLinkId;
  m.playTime = ReadPlayTime(message.playTime);
  if (!IsBlank(message.sound)) m.sound = ElementOf(message.sound);
  m.picture = ElementOf(message.picture);
  m.text = PrepareLines(message.text);
  return m;
}

}  // namespace compose
