// The history window's opening: from the call that Ctrl+H and the history
// button make (TForm1::ShowHistory: the window built on first use, the
// journal opened, the first page read) to the end of the first paint of
// its list of sent messages. Each figure is a fresh process, with a fresh
// user's configuration folder and the main window already painted; rounds
// alternate the journal measured with a second one (an empty journal, for
// what the window costs with nothing to read). Medians and the range.
//
//   bench_history_window ROUNDS JOURNAL [OTHER-JOURNAL]
//   bench_history_window child JOURNAL       (one opening: prints its ms)
//
// Run it under Xvfb (xvfb-run) or with QT_QPA_PLATFORM=offscreen.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Gateway.h"
#include "HistoryWindow.h"
#include "UntMain.h"

extern char** environ;

namespace {

// Notes when the sent list's rows have been painted for the first time:
// after the paint event of the viewport of "tblSent" was handled.
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  void Arm() {
    clock_.start();
    paintedMs_ = -1;
  }
  double PaintedMs() const { return paintedMs_; }
  bool notify(QObject* receiver, QEvent* event) override {
    const bool paint = event->type() == QEvent::Paint;
    const bool handled = QApplication::notify(receiver, event);
    if (paint && paintedMs_ < 0 && clock_.isValid() && receiver->parent() != nullptr &&
        receiver->parent()->objectName() == QLatin1String("tblSent")) {
      paintedMs_ = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
    }
    return handled;
  }

 private:
  QElapsedTimer clock_;
  double paintedMs_ = -1;
};

// The offscreen platform's notes on what it cannot do (raise, size hints)
// are left out; anything else goes to standard error.
void QuietPlatformNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith(QLatin1String("This plugin does not support"))) return;
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

int Child(int argc, char** argv, const char* journal) {
  setenv("MORVIX_JOURNAL", journal, 1);
  qInstallMessageHandler(&QuietPlatformNotes);
  TimedApplication application(argc, argv);
  UntTavrel::GatewaySettings settings;
  settings.baseAddress = "http://127.0.0.1:9";  // never contacted
  const auto gateway = UntTavrel::Gateway::Make(settings);
  TForm1 form(*gateway);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;
  QTest::qWait(50);  // the main window at rest
  application.Arm();
  form.ShowHistory();
  QElapsedTimer limit;
  limit.start();
  while (application.PaintedMs() < 0 && limit.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  if (application.PaintedMs() < 0) {
    std::fprintf(stderr, "bench_history_window: the list was not painted within 10 s\n");
    return 1;
  }
  const auto* list = form.History()->findChild<QTableView*>("tblSent");
  std::printf("%.3f %d\n", application.PaintedMs(), list->model()->rowCount());
  return 0;
}

struct Opening {
  double ms = -1;
  int rows = 0;
};

// One child process; its figure read from its standard output.
Opening RunChild(const std::string& journal) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {"/proc/self/exe", "child", journal.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n = 0;
  while (spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(out[0]);
  if (spawned != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  Opening opening;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      std::sscanf(text.c_str(), "%lf %d", &opening.ms, &opening.rows) != 2)
    opening.ms = -1;
  return opening;
}

void Show(const char* what, std::vector<double> ms, int rows) {
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  std::printf("  %-34s median %7.1f ms (%.1f–%.1f), %d rows read at first paint\n", what, median,
              ms.front(), ms.back(), rows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "child") == 0) return Child(argc, argv, argv[2]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_history_window ROUNDS JOURNAL [OTHER-JOURNAL]\n");
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[1]));
  const std::string measured = argv[2];
  const std::string other = argc > 3 ? argv[3] : "";
  namespace fs = std::filesystem;
  const fs::path home =
      fs::temp_directory_path() / ("morvix-bench-history-" + std::to_string(getpid()));
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", home.c_str(), 1);

  RunChild(measured);  // the page cache warm for both
  if (!other.empty()) RunChild(other);
  std::vector<double> a, b;
  int rowsA = 0, rowsB = 0;
  for (int round = 0; round < rounds; ++round) {
    const bool measuredFirst = round % 2 == 0;
    for (int turn = 0; turn < (other.empty() ? 1 : 2); ++turn) {
      const bool isMeasured = (turn == 0) == measuredFirst || other.empty();
      const Opening o = RunChild(isMeasured ? measured : other);
      if (o.ms < 0) {
        std::fprintf(stderr, "bench_history_window: an opening failed\n");
        fs::remove_all(home);
        return 1;
      }
      (isMeasured ? a : b).push_back(o.ms);
      (isMeasured ? rowsA : rowsB) = o.rows;
    }
  }
  fs::remove_all(home);
  std::printf(
      "history window, open (ShowHistory) to first paint of its list, %d rounds, platform "
      "%s\n",
      rounds,
      std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM")
      : std::getenv("DISPLAY")       ? "xcb"
                                     : "default");
  Show(fs::path(measured).filename().c_str(), a, rowsA);
  if (!other.empty()) Show(fs::path(other).filename().c_str(), b, rowsB);
  std::printf("  target: under 300 ms with 100,000 messages\n");
  return 0;
}
