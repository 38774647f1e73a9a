/*
 * Joins gateway exchanges to typed results: a fetch makes its exchange, parses the reply and
 * passes the result to the journal step before returning it. Text messages are prepared first and
 * then take the same recorded submit as any other submission.
 */
#include "Jobs.h"

#include "Recording.h"

namespace compose {

SendResult Submit(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                  const UntTavrel::Submission& submission, const JobHooks& job) {
  return SubmitRecorded(gateway, account, submission, job, JournalEntryFor(gateway, submission));
}

SendResult SendText(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                    const TextJob& job) {
  // The job goes on as its JobHooks base, by reference, so its journal, beforeSending and row
  // hooks all reach the submit.
  return Submit(gateway, account, PrepareTextSubmission(job.message), job);
}

IncomingResult FetchIncoming(const UntTavrel::Gateway& gateway,
                             const UntTavrel::Credentials& account, const FetchJob& job) {
  IncomingResult result =
      ReadIncomingReply(gateway.GetMo(account, kIncomingFormat, job.hooks), gateway.CodePage());
  RecordIncoming(gateway, account, job, result);
  return result;
}

ReportsResult FetchReports(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                           const FetchJob& job) {
  ReportsResult result = ReadReportsReply(gateway.GetReport(account, job.hooks));
  RecordReports(gateway, account, job, result);
  return result;
}

UploadResult UploadOne(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                       const UploadJob& job) {
  // Only the call hooks are used here; job.journal is not passed on.
  return ReadUploadReply(gateway.UploadFile(account, job.file, job.hooks));
}

}  // namespace compose
