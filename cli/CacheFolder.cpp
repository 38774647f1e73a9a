/*
 * Joins compose::CacheDirectory() and "morvix" into the command line's working-files path.
 */
#include "CacheFolder.h"

#include "WorkingFiles.h"

namespace cli {

std::string CommandLineWorkingDirectory() {
  return compose::JoinPath(compose::CacheDirectory(), "morvix");
}

}  // namespace cli
