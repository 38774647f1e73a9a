// Where the password comes from. Never from an argument (any user can read
// a process's arguments): MORVIX_PASSWORD, a file only its owner can read,
// or a prompt on the terminal with echo off.
#pragma once

#include <string>

#include "Interrupt.h"

namespace cli {

struct PasswordSources {
  std::string file;    // --password-file, "" none
  std::string prompt;  // shown before reading from the terminal
};

// The password, trimmed as the window trims it. Throws UsageError when the
// file is readable by group or others, or when none of the three ways is
// there; LocalFileError when the file cannot be read; Interrupted on Ctrl+C
// at the prompt.
std::string ReadPassword(const PasswordSources& sources, const Interrupt& interrupt);

// The first line of a password file, CR LF stripped, read once up to its
// line break; a first line longer than 64 KiB is refused (UsageError).
// Throws as above. No copy of the password is left behind in freed memory.
std::string ReadPasswordFile(const std::string& path, const Interrupt& interrupt);

// Overwrites a secret's bytes (a way the compiler cannot leave out) and
// empties it.
void WipeSecret(std::string& secret) noexcept;

}  // namespace cli
