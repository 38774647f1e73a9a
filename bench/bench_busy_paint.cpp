// Time from pressing a command to the first paint of the busy state: the
// pressed button repainted disabled while the command waits on a peer that
// never answers. Each round presses "发送" with a real mouse press and
// release, measures, cancels, and waits for the window to be idle again.
//
//   bench_busy_paint [ROUNDS]
//
// Run it under Xvfb (xvfb-run) for the platform's own painting, or with
// QT_QPA_PLATFORM=offscreen.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "Gateway.h"
#include "UntMain.h"
#include "support/Loopback.h"

namespace {

// Records the first paint of the watched button while it is disabled.
class BusyPaint : public QObject {
 public:
  explicit BusyPaint(QWidget* button) : button_(button) { button->installEventFilter(this); }
  void Arm(const QElapsedTimer& clock) {
    clock_ = &clock;
    paintedAt_ = -1;
  }
  double PaintedAt() const { return paintedAt_; }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == button_ && event->type() == QEvent::Paint && clock_ && paintedAt_ < 0 &&
        !button_->isEnabled())
      paintedAt_ = static_cast<double>(clock_->nsecsElapsed()) / 1e6;
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* button_;
  const QElapsedTimer* clock_ = nullptr;
  double paintedAt_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 50;
  QApplication application(argc, argv);

  // A loopback port that accepts and never answers.
  const testsupport::LoopbackListener listener = testsupport::ListenOnLoopback(64);
  UntTavrel::GatewaySettings settings;
  settings.baseAddress = "http://127.0.0.1:" + std::to_string(listener.port);
  const auto gateway = UntTavrel::Gateway::Make(settings);

  TForm1 form(*gateway);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;
  auto* button = form.findChild<QPushButton*>("Button1");
  BusyPaint paint(button);

  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    QTest::qWait(20);  // the window at rest
    QElapsedTimer clock;
    paint.Arm(clock);
    clock.start();
    QTest::mouseClick(button, Qt::LeftButton);
    while (paint.PaintedAt() < 0 && clock.elapsed() < 2000)
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (paint.PaintedAt() < 0) {
      std::fprintf(stderr, "bench_busy_paint: no paint of the busy state within 2 s\n");
      return 1;
    }
    times.push_back(paint.PaintedAt());
    form.CancelCommand();
    while (form.Busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  ::close(listener.fd);
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
  };
  std::printf("press to first paint of the busy state, %d rounds (platform %s)\n", rounds,
              qPrintable(QGuiApplication::platformName()));
  std::printf("  median %.2f ms, p90 %.2f ms, max %.2f ms (target: under 50 ms)\n", at(0.5),
              at(0.9), times.back());
  return 0;
}
