// Renders the window to a PNG after sending a text message and fetching
// incoming messages and status reports from a running gateway simulator: window_screenshot OUT.png
// BASE CORPID LOGIN PASSWORD
#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "Gateway.h"
#include "UntMain.h"

int main(int argc, char* argv[]) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: window_screenshot OUT.png BASE CORPID LOGIN PASSWORD\n");
    return 2;
  }
  QApplication application(argc, argv);
  UntTavrel::GatewaySettings settings;
  settings.baseAddress = argv[2];
  std::string error;
  const auto gateway = UntTavrel::Gateway::Make(settings, &error);
  if (!gateway) {
    std::fprintf(stderr, "window_screenshot: %s\n", error.c_str());
    return 2;
  }
  TForm1 form(*gateway);
  form.findChild<QLineEdit*>("edtCorpID")->setText(QString::fromUtf8(argv[3]));
  form.findChild<QLineEdit*>("edtLoginName")->setText(QString::fromUtf8(argv[4]));
  form.findChild<QLineEdit*>("edtPassword")->setText(QString::fromUtf8(argv[5]));
  form.findChild<QPlainTextEdit*>("edtMobs")->setPlainText("13800138000,13900139000");
  form.show();
  form.findChild<QPushButton*>("Button1")->click();
  form.findChild<QPushButton*>("Button5")->click();
  form.findChild<QPushButton*>("Button6")->click();
  QTimer::singleShot(300, [&] {
    const bool saved = form.grab().save(QString::fromUtf8(argv[1]));
    application.exit(saved ? 0 : 1);
  });
  return QApplication::exec();
}
