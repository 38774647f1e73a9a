// The command line's parts run in process: where its working files go.
#include <gtest/gtest.h>

#include <cstdlib>

#include "WorkingFolder.h"
#include "support/TempDir.h"

namespace {

using namespace testsupport;

TEST(WorkingFiles, TheCommandLineKeepsItsWorkingFilesInTheCache) {
  TempDir temp;
  {
    const ScopedEnv cacheHome("XDG_CACHE_HOME", temp / "cache");
    EXPECT_EQ(cli::CommandLineWorkingDirectory(), temp / "cache" + "/morvix");
  }
  // A relative XDG_CACHE_HOME is ignored, as the base directory rules say.
  const ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(cli::CommandLineWorkingDirectory(), std::string(home) + "/.cache/morvix");
}

}  // namespace
