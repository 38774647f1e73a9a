// Renders the window and its trace window to PNGs, against a running gateway
// simulator: window_screenshot WINDOW.png TRACE.png BASE CORPID LOGIN PASSWORD
//
// The trace window is taken after a text message has been sent; the window
// after that, a fetch of incoming messages and a fetch of status reports.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstdio>

#include "Gateway.h"
#include "TraceWindow.h"
#include "UntMain.h"

namespace {

// Lets the command finish and the window paint.
bool Settle(TForm1& form) {
  QElapsedTimer clock;
  clock.start();
  while ((form.Busy() || clock.elapsed() < 300) && clock.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return !form.Busy();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: window_screenshot WINDOW.png TRACE.png BASE CORPID LOGIN PASSWORD\n");
    return 2;
  }
  QApplication application(argc, argv);
  UntTavrel::GatewaySettings settings;
  settings.baseAddress = argv[3];
  std::string error;
  const auto gateway = UntTavrel::Gateway::Make(settings, &error);
  if (!gateway) {
    std::fprintf(stderr, "window_screenshot: %s\n", error.c_str());
    return 2;
  }
  TForm1 form(*gateway);
  form.findChild<QLineEdit*>("edtCorpID")->setText(QString::fromUtf8(argv[4]));
  form.findChild<QLineEdit*>("edtLoginName")->setText(QString::fromUtf8(argv[5]));
  form.findChild<QLineEdit*>("edtPassword")->setText(QString::fromUtf8(argv[6]));
  form.findChild<QPlainTextEdit*>("edtMobs")->setPlainText("13800138000,13900139000");
  form.show();
  form.ShowTrace();
  form.findChild<QPushButton*>("Button1")->click();
  if (!Settle(form)) return 1;
  TraceWindow* trace = form.Trace();
  trace->SelectLast();
  Settle(form);
  if (!trace->grab().save(QString::fromUtf8(argv[2]))) return 1;
  trace->hide();

  form.findChild<QPushButton*>("Button5")->click();
  if (!Settle(form)) return 1;
  form.findChild<QPushButton*>("Button6")->click();
  if (!Settle(form)) return 1;
  return form.grab().save(QString::fromUtf8(argv[1])) ? 0 : 1;
}
