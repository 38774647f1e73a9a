// GoogleTest main for the window's tests: one QApplication, offscreen unless
// the environment says otherwise, and a data folder of the process's own so
// that the window's journal is never the user's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>

#include "ConsoleSettings.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string data =
      (std::filesystem::temp_directory_path() / "morvix-console-data-XXXXXX").string();
  if (::mkdtemp(data.data()) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  console::KeepToolkitStateOffDisk();
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  return result;
}
