// Start-up of the window against a bare Qt window with the same widgets,
// as whole processes, paired A B A B, medians.
//
//   bench_window_startup [PAIRS]           runs the pairs and prints the figures
//   bench_window_startup window|bare       one start-up (what the pairs run)
//
// Each process builds its window, shows it and ends at the window's first
// paint. "window" starts as morvix-console does (the settings file read,
// the start options, the gateway made, TForm1 with its status bar and
// checks); "bare" is a QWidget with the same form (the same .ui) and a
// status bar with the same widgets, and nothing else. Run it under Xvfb
// (xvfb-run) or with QT_QPA_PLATFORM=offscreen.
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ConsoleSettings.h"
#include "Gateway.h"
#include "UntMain.h"
#include "ui_UntMain.h"

extern char** environ;

namespace {

// Ends the event loop at the watched widget's first paint.
class QuitOnFirstPaint : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !done_) {
      done_ = true;
      QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool done_ = false;
};

int StartWindow(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setOrganizationName(QString::fromLatin1(console::kOrganisation));
  QApplication::setApplicationName(QString::fromLatin1(console::kApplication));
  const QString file = console::SettingsFilePath();
  const console::StoredSettings stored = console::LoadSettings(file);
  QString error;
  const auto options = console::ReadStartOptions(stored, {}, QString(), &error);
  if (!options) return 2;
  auto gateway = UntTavrel::Gateway::Make(options->gateway);
  if (!gateway) gateway = UntTavrel::Gateway::BuildDefault();
  TForm1 form(*gateway);
  form.UseSettingsFile(file, stored, options->runAddress);
  QuitOnFirstPaint quit;
  form.installEventFilter(&quit);
  form.show();
  return QApplication::exec();
}

int StartBare(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget form;
  Ui::TForm1 ui;
  ui.setupUi(&form);
  auto* bar = new QStatusBar(&form);
  bar->addWidget(new QLabel(QStringLiteral("网关"), bar), 1);
  auto* progress = new QProgressBar(bar);
  progress->hide();
  bar->addPermanentWidget(progress);
  for (const char* text : {"取消", "跟踪", "设置"})
    bar->addPermanentWidget(new QPushButton(QString::fromUtf8(text), bar));
  new QLabel(ui.TabSheet1);
  new QLabel(ui.TabSheet2);
  form.resize(537, 572 + bar->sizeHint().height());
  bar->setGeometry(0, 572, 537, bar->sizeHint().height());
  QuitOnFirstPaint quit;
  form.installEventFilter(&quit);
  form.show();
  return QApplication::exec();
}

// One whole process of this program in `mode`; its wall time in ms.
double RunOnce(const char* self, const char* mode) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  char* const args[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  if (posix_spawn(&pid, self, nullptr, nullptr, args, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "window") == 0) return StartWindow(1, argv);
  if (argc >= 2 && std::strcmp(argv[1], "bare") == 0) return StartBare(1, argv);

  const int pairs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 20;
  // The settings file of a fresh user: none.
  std::vector<double> window, bare;
  RunOnce("/proc/self/exe", "bare");  // warm the page cache
  RunOnce("/proc/self/exe", "window");
  for (int i = 0; i < pairs; ++i) {
    const double a = RunOnce("/proc/self/exe", "window");
    const double b = RunOnce("/proc/self/exe", "bare");
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "bench_window_startup: a start-up failed\n");
      return 1;
    }
    window.push_back(a);
    bare.push_back(b);
  }
  const double mw = Median(window);
  const double mb = Median(bare);
  std::printf("start-up to first paint, %d pairs A B A B, medians\n", pairs);
  std::printf("  window (TForm1)           %.1f ms\n", mw);
  std::printf("  bare window, same widgets %.1f ms\n", mb);
  std::printf("  ratio window / bare       %.3f (target <= 1.2)\n", mw / mb);
  return 0;
}
