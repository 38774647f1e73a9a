// GoogleTest main for the window's tests: one QApplication, offscreen unless
// the environment says otherwise.
#include <gtest/gtest.h>

#include <QApplication>

#include "ConsoleSettings.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  console::KeepToolkitStateOffDisk();
  return RUN_ALL_TESTS();
}
