// Composing a one-frame multimedia message: the play time, the frame
// description, and the working files written for upload.
#pragma once

#include <QDateTime>
#include <QString>
#include <stdexcept>

#include "CodePage.h"

// The play-time box read as a whole 32-bit integer: leading spaces and tabs
// and a sign are accepted, "$", "x" or "0x" introduce hexadecimal digits (up
// to 8, taken as the 32-bit pattern); anything else (empty, trailing text,
// overflow) gives 8.
int ReadPlayTime(const QString& text);

// True when the text names a web address: its first seven characters,
// upper-cased, are "HTTP://".
bool IsWebAddress(const QString& text);

// The frame description: "[播放时间]=" with the play time, then the sound,
// picture and text references that are not empty, each line ended by CR LF.
QString FrameDescription(int playTime, const QString& sound, const QString& picture,
                         const QString& text);

// "YYYYMMDDHHNNSSZZZ" of the local time, and the extension.
QString WorkingFileName(const QDateTime& time, const QString& extension);

// The directory of the running executable (from /proc/self/exe).
QString ExecutableDirectory();

// Where working files go: "tmp/" beside the executable, or, when that
// directory cannot be written by this user (an installed program),
// "morvix-demo/tmp/" under the user's cache directory.
QString WorkingDirectory(const QString& executableDirectory);

// A failure of the local file work; the window shows it in its error display.
class WorkingFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `content` in the code page, no byte-order mark and no added line
// break, to a new file in `directory` named by the local time and the
// extension; a file of that name is deleted first and missing directories
// are created. Gives the file's path; throws WorkingFileError.
QString WriteWorkingFile(const QString& directory, const QString& extension, const QString& content,
                         const UntTavrel::CodePage& codePage);
