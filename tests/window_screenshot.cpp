// Renders the window and its trace window to PNGs, against a running gateway
// simulator: window_screenshot WINDOW.png TRACE.png BASE CORPID LOGIN PASSWORD
// [BULK.png]
//
// The trace window is taken after a text message has been sent; the window
// after that, a fetch of incoming messages and a fetch of status reports;
// the bulk sending window after a small sheet was planned and sent.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>

#include "BulkWindow.h"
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

// A sheet of four customers planned with a template and sent.
int BulkScreenshot(TForm1& form, const QString& out) {
  QTemporaryDir folder;
  const QString sheet = folder.filePath(QStringLiteral("customers.csv"));
  QFile file(sheet);
  if (!folder.isValid() || !file.open(QIODevice::WriteOnly)) return 1;
  file.write(
      "手机号,姓名,订单号\n13800138000,王芳,A1001\n13900139000,李雷,A1002\n"
      "1.38E+10,张伟,A1003\n13800138000,王芳,A1001\n13700137000,“Ann”,A1004\n");
  file.close();
  BulkWindow* bulk = form.Bulk();
  bulk->show();
  bulk->OpenSheet(sheet);
  bulk->findChild<QPlainTextEdit*>("edtTemplate")
      ->setPlainText(QStringLiteral("{姓名}您好，您的订单{订单号}今天发货。"));
  bulk->MakePlan();
  bulk->Send();
  QElapsedTimer clock;
  clock.start();
  while ((bulk->Running() || clock.elapsed() < 300) && clock.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return !bulk->Running() && bulk->grab().save(out) ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr,
                 "usage: window_screenshot WINDOW.png TRACE.png BASE CORPID LOGIN PASSWORD "
                 "[BULK.png]\n");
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
  if (!form.grab().save(QString::fromUtf8(argv[1]))) return 1;
  if (argc == 8) return BulkScreenshot(form, QString::fromUtf8(argv[7]));
  return 0;
}
