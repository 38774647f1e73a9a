// The working files a multimedia message is uploaded from: their names,
// where they go, and how they are written.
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

// The build tree this program was built in, as CMake named it; compiled in.
std::string BuildTree();

// The window's rule for the directory whose "tmp/" takes its working files:
// the executable's own directory when it runs from inside the build tree it
// was built in, else "morvix-console/" under the user's cache directory (an
// installed program, whatever its prefix and whether or not its directory
// can be written). Both paths are compared with symbolic links resolved.
std::string WorkingFileBase(const std::string& executableDirectory,
                            const std::string& buildTree = BuildTree());

// "tmp/" in that directory.
std::string WorkingDirectory(const std::string& workingFileBase);

// The command line's: "morvix/" under the user's cache directory.
std::string CommandLineWorkingDirectory();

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
