/*
 * Sends a multimedia message as a chain of exchanges: the local parts are uploaded, their
 * references are put into a frame description, that is uploaded too, and its reference becomes the
 * Msg of the submit. Sequence carries the state: every announced step goes through Begin, and
 * whatever ends the chain early has already set the ending in result_. Run then derives the final
 * reply from the last step and journals a job that never reached its submit. The free functions
 * read the play time, recognise web addresses, and build the description.
 */
#include "Multimedia.h"

#include <cstdint>
#include <optional>

#include "Recording.h"
#include "Text.h"

namespace compose {

namespace {

constexpr int kDefaultPlayTime = 8;

// Gives -1 for anything that is not a digit, which ReadPlayTime takes as invalid text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int DecimalDigit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Runs the job's exchanges and keeps what each gave.
class Sequence {
 public:
  // Gateway, account and job are held by reference, so they must outlive the Sequence.
  Sequence(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
           const MultimediaJob& job)
      : gateway_(gateway), account_(account), job_(job), uploads_(UploadCount(job.message)) {}

  MultimediaResult Run();

 private:
  // The exchanges, up to the first that ends the job.
  void RunSteps();
  bool CancelledAlready() const { return job_.hooks.cancel && job_.hooks.cancel->Cancelled(); }
  // The step's announcement, and nothing when the token is already set.
  bool Begin(MultimediaStep::Kind kind, const std::string& file);
  // A local file uploaded; its reference, or nothing (the job has ended).
  std::optional<std::string> Upload(MultimediaStep::Kind kind, const std::string& path,
                                    const char* failureNotice);
  // A web address as it stands, a local file by uploading it.
  std::optional<std::string> Reference(MultimediaStep::Kind kind, const std::string& box,
                                       const char* failureNotice);
  std::string Write(std::string_view extension, std::string_view content);
  // What the journal keeps of the message: its submission with the frame and
  // the uploads made so far.
  journal::NewSubmission JournalEntry(const UntTavrel::Submission& submission) const;
  UntTavrel::Submission MakeSubmission(const std::string& description) const;

