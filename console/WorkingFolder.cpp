/*
 * Picks the base directory by comparing resolved paths component by component, then appends the
 * working folder's name to whichever base was picked.
 */
#include "WorkingFolder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "WorkingFiles.h"

namespace console {

std::string BuildTree() { return MORVIX_BUILD_TREE; }

std::string WorkingFileBase(const std::string& executableDirectory, const std::string& buildTree) {
  namespace fs = std::filesystem;
  // Errors land here instead of being thrown; a path that fails to resolve counts as outside the
  // tree.
  std::error_code treeError, directoryError;
  const fs::path tree = fs::weakly_canonical(buildTree, treeError);
  // Whole components are compared, so /b/tree2/bin is not inside /b/tree.
  const fs::path directory = fs::weakly_canonical(executableDirectory, directoryError);
  // Inside the tree: every component of the tree begins the directory.
  const bool inTree =
      !buildTree.empty() && !treeError && !directoryError &&
      std::mismatch(tree.begin(), tree.end(), directory.begin(), directory.end()).first ==
          tree.end();
  // The caller's own spelling is returned, not the resolved path.
  return inTree ? executableDirectory
                : compose::JoinPath(compose::CacheDirectory(), "morvix-console");
}

std::string WorkingDirectory(const std::string& workingFileBase) {
  return compose::JoinPath(workingFileBase, "tmp");
}

}  // namespace console
