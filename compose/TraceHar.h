// A command's wire trace as HAR 1.2 (HTTP Archive), the file browsers'
// developer tools import: an entry per request with its headers, cookies,
// query or body, the reply and the timings libcurl measured.
//
// Secrets stay out as in the trace: the password and the first stage never
// reach a trace (its digest step, in "_digest", names them "(hidden)"); a
// credential header (Authorization, Proxy-Authorization) and a proxy's user
// and password are "(hidden)"; an upload's file stands as the trace has it,
// "<N bytes from FILE>", its bytes left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "CodePage.h"
#include "Trace.h"

namespace compose {

// The HAR text of the entries (one command's or several's, in order).
// `codePage`: the one the fields were sent in, to show their values as
// text; `creator` and `version` name the program that writes the file.
std::string TraceAsHar(const std::vector<UntTavrel::TraceEntry>& entries,
                       const UntTavrel::CodePage& codePage, std::string_view creator,
                       std::string_view version);

}  // namespace compose
