// Where the window keeps the working files of its multimedia command.
#pragma once

#include <string>

namespace console {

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

}  // namespace console
