// How the jobs write the journal, so that every front records alike: a
// submission as sending before its request goes and as it ended after;
// every fetched line, parsed or not, before the result is handed back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Gateway.h"
#include "Jobs.h"
#include "Journal.h"
#include "Replies.h"

namespace compose {

// The journal's account: the gateway's address, the CorpID and the login
// name as given (never the password).
journal::Account JournalAccount(const UntTavrel::Gateway& gateway,
                                const UntTavrel::Credentials& account);

// The numbers of a Mobs field: split at commas and line breaks, each
// trimmed, empty ones dropped, in order.
std::vector<std::string> RecipientsOf(std::string_view mobs);

// "normal", "long", "multimedia", "push" by the LinkID; another LinkID as
// it stands.
std::string KindOfLinkId(std::string_view linkId);

// What the journal keeps of a submission about to go: its kind, recipients,
// text and sub-number, the gateway's code page, and the parts the message
// check counts (a long message's parts; one for every other kind).
journal::NewSubmission JournalEntryFor(const UntTavrel::Gateway& gateway,
                                       const UntTavrel::Submission& submission);

// How a submit ended, as the journal keeps it: accepted (partly refused) by
// a 100 with an id; refused by any other reply or a 4xx status; not sent
// when the request never went whole (refused connection, name not found,
// cancelled before sending, a local failure); uncertain when it went and no
// reply came (or a status other than 4xx did).
journal::SubmitOutcome OutcomeOf(const SendResult& result);

// Submits, writing `entry` to the job's journal as sending first (nothing
// is sent when that fails) and as it ended after.
SendResult SubmitRecorded(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                          const UntTavrel::Submission& submission, const JobHooks& job,
                          const journal::NewSubmission& entry);

// Writes a finished fetch's lines to the job's journal, each line after the
// first of a reply with a 1xx code; sets the result's journalError when
// that fails.
void RecordReports(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                   const JobHooks& job, ReportsResult& result);
void RecordIncoming(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                    const JobHooks& job, IncomingResult& result);

}  // namespace compose