  const UntTavrel::Gateway& gateway_;
  const UntTavrel::Credentials& account_;
  const MultimediaJob& job_;
  const int uploads_;
  int uploaded_ = 0;
  // Filled in step order, web addresses included, so a job that stops halfway still has the
  // earlier parts for its journal entry.
  std::vector<journal::Upload> references_;  // each part's reference, as it came
  MultimediaResult result_;
};

// A cancelled job adds no step here, so the last entry in steps stays the last one that was
// announced.
bool Sequence::Begin(MultimediaStep::Kind kind, const std::string& file) {
  if (CancelledAlready()) {
    result_.ending = MultimediaResult::Ending::Cancelled;
    return false;
  }
  MultimediaStep step;
  step.kind = kind;
  // Uploads count from 1 up to uploads_, and the submit carries 0. With a web address as sound, a
  // local picture and no text, uploads_ is 2: the picture is 1 and the description 2.
  step.upload = kind == MultimediaStep::Kind::Submit ? 0 : ++uploaded_;
  step.uploads = uploads_;
  step.file = file;
  // The reply starts empty and is filled in through steps.back() after the exchange, so no other
  // step may be added in between.
  result_.steps.push_back({step, {}});
  if (job_.onStep) job_.onStep(step);
  return true;
}

std::optional<std::string> Sequence::Upload(MultimediaStep::Kind kind, const std::string& path,
                                            const char* failureNotice) {
  if (!Begin(kind, path)) return std::nullopt;
  UploadJob upload;
  // Only the call hooks are copied, not the journal: an upload reaches the journal through
  // references_, as part of the message's entry.
  upload.hooks = job_.hooks;
  upload.file = path;
  UploadResult uploaded = UploadOne(gateway_, account_, upload);
  result_.steps.back().reply = uploaded.reply;
  // Tested before succeeded, so that a cancelled upload ends the job as Cancelled and logs no
  // failure notice.
  if (uploaded.reply.outcome == UntTavrel::Outcome::Cancelled) {
    result_.ending = MultimediaResult::Ending::Cancelled;
    return std::nullopt;
  }
  if (!uploaded.succeeded) {
    result_.ending = MultimediaResult::Ending::UploadFailed;
    result_.log.push_back({LogItem::Kind::Notice, failureNotice});
    return std::nullopt;
  }
  // The working files of the text and the description are the job's own,
  // not a source the person chose.
  const bool working =
      kind == MultimediaStep::Kind::Text || kind == MultimediaStep::Kind::Description;
  // The reference is copied here before the return below moves it out; the order matters.
  references_.push_back(
      {std::string(StepName(kind)), working ? std::string() : path, uploaded.reference});
  return std::move(uploaded.reference);
}

std::optional<std::string> Sequence::Reference(MultimediaStep::Kind kind, const std::string& box,
                                               const char* failureNotice) {
  if (IsWebAddress(box)) {
    // A web address makes no exchange: no step is announced, no upload number is used, and the
    // address serves as both source and reference.
    references_.push_back({std::string(StepName(kind)), box, box});
    return box;
  }
  return Upload(kind, box, failureNotice);
}

// Run also calls this with an empty description, for a job that ended before its submit.
UntTavrel::Submission Sequence::MakeSubmission(const std::string& description) const {
  const MultimediaMessage& m = job_.message;
  UntTavrel::Submission submission;
  submission.Mobs = PrepareLines(m.mobs);
  submission.MmsTitle = TrimControlText(m.title);
  submission.Msg = description;
  submission.SubNumber = TrimControlText(m.subNumber);
  submission.LinkID = kMultimediaLinkId;
  return submission;
}

journal::NewSubmission Sequence::JournalEntry(const UntTavrel::Submission& submission) const {
  journal::NewSubmission entry = JournalEntryFor(gateway_, submission);
  // The entry keeps the message's own text; the submission's Msg holds only the description's
  // reference.
  entry.text = PrepareLines(job_.message.text);
  entry.multimedia =
      journal::Multimedia{submission.MmsTitle, result_.frameDescription, references_};
  return entry;
}

std::string Sequence::Write(std::string_view extension, std::string_view content) {
  std::string path = WriteWorkingFile(job_.workingFiles, extension, content, gateway_.CodePage());
  // Reached only once the file is written, so a write that throws adds no path.
  result_.files.push_back(path);
  return path;
}

void Sequence::RunSteps() {
  using Kind = MultimediaStep::Kind;
  const MultimediaMessage& m = job_.message;
  const std::string text = PrepareLines(m.text);
  const int playTime = ReadPlayTime(m.playTime);
  try {
    std::optional<std::string> sound;  // none: the box was blank
    if (!IsBlank(m.sound)) {
      auto reference = Reference(Kind::Sound, m.sound, kSoundUploadFailed);
      // An empty result means Begin or Upload has already set the ending, so returning is enough.
      if (!reference) return;
      sound = std::move(*reference);
    }
    // No blank test for the picture: an empty field is a file that cannot
    // be uploaded, and ends the job with its notice.
    const auto picture = Reference(Kind::Picture, m.picture, kPictureUploadFailed);
    if (!picture) return;

    std::optional<std::string> textReference;
    if (!text.empty()) {
      const std::string file = Write(".txt", text);
      auto reference = Upload(Kind::Text, file, kTextUploadFailed);
      if (!reference) return;
      textReference = std::move(*reference);
    }

    // Stored in result_ before it is written or uploaded, so the journal entry has it even if one
    // of those steps fails.
    result_.frameDescription = FrameDescription(playTime, sound, *picture, textReference);
    const std::string descriptionFile = Write(".ini", result_.frameDescription);
    const auto msg = Upload(Kind::Description, descriptionFile, kTextUploadFailed);
    if (!msg) return;

    const UntTavrel::Submission submission = MakeSubmission(*msg);
    // The last look at the cancel token before the submit. If it is set, result_.submit stays
    // empty and Run journals the message as not sent.
    if (!Begin(Kind::Submit, "")) return;
    result_.submit = SubmitRecorded(gateway_, account_, submission, job_, JournalEntry(submission));
    // All three conditions are needed: a journal error after the request went out must not turn a
    // sent message into a local file error.
    if (!result_.submit->journalError.empty() && !result_.submit->reply.requestSent &&
        result_.submit->reply.outcome == UntTavrel::Outcome::LocalFailure) {
      // The journal could not be written: nothing was sent.
      result_.ending = MultimediaResult::Ending::LocalFileError;
      result_.error = result_.submit->journalError;
      return;
    }
    const UntTavrel::Reply& reply = result_.submit->reply;
    result_.steps.back().reply = reply;
    result_.log.push_back({LogItem::Kind::Reply, reply.text});
    // Submitted means only that the submit step ran its course; whether the gateway took the
    // message is read from the reply.
    result_.ending = reply.outcome == UntTavrel::Outcome::Cancelled
                         ? MultimediaResult::Ending::Cancelled
                         : MultimediaResult::Ending::Submitted;
  } catch (const WorkingFileError& e) {
    result_.ending = MultimediaResult::Ending::LocalFileError;
    result_.error = e.what();
  }
}

MultimediaResult Sequence::Run() {
  RunSteps();
  if (!result_.steps.empty()) {
    result_.lastStep = result_.steps.back().step;
    result_.reply = result_.steps.back().reply;
  }
  // Replaces the reply copied above, which belongs to the last announced step and not to the local
  // error. It must come before the journal entry below, which takes its text from this reply.
  if (result_.ending == MultimediaResult::Ending::LocalFileError) {
    result_.reply = {};
    result_.reply.outcome = UntTavrel::Outcome::LocalFailure;
    result_.reply.text = result_.error;
  }
  result_.mayHaveBeenAccepted = result_.submit && result_.submit->mayHaveBeenAccepted;
  // With a submit present, SubmitRecorded has already been given the journal, so a second entry is
  // avoided. A failure to write this one goes into journalError and leaves the ending as it is.
  if (job_.journal && !result_.submit) {
    // Ended before its submit: kept as not sent, with what was uploaded.
    journal::SubmitOutcome outcome{journal::SubmissionState::NotSent, "", result_.reply.text, {}};
    if (auto done = job_.journal->RecordSubmission(JournalAccount(gateway_, account_),
                                                   JournalEntry(MakeSubmission("")), outcome);
        !done) {
      result_.journalError = done.error();
    }
  }
  return std::move(result_);
}

}  // namespace

// Reads optional leading spaces, a sign, a hex prefix ($, x or 0x) and digits up to the end.
// Anything else gives the default: "", "0x" and "12 " with its trailing space all give 8, while
// "$10" gives 16.
int ReadPlayTime(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return kDefaultPlayTime;

  std::uint64_t value = 0;
  // A negative decimal may be one larger, as -2147483648 fits in 32 bits and +2147483648 does not.
  // Checking after each digit also keeps value far from overflowing its 64 bits.
  const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 2147483648ull : 2147483647ull);
  for (; i < text.size(); ++i) {
    const int digit = hex ? HexDigit(text[i]) : DecimalDigit(text[i]);
    if (digit < 0) return kDefaultPlayTime;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    if (value > limit) return kDefaultPlayTime;
  }
  // Hexadecimal digits give the 32-bit pattern; the sign then applies, and
  // the result wraps to 32 bits.
  std::int64_t result = hex ? static_cast<std::int32_t>(static_cast<std::uint32_t>(value))
                            : static_cast<std::int64_t>(value);
  // Negated in 64 bits, where it cannot overflow: "-$FFFFFFFF" goes from -1 to 1, and "-$80000000"
  // becomes 2147483648, which wraps back to -2147483648.
  if (negative) result = -result;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(result));
}

