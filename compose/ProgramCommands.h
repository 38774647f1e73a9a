// The commands as programs of their own: the fields prepared exactly as
// the jobs prepare them before sending, handed to codegen. A front end
// generates with codegen::Generate(language, codegen::TargetFor(...), ...).
#pragma once

#include "Codegen.h"
#include "Jobs.h"
#include "Multimedia.h"
#include "Text.h"

namespace compose {

// The submit PrepareTextSubmission makes of the message.
codegen::Command TextCommand(const TextMessage& message);

// The uploads and the submit SendMultimedia makes of the message: the sound
// when its box is not blank, the picture always (each as a web address when
// IsWebAddress says so, a local file otherwise), the text when it is not
// blank once prepared, the play time as ReadPlayTime reads it.
codegen::Command MultimediaCommand(const MultimediaMessage& message);

// The fetch of incoming messages FetchIncoming makes.
codegen::Command IncomingCommand();

}  // namespace compose
