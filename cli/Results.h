// What the command line makes of each job's result: the reply's lines on
// stdout (unless --json), what went wrong on stderr, the command's fields in
// its JSON document, and the exit code. The results are compose's; nothing
// here reads a reply.
#pragma once

#include <cstdint>
#include <vector>

#include "Multimedia.h"
#include "Output.h"
#include "Replies.h"

namespace cli {

// The document's fields common to a reply's command ("command", the
// reply's fields, "records", "elapsed_ms", "gateway"); the Show* functions
// below add theirs after them.
Json Document(const std::string& command, const UntTavrel::Reply& reply, std::int64_t elapsedMs,
              const std::string& gateway);

// Each fills in the command's fields, prints its text form on stdout unless
// `json`, tells on stderr what did not end with a gateway reply, and gives
// the exit code.
int ShowSend(const compose::SendResult& result, Json& document, bool json);
int ShowIncoming(const compose::IncomingResult& result, Json& document, bool json);
int ShowReports(const compose::ReportsResult& result, Json& document, bool json);
int ShowUpload(const compose::UploadResult& result, Json& document, bool json);
// `stepElapsedMs`: how long each exchange took, in the order of the steps.
int ShowMultimedia(const compose::MultimediaResult& result,
                   const std::vector<std::int64_t>& stepElapsedMs, Json& document, bool json);

// "submitted", "upload-failed", "cancelled", "local-file-error".
std::string_view EndingName(compose::MultimediaResult::Ending ending);

}  // namespace cli
