// The journal's messages as the command line shows them (history, status,
// report --wait): one JSON object each, a summary line, a line per
// recipient and part; and which message an ID on the command line names.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Journal.h"
#include "Output.h"

namespace cli {

// The message as JSON: its journal id ("J12"), time (ISO 8601 with the
// offset), account, kind, the gateway's message id, state, summary, text,
// and each recipient with its state and parts.
Json MessageJson(const journal::MessageView& message);
Json IncomingJson(const journal::IncomingView& message);

// "J12  2026-12-22T11:33:19+08:00  long  message 1000123  3 delivered, 1 pending"
std::string SummaryLine(const journal::MessageView& message);
// The recipients, a line per part:
// "13800000001  1/2  delivered  DELIVRD  2026-12-22 03:33:19".
std::string PartLines(const journal::MessageView& message);

// The journal entry an ID names: "J<n>" (in any account), or the gateway's
// message id in the account `account` gives (asked for only then: a J<n>
// needs no account); nullopt when it names nothing. Throws LocalFileError
// when the journal cannot be read.
std::optional<std::int64_t> ResolveMessage(journal::Journal& journal,
                                           const std::function<journal::Account()>& account,
                                           const std::string& id);

// The message with its parts, read now; throws LocalFileError when the
// journal cannot be read or the entry is gone.
journal::MessageView ReadMessage(journal::Journal& journal, std::int64_t journalId,
                                 std::chrono::milliseconds overdue);

// What history --purge deleted: "deleted 2 messages, 1 report and 0
// incoming messages", each noun singular for a count of one.
std::string PurgedLine(const journal::Purged& purged);

// The text's first line, cut after 60 characters with "…".
std::string TextStart(const std::string& text);

// "2h", "90m", ... for an --overdue option; throws UsageError naming the
// option otherwise.
std::chrono::milliseconds DurationOption(const std::string& option, const std::string& text);

}  // namespace cli
