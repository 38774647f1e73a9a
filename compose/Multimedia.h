// A one-frame multimedia message: the play time, the frame description, and
// the job that uploads its parts and submits it.
//
// The job is one call that a front end may run on a worker thread: it takes
// everything it needs as values (the fields as typed, the gateway, the
// credentials, where its working files go), makes each upload an exchange
// of its own, and gives back what the log gets, each exchange's reply and
// how it ended. It throws nothing of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Gateway.h"
#include "Jobs.h"
#include "Replies.h"
#include "WorkingFiles.h"

namespace compose {

// The play-time field read as a whole 32-bit integer: leading spaces (not
// tabs) and a sign are accepted, "$", "x" or "0x" introduce hexadecimal
// digits (up to 8, taken as the 32-bit pattern); anything else (empty,
// trailing text, overflow) gives 8.
int ReadPlayTime(std::string_view text);

// True when the text names a web address: its first seven characters,
// upper-cased, are "HTTP://".
bool IsWebAddress(std::string_view text);

// The frame description: "[播放时间]=" with the play time, then the sound's,
// the picture's and the text's references, each line ended by CR LF. The
// sound's and the text's lines are there when their boxes were not blank
// (nullopt when blank), also when the reference is empty (an upload answered
// with a bare "100"); the picture's always.
std::string FrameDescription(int playTime, std::optional<std::string_view> sound,
                             std::string_view picture, std::optional<std::string_view> text);

// The notices the log gets when an upload fails.
inline constexpr char kSoundUploadFailed[] = "上传铃声失败";
inline constexpr char kPictureUploadFailed[] = "上传图片失败";
inline constexpr char kTextUploadFailed[] = "上传文本失败";

// The LinkID of a multimedia submit.
inline constexpr char kMultimediaLinkId[] = "3000";

// The fields as typed; the job prepares them as the window always has.
struct MultimediaMessage {
  std::string mobs;       // recipients, a multi-line field (PrepareLines)
  std::string title;      // trimmed
  std::string playTime;   // read by ReadPlayTime
  std::string sound;      // a web address, a local file, or blank for none
  std::string picture;    // a web address or a local file; blank fails its upload
  std::string text;       // PrepareLines; blank for none
  std::string subNumber;  // trimmed
};

// One exchange of the job.
struct MultimediaStep {
  enum class Kind { Sound, Picture, Text, Description, Submit };
  Kind kind = Kind::Submit;
  int upload = 0;    // 1-based among the uploads; 0 for the submit
  int uploads = 0;   // how many uploads the message takes
  std::string file;  // the file uploaded; "" for the submit
};

// "sound", "picture", "text", "description", "submit".
std::string_view StepName(MultimediaStep::Kind kind);

// What the log gets, in order: a bare line (a notice) or a reply entry (the
// reply text, to be written as a time-stamped entry under the reply rule).
struct LogItem {
  enum class Kind { Notice, Reply };
  Kind kind = Kind::Notice;
  std::string text;
};

struct MultimediaResult {
  enum class Ending {
    Submitted,       // the submit was made; its reply is the last step's
    UploadFailed,    // an upload's reply was not 100: its notice is logged
    Cancelled,       // the cancel token stopped an exchange (no notice)
    LocalFileError,  // a working file or the journal could not be written: see `error`
  };
  Ending ending = Ending::Submitted;
  std::vector<LogItem> log;
  struct Exchange {
    MultimediaStep step;
    UntTavrel::Reply reply;
  };
  std::vector<Exchange> steps;     // every exchange made, in order
  std::string error;               // the local file error's message
  std::vector<std::string> files;  // the working files written
  std::string frameDescription;    // the description uploaded, when it was

  // Read from the exchanges, so that no front reads them again:
  // The step of the last exchange that began; nullopt when none did.
  std::optional<MultimediaStep> lastStep;
  // The last exchange's reply; for a local file error, a LocalFailure reply
  // with its message; an empty reply when no exchange began.
  UntTavrel::Reply reply;
  // The submit's reply read, once the submit was made: always when the
  // ending is Submitted, and when a cancel stopped the submit.
  std::optional<SendResult> submit;
  // The submit went out whole and no reply came: the gateway may have
  // accepted the message.
  bool mayHaveBeenAccepted = false;
  // Why the journal did not keep a message that ended before its submit
  // (kept as not sent); the submit's own is in `submit`. "" when it did.
  std::string journalError;
};

// How many uploads the message takes: the sound when it is not blank and not
// a web address, the picture when it is not a web address, the text when it
// is not blank, and the description.
int UploadCount(const MultimediaMessage& message);

struct MultimediaJob : JobHooks {
  MultimediaMessage message;
  WorkingFiles workingFiles;
  // Called before each exchange starts, on the job's thread.
  std::function<void(const MultimediaStep&)> onStep;
};

// Uploads the sound, the picture, the text (as a working file) and the frame
// description (a working file), each local part in an exchange of its own,
// web addresses as they stand; then submits with LinkID 3000 and the
// description's reference as the message. The first upload that fails ends
// the job with its notice ("上传铃声失败", "上传图片失败", "上传文本失败");
// a cancelled one ends it without.
MultimediaResult SendMultimedia(const UntTavrel::Gateway& gateway,
                                const UntTavrel::Credentials& account, const MultimediaJob& job);

}  // namespace compose
