// Start-up: the application, the window, the message loop.
#include <QApplication>
#include <QIcon>
#include <QImageReader>
#include <QTimer>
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

// The window's icon is drawn as SVG; Qt reads SVG through a plugin
// (libqt6svg6). Without it the window keeps the platform's default icon.
void SetWindowIcon() {
  if (!QImageReader::supportedImageFormats().contains("svg")) return;
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/morvix-console.svg")));
}

}  // namespace

int main(int argc, char* argv[]) {
  // Under a debugger, report leaks when the program ends (builds that carry
  // LeakSanitizer only).
  const bool reportLeaks = DebuggerAttached();

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("morvix-demo"));
  QApplication::setDesktopFileName(QStringLiteral("morvix-demo"));
  SetWindowIcon();
  // Not in any help: shows the window once and ends, for the installed
  // packages' test.
  const bool quitAfterStart =
      QApplication::arguments().contains(QStringLiteral("--quit-after-start"));
  int result = 0;
  {
    TForm1 Form1;
    Form1.show();
    if (quitAfterStart) QTimer::singleShot(0, &application, &QApplication::quit);
    result = QApplication::exec();
  }
#ifdef MORVIX_HAS_LSAN
  if (reportLeaks) __lsan_do_leak_check();
#else
  (void)reportLeaks;
#endif
  return result;
}