bool IsWebAddress(std::string_view text) {
  // Only ASCII letters upper-case to the letters of "HTTP", so comparing
  // bytes is the same as comparing the upper-cased characters.
  constexpr std::string_view kPrefix = "HTTP://";
  if (text.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (AsciiUpper(text[i]) != kPrefix[i]) return false;
  }
  return true;
}

// A missing sound or text leaves out its whole line. Play time 8, no sound, picture P and text T
// give the head line ending in 8, then P, then T, each closed by CR LF.
std::string FrameDescription(int playTime, std::optional<std::string_view> sound,
                             std::string_view picture, std::optional<std::string_view> text) {
  const std::string crlf = "\r\n";
  std::string description = "[播放时间]=" + std::to_string(playTime) + crlf;
  if (sound) description += std::string(*sound) + crlf;
  description += std::string(picture) + crlf;
  if (text) description += std::string(*text) + crlf;
  return description;
}

std::string_view StepName(MultimediaStep::Kind kind) {
  switch (kind) {
    case MultimediaStep::Kind::Sound:
      return "sound";
    case MultimediaStep::Kind::Picture:
      return "picture";
    case MultimediaStep::Kind::Text:
      return "text";
    case MultimediaStep::Kind::Description:
      return "description";
    case MultimediaStep::Kind::Submit:
      break;
  }
  return "submit";
}

// Must make the same tests as RunSteps, or the announced step numbers no longer match the total. A
// blank picture counts, since its upload is attempted. A local sound, a web picture and some text
// give 3.
int UploadCount(const MultimediaMessage& message) {
  int count = 1;  // the description
  if (!IsBlank(message.sound) && !IsWebAddress(message.sound)) ++count;
  if (!IsWebAddress(message.picture)) ++count;
  if (!PrepareLines(message.text).empty()) ++count;
  return count;
}

MultimediaResult SendMultimedia(const UntTavrel::Gateway& gateway,
                                const UntTavrel::Credentials& account, const MultimediaJob& job) {
  return Sequence(gateway, account, job).Run();
}

}  // namespace compose
