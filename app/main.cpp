// Start-up: the application, the window, the message loop.
#include <QApplication>
#include <fstream>
#include <string>

#include "UntMain.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define MORVIX_HAS_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVIX_HAS_LSAN 1
#endif

#ifdef MORVIX_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// A debugger is attached when /proc/self/status names a tracer.
bool DebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
  }
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Under a debugger, report leaks when the program ends (builds that carry
  // LeakSanitizer only).
  const bool reportLeaks = DebuggerAttached();

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("morvix-demo"));
  QApplication::setDesktopFileName(QStringLiteral("morvix-demo"));
  int result = 0;
  {
    TForm1 Form1;
    Form1.show();
    result = QApplication::exec();
  }
#ifdef MORVIX_HAS_LSAN
  if (reportLeaks) __lsan_do_leak_check();
#else
  (void)reportLeaks;
#endif
  return result;
}
