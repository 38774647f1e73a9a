// The working files a multimedia message is uploaded from: their names,
// how they are written, and the folders a front may put them in (each
// front names its own folder: the window in console/, the command line in
// cli/).
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "CodePage.h"

namespace compose {

// A failure of the local file work (a directory that cannot be made, a file
// that cannot be written). Front ends show it apart from gateway replies:
// the window in its error display, the command line with its own exit code.
class WorkingFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "YYYYMMDDHHNNSSZZZ" of the local time (milliseconds last), then the
// extension.
std::string WorkingFileName(std::chrono::system_clock::time_point time, std::string_view extension);

// The directory of the running executable (from /proc/self/exe); "" when it
// cannot be read.
std::string ExecutableDirectory();

// The user's cache directory: $XDG_CACHE_HOME when it is an absolute path,
// else $HOME/.cache.
std::string CacheDirectory();

// The directory and the name joined by one "/" (none after a directory
// that ends with one); the name alone when the directory is "".
std::string JoinPath(const std::string& directory, std::string_view name);

struct WorkingFiles {
  std::string directory;  // created, with missing parents, when needed
  enum class Naming {
    // A file of the same name is deleted first (the window: one command at
    // a time).
    ReplaceExisting,
    // Each file is created exclusively (mode 0600), and a name that is taken
    // gets a "-N" suffix before the extension, so that programs running at
    // once never share or delete each other's files.
    Exclusive,
  };
  Naming naming = Naming::ReplaceExisting;
};

// Writes `content` in the code page, no byte-order mark and no added line
// break, to a new file in the directory named by the local time and the
// extension. Gives the file's path; throws WorkingFileError.
std::string WriteWorkingFile(const WorkingFiles& where, std::string_view extension,
                             std::string_view content, const UntTavrel::CodePage& codePage);

}  // namespace compose
