// Where the window keeps its working files.
#include <gtest/gtest.h>

#include <filesystem>

#include "WorkingFiles.h"
#include "WorkingFolder.h"
#include "support/TempDir.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// The window's working files stay beside the executable only in the build
// tree; an installed copy uses the cache folder even where it could write
// beside itself (a prefix such as ~/.local).
TEST(WorkingFiles, BesideTheExecutableOnlyInTheBuildTree) {
  TempDir temp;
  const fs::path tree = temp / "build";
  fs::create_directories(tree / "app");
  fs::create_directories(temp / "build-other/app");
  fs::create_directories(temp / "prefix/bin");  // writable, like ~/.local/bin
  fs::create_directory_symlink(tree, temp / "link-to-build");
  const ScopedEnv cacheHome("XDG_CACHE_HOME", temp / "cache");
  const std::string cache = temp / "cache" + "/morvix-console";
  struct Case {
    const char* name;
    std::string executableDirectory, buildTree, expected;
  } cases[] = {
      {"in the build tree", tree / "app", tree, tree / "app"},
      {"the build tree itself", tree, tree, tree},
      {"the tree named through a link", tree / "app", temp / "link-to-build", tree / "app"},
      {"installed under a writable prefix", temp / "prefix/bin", tree, cache},
      {"installed under /usr", "/usr/bin", tree, cache},
      {"a tree whose name only begins the same", temp / "build-other/app", tree, cache},
      {"no build tree known", tree / "app", "", cache},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console::WorkingFileBase(c.executableDirectory, c.buildTree), c.expected) << c.name;
  }
  EXPECT_EQ(console::WorkingDirectory((tree / "app").string()), (tree / "app").string() + "/tmp");
  // This test runs from the build tree compiled into the library.
  EXPECT_EQ(console::WorkingFileBase(compose::ExecutableDirectory()),
            compose::ExecutableDirectory());
}

}  // namespace
