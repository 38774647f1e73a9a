// Where the command line keeps the working files of `morvix mms`.
#pragma once

#include <string>

namespace cli {

// "morvix/" under the user's cache directory.
std::string CommandLineWorkingDirectory();

}  // namespace cli
