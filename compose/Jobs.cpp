#include "Jobs.h"

namespace compose {

namespace {

// The MsgFormat of every fetch of incoming messages: percent-encoded UTF-8.
constexpr char kIncomingFormat[] = "2";

}  // namespace

SendResult Submit(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                  const UntTavrel::Submission& submission, const JobHooks& job) {
  return ReadSubmitReply(gateway.PutMt(account, submission, job.hooks));
}

SendResult SendText(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                    const TextJob& job) {
  return Submit(gateway, account, PrepareTextSubmission(job.message), job);
}

IncomingResult FetchIncoming(const UntTavrel::Gateway& gateway,
                             const UntTavrel::Credentials& account, const FetchJob& job) {
  return ReadIncomingReply(gateway.GetMo(account, kIncomingFormat, job.hooks), gateway.CodePage());
}

ReportsResult FetchReports(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                           const FetchJob& job) {
  return ReadReportsReply(gateway.GetReport(account, job.hooks));
}

UploadResult UploadOne(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                       const UploadJob& job) {
  return ReadUploadReply(gateway.UploadFile(account, job.file, job.hooks));
}

}  // namespace compose
