// What the commands read: files, standard input, the text of a message and
// its recipients. Throws UsageError (the input is refused), LocalFileError
// (a file that cannot be read) or Interrupted (Ctrl+C while waiting on
// standard input).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Interrupt.h"
#include "Recipients.h"

namespace cli {

// Where a text comes from: --text, --text-file, or "-" for standard input.
struct TextSource {
  std::optional<std::string> text;
  std::string file;
  std::string input;  // "-" reads standard input
  // Whether any of the three was given.
  bool Given() const { return text || !file.empty() || !input.empty(); }
};

struct RecipientOptions {
  std::vector<std::string> to;
  std::string toFile;
};

// A file opened for reading (O_CLOEXEC), or -1 with errno set. An open that
// waits (a FIFO nobody writes to yet) and is ended by Ctrl+C throws
// Interrupted; any other signal does not end it.
int OpenToRead(const std::string& path, const Interrupt& interrupt);

// A file's bytes; "-" reads standard input.
std::string ReadInput(const std::string& path, const Interrupt& interrupt);

// The text from exactly one of its three sources, checked to be UTF-8.
std::string ReadText(const TextSource& source, const Interrupt& interrupt);

// The numbers of --to and --to-file, each checked; a duplicate dropped is
// warned about on stderr. Refuses an empty list.
Recipients ReadRecipients(const RecipientOptions& options, const Interrupt& interrupt);

}  // namespace cli
