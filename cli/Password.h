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

// The first line of a password file, CR LF stripped. Throws as above.
std::string ReadPasswordFile(const std::string& path);

}  // namespace cli
