// The journal's rows as CSV, for a spreadsheet: the same file from `morvix
// history --format csv` and the history window's "导出 CSV…".
//
// UTF-8, every field quoted (so that a number stays text to a reader that
// honours quotes), rows ended by CR LF. For a spreadsheet program
// (`excel`): a byte-order mark first, which some need to read UTF-8, and a
// cell that begins with "=", "+", "-" or "@" gets a leading "'", so that it
// is never run as a formula.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Journal.h"

namespace journal {

struct CsvOptions {
  bool excel = false;
};

// The header row of the sent messages (with the mark when `excel`), then one
// row per recipient of each message, its parts' states in one cell
// ("1 delivered; 2 failed"). The messages should be read with their parts.
std::string SentCsvHeader(const CsvOptions& options);
std::string SentCsvRows(const MessageView& message, const CsvOptions& options);

// The same for incoming messages: one row each.
std::string IncomingCsvHeader(const CsvOptions& options);
std::string IncomingCsvRow(const IncomingView& message, const CsvOptions& options);

// Writes an export: the file created (or truncated) mode 600, as the
// journal is: it holds the same texts and numbers. Gives "" or why not,
// naming the file.
std::string WritePrivateFile(const std::filesystem::path& file, std::string_view bytes);

// The cells of those rows, before quoting: what a test reads the file back as.
std::vector<std::string> SentCsvColumns();
std::vector<std::vector<std::string>> SentCsvCells(const MessageView& message);

}  // namespace journal
