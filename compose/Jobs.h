// The commands as jobs: send a text message, fetch the incoming messages,
// fetch the delivery reports, upload one file (the multimedia job is in
// Multimedia.h). The fronts never call the gateway's operations
// themselves: they fill a job, run it (on a worker thread if they like) and
// render the typed result it gives back (Replies.h).
//
// Every job's struct extends JobHooks, what every job is given beside its
// own values; a job makes each of its exchanges with those hooks. Errors
// are results: a job throws nothing of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Gateway.h"
#include "Journal.h"
#include "Replies.h"
#include "Text.h"

namespace compose {

// What every job is given beside its values. Each job's struct extends it,
// so that what every job needs (the call hooks, the journal) is declared
// once, here.
struct JobHooks {
  // Passed to every exchange of the job: the trace, upload progress, the
  // cancel token.
  UntTavrel::CallHooks hooks;
  // Where the job records what it sends and fetches (Recording.h); null:
  // nowhere. A submit is written as sending before its request goes (and
  // not sent when that cannot be written); fetched lines are written before
  // the result is handed back.
  journal::Journal* journal = nullptr;
  // A submit's last step before its request goes, once the journal holds it
  // as sending (so only with a journal), given its journal id. A non-empty
  // return stops the submit there: nothing is sent, the journal keeps it as
  // not sent, and the result is a LocalFailure with that text.
  std::function<std::string(std::int64_t journalId)> beforeSending;
  // A bulk run's rows, written in the same journal transactions as the
  // submit they go in (so that neither is on disk without the other, and a
  // submit costs the journal two commits): `rowsWithBegin` as it is written
  // as sending, and what `rowsWithEnd` gives for its result (journalId set)
  // as its end is written. Only with a journal.
  std::vector<journal::PlanRowsWrite> rowsWithBegin;
  std::function<std::vector<journal::PlanRowsWrite>(const SendResult&)> rowsWithEnd;
};

struct TextJob : JobHooks {
  TextMessage message;  // as typed; submitted as PrepareTextSubmission makes it
};

struct FetchJob : JobHooks {};

struct UploadJob : JobHooks {
  std::string file;  // a local path, sent as the file's name
};

// Submits the message as PrepareTextSubmission makes it.
SendResult SendText(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                    const TextJob& job);

// Submits a submission as it stands (the text job's and the multimedia
// job's one road to the gateway).
SendResult Submit(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                  const UntTavrel::Submission& submission, const JobHooks& job);

// The MsgFormat of every fetch of incoming messages: percent-encoded UTF-8.
inline constexpr char kIncomingFormat[] = "2";

// Fetches the incoming messages, with MsgFormat kIncomingFormat.
IncomingResult FetchIncoming(const UntTavrel::Gateway& gateway,
                             const UntTavrel::Credentials& account, const FetchJob& job);

// Fetches the delivery reports.
ReportsResult FetchReports(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                           const FetchJob& job);

// Uploads one local file.
UploadResult UploadOne(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                       const UploadJob& job);

}  // namespace compose
