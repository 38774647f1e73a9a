/*
 * Reads files, standard input, message texts and recipient lists into memory for the commands.
 * ReadText and ReadRecipients choose the source, ReadInput opens it and ReadAll collects the bytes
 * to the end. A wait broken by a signal is resumed unless the signal was Ctrl+C, which leaves by
 * throwing Interrupted.
 */
#include "Input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Errors.h"
#include "Output.h"
#include "OwnedFd.h"
#include "Text.h"

namespace cli {

namespace {

std::string ReadAll(int fd, const std::string& name, const Interrupt& interrupt) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      // The handler sets its flag before read returns EINTR, so the answer is already right here.
      // After any other signal the loop goes on with the content read so far.
      if (interrupt.Interrupted()) throw Interrupted{};
      continue;
    }
    if (n < 0) throw LocalFileError("cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string RequireUtf8(std::string text, const std::string& where) {
  // ValidUtf8 changes only malformed input, so any difference means the text was not UTF-8. It is
  // refused rather than sent with characters replaced.
  if (compose::ValidUtf8(text) != text)
    throw UsageError(where + " is not UTF-8 text (convert it first, e.g. with iconv)");
  return text;
}

}  // namespace

int OpenToRead(const std::string& path, const Interrupt& interrupt) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
    if (interrupt.Interrupted()) throw Interrupted{};
  }
}

std::string ReadInput(const std::string& path, const Interrupt& interrupt) {
  if (path == "-") return ReadAll(STDIN_FILENO, "standard input", interrupt);
  OwnedFd fd(new int(OpenToRead(path, interrupt)));
  if (*fd < 0) throw LocalFileError("cannot read \"" + path + "\": " + std::strerror(errno));
  return ReadAll(*fd, "\"" + path + "\"", interrupt);
}

std::string ReadText(const TextSource& source, const Interrupt& interrupt) {
  // An empty --text still counts as given, since the optional holds a value; an empty file name
  // does not.
  const int given =
      (source.text ? 1 : 0) + (source.file.empty() ? 0 : 1) + (source.input.empty() ? 0 : 1);
  if (given != 1)
    throw UsageError("give the text once: --text TEXT, --text-file FILE, or - for standard input");
  if (source.text) return RequireUtf8(*source.text, "--text");
  if (!source.file.empty())
    return RequireUtf8(ReadInput(source.file, interrupt), "\"" + source.file + "\"");
  return RequireUtf8(ReadInput("-", interrupt), "standard input");
}

Recipients ReadRecipients(const RecipientOptions& options, const Interrupt& interrupt) {
  Recipients recipients;
  for (const std::string& to : options.to) AddNumbers(recipients, to, "--to");
  if (!options.toFile.empty()) {
    const std::string text = ReadInput(options.toFile, interrupt);
    // Goes into the same Recipients as the --to numbers, after them.
    AddNumberLines(recipients, text, options.toFile == "-" ? "stdin" : options.toFile);
  }
  // Printed before the empty check, so the warnings are seen even when the list is then refused.
  for (const std::string& warning : recipients.warnings) Complain("warning: " + warning);
  if (recipients.numbers.empty())
    throw UsageError("no recipients: give --to NUMBERS or --to-file FILE");
  return recipients;
}

}  // namespace cli
