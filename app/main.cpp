// Start-up: the application, the gateway for this run, the window, the
// message loop.
//
//   morvix-console [--gateway URL] [--help] [--version]
//
// The gateway is the one stored in the settings (the build's when none is),
// or MORVIX_GATEWAY, or --gateway, for this run only. Core dumps are off
// unless MORVIX_ALLOW_CORE_DUMPS=1.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "ConsoleSettings.h"
#include "CoreDumps.h"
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

// --help and --version, answered before the application is made, so that
// they need no display; nullopt when neither was asked for. The arguments
// are shared with Qt's own (-platform, -style, ...), which QApplication
// takes out only once it is made: whatever CLI11 does not know is left
// for it, and --gateway is checked afterwards with the settings
// (console::ReadStartOptions), which also refuses what neither knows.
std::optional<int> AnswerWithoutWindow(int argc, char** argv) {
  CLI::App app{"morvix-console: a window for sending SMS and MMS through the gateway"};
  app.name("morvix-console");
  app.allow_extras();
  app.set_version_flag("--version", std::string("morvix-console ") + MORVIX_VERSION);
  std::string gateway;
  app.add_option("--gateway", gateway, "Gateway for this run, http:// or https://")
      ->type_name("URL");
  app.footer(
      "Environment:\n  MORVIX_GATEWAY          Gateway for this run, when --gateway is not "
      "given\n\n"
      "Example:\n  morvix-console --gateway http://127.0.0.1:8765");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError&) {
    // A bad --gateway: refused below with the window's own message.
  }
  return std::nullopt;
}

// The window's icon is drawn as SVG, which Qt reads through a plugin
// (libqt6svg6) when the icon is first drawn; without it the window keeps the
// platform's default icon. Nothing else is loaded for it: asking which
// image formats there are would load every image plugin.
void SetWindowIcon() {
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/morvix-console.svg")));
}

// What start-up leaves until the window has painted for the first time:
// the icon; or, with --quit-after-start, the end of the event loop there.
class AtFirstPaint : public QObject {
 public:
  explicit AtFirstPaint(bool quit) : quit_(quit) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !done_) {
      done_ = true;
      if (quit_) {
        QCoreApplication::exit(0);
      } else {
        QTimer::singleShot(0, qApp, &SetWindowIcon);
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  const bool quit_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
  // First: the password typed into the window must never reach a core file.
  if (const std::string failure = compose::SwitchOffCoreDumps(); !failure.empty())
    std::fprintf(stderr, "morvix-console: warning: %s\n", failure.c_str());
  if (const std::optional<int> answered = AnswerWithoutWindow(argc, argv)) return *answered;
#ifdef MORVIX_HAS_LSAN
  // Under a debugger, report leaks when the program ends.
  const bool reportLeaks = DebuggerAttached();
#endif

  QApplication application(argc, argv);
  QApplication::setOrganizationName(QString::fromLatin1(console::kOrganisation));
  QApplication::setApplicationName(QString::fromLatin1(console::kApplication));
  QApplication::setDesktopFileName(QString::fromLatin1(console::kApplication));
  console::KeepToolkitStateOffDisk();
  // Not in any help: shows the window and ends at its first paint, for the
  // installed packages' test and the start-up benchmark.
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
    AtFirstPaint firstPaint(quitAfterStart);
    Form1.installEventFilter(&firstPaint);
    Form1.show();
    result = QApplication::exec();
  }
#ifdef MORVIX_HAS_LSAN
  if (reportLeaks) __lsan_do_leak_check();
#endif
  return result;
}
