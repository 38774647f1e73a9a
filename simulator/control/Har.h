// The request journal as HAR 1.2 (HTTP Archive), which browsers' developer
// tools import: one entry per request with its headers, query or form
// fields, reply and timings. Secrets are "(hidden)" as in the journal; an
// upload's file part is listed with its name, type and size, its bytes left
// out. What HAR has no field for goes in fields of our own ("_account",
// "_faults", "_digestMistake"), as the format allows.
#pragma once

#include <string>
#include <vector>

#include "control/RequestJournal.h"
#include "control/Views.h"

namespace gatewaysim {

// `base`: the simulator's "http://HOST:PORT", the start of every url.
Json HarOf(const std::vector<JournalEntry>& entries, const std::string& base);

}  // namespace gatewaysim
