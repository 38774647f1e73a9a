// Where the command line keeps the working files of `morvix mms`: in the
// user's cache folder (the window names its own in console/WorkingFolder.h).
#pragma once

#include <string>

namespace cli {

// "morvix/" under the user's cache directory.
std::string CommandLineWorkingDirectory();

}  // namespace cli
