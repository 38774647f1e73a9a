// Start-up: the application, the gateway for this run, the window, the
// message loop.
//
//   morvix-console [--gateway URL]
//
// The gateway is the one stored in the settings (the build's when none is),
// or MORVIX_GATEWAY, or --gateway, for this run only.
#include <QApplication>
#include <QIcon>
#include <QImageReader>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <string>

#include "ConsoleSettings.h"
#include "Gateway.h"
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

#ifdef MORVIX_HAS_LSAN
// A debugger is attached when /proc/self/status names a tracer.
bool DebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
  }
  return false;
}
#endif

// The window's icon is drawn as SVG; Qt reads SVG through a plugin
// (libqt6svg6). Without it the window keeps the platform's default icon.
void SetWindowIcon() {
  if (!QImageReader::supportedImageFormats().contains("svg")) return;
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/morvix-console.svg")));
}

}  // namespace

int main(int argc, char* argv[]) {
#ifdef MORVIX_HAS_LSAN
  // Under a debugger, report leaks when the program ends.
  const bool reportLeaks = DebuggerAttached();
#endif

  QApplication application(argc, argv);
  QApplication::setOrganizationName(QString::fromLatin1(console::kOrganisation));
  QApplication::setApplicationName(QString::fromLatin1(console::kApplication));
  QApplication::setDesktopFileName(QString::fromLatin1(console::kApplication));
  SetWindowIcon();
  console::KeepToolkitStateOffDisk();
  // Not in any help: shows the window once and ends, for the installed
  // packages' test.
  QStringList arguments = QApplication::arguments().mid(1);
  const bool quitAfterStart = arguments.removeAll(QStringLiteral("--quit-after-start")) > 0;

  const QString settingsFile = console::SettingsFilePath();
  const console::StoredSettings stored = console::LoadSettings(settingsFile);
  QString error;
  const auto options =
      console::ReadStartOptions(stored, arguments, qEnvironmentVariable("MORVIX_GATEWAY"), &error);
  if (!options) {
    std::fprintf(stderr, "morvix-console: %s\n", error.toLocal8Bit().constData());
    return 2;
  }
  std::string refusal;
  auto gateway = UntTavrel::Gateway::Make(options->gateway, &refusal);
  if (!gateway) {
    // Only a stored setting can be refused here (an address given for the
    // run was checked above): say so, and start with the build's gateway.
    std::fprintf(stderr, "morvix-console: %s: %s; using the built-in gateway\n",
                 settingsFile.toLocal8Bit().constData(), refusal.c_str());
    gateway = UntTavrel::Gateway::BuildDefault();
  }

  int result = 0;
  {
    TForm1 Form1(*gateway);
    Form1.UseSettingsFile(settingsFile, stored, options->runAddress);
    Form1.show();
    if (quitAfterStart) QTimer::singleShot(0, &application, &QApplication::quit);
    result = QApplication::exec();
  }
#ifdef MORVIX_HAS_LSAN
  if (reportLeaks) __lsan_do_leak_check();
#endif
  return result;
}
